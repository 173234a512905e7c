#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace diag {

// tcmalloc keeps the memory a thread frees in that thread's cache, and
// each time the cache fills it raises the cache's limit by 64 KiB, up to
// 4 MiB a thread; it lowers a limit only to hand the room to another
// thread once 32 MiB are given out in all. A recorder whose event-loop
// threads churn through short-lived objects of many sizes (playlist
// passes, report timers, directory readings) thus holds a little more free
// memory every hour, which no other thread can use. Handing each cache
// back now and then returns its objects to the shared lists, where whole
// free spans go back to the page heap, and starts its limit again from
// 64 KiB; the page heap's free pages then go back to the system.

// Called on one of the event-loop threads: runs job there, soon.
using PostToThread = std::function<void(size_t thread, std::function<void()> job)>;

class MallocTrim {
 public:
  virtual ~MallocTrim() = default;  // stops; a round under way finishes first
};

// Starts a thread ("malloc-trim") that every period asks each of threads
// event-loop threads, through post, to hand its tcmalloc cache back, and
// then gives the page heap's free pages back to the system. In a process
// that does not allocate through tcmalloc it starts nothing and returns
// nullptr.
std::unique_ptr<MallocTrim> StartMallocTrim(std::chrono::milliseconds period, size_t threads, PostToThread post);

// The two steps, for one thread: hands the calling thread's cache back;
// gives the free pages back. Nothing without tcmalloc.
void ReleaseThreadCache();
void ReleaseFreePages();

}  // namespace diag

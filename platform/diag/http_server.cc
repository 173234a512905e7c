/*
 * Serves connections with one reading thread and a set of workers. Serve polls the wake
 * descriptor, the listening socket and the connections still being read, and queues each finished
 * request in jobs_; Work takes it from there and Answer runs the handler and writes the result.
 * mu_ guards jobs_ and workers_done_. open_ counts the connections taken in, from accept until
 * their descriptor is closed, whichever thread closes it. Listen comes before Serve, and Stop ends
 * the poll through wake_fd_.
 */
#include "platform/diag/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>

#include "platform/base/syserror.h"

namespace diag {
namespace {

using Clock = std::chrono::steady_clock;

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

std::string Head(int status, const std::string& type, size_t length,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                 status, Reason(status), type, length);
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  head += "\r\n";
  return head;
}

// A short answer for a connection that is being dropped: one try, never
// waiting for the client.
void AnswerNow(int fd, int status, std::string_view text) {
  std::string msg = Head(status, "text/plain; charset=utf-8", text.size(), {}) + std::string(text);
  (void)!send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Closes a connection whose answer is out: what the client still sent is
// read away first, since closing over unread bytes resets the connection
// and the client may then lose the answer.
void CloseAnswered(int fd) {
  // Ends our side first, so the client sees the end of the answer while its leftover bytes are
  // drained.
  shutdown(fd, SHUT_WR);
  char sink[1024];
  // Bounded to 16 reads of 1024 bytes, 16 KiB in all, so a client that keeps sending cannot hold
  // the thread.
  for (int i = 0; i < 16; ++i) {
    if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
  close(fd);
}

// Writes all of data before the deadline; false when the client did not
// take it in time or went away.
bool SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    // Waits a second at most, which also keeps the value within int; the loop then tries to send
    // again and works out anew what is left.
    int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (r < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

HttpServer::HttpServer(HttpHandler handler, HttpLimits limits) : handler_(std::move(handler)), limits_(limits) {
  if (limits_.workers == 0) limits_.workers = 1;
  // With a limit of 0 every newcomer would find the server full and be refused.
  if (limits_.max_connections == 0) limits_.max_connections = 1;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::~HttpServer() {
  {
    // Set under the lock, so a worker that has just tested its condition and is about to sleep
    // cannot miss the change. After a Serve that returned, workers_ and jobs_ are already empty
    // and the loops below do nothing.
    std::lock_guard lock(mu_);
    workers_done_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
  for (Job& job : jobs_) close(job.fd);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

base::Error HttpServer::Listen(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The cast above may wrap, 70000 becoming 4464, but such a port is refused here before addr is
  // used.
  if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return base::Error::New("invalid address");
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(base::ErrnoText(errno));
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    int e = errno;
    close(fd);
    return base::Error::New(base::ErrnoText(e));
  }
  socklen_t len = sizeof addr;
  // Reads the address back, since for port 0 the system has chosen the number.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  return {};
}

void HttpServer::Stop() {
  // The flag is set before the wakeup, so the poll that wakes finds it set. If Serve has not
  // started yet, its loop condition sees the flag.
  stopping_.store(true);
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

HttpServer::Counts HttpServer::counts() const {
  // The figures are loaded one after another, so together they are no snapshot of a single moment.
  return {served_.load(), timed_out_.load(), evicted_.load(), refused_.load(), invalid_.load(), answers_cut_.load()};
}

void HttpServer::Release(int fd) {
  // Closed before it is uncounted, so open_ does not fall below the number of connections really
  // open.
  close(fd);
  open_.fetch_sub(1);
}

bool HttpServer::Serve(const char* worker_name) {
  for (size_t i = 0; i < limits_.workers; ++i) {
    // Only the pointer is captured: the name must stay valid until each worker has set it.
    workers_.emplace_back([this, worker_name] {
      pthread_setname_np(pthread_self(), worker_name);
      Work();
    });
  }

  struct Reading {
    int fd;
    Clock::time_point deadline;
    RequestReader reader;
  };
  std::list<Reading> reading;  // in the order they were accepted
  std::vector<pollfd> fds;
  // List iterators stay valid when other elements are erased, so these can be used throughout the
  // pass over the results.
  std::vector<std::list<Reading>::iterator> polled;
  Clock::time_point accept_paused_until{};

  while (!stopping_.load()) {
    Clock::time_point now = Clock::now();
    fds.clear();
    polled.clear();
    // The slots have a fixed order: the wake descriptor, then the listening socket if accepting,
    // then the connections in the order of polled.
    fds.push_back({wake_fd_, POLLIN, 0});
    bool accepting = now >= accept_paused_until;
    if (accepting) fds.push_back({listen_fd_, POLLIN, 0});
    // While accepting is paused the poll wakes every 10 ms at the latest, since no event would
    // tell that the pause is over.
    int timeout = accepting ? -1 : 10;
    for (auto it = reading.begin(); it != reading.end(); ++it) {
      fds.push_back({it->fd, POLLIN, 0});
      polled.push_back(it);
      // The cast cuts off fractions: with 0.4 ms left it gives 0, and the poll would spin until
      // the deadline. One more millisecond makes it sleep past it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->deadline - now).count() + 1;
      int ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      uint64_t n;
      (void)!read(wake_fd_, &n, sizeof n);
    }
    if (stopping_.load()) break;

    // Maps slots back to connections: while accepting, fds[2] belongs to polled[0].
    const size_t first_conn = accepting ? 2 : 1;
    for (size_t i = first_conn; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = polled[i - first_conn];
      RequestReader::Status status = RequestReader::Status::kNeedMore;
      bool gone = false;
      char buf[4096];
      for (;;) {
        ssize_t n = recv(it->fd, buf, sizeof buf, 0);
        if (n > 0) {
          status = it->reader.Feed(std::string_view(buf, static_cast<size_t>(n)));
          if (it->reader.TakeContinue()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!send(it->fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          // Leaves before a following end of stream is seen, so a client that closes its sending
          // side after a whole request still gets its answer.
          if (status != RequestReader::Status::kNeedMore) break;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      if (status == RequestReader::Status::kDone) {
        {
          std::lock_guard lock(mu_);
          // The descriptor passes to the job. Erasing the entry below does not close it, and open_
          // goes on counting it until a worker is done.
          jobs_.push_back({it->fd, it->reader.TakeRequest()});
        }
        cv_.notify_one();
        reading.erase(it);
      } else if (status == RequestReader::Status::kInvalid) {
        invalid_.fetch_add(1);
        AnswerNow(it->fd, it->reader.error_status(), it->reader.error() + "\n");
        Release(it->fd);
        reading.erase(it);
      } else if (gone) {
        Release(it->fd);
        reading.erase(it);
      }
    }

    // Taken anew, because the poll and the reads above have used up time.
    now = Clock::now();
    for (auto it = reading.begin(); it != reading.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      timed_out_.fetch_add(1);
      AnswerNow(it->fd, 408, "the request did not arrive in time\n");
      Release(it->fd);
      it = reading.erase(it);
    }

    // The order of the tests matters: when not accepting, fds[1] is a connection or does not
    // exist.
    if (!accepting || fds[1].revents == 0) continue;
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the backlog waits rather than the thread
        // spinning on a socket that stays readable.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          accept_paused_until = Clock::now() + std::chrono::milliseconds(100);
        }
        break;
      }
      // Only this thread raises open_ and the workers only lower it, so the limit cannot be
      // overrun between this test and the increment below.
      if (open_.load() >= limits_.max_connections) {
        if (reading.empty()) {
          refused_.fetch_add(1);
          AnswerNow(fd, 503, "the diagnostics listener is busy; ask again\n");
          // Closed directly and not through Release, since this connection was never counted in
          // open_.
          close(fd);
          continue;
        }
        // The slowest sender gives its place: a connection that takes
        // this long for a request of a few hundred bytes is stuck or
        // hostile, and the newcomer is most likely a scrape.
        evicted_.fetch_add(1);
        Release(reading.front().fd);
        reading.pop_front();
      }
      open_.fetch_add(1);
      // Each deadline is the same span after its accept, so the front of the list is the one that
      // has been reading longest.
      reading.push_back({fd, Clock::now() + limits_.request_deadline, RequestReader()});
    }
  }

  // Connections whose request is not complete are closed without an answer.
  for (Reading& r : reading) Release(r.fd);
  {
    std::lock_guard lock(mu_);
    workers_done_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  for (Job& job : jobs_) Release(job.fd);
  jobs_.clear();
  return stopping_.load();
}

void HttpServer::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return workers_done_ || !jobs_.empty(); });
      // Reached with an empty queue only when workers_done_ is set; requests queued before the
      // stop are therefore still answered.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so a slow handler does not hold up the queue. Answer closes the
    // descriptor itself, which leaves only the count to lower.
    Answer(job.fd, job.request);
    open_.fetch_sub(1);
  }
}

void HttpServer::Answer(int fd, const HttpRequest& req) {
  HttpResponse res;
  // An exception that left a worker thread would end the process, so it becomes a 500 answer.
  try {
    res = handler_(req);
  } catch (const std::exception& e) {
    res = HttpResponse{500, "text/plain; charset=utf-8", std::string(e.what()) + "\n", {}};
  } catch (...) {
    res = HttpResponse{500, "text/plain; charset=utf-8", "internal error\n", {}};
  }
  std::string head = Head(res.status, res.content_type, res.body.size(), res.headers);
  // Starts after the handler, so a profile that takes 30 seconds does not use up the client's
  // time. Head and body share this one deadline.
  auto deadline = Clock::now() + limits_.answer_deadline;
  // A HEAD answer keeps the Content-Length of the body it leaves out.
  bool whole = SendAll(fd, head, deadline) && (req.method == "HEAD" || SendAll(fd, res.body, deadline));
  (whole ? served_ : answers_cut_).fetch_add(1);
  CloseAnswered(fd);
}

}  // namespace diag

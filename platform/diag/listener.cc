/*
 * Serves the diagnostics pages from a thread of its own, on the loopback address only.
 * StartListener builds a ListenerImpl and waits in Start until Run has bound the port or failed,
 * after which Port and Err can be read without a lock. The server's workers call Route, which
 * picks a page by method and path and builds the response through Answer, where text is redacted.
 * Captures that last a while sleep in Wait, so that Stop can cut them short.
 */
#include "platform/diag/listener.h"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/base/log.h"
#include "platform/diag/http_server.h"
#include "platform/diag/malloc_stats.h"
#include "platform/diag/pages.h"
#include "platform/diag/profiles.h"
#include "platform/diag/redact.h"
#include "platform/diag/tasks.h"
#include "platform/diag/trace.h"
#include "platform/metrics/metrics.h"

namespace diag {
namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kText = "text/plain; charset=utf-8";

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

class ListenerImpl final : public Listener {
 public:
  ListenerImpl(int port, std::vector<std::string> cmdline, HttpLimits limits)
      : port_(port),
        cmdline_(std::move(cmdline)),
        server_([this](const HttpRequest& req) { return Route(req); }, limits) {}
  // The thread is joined before the members are destroyed, since Run and the server's workers use
  // them through this. Calling Stop a second time does no harm.
  ~ListenerImpl() override {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  int Port() const override { return bound_port_; }
  base::Error Err() const override { return err_; }

  void Stop() override {
    {
      // Held while the flag changes, so a Wait that has tested the flag but is not yet asleep
      // cannot miss the notification.
      std::lock_guard lock(stop_mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    // Serve joins its workers before it returns, so a worker still sleeping in Wait would hold up
    // the end; that is why the waits are woken as well.
    server_.Stop();
  }

  void Start() {
    std::promise<void> ready;
    auto bound = ready.get_future();
    thread_ = std::thread([this, &ready] { Run(ready); });
    // Has no time limit, so Run must set ready on its failing path as well as on the good one. It
    // also keeps the promise on this stack alive while Run needs it.
    bound.wait();
  }

 private:
  void Run(std::promise<void>& ready) {
    NameThisThread("diag");
    Task task = Tasks::Register("", "diagnostics listener", "starting");
    if (base::Error listen_err = server_.Listen(kHost, port_)) {
      // Stored before ready is set: that hands err_ over to the thread that waits in Start.
      err_ = base::Error::Format("listen tcp {}:{}: {}", kHost, port_, listen_err.Text());
      base::Log(err_.Text());
      ready.set_value();
      return;
    }
    bound_port_ = server_.port();
    ready.set_value();  // `ready` is gone after this
    task.SetState("serving");
    if (!server_.Serve("diag-http")) {
      base::Logf("serve tcp {}:{}: the diagnostics listener stopped", kHost, bound_port_);
    }
  }

  // Sleeps for d unless the listener stops first; true when d passed.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mu_);
    // wait_for returns the value of stopping_ at the end, hence the negation. Once the listener is
    // stopping, this returns false at once.
    return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  static HttpResponse Answer(int status, std::string body, std::string type = kText) {
    // The types are matched by prefix, so "text/html; charset=utf-8" counts as text; other types
    // pass unchanged. It happens before the server takes the body's size for Content-Length, so
    // the two agree.
    if (type.rfind("text/", 0) == 0 || type.rfind("application/json", 0) == 0) body = RedactPasswords(body);
    return HttpResponse{status, std::move(type), std::move(body), {}};
  }

  static HttpResponse Attachment(int status, std::string body, std::string type, const char* filename) {
    HttpResponse res = Answer(status, std::move(body), std::move(type));
    // An error text gets no file name, so a browser does not save it as if it were the profile.
    if (status == 200)
      res.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}\"", filename));
    return res;
  }

  static HttpResponse NotFound(const char* text = "404 page not found\n") { return Answer(404, text); }

  // GET only (and POST on symbol, which google-pprof uses to look up
  // addresses); anything else is a path we do not serve.
  HttpResponse Route(const HttpRequest& req) {
    const std::string& path = req.path;
    // Has to stand before the test for GET, which turns away every other method, HEAD included.
    if (req.method == "POST" && path == "/debug/pprof/symbol") return Answer(200, SymbolAnswer(req.body));
    if (req.method != "GET") return NotFound();

    if (path == "/metrics") return Answer(200, metrics::Exposition(), metrics::kContentType);
    if (path == "/debug/pprof/") return Answer(200, IndexPage(), "text/html; charset=utf-8");
    if (path == "/debug/pprof/cmdline") {
      std::string text;
      for (size_t i = 0; i < cmdline_.size(); ++i) {
        // The separator goes between arguments and not after the last: "a" and "b" give three
        // bytes.
        if (i != 0) text.push_back('\0');
        text += cmdline_[i];
      }
      return Answer(200, std::move(text));
    }
    // google-pprof checks this line before it posts addresses.
    if (path == "/debug/pprof/symbol") return Answer(200, "num_symbols: 1\n");
    if (path == "/debug/pprof/profile") {
      auto [duration, err] = ParseSeconds(req.Param("seconds"), std::chrono::seconds(30));
      if (err) return Answer(400, err.Text() + "\n");
      // Passing Wait lets a stop of the listener end the sampling time early.
      ProfileAnswer answer = CpuProfile(duration, [this](std::chrono::milliseconds d) { return Wait(d); });
      return Attachment(answer.status, std::move(answer.body), answer.content_type, "profile");
    }
    if (path == "/debug/pprof/heap") {
      ProfileAnswer answer = HeapProfile();
      return Answer(answer.status, std::move(answer.body), answer.content_type);
    }
    if (path == "/debug/pprof/allocs") {
      ProfileAnswer answer = GrowthProfile();
      return Answer(answer.status, std::move(answer.body), answer.content_type);
    }
    // The page is sent in either case; only the status tells whether the program runs on tcmalloc.
    if (path == "/debug/pprof/mallocstats") return Answer(RunsOnTcmalloc() ? 200 : 501, MallocStatsPage());
    if (path == "/debug/pprof/goroutine") return Answer(200, TasksPage(req.Param("debug") == "2"));
    if (path == "/debug/pprof/threadcreate") return Answer(200, ThreadsPage());
    if (path == "/debug/pprof/block") return Answer(200, WaitsPage(false));
    if (path == "/debug/pprof/mutex") return Answer(200, WaitsPage(true));
    if (path == "/debug/pprof/trace") {
      auto [duration, err] = ParseSeconds(req.Param("seconds"), std::chrono::seconds(1));
      if (err) return Answer(400, err.Text() + "\n");
      // Only the request whose Begin succeeded goes on to call End, so a refused one does not end
      // the trace of another.
      if (!Trace::Begin()) return Answer(409, "a trace is already being taken; ask again when it ends\n");
      bool completed = Wait(duration);
      // Called before completed is looked at, so that a trace cut short by a stop is ended too.
      std::string json = Trace::End();
      if (!completed) return Answer(503, "the diagnostics listener is stopping\n");
      return Attachment(200, std::move(json), "application/json", "trace.json");
    }
    // The status is the same 404 as below; only the text tells a wrong profile name from a wrong
    // path.
    if (path.rfind("/debug/pprof/", 0) == 0) return NotFound("404 unknown profile\n");
    return NotFound();
  }

  // The port asked for, which may be 0; bound_port_ holds the real one and stays 0 when binding
  // failed.
  const int port_;
  const std::vector<std::string> cmdline_;
  HttpServer server_;
  std::thread thread_;
  int bound_port_ = 0;  // written before `ready`, read after
  base::Error err_;     // likewise
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  // Guarded by stop_mu_, and never set back to false, so a stopped listener cannot be started
  // again.
  bool stopping_ = false;
};

}  // namespace

std::unique_ptr<Listener> StartListener(int port, std::vector<std::string> cmdline, HttpLimits limits) {
  PrepareHeapSampling();
  auto listener = std::make_unique<ListenerImpl>(port, std::move(cmdline), limits);
  listener->Start();
  // Returned even when the port could not be bound, so the caller has to look at Err.
  return listener;
}

}  // namespace diag

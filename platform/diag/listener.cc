#include "platform/diag/listener.h"

#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/base/log.h"
#include "platform/base/syserror.h"
#include "platform/diag/malloc_stats.h"
#include "platform/diag/pages.h"
#include "platform/diag/profiles.h"
#include "platform/diag/redact.h"
#include "platform/diag/tasks.h"
#include "platform/diag/trace.h"

#if defined(__SANITIZE_THREAD__)
// cpp-httplib comes as a shared library built without ThreadSanitizer. The
// inline fast path of its function-local statics is invisible to the
// sanitizer, so the second worker that reads such a static looks like it
// races with the first that built it. Interceptors called from inside the
// library are not checked; our own code around it still is.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so*\n"; }
#endif

namespace diag {
namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr size_t kWorkers = 4;
constexpr const char* kText = "text/plain; charset=utf-8";

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// httplib's request workers, with names that show in threadcreate and in
// the stacks of goroutine?debug=2.
class NamedPool : public httplib::TaskQueue {
 public:
  explicit NamedPool(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  }
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void Work() {
    NameThisThread("diag-http");
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return shutdown_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

class ListenerImpl final : public Listener {
 public:
  ListenerImpl(int port, std::vector<std::string> cmdline) : port_(port), cmdline_(std::move(cmdline)) {}
  ~ListenerImpl() override {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  int Port() const override { return bound_port_; }
  base::Error Err() const override { return err_; }

  void Stop() override {
    {
      std::lock_guard lock(stop_mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    // The server may be between binding and its accept loop; stop() only
    // takes effect once the loop runs, so repeat until the thread is done.
    while (!done_.load()) {
      server_.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void Start() {
    std::promise<void> ready;
    auto bound = ready.get_future();
    thread_ = std::thread([this, &ready] { Run(ready); });
    bound.wait();
  }

 private:
  void Run(std::promise<void>& ready) {
    NameThisThread("diag");
    Task task = Tasks::Register("", "diagnostics listener", "starting");
    Configure();
    errno = 0;
    bool ok = port_ == 0 ? (bound_port_ = server_.bind_to_any_port(kHost)) > 0 : server_.bind_to_port(kHost, port_);
    int bind_errno = errno;
    if (!ok) {
      bound_port_ = 0;
      err_ = base::Error::Format("listen tcp {}:{}: {}", kHost, port_,
                                 bind_errno != 0 ? base::ErrnoText(bind_errno) : std::string("cannot listen"));
      base::Log(err_.Text());
      done_.store(true);
      ready.set_value();
      return;
    }
    if (port_ != 0) bound_port_ = port_;
    ready.set_value();  // `ready` is gone after this
    task.SetState("serving");
    bool stopped_cleanly = server_.listen_after_bind();
    if (!stopped_cleanly && !Stopping()) {
      base::Logf("serve tcp {}:{}: the diagnostics listener stopped", kHost, bound_port_);
    }
    done_.store(true);
  }

  bool Stopping() {
    std::lock_guard lock(stop_mu_);
    return stopping_;
  }

  // Sleeps for d unless the listener stops first; true when d passed.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mu_);
    return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  static void Send(httplib::Response& res, int status, std::string body, const std::string& type) {
    res.status = status;
    if (type.rfind("text/", 0) == 0 || type.rfind("application/json", 0) == 0) body = RedactPasswords(body);
    res.set_content(std::move(body), type.c_str());
  }

  static void NotFound(httplib::Response& res, const char* text = "404 page not found\n") {
    Send(res, 404, text, kText);
  }

  void Configure() {
    server_.new_task_queue = [] { return new NamedPool(kWorkers); };
    // Only SO_REUSEADDR (a restart may rebind while old connections linger
    // in TIME_WAIT). httplib's default also sets SO_REUSEPORT, which would
    // let a second recorder share the port instead of failing to bind.
    server_.set_socket_options([](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // One request per connection: a keep-alive connection would hold one of
    // the few workers for seconds.
    server_.set_keep_alive_max_count(1);
    server_.set_payload_max_length(1 << 20);
    server_.set_read_timeout(5, 0);
    server_.set_write_timeout(30, 0);

    // GET only (and POST on symbol, which google-pprof uses to look up
    // addresses); anything else is a path we do not serve.
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      bool allowed = req.method == "GET" || (req.method == "POST" && req.path == "/debug/pprof/symbol");
      if (allowed) return httplib::Server::HandlerResponse::Unhandled;
      NotFound(res);
      return httplib::Server::HandlerResponse::Handled;
    });
    server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "internal error";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      Send(res, 500, what + "\n", kText);
    });

    server_.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      Send(res, 200, IndexPage(), "text/html; charset=utf-8");
    });
    server_.Get("/debug/pprof/cmdline", [this](const httplib::Request&, httplib::Response& res) {
      std::string text;
      for (size_t i = 0; i < cmdline_.size(); ++i) {
        if (i != 0) text.push_back('\0');
        text += cmdline_[i];
      }
      Send(res, 200, std::move(text), kText);
    });
    server_.Get("/debug/pprof/symbol", [](const httplib::Request&, httplib::Response& res) {
      // google-pprof checks this line before it posts addresses.
      Send(res, 200, "num_symbols: 1\n", kText);
    });
    server_.Post("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
      Send(res, 200, SymbolAnswer(req.body), kText);
    });
    server_.Get("/debug/pprof/profile", [this](const httplib::Request& req, httplib::Response& res) {
      auto [duration, err] = ParseSeconds(req.get_param_value("seconds"), std::chrono::seconds(30));
      if (err) return Send(res, 400, err.Text() + "\n", kText);
      ProfileAnswer answer = CpuProfile(duration, [this](std::chrono::milliseconds d) { return Wait(d); });
      if (answer.status == 200) res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
      Send(res, answer.status, std::move(answer.body), answer.content_type);
    });
    server_.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
      ProfileAnswer answer = HeapProfile();
      Send(res, answer.status, std::move(answer.body), answer.content_type);
    });
    server_.Get("/debug/pprof/allocs", [](const httplib::Request&, httplib::Response& res) {
      ProfileAnswer answer = GrowthProfile();
      Send(res, answer.status, std::move(answer.body), answer.content_type);
    });
    server_.Get("/debug/pprof/mallocstats", [](const httplib::Request&, httplib::Response& res) {
      Send(res, RunsOnTcmalloc() ? 200 : 501, MallocStatsPage(), kText);
    });
    server_.Get("/debug/pprof/goroutine", [](const httplib::Request& req, httplib::Response& res) {
      Send(res, 200, TasksPage(req.get_param_value("debug") == "2"), kText);
    });
    server_.Get("/debug/pprof/threadcreate",
                [](const httplib::Request&, httplib::Response& res) { Send(res, 200, ThreadsPage(), kText); });
    server_.Get("/debug/pprof/block",
                [](const httplib::Request&, httplib::Response& res) { Send(res, 200, WaitsPage(false), kText); });
    server_.Get("/debug/pprof/mutex",
                [](const httplib::Request&, httplib::Response& res) { Send(res, 200, WaitsPage(true), kText); });
    server_.Get("/debug/pprof/trace", [this](const httplib::Request& req, httplib::Response& res) {
      auto [duration, err] = ParseSeconds(req.get_param_value("seconds"), std::chrono::seconds(1));
      if (err) return Send(res, 400, err.Text() + "\n", kText);
      if (!Trace::Begin()) return Send(res, 409, "a trace is already being taken; ask again when it ends\n", kText);
      bool completed = Wait(duration);
      std::string json = Trace::End();
      if (!completed) return Send(res, 503, "the diagnostics listener is stopping\n", kText);
      res.set_header("Content-Disposition", "attachment; filename=\"trace.json\"");
      Send(res, 200, std::move(json), "application/json");
    });
    server_.Get("/debug/pprof/(.+)",
                [](const httplib::Request&, httplib::Response& res) { NotFound(res, "404 unknown profile\n"); });
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) { NotFound(res); });
  }

  const int port_;
  const std::vector<std::string> cmdline_;
  httplib::Server server_;
  std::thread thread_;
  int bound_port_ = 0;  // written before `ready`, read after
  base::Error err_;     // likewise
  std::atomic<bool> done_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace

std::unique_ptr<Listener> StartListener(int port, std::vector<std::string> cmdline) {
  PrepareHeapSampling();
  auto listener = std::make_unique<ListenerImpl>(port, std::move(cmdline));
  listener->Start();
  return listener;
}

}  // namespace diag

/*
 * Backs the RTSP tests with a log capture, coroutine threads, a throwaway certificate authority
 * and a GStreamer server run as a child process. The paths from MakeTestCA go into
 * GstServerOptions, which turns the server's URL from rtsp to rtsps. A GstServer reports a failed
 * start through error() rather than by throwing, so check port() before using Url().
 */
#include "tests/support/rtsp/rtsp_support.h"

#include <regex>

#include "platform/base/log.h"
#include "tests/support/support.h"

namespace rtsptest {

LogCapture::LogCapture() {
  // The sink holds a pointer to this object, hence the deleted copies and the reset in the
  // destructor. It stores its own copy of each record, then notifies outside the lock so a woken
  // waiter need not block on it.
  base::SetLogSinkForTesting([this](std::string_view record) {
    {
      std::lock_guard lock(mu_);
      records_.emplace_back(record);
    }
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() { base::SetLogSinkForTesting(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    // The prefix is 10 + 1 + 8 + 1 = 20 characters; a record no longer than that is kept whole.
    std::string line = r.size() > 20 ? r.substr(20) : r;  // "YYYY/MM/DD HH:MM:SS "
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string LogCapture::All() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& r : records_) out += r;
  return out;
}

size_t LogCapture::Count(std::string_view substring) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Counts records, not occurrences, and searches the raw text, date prefix included.
  for (const auto& r : records_) n += r.find(substring) != std::string::npos;
  return n;
}

bool LogCapture::WaitFor(std::string_view substring, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate runs before the first wait, so a record logged earlier succeeds at once; a
  // timeout gives false.
  return const_cast<std::condition_variable&>(cv_).wait_for(lock, timeout, [&] {
    for (const auto& r : records_) {
      if (r.find(substring) != std::string::npos) return true;
    }
    return false;
  });
}

// The work guard keeps run() from returning while no coroutine is pending.
IoThread::IoThread(int threads) : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThread::~IoThread() {
  work_.reset();
  // Makes run() return even with operations outstanding, so the joins below don't wait for them.
  io_.stop();
  for (auto& t : threads_) t.join();
}

TestCA MakeTestCA(const std::filesystem::path& dir) {
  TestCA ca{(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string()};
  std::string d = testsupport::ShellQuote(dir.string());
  testsupport::WriteFile(dir / "server.ext",
                         "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                         "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // The && chain stops at the first failing step, and its status reaches the check below. The cd
  // puts the relative file names in dir.
  std::string cmd = "cd " + d +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                    " -keyout ca.key -out ca.pem -days 2 -subj '/CN=kestrelvault test CA'"
                    " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                    " -keyout server.key -out server.csr -subj '/CN=localhost'"
                    " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                    " -out server.pem -days 2 -extfile server.ext";
  auto r = testsupport::Run(cmd);
  if (r.status != 0) throw std::runtime_error("openssl failed: " + r.output);
  return ca;
}

GstServer::GstServer(GstServerOptions options) : options_(std::move(options)) {
  testsupport::Process::Options po;
  po.argv = {"/usr/bin/python3", (testsupport::SourceDir() / "tests/support/rtsp/gst_rtsp_server.py").string(),
             "--auth",           options_.auth,
             "--user",           options_.user,
             "--password",       options_.password};
  if (options_.audio) po.argv.push_back("--audio=pcmu");
  if (!options_.cert_file.empty()) {
    po.argv.insert(po.argv.end(), {"--cert", options_.cert_file, "--key", options_.key_file});
  }
  process_ = std::make_unique<testsupport::Process>(po);
  // The child prints its port once it has one; this blocks for up to 20 seconds.
  auto line = process_->WaitForStdout(std::regex("^PORT [0-9]+$"), std::chrono::seconds(20));
  if (!line) {
    error_ = "GStreamer RTSP server did not start: " + process_->Stderr();
    return;
  }
  // Skips the five characters of "PORT ", so "PORT 8554" gives 8554.
  port_ = static_cast<uint16_t>(std::stoi(line->substr(5)));
}

std::string GstServer::Url(bool with_credentials) const {
  std::string scheme = options_.cert_file.empty() ? "rtsp" : "rtsps";
  // With the default user and password this yields "admin:secret@", but nothing when auth is
  // "none".
  std::string creds = with_credentials && options_.auth != "none" ? options_.user + ":" + options_.password + "@" : "";
  // The certificate names 127.0.0.1 as well as localhost.
  return scheme + "://" + creds + "127.0.0.1:" + std::to_string(port_.value_or(0)) + "/test";
}

bool GstServerAvailable() {
  auto r = testsupport::Run(
      "/usr/bin/python3 -c \"import gi; gi.require_version('GstRtspServer', '1.0'); "
      "from gi.repository import GstRtspServer\"");
  return r.status == 0;
}

}  // namespace rtsptest

/*
 * Starts a private nginx for a test and makes HTTP requests through curl. The constructor points
 * the packaged site at the test's port and directories, writes it beside a minimal nginx.conf in a
 * temporary directory, and returns only once a request is answered, so callers need no wait of
 * their own. The log readers return what nginx has written in that directory so far. HttpGet
 * reports a failed transfer as status 0 instead of throwing, and the start-up loop relies on that.
 */
#include "tests/packaging/nginx_site.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/e2e/e2e.h"

namespace packaging_test {
namespace {

// from must not be empty, or the loop would not end. The search resumes after the inserted text,
// so a replacement that itself contains from is not replaced again. Text without a match stays as
// it is, with no error.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

bool NginxAvailable() { return access("/usr/sbin/nginx", X_OK) == 0; }

NginxSite::NginxSite(const fs::path& data, const fs::path& viewer) {
  port_ = e2e::ClosedPort();
  std::string site = testsupport::ReadFile(testsupport::SourceDir() / "packaging/nginx/kestrelvault.conf");
  ReplaceAll(site, "listen [::]:8080;", "");
  ReplaceAll(site, "listen 8080;", "listen 127.0.0.1:" + std::to_string(port_) + ";");
  // Absolute, because nginx resolves relative paths against its own prefix or configuration
  // directory and not the test's working directory. The pattern ends in a slash, so the slash is
  // put back.
  ReplaceAll(site, "/var/lib/kestrelvault/data/", fs::absolute(data).string() + "/");
  ReplaceAll(site, "/usr/share/kestrelvault-writer/viewer", fs::absolute(viewer).string());
  testsupport::WriteFile(dir_.path() / "site.conf", site);
  const std::string d = dir_.path().string();
  // The parts of Debian's nginx.conf that the site relies on: its MIME
  // types and sendfile. Workers run as root so that they read the test's
  // private directories.
  testsupport::WriteFile(dir_.path() / "nginx.conf",
                         "daemon off;\n"
                         "master_process on;\n"
                         "worker_processes 1;\n"
                         "user root;\n"
                         "pid " +
                             d +
                             "/nginx.pid;\n"
                             "error_log " +
                             d +
                             "/error.log warn;\n"
                             "events { worker_connections 256; }\n"
                             "http {\n"
                             "  include /etc/nginx/mime.types;\n"
                             "  default_type application/octet-stream;\n"
                             "  sendfile on;\n"
                             "  log_format kv '$status $request';\n"
                             "  access_log " +
                             d +
                             "/access.log kv;\n"
                             "  client_body_temp_path " +
                             d +
                             "/body;\n"
                             "  proxy_temp_path " +
                             d +
                             "/proxy;\n"
                             "  fastcgi_temp_path " +
                             d +
                             "/fastcgi;\n"
                             "  uwsgi_temp_path " +
                             d +
                             "/uwsgi;\n"
                             "  scgi_temp_path " +
                             d +
                             "/scgi;\n"
                             "  include " +
                             d +
                             "/site.conf;\n"
                             "}\n");
  // With "daemon off" nginx stays the process started here, so Signal and Wait reach its master.
  // -e sends errors met before the configuration is read to the same log.
  process_ = std::make_unique<testsupport::Process>(testsupport::Process::Options{
      {"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, {}, "", true});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Any status will do, a 403 or 404 too: it shows that nginx answers. An answered probe is an
    // ordinary request and can appear in the access log.
    if (HttpGet(Url("/data/")).status != 0) return;
    // Both the pause between tries and the check that ends the loop early when nginx has exited,
    // for instance over a bad configuration.
    if (process_->Wait(std::chrono::milliseconds(100))) break;
  }
  // The destructor does not run for an object whose constructor throws; only the members' own
  // destructors clean up.
  throw std::runtime_error("nginx did not come up: " + process_->Stdout() + ErrorLog());
}

NginxSite::~NginxSite() {
  // SIGQUIT asks nginx for a graceful stop, in which workers finish open requests. After the wait,
  // process_ is destroyed before dir_, being declared later.
  process_->Signal(SIGQUIT);
  process_->Wait(std::chrono::seconds(5));
}

std::string NginxSite::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::string NginxSite::AccessLog() const {
  std::error_code ec;
  return fs::exists(dir_.path() / "access.log", ec) ? testsupport::ReadFile(dir_.path() / "access.log") : "";
}

std::string NginxSite::ErrorLog() const {
  std::error_code ec;
  return fs::exists(dir_.path() / "error.log", ec) ? testsupport::ReadFile(dir_.path() / "error.log") : "";
}

// Works on headers as HttpGet leaves them, all in lower case, values included. "Content-Type"
// finds "content-type: video/mp2t" and gives "video/mp2t". The first match wins, and a missing
// header looks the same as an empty one.
std::string HttpResponse::Header(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const std::string& line : testsupport::Lines(headers)) {
    if (line.rfind(lower + ":", 0) == 0) {
      std::string value = line.substr(lower.size() + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (!value.empty() && value.back() == '\r') value.pop_back();
      return value;
    }
  }
  return "";
}

HttpResponse HttpGet(const std::string& url) {
  testsupport::TempDir tmp;
  std::string headers = (tmp.path() / "headers").string();
  std::string body = (tmp.path() / "body").string();
  testsupport::CommandResult r =
      testsupport::Run("curl -s --max-time 10 -o " + testsupport::ShellQuote(body) + " -D " +
                       testsupport::ShellQuote(headers) + " " + testsupport::ShellQuote(url));
  HttpResponse out;
  // curl runs without -f, so a 404 still exits with 0 and gets its status below. A refused
  // connection or a timeout ends here.
  if (r.status != 0) return out;
  std::string h = testsupport::ReadFile(headers);
  std::smatch m;
  // Matched before the lower-casing below, which would turn "HTTP/" into "http/". "HTTP/1.1 206
  // Partial Content" gives 206.
  if (std::regex_search(h, m, std::regex("^HTTP/[0-9.]+ ([0-9]{3})"))) out.status = std::stoi(m[1]);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  out.headers = h;
  out.body = testsupport::ReadFile(body);
  return out;
}

}  // namespace packaging_test

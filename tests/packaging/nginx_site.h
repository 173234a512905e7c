#pragma once

// nginx serving packaging/nginx/kestrelvault.conf, the site the package
// installs, on a free loopback port, with the recording tree and the
// viewer taken from the test's own directories.

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/process.h"
#include "tests/support/support.h"

namespace packaging_test {

namespace fs = std::filesystem;

class NginxSite {
 public:
  // data stands for /var/lib/kestrelvault/data, viewer for the viewer's
  // directory. Throws when nginx does not come up.
  NginxSite(const fs::path& data, const fs::path& viewer);
  ~NginxSite();

  int port() const { return port_; }
  // http://127.0.0.1:<port><path>
  std::string Url(const std::string& path) const;
  // The access log: one "<status> <request>" line per request.
  std::string AccessLog() const;
  std::string ErrorLog() const;

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::Process> process_;
};

// True when nginx is installed.
bool NginxAvailable();

// GET (or HEAD) through curl: the status line's code, the headers and the
// body.
struct HttpResponse {
  int status = 0;
  std::string headers;  // lower-cased names
  std::string body;
  std::string Header(const std::string& name) const;
};
HttpResponse HttpGet(const std::string& url);

}  // namespace packaging_test

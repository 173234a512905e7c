#pragma once

// A small HTTP client for the listener tests, on cpp-httplib's client.

#include <httplib.h>

#include <string>

namespace diagtest {

struct Reply {
  int status = 0;  // 0: no answer at all
  std::string body;
};

inline Reply Request(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(30, 0);
  auto send = [&]() -> httplib::Result {
    if (method == "POST") return client.Post(path, body, "text/plain");
    if (method == "PUT") return client.Put(path, body, "text/plain");
    if (method == "DELETE") return client.Delete(path);
    if (method == "HEAD") return client.Head(path);
    if (method == "OPTIONS") return client.Options(path);
    return client.Get(path);
  };
  httplib::Result res = send();
  if (!res) return {};
  return {res->status, res->body};
}

inline Reply Get(int port, const std::string& path) { return Request(port, "GET", path); }

}  // namespace diagtest

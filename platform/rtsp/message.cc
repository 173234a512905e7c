#include "platform/rtsp/message.h"

#include <algorithm>

namespace rtsp {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void WriteHeaders(const Headers& headers, size_t body_size, std::string* out) {
  std::vector<const Headers::Field*> sorted;
  sorted.reserve(headers.fields().size() + 1);
  for (const auto& f : headers.fields()) {
    if (EqualFold(f.first, "Content-Length")) continue;
    sorted.push_back(&f);
  }
  Headers::Field length;
  if (body_size > 0) {
    length = {"Content-Length", std::to_string(body_size)};
    sorted.push_back(&length);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const Headers::Field* a, const Headers::Field* b) {
    return a->first < b->first;  // byte order, as std::string compares
  });
  for (const auto* f : sorted) {
    out->append(f->first).append(": ").append(f->second).append("\r\n");
  }
  out->append("\r\n");
}

// rtsp://user:pass@host/path -> rtsp://host/path; anything that does not
// look like an absolute URL is kept as it is.
std::string StripUserInfo(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t authority = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  std::string out(url.substr(0, authority));
  out.append(url.substr(at + 1));
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

const std::string* Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

std::string Write(const Request& req) {
  std::string out;
  out.reserve(256 + req.body.size());
  out.append(req.method).append(" ").append(req.url).append(" RTSP/1.0\r\n");
  WriteHeaders(req.headers, req.body.size(), &out);
  out.append(req.body);
  return out;
}

std::string Write(const Response& res) {
  std::string out;
  out.reserve(256 + res.body.size());
  out.append("RTSP/1.0 ").append(std::to_string(res.status_code)).append(" ").append(res.status_message).append("\r\n");
  WriteHeaders(res.headers, res.body.size(), &out);
  out.append(res.body);
  return out;
}

std::string ToString(const Request& req) {
  std::string out = req.method + " " + StripUserInfo(req.url);
  bool first = true;
  for (const auto& [name, value] : req.headers.fields()) {
    if (EqualFold(name, "Authorization")) continue;
    out.append(first ? " (" : ", ").append(name).append(": ").append(value);
    first = false;
  }
  if (!first) out.append(")");
  return out;
}

bool ListHas(std::string_view list, std::string_view item) {
  while (true) {
    size_t comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part == item) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::string_view StatusText(int status_code) {
  switch (status_code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 250:
      return "Low on Storage Space";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Moved Temporarily";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Time-out";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Large";
    case 415:
      return "Unsupported Media Type";
    case 451:
      return "Parameter Not Understood";
    case 452:
      return "Conference Not Found";
    case 453:
      return "Not Enough Bandwidth";
    case 454:
      return "Session Not Found";
    case 455:
      return "Method Not Valid in This State";
    case 456:
      return "Header Field Not Valid for Resource";
    case 457:
      return "Invalid Range";
    case 458:
      return "Parameter Is Read-Only";
    case 459:
      return "Aggregate operation not allowed";
    case 460:
      return "Only aggregate operation allowed";
    case 461:
      return "Unsupported transport";
    case 462:
      return "Destination unreachable";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Time-out";
    case 505:
      return "RTSP Version not supported";
    case 551:
      return "Option not supported";
    default:
      return "";
  }
}

}  // namespace rtsp

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// An error value. The empty Error means "no error"; any other carries a
// text and, when it was made by Wrap, the error it wraps. Identity errors
// (sentinels) are compared with Is(), which follows the wrap chain, never
// by their text.
//
//   if (auto err = DoThing(); err) return Error::Wrap("do thing", err);
class Error {
 public:
  Error() noexcept = default;

  // A new error with its own identity.
  static Error New(std::string text);
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }
  // "prefix: " + cause's text; Is(result, x) holds whenever Is(cause, x)
  // does. Wrapping no error gives no error.
  static Error Wrap(std::string_view prefix, const Error& cause);

  // True when this is an error.
  explicit operator bool() const noexcept { return node_ != nullptr; }
  // The full text; empty for no error.
  const std::string& Text() const noexcept;
  // The wrapped cause; no error when this one wraps nothing.
  Error Unwrap() const;

  // True when err is target, or wraps it at any depth. No error is only
  // ever "is" no error.
  friend bool Is(const Error& err, const Error& target) noexcept;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, const Error& target) noexcept;

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};

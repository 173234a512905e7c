/*
 * Errors are immutable nodes held by shared pointers: copies share a node, and a wrapping node
 * keeps its cause alive, which lets Is walk down the chain.
 */
#include "platform/base/error.h"

namespace base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  if (!cause) return Error();
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Text().size());
  text.append(prefix).append(": ").append(cause.Text());
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::Text() const noexcept {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::Unwrap() const {
  return node_ ? Error(node_->cause) : Error();
}

bool Is(const Error& err, const Error& target) noexcept {
  if (!target.node_) return !err.node_;
  // Compares node addresses, so two errors from separate New calls differ even when their texts
  // are equal.
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace base

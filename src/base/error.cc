/*
 * Builds and inspects Error values. Each non-empty Error shares one immutable node holding text,
 * an optional detail and an optional cause, so copies keep the same identity and wraps() can
 * compare node pointers.
 */
#include "base/error.h"

namespace vx {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr})) {}

Error::Error(std::string text, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::move(detail), nullptr})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  // Wrapping a no-error cause gives just the prefix, with no chain.
  if (!cause) return Error(std::string(prefix));
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return withCause(std::move(text), cause);
}

Error Error::withCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, cause.node_}));
}

const std::string& Error::text() const {
  static const std::string none;
  return node_ ? node_->text : none;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::wraps(const Error& sentinel) const {
  // A no-error sentinel never matches, not even a no-error value.
  if (!sentinel.node_) return false;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == sentinel.node_.get()) return true;
  }
  return false;
}

}  // namespace vx

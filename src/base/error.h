#pragma once
// Errors are values: a text and, optionally, the error it wraps. A wrapped error's text already
// contains the cause ("prefix: cause"), so printing never walks the chain; the chain is kept so
// callers can ask whether an error is, or wraps, one carrying a particular detail.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vx {

// Typed information an error may carry (an HTTP status and service code, an errno...). Callers
// look it up with Error::find<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text);
  Error(std::string text, std::shared_ptr<const ErrorDetail> detail);

  // "prefix: cause", keeping the cause in the chain.
  static Error wrap(std::string_view prefix, const Error& cause);
  // An error with the given text whose chain continues at `cause` (the text is taken as is).
  static Error withCause(std::string text, const Error& cause);

  bool failed() const { return node_ != nullptr; }
  explicit operator bool() const { return failed(); }
  const std::string& text() const;
  // The wrapped error, or a "no error" value.
  Error cause() const;

  // The first detail of type T on this error or any error it wraps.
  template <class T>
  const T* find() const {
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
    }
    return nullptr;
  }
  template <class T>
  bool is() const { return find<T>() != nullptr; }

  // True when this error or one it wraps has exactly the same identity as `sentinel`
  // (sentinels are errors made once and compared by identity, like io.EOF).
  bool wraps(const Error& sentinel) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error err) : v_(std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vx

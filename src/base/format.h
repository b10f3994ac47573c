#pragma once
// Go-style message formatting, so that log lines and error texts keep the verbs they are
// written with: %s %d %v %q %x %X %w %t %f %c %%, with flags (- + 0 space #), width and precision.
// %v of an Error is its text, of a bool "true"/"false", of a duration the compact form
// ("1h0m7s", "1.5s", "0s"). %w renders like %v; errorf() also keeps the wrapped error in the chain.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace vx {

class FmtArg {
 public:
  enum class Kind { Str, Int, Uint, Bool, Float, Err, Dur, Ptr };

  FmtArg(std::string_view s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const char* s) : kind_(Kind::Str), s_(s ? s : "") {}
  FmtArg(bool b) : kind_(Kind::Bool), u_(b) {}
  FmtArg(char c) : kind_(Kind::Int), i_(static_cast<unsigned char>(c)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char> && std::is_signed_v<T>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::Int), i_(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char> && std::is_unsigned_v<T>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::Uint), u_(v) {}
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  FmtArg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  FmtArg(double d) : kind_(Kind::Float), d_(d) {}
  FmtArg(const Error& e) : kind_(Kind::Err), err_(&e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::Dur), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  FmtArg(const void* p) : kind_(Kind::Ptr), u_(reinterpret_cast<uintptr_t>(p)) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error* err() const { return err_; }

 private:
  Kind kind_;
  std::string_view s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  const Error* err_ = nullptr;
};

std::string formatArgs(std::string_view format, std::initializer_list<FmtArg> args);

template <class... Args>
std::string sprintf(std::string_view format, const Args&... args) {
  return formatArgs(format, {FmtArg(args)...});
}

// An error whose text is the formatted message; the first Error given to %w stays in the chain.
Error errorfArgs(std::string_view format, std::initializer_list<FmtArg> args);
template <class... Args>
Error errorf(std::string_view format, const Args&... args) {
  return errorfArgs(format, {FmtArg(args)...});
}

// Go's strconv.Quote: double quotes, with backslash escapes for quotes, backslashes, control
// characters and invalid UTF-8.
std::string quote(std::string_view s);

// Go's time.Duration text: "1h0m7s", "2m5s", "1.5s", "250ms", "0s".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace vx

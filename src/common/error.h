// Error values with a plain-English context chain, and Result<T, E>.
//
// Errors never cross a module boundary as exceptions: functions that can fail return
// Result<T> (or Status for Result<void>). The same Result carries another failure type
// where a layer has its own (a handler's net::Refusal, a failed settings save). An Error
// holds its root message and the contexts added by callers on the way up; to_string()
// reads outermost first, joined by ": " ("Failed to run 'x': No such file or directory").
// Values are plain data and may be moved between threads freely.
#pragma once

#include <cassert>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace common {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "<what>: <strerror(errnum)>".
  static Error from_errno(std::string_view what, int errnum);
  // The operating system's text for errnum alone, as it would be printed.
  static std::string errno_text(int errnum);

  // Wraps this error in an outer context; the newest context is printed first.
  Error with_context(std::string context) && {
    contexts_.push_back(std::move(context));
    return std::move(*this);
  }
  Error with_context(std::string context) const& {
    Error copy = *this;
    return std::move(copy).with_context(std::move(context));
  }
  const std::string& message() const { return message_; }
  // The outermost text alone, without the causes beneath it: the newest context, or the
  // message when there is none.
  const std::string& headline() const { return contexts_.empty() ? message_ : contexts_.back(); }
  std::string to_string() const;
  // What lies beneath the headline, outermost first: the older contexts, then the
  // message; empty when the error carries no context.
  std::vector<std::string> causes() const;

  // A failure reported by a library may carry that library's name and numeric code, so
  // that callers can tell kinds of failure apart (a busy database from a broken one).
  // Contexts added later keep it; an error without one has an empty domain and code 0.
  Error with_code(std::string domain, int code) && {
    code_domain_ = std::move(domain);
    code_ = code;
    return std::move(*this);
  }
  const std::string& code_domain() const { return code_domain_; }
  int code() const { return code_; }

 private:
  std::string message_;
  std::string code_domain_;
  int code_ = 0;
  // Innermost first; to_string() walks it backwards.
  std::vector<std::string> contexts_;
};

// A value of T, or the failure E that stands in its place. E is an Error inside the
// program; the web layer answers Result<T, net::Refusal>. Result<void, E> carries only
// the failure.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;  // set exactly when the operation failed
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

// A caught exception as a log line names it: its what(), or "unknown exception". For the
// few places that must stop exceptions from a library or a callback.
std::string exception_text(const std::exception_ptr& e);

}  // namespace common

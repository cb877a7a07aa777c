/*
 * Turns errno values, context chains and caught exceptions into text. Contexts are stored
 * innermost first, so to_string() and causes() walk them in reverse and put the root message last.
 */
#include "common/error.h"

#include <cstring>

namespace common {

std::string Error::errno_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(errnum, buf, sizeof buf));
}

Error Error::from_errno(std::string_view what, int errnum) {
  std::string message(what);
  if (!message.empty()) message += ": ";
  message += errno_text(errnum);
  return Error(std::move(message));
}

std::string Error::to_string() const {
  std::string out;
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += message_;
  return out;
}

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  if (contexts_.empty()) return out;
  // Skips the newest context, which is the headline: message "m" with contexts "a", then "b",
  // gives "a", "m".
  for (auto it = contexts_.rbegin() + 1; it != contexts_.rend(); ++it) out.push_back(*it);
  out.push_back(message_);
  return out;
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    // e must not be null: rethrowing a null pointer is undefined.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace common

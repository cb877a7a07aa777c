// What a run function hands back to its run body, and the log sink a run gives to its
// executor and its pre-run scripts.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace runs {

// A finished run: its log (masked), the id it was recorded under (none: nothing was
// recorded, the no-tests outcome), whether every test passed, and whether an automatic
// rerun could change the result.
struct RunResult {
  std::string log;
  std::optional<std::string> run_id;
  bool passed = false;
  bool rerunnable = true;
};

// A text buffer behind a mutex: the executor and the script runners call it from their
// output threads; the run appends its whole content to the run log after each call.
class LogSink {
 public:
  // Appends the text unchanged.
  void append(std::string_view text) {
    std::lock_guard lock(mu_);
    text_.append(text);
  }
  // Appends one output line and its newline.
  void line(std::string_view text) {
    std::lock_guard lock(mu_);
    text_.append(text);
    text_.push_back('\n');
  }
  // The content so far, leaving the buffer empty.
  std::string take() {
    std::lock_guard lock(mu_);
    std::string out;
    out.swap(text_);
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;  // guarded by mu_
};

}  // namespace runs

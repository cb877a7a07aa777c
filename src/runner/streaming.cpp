/*
 * Runs commands through LocalProcess and turns their outcome into a Status. run_streaming keeps a
 * copy of the output beside forwarding it, so that a failure can quote its end; install_browsers
 * only forwards it and fails with a fixed message.
 */
#include "runner/streaming.h"

#include <mutex>

#include "common/console.h"
#include "common/js_trim.h"
#include "executor/local_process.h"

namespace runner {
namespace {

// The last `count` lines of the text, joined by newlines.
std::string last_lines(std::string_view text, std::size_t count) {
  // Walks back until `begin` sits just after the count-th newline from the end. For "a\nb\nc" and
  // a count of 2 it stops at 2, leaving "b\nc"; with fewer newlines it reaches 0 and the whole
  // text is kept.
  std::size_t begin = text.size();
  for (std::size_t seen = 0; begin > 0; --begin) {
    if (text[begin - 1] == '\n' && ++seen == count) break;
  }
  std::string out;
  std::string_view rest = text.substr(begin);
  for (;;) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(line);
    if (lf == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(lf + 1);
  }
  return out;
}

}  // namespace

common::Status run_streaming(std::string_view program, const std::vector<std::string>& args,
                             const std::filesystem::path& cwd, const executor::LineFn& on_line) {
  executor::TaskSpec spec(program, cwd);
  spec.add_args(args);
  std::mutex mu;
  std::string output;  // guarded by mu
  auto outcome = executor::LocalProcess().run(spec, [&](std::string_view line) {
    // Called before the lock is taken, so a slow callback on one thread does not hold up the
    // other's append.
    on_line(line);
    std::lock_guard lock(mu);
    output.append(line);
  });
  if (!outcome.ok()) return std::move(outcome).error();
  if (outcome->success) return common::ok_status();
  std::string message =
      spec.display() + " exited " + (outcome->code ? std::to_string(*outcome->code) : std::string("a signal"));
  // Trimmed first, so that blank lines at the end do not use up the quoted lines.
  const std::string_view tail = common::js_trim(output);
  if (!tail.empty()) message += ":\n" + last_lines(tail, kFailureTailLines);
  return common::Error(std::move(message));
}

common::Status install_browsers(const std::filesystem::path& project, const executor::LineFn& on_line) {
  common::out_line("Installing Playwright browsers...\n");
  executor::TaskSpec spec("npx", project);
  spec.add_args({"playwright", "install"});
  auto outcome = executor::LocalProcess().run(spec, on_line);
  if (!outcome.ok()) return std::move(outcome).error();
  if (!outcome->success) return common::Error(std::string(kBrowserInstallFailed));
  return common::ok_status();
}

}  // namespace runner

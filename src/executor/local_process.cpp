#include "executor/local_process.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "executor/line_reader.h"
#include "executor/read_all.h"
#include "executor/timed.h"

namespace executor {
namespace {

using Clock = std::chrono::steady_clock;

// After a kill, the lines the readers still hold are awaited this long at most: a
// descendant that left the group may keep a pipe open forever.
constexpr std::chrono::milliseconds kAfterKillDrain{250};
// Queued line bytes beyond which the readers wait, so that a child writing faster than
// the callback takes its lines is slowed down by its pipe instead of filling memory.
constexpr std::size_t kQueueCapacity = 4u << 20;

// The queue between the two reader threads of a timed run and its calling thread; it
// carries blocks of whole lines. The readers and the run share it; it outlives whichever
// lets go last.
class LineQueue {
 public:
  explicit LineQueue(int senders) : senders_(senders) {}

  // Queues one block; false (the block dropped) once the receiver has gone.
  bool send(std::string block) {
    std::unique_lock lock(mu_);
    writable_.wait(lock, [&] { return !receiving_ || bytes_ < kQueueCapacity; });
    if (!receiving_) return false;
    const bool was_empty = blocks_.empty();
    bytes_ += block.size();
    blocks_.push_back(std::move(block));
    lock.unlock();
    if (was_empty) readable_.notify_one();
    return true;
  }

  void sender_done() {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) readable_.notify_one();
  }

  // Moves every waiting block into `out`. When none is waiting and a reader is still
  // running, first waits until a block comes, the last reader ends, or `until`.
  // Answers whether both readers have ended (nothing more will come).
  bool take(std::deque<std::string>& out, Clock::time_point until) {
    std::unique_lock lock(mu_);
    readable_.wait_until(lock, until, [&] { return !blocks_.empty() || senders_ == 0; });
    const bool ended = senders_ == 0;
    if (!blocks_.empty()) {
      out.swap(blocks_);  // `out` arrives empty, so the swap moves every block at once
      bytes_ = 0;
      lock.unlock();
      writable_.notify_all();
    }
    return ended;
  }

  // From now on the readers' blocks are dropped and no reader waits for room.
  void stop_receiving() {
    {
      std::lock_guard lock(mu_);
      receiving_ = false;
      blocks_.clear();
      bytes_ = 0;
    }
    writable_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable readable_, writable_;
  std::deque<std::string> blocks_;  // blocks, guarded by mu_, oldest first
  std::size_t bytes_ = 0;           // the bytes of blocks_
  int senders_;                     // readers still running
  bool receiving_ = true;           // false once the run has returned
};

void deliver_all(std::deque<std::string>& blocks, const LineFn& on_line) {
  for (const auto& block : blocks) for_each_line(block, on_line);
  blocks.clear();
}

// `start + limit`, saturated: a limit of centuries means no deadline worth counting.
Clock::time_point deadline_after(Clock::time_point start, std::chrono::nanoseconds limit) {
  if (limit.count() < 0) return start;
  if (limit > Clock::time_point::max() - start) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(limit);
}

Clock::time_point later(Clock::time_point t, Clock::duration d) {
  return t > Clock::time_point::max() - d ? Clock::time_point::max() : t + d;
}

common::Error thread_failure(const std::system_error& e, const executor::TaskSpec& spec) {
  return reader_thread_error(e).with_context(run_failure(spec));
}

common::Result<Outcome> run_plain(const executor::TaskSpec& spec, Child& child, const LineFn& on_line) {
  common::Fd out = child.take_stdout();
  common::Fd err = child.take_stderr();
  std::thread err_reader;
  try {
    err_reader = std::thread([&err, &on_line] { stream_lines(std::move(err), on_line); });
  } catch (const std::system_error& e) {
    kill_group(child);
    return thread_failure(e, spec);
  }
  stream_lines(std::move(out), on_line);
  err_reader.join();
  auto status = child.wait();
  if (!status.ok()) return std::move(status).error().with_context(wait_failure(spec));
  return Outcome::of(*status);
}

// The timed run from the moment its child was started. The caller holds the
// registration of the group until this returns.
class TimedRun {
 public:
  TimedRun(const executor::TaskSpec& spec, Child& child, const LineFn& on_line)
      : spec_(spec), child_(child), on_line_(on_line), queue_(std::make_shared<LineQueue>(2)) {}
  ~TimedRun() { queue_->stop_receiving(); }
  TimedRun(const TimedRun&) = delete;
  TimedRun& operator=(const TimedRun&) = delete;

  common::Result<Outcome> run() {
    common::Fd pipes[] = {child_.take_stdout(), child_.take_stderr()};
    for (common::Fd& pipe : pipes) {
      try {
        start_reader(std::move(pipe));
      } catch (const std::system_error& e) {
        kill_group(child_);
        return thread_failure(e, spec_);
      }
    }
    deadline_ = deadline_after(Clock::now(), *spec_.timeout);
    auto next_poll = Clock::now();
    bool readers_ended = false, polled_since_end = false;
    for (;;) {
      readers_ended = take_and_deliver(Clock::now()) || readers_ended;
      const auto now = Clock::now();
      if (now >= next_poll || now >= deadline_ || (readers_ended && !polled_since_end)) {
        auto polled = child_.try_wait();
        if (!polled.ok()) {
          kill_group(child_);
          return std::move(polled).error().with_context(wait_failure(spec_));
        }
        if (polled->has_value()) return after_exit(**polled, readers_ended);
        polled_since_end = readers_ended;
        next_poll = later(now, kPollInterval);
        if (now >= deadline_) return at_deadline();
      }
      const auto until = std::min(next_poll, deadline_);
      if (readers_ended) {
        std::this_thread::sleep_until(until);
      } else {
        // Lines wake this wait at once, so output keeps flowing between the polls.
        readers_ended = take_and_deliver(until);
      }
    }
  }

 private:
  void start_reader(common::Fd pipe) {
    std::thread([queue = queue_, fd = std::move(pipe)]() mutable {
      stream_line_blocks(std::move(fd), [&queue](std::string_view block) { queue->send(std::string(block)); });
      queue->sender_done();
    }).detach();
  }

  bool take_and_deliver(Clock::time_point until) {
    const bool ended = queue_->take(batch_, until);
    deliver_all(batch_, on_line_);
    return ended;
  }

  // Delivers lines until both readers have ended or `until` passes; true when they ended.
  bool drain_until(Clock::time_point until) {
    for (;;) {
      if (take_and_deliver(until)) {
        take_and_deliver(Clock::now());
        return true;
      }
      if (Clock::now() >= until) return false;
    }
  }

  void kill_and_notify() {
    kill_group(child_);
    drain_until(Clock::now() + kAfterKillDrain);
    try {
      on_line_(kill_notice(*spec_.timeout));
    } catch (...) {
    }
  }

  // The child has exited: its output is awaited for the grace (bounded by the deadline
  // plus 250 ms), then whatever still holds the pipes is killed with the group.
  common::Result<Outcome> after_exit(ExitStatus status, bool readers_ended) {
    const auto limit = std::min(later(Clock::now(), kExitGrace), later(deadline_, kDrainPastDeadline));
    if (!readers_ended && !drain_until(limit)) kill_and_notify();
    return Outcome::of(status);
  }

  common::Result<Outcome> at_deadline() {
    kill_and_notify();
    auto status = child_.wait();
    if (!status.ok()) return std::move(status).error().with_context(wait_failure(spec_));
    return Outcome::of(*status);
  }

  const executor::TaskSpec& spec_;
  Child& child_;
  const LineFn& on_line_;
  std::shared_ptr<LineQueue> queue_;
  std::deque<std::string> batch_;  // blocks; empty between deliveries
  Clock::time_point deadline_;
};

}  // namespace

std::string run_failure(const executor::TaskSpec& spec) { return "Failed to run '" + spec.display() + "'"; }

std::string wait_failure(const executor::TaskSpec& spec) { return "Failed to wait for '" + spec.display() + "'"; }

std::string kill_notice(std::chrono::nanoseconds limit) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const double value = static_cast<double>(secs.count()) + static_cast<double>((limit - secs).count()) / 1e9;
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return "[ombrix] killed after " + std::string(buf, r.ptr) + "s\n";
}

common::Result<Outcome> LocalProcess::run(const executor::TaskSpec& spec, const LineFn& on_line) const {
  Command command = spec.to_command();
  command.stdin_mode(Stdio::kNull).stdout_mode(Stdio::kPipe).stderr_mode(Stdio::kPipe).process_group(0);
  auto started = spawn_timed(command);
  if (!started.ok()) return std::move(started).error().with_context(run_failure(spec));
  // The group stays registered until this function returns, whatever the result.
  TimedChild timed = std::move(started).value();
  if (!spec.timeout) return run_plain(spec, timed.child, on_line);
  TimedRun run(spec, timed.child, on_line);
  return run.run();
}

common::Result<Outcome> LocalProcess::run_step(const executor::TaskSpec& spec, const std::filesystem::path&,
                                               const LineFn& on_line) const {
  return run(spec, on_line);
}

}  // namespace executor

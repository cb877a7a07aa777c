#include "executor/child_groups.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/fd.h"
#include "common/file_io.h"
#include "common/random.h"
#include "executor/keeper_process.h"
#include "executor/marked_processes.h"

namespace executor {
namespace {

namespace fs = std::filesystem;

// How long start-up waits for the groups it killed to end.
constexpr std::chrono::seconds kGroupEndWait{1};

// ---- The record file --------------------------------------------------------------------

std::string boot_id() {
  auto text = common::read_file("/proc/sys/kernel/random/boot_id");
  if (!text.ok()) return "";
  std::string id = std::move(text).value();
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// A process that is alive (not a zombie) and in group `pgid`, started no earlier than
// `leader_start`, exists.
bool live_member(pid_t pgid, std::uint64_t leader_start) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    pid_t pid = 0;
    if (!parse_number(it->path().filename().string(), pid)) continue;
    const auto st = proc_stat(pid);
    if (st && st->pgrp == pgid && st->start_time >= leader_start) return true;
  }
  return false;
}

// SIGKILL to the group of a previous process when it is still that group: its leader
// has the recorded start time, or the leader has ended and a process of the group
// started after it (the id of a group cannot be taken anew while any member lives).
bool end_recorded_group(pid_t pgid, std::uint64_t start_time) {
  if (pgid <= 1 || pgid == ::getpgrp()) return false;
  if (const auto leader = proc_stat(pgid)) {
    if (leader->pgrp != pgid || leader->start_time != start_time) return false;
  } else if (!live_member(pgid, start_time)) {
    return false;
  }
  return ::kill(-pgid, SIGKILL) == 0;
}

// The marks this process makes: 16 random bytes in lower-case hex.
constexpr std::size_t kMarkBytes = 16;

bool is_mark(std::string_view text) {
  return text.size() == 2 * kMarkBytes && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string mark_entry(std::string_view mark) { return std::string(kChildMarkVar) + "=" + std::string(mark); }

// The record: "boot <boot id>", "mark <mark>", then one "<leader> <start time>" line per
// group. Ends the groups, then the processes of the mark, of the same boot.
LeftBehind end_recorded(std::string_view text, const std::string& boot) {
  LeftBehind ended;
  bool same_boot = false;
  std::string mark;
  std::vector<pid_t> killed;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.starts_with("boot ")) {
      same_boot = !boot.empty() && line.substr(5) == boot;
      continue;
    }
    if (line.starts_with("mark ")) {
      if (same_boot && is_mark(line.substr(5))) mark = line.substr(5);
      continue;
    }
    const auto space = line.find(' ');
    pid_t pgid = 0;
    std::uint64_t start = 0;
    if (!same_boot || space == std::string_view::npos || !parse_number(line.substr(0, space), pgid) ||
        !parse_number(line.substr(space + 1), start)) {
      continue;
    }
    if (end_recorded_group(pgid, start)) killed.push_back(pgid);
  }
  ended.groups = killed.size();
  if (mark.empty()) return ended;
  // The members of the killed groups hold the mark too until they have ended: what the
  // mark ends after them is what had left the groups.
  const auto until = std::chrono::steady_clock::now() + kGroupEndWait;
  while (std::any_of(killed.begin(), killed.end(), [](pid_t g) { return live_member(g, 0); }) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ended.processes = end_marked_processes(mark_entry(mark));
  return ended;
}

// ---- This process's side ----------------------------------------------------------------

struct Keeper {
  std::mutex mutex;
  bool started = false;
  // Start-up without a record file leaves the fork to the first group's start: a process
  // that starts none (a terminal run of a suite) never pays for it.
  bool deferred = false;
  common::Fd socket;  // the writing end; invalid when no keeper runs
  common::Fd record;  // the locked record file; invalid without one
  std::string boot;
  std::string mark;                       // this process's mark; set once, with `started`
  std::map<pid_t, std::uint64_t> groups;  // registered leaders and their start times (0: unknown)
};

Keeper& keeper() {
  static Keeper* k = new Keeper;  // never destroyed: children may end during exit
  return *k;
}

void tell_keeper(const Keeper& k, std::int32_t message) {
  if (k.socket.valid()) (void)::send(k.socket.get(), &message, sizeof message, MSG_NOSIGNAL);
}

// Rewrites the record in place. Not made durable: the record matters after this process
// was killed, not after the machine stopped (which ends every group anyway).
void write_record(const Keeper& k) {
  if (!k.record.valid()) return;
  std::string text = "boot " + k.boot + "\nmark " + k.mark + "\n";
  for (const auto& [leader, start] : k.groups) {
    // A leader that had ended before it was registered has no start time to tell its
    // group from a later one: the keeper ends it, the record leaves it.
    if (start != 0) text += std::to_string(leader) + " " + std::to_string(start) + "\n";
  }
  if (::lseek(k.record.get(), 0, SEEK_SET) != 0 || ::ftruncate(k.record.get(), 0) != 0) return;
  (void)common::write_all(k.record.get(), text);
}

void watch_keeper();

// Starts a keeper, hands it every registered group, and watches it. Under k.mutex.
common::Status replace_keeper(Keeper& k) {
  auto socket = start_keeper(mark_entry(k.mark));
  if (!socket.ok()) {
    k.socket.reset();
    return std::move(socket).error();
  }
  k.socket = std::move(socket).value();
  for (const auto& [leader, start] : k.groups) tell_keeper(k, leader);
  return common::ok_status();
}

// Runs for the rest of the process: waits for the keeper's end of the socket to close,
// then starts the next keeper. The keeper sends nothing after its start, so anything
// readable on the socket is its end.
void watch_keeper() {
  Keeper& k = keeper();
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(k.mutex);
      fd = k.socket.get();
    }
    if (fd < 0) return;
    // Only this thread replaces the socket once it runs, so `fd` stays open while polled.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    std::string line;
    {
      std::lock_guard lock(k.mutex);
      const auto restarted = replace_keeper(k);
      line = restarted.ok() ? "  The child-group keeper ended; started a new one for " +
                                  std::to_string(k.groups.size()) + " running group(s)"
                            : "  The child-group keeper ended; " + restarted.error().to_string();
    }
    // Outside the lock: a standard error nobody reads must not hold up the starts of groups.
    common::err_line(line);
  }
}

// Starts the first keeper and its watcher. Under k.mutex.
common::Status first_keeper(Keeper& k) {
  if (auto st = replace_keeper(k); !st.ok()) return st;
  std::thread(watch_keeper).detach();
  return common::ok_status();
}

// Opens and locks the record file; an invalid Fd when another live process holds it or
// it cannot be opened. `previous` receives what it held.
common::Fd take_record(const fs::path& file, std::string& previous) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  common::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return common::Fd();
  auto text = common::read_file(file);
  if (text.ok()) previous = std::move(text).value();
  return fd;
}

// Closed while keep_child_groups_aside's work runs: the starts of children wait at it.
struct StartGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = true;
};

StartGate& start_gate() {
  static StartGate* g = new StartGate;  // never destroyed: a child may start during exit
  return *g;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  // "<pid> (<name>) <state> <ppid> <pgrp> ...": the name may hold spaces and parentheses,
  // so the fields are counted from the last ')'. The start time is field 22.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  ProcStat out;
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    if (field == 3) out.state = value.front();
    if (field == 5 && !parse_number(value, out.pgrp)) return std::nullopt;
    if (field == 22 && !parse_number(value, out.start_time)) return std::nullopt;
    rest.remove_prefix(end);
  }
  return out;
}

std::optional<ProcStat> proc_stat(pid_t pid) {
  auto text = common::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return std::nullopt;
  auto st = parse_proc_stat(*text);
  if (!st || st->state == 'Z' || st->state == 'X') return std::nullopt;
  return st;
}

common::Result<LeftBehind> keep_child_groups(const std::optional<fs::path>& record_file) {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  if (k.started) return LeftBehind{};
  k.started = true;
  k.mark = common::random_source::hex(kMarkBytes);
  if (!record_file) {
    k.deferred = true;
    return LeftBehind{};
  }
  LeftBehind ended;
  std::string previous;
  k.record = take_record(*record_file, previous);
  if (k.record.valid()) {
    k.boot = boot_id();
    ended = end_recorded(previous, k.boot);
    write_record(k);
  }
  if (auto st = first_keeper(k); !st.ok()) return std::move(st).error();
  return ended;
}

void keep_child_groups_aside(std::optional<fs::path> record_file,
                             std::function<void(common::Result<LeftBehind>)> done) {
  StartGate& gate = start_gate();
  {
    std::lock_guard lock(gate.mutex);
    gate.open = false;
  }
  auto work = [record = std::move(record_file), done = std::move(done), &gate] {
    // Opened however the work ends, so that no start of a child waits for ever.
    struct Opens {
      StartGate& gate;
      ~Opens() {
        {
          std::lock_guard lock(gate.mutex);
          gate.open = true;
        }
        gate.opened.notify_all();
      }
    } opens{gate};
    done(keep_child_groups(record));
  };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();
  }
}

void await_kept_child_groups() {
  StartGate& gate = start_gate();
  std::unique_lock lock(gate.mutex);
  gate.opened.wait(lock, [&] { return gate.open; });
}

std::string child_group_starting() {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  if (!k.deferred) return k.mark;
  k.deferred = false;
  if (auto st = first_keeper(k); !st.ok()) common::err_line("  " + st.error().to_string());
  return k.mark;
}

void child_group_started(pid_t leader) {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  if (!k.started) return;
  tell_keeper(k, leader);
  const auto st = proc_stat(leader);
  k.groups[leader] = st ? st->start_time : 0;
  if (st) write_record(k);
}

void child_group_ended(pid_t leader) {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  if (!k.started) return;
  tell_keeper(k, -leader);
  if (k.groups.erase(leader) > 0) write_record(k);
}

}  // namespace executor

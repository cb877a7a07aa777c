/*
 * Gathers what a machine offers a project from the version readers, the installer's dry run, the
 * mirror probe and the file system, then turns it into JSON through the field tables at the top.
 * collect does all the work afresh. collect_cached puts two locks in front of it: the map's lock
 * covers just the slot lookup, while the slot's lock spans the build. One dry-run result feeds
 * both the browser list and the mirror probe, so when it fails neither is filled.
 */
#include "git/environment.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/file_io.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "common/time_text.h"
#include "config/paths.h"
#include "executor/playwright_version.h"

// Written only, as the environment answer (the mirror report through its own to_json).
OMBRIX_WRITTEN_FIELDS(git::PlaywrightInfo, std::make_tuple(field("version", &R::version), field("source", &R::source)));
OMBRIX_TS_ANSWER(git::PlaywrightInfo, PlaywrightInfo);

OMBRIX_WRITTEN_FIELDS(git::BrowserEntry,
                      std::make_tuple(field("title", &R::title), field("install_path", &R::install_path),
                                      field("present", &R::present)));
OMBRIX_TS_ANSWER(git::BrowserEntry, BrowserEntry);

OMBRIX_WRITTEN_FIELDS(git::DiskInfo,
                      std::make_tuple(field("path", &R::path), field("free_bytes", &R::free_bytes),
                                      field("total_bytes", &R::total_bytes), field("used_bytes", &R::used_bytes),
                                      field("data_bytes", &R::data_bytes),
                                      field("checkouts_bytes", &R::checkouts_bytes)));
OMBRIX_TS_ANSWER(git::DiskInfo, DiskInfo);

OMBRIX_WRITTEN_FIELDS(git::EnvironmentReport,
                      std::make_tuple(field("playwright", &R::playwright, 0, ByTable{}),
                                      field("browsers", &R::browsers, 0, ByTable{}), field("mirror", &R::mirror),
                                      field("disk", &R::disk, 0, ByTable{}), field("checked_at", &R::checked_at)));
OMBRIX_TS_ANSWER(git::EnvironmentReport, EnvironmentReport);

namespace git {
namespace {

namespace fs = std::filesystem;

// A report with the steady time at which its build ended. Age is measured from `built`, not from
// the report's own checked_at, so that setting the wall clock neither expires nor prolongs an
// entry.
struct Cached {
  EnvironmentReport report;
  common::Clock::SteadyTime built;
};

// One pair's report; `mu` is held for a whole build, so concurrent callers wait for it.
struct Slot {
  std::mutex mu;
  std::optional<Cached> cached;  // guarded by mu
};

// Slots are shared pointers so that a caller can keep its slot after letting go of `mu` and build
// without blocking other pairs.
struct Cache {
  std::mutex mu;  // held only to find or create a slot
  // Keyed by the paths' own text, so that two spellings of one folder are two entries.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Slot>> slots;
};

Cache& cache() {
  static Cache* c = new Cache();  // lives as long as the process
  return *c;
}

// The caller must hold slot.mu. The cast drops fractions: an age of 299.9 s counts as 299 and is
// still fresh, 300.0 s is not.
bool fresh(const Slot& slot, const common::Clock& clock) {
  if (!slot.cached) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.steady() - slot.cached->built);
  return age < kFreshSecs;
}

// Node is asked first and wins when both are present; Python is read only when Node yields no
// version.
PlaywrightInfo playwright_of(const fs::path& project) {
  if (auto v = executor::node_playwright_version(project)) return {std::move(v), "node"};
  if (auto v = executor::python_playwright_version(project)) return {std::move(v), "python"};
  return {};
}

DiskInfo disk_of(const fs::path& root) {
  DiskInfo disk;
  disk.path = root.string();
  struct statvfs vfs {};
  if (::statvfs(root.c_str(), &vfs) == 0) {
    // Both counts are in units of f_frsize. Widening it first makes the product 64-bit: 4096 times
    // 2,000,000 blocks is 8,192,000,000 bytes, more than 32 bits hold.
    disk.free_bytes = std::uint64_t{vfs.f_frsize} * vfs.f_bavail;
    disk.total_bytes = std::uint64_t{vfs.f_frsize} * vfs.f_blocks;
  }
  disk.data_bytes = size_of(root / config::kAppDir) + size_of(root / config::kKeysDir);
  disk.checkouts_bytes = size_of(root / "checkouts");
  disk.used_bytes = disk.data_bytes + disk.checkouts_bytes;
  return disk;
}

}  // namespace

// Walks with its own stack instead of recursion, so deep trees cannot exhaust the call stack. It
// adds file lengths, not allocated blocks, and a file with two hard links below the folder counts
// twice.
std::uint64_t size_of(const fs::path& folder) {
  std::uint64_t total = 0;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // An error while opening or advancing ends this folder only; what was already added stays, and
    // the remaining folders on the stack are still visited.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(it->path());
      } else if (S_ISREG(st.st_mode)) {
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  return total;
}

EnvironmentReport collect(const fs::path& project, const fs::path& state_root, const common::Clock& clock) {
  EnvironmentReport report;
  report.checked_at = common::time_text::rfc3339_utc(clock.wall());
  report.playwright = playwright_of(project);

  auto artifacts = git::dry_run(project);
  if (artifacts.ok()) {
    std::vector<BrowserEntry> browsers;
    for (const auto& a : *artifacts) {
      // Artifacts without an install location are left out, so a successful dry run may give an
      // empty list, which differs from no list at all.
      if (!a.install_location) continue;
      browsers.push_back({a.title, *a.install_location, common::exists(*a.install_location)});
    }
    report.browsers = std::move(browsers);
  }

  report.mirror.host = git::configured_host();
  report.mirror.checked_at = report.checked_at;
  // Without a configured host or a dry-run result there is nothing to probe, and the artifacts and
  // missing count keep their initial values.
  if (report.mirror.host && artifacts.ok()) {
    report.mirror.artifacts = git::probe(*report.mirror.host, *artifacts);
    for (const auto& s : report.mirror.artifacts) {
      if (!s.present) ++report.mirror.missing;
    }
  }

  report.disk = disk_of(state_root);
  return report;
}

EnvironmentReport collect_cached(const fs::path& project, const fs::path& state_root, bool refresh,
                                 const common::Clock& clock) {
  std::shared_ptr<Slot> slot;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    auto& entry = c.slots[{project.native(), state_root.native()}];
    if (!entry) entry = std::make_shared<Slot>();
    slot = entry;
  }
  // The map's lock is already released here. A caller that waited for another's build checks
  // freshness afterwards and so gets that report without building again.
  std::lock_guard lock(slot->mu);
  if (!refresh && fresh(*slot, clock)) return slot->cached->report;
  EnvironmentReport report = collect(project, state_root, clock);
  // The time is read after the build, so a build of 70 s does not shorten the period for which its
  // report is served.
  slot->cached = Cached{report, clock.steady()};
  return report;
}

EnvironmentReport collect_cached(const fs::path& project, const fs::path& state_root, bool refresh) {
  return collect_cached(project, state_root, refresh, common::real_clock());
}

common::Json to_json(const EnvironmentReport& report) { return common::write_fields(report); }

}  // namespace git

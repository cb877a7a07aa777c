// The browser mirror check: does the download mirror named by PLAYWRIGHT_DOWNLOAD_HOST
// serve every browser build that the project's own Playwright would install?
//
// `dry_run` runs the project's Playwright (its Node package, else its virtual
// environment's Python package) with "install --dry-run" in the project folder and turns
// the listing into artifacts; `probe` sends one HEAD request per artifact to the mirror,
// all at once, one thread each. The child gets the environment every child of the server
// gets (PLAYWRIGHT_DOWNLOAD_HOST included, the server's credentials left out), standard
// input on the null device. Both block their caller, for up to kDryRunLimit and
// kProbeLimit: the environment report calls them from blocking work. Nothing is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace git {

inline constexpr std::string_view kHostVariable = "PLAYWRIGHT_DOWNLOAD_HOST";
inline constexpr std::chrono::seconds kDryRunLimit{60};
inline constexpr std::chrono::milliseconds kDryRunPoll{50};
inline constexpr std::uint32_t kProbeLimitSecs = 10;
inline constexpr std::string_view kDryRunContext = "running `playwright install --dry-run`";
inline constexpr std::string_view kNoPlaywright = "no Playwright installed in the project";

struct Artifact {
  std::string title;  // the last title line above the download; "unknown" before any
  std::string path;   // the download URL from its first "builds/" on
  std::optional<std::string> install_location;
  bool operator==(const Artifact&) const = default;
};

struct ArtifactStatus {
  std::string title;
  std::string url;
  bool present = false;                      // the final status was 200 to 299
  std::optional<std::uint16_t> http_status;  // none when the request failed
  std::optional<std::string> error;          // why it failed; none when a status came back
};

struct MirrorReport {
  std::optional<std::string> host;
  std::vector<ArtifactStatus> artifacts;
  std::uint64_t missing = 0;  // artifacts not present
  std::string checked_at;
};

// The variable trimmed of JavaScript white space; nothing when unset, not UTF-8 or blank.
// Read anew on every call.
std::optional<std::string> configured_host();

// The host without trailing "/", one "/", the path without leading "/".
std::string join(std::string_view host, std::string_view path);

// The artifacts of a dry-run listing, in order.
std::vector<Artifact> parse_listing(std::string_view text);

// Fails with kNoPlaywright, or under kDryRunContext with the start failure, "timed out
// after 60s" or "exited with <exit status>".
common::Result<std::vector<Artifact>> dry_run(const std::filesystem::path& project);

std::vector<ArtifactStatus> probe(std::string_view host, const std::vector<Artifact>& artifacts);

// {"title", "url", "present", "http_status", "error"} and {"host", "artifacts",
// "missing", "checked_at"}, every key always written.
common::Json to_json(const ArtifactStatus& status);
common::Json to_json(const MirrorReport& report);

}  // namespace git

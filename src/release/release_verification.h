// Checking a signed release on the server (its pack against the manifest and the digest
// recorded at signing, the whole audit chain, and the "release.signed" event against the
// release record), checking the audit chain alone, and serving a signed release's pack as
// a ZIP and its frozen report page.
//
// Read-only, no lock; blocking (storage, pack files): run on the blocking pool. A failed
// check is an answer, not a refusal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/refusal.h"
#include "storage/audit.h"
#include "storage/release.h"
#include "storage/run_storage_fwd.h"

namespace release {

inline constexpr std::string_view kNoPack = "Only a signed release has an evidence pack.";

struct Check {
  std::string name;  // "pack", "audit-chain" or "signature-event"
  bool ok = false;
  std::string detail;
};

struct Verification {
  bool ok = false;
  std::vector<Check> checks;  // pack, audit-chain, signature-event
};

struct AuditVerification {
  bool ok = false;
  std::uint64_t events = 0;
  std::optional<std::uint64_t> brokenAtSeq;
};

Check check(std::string name, bool ok, std::string detail);

// Compact JSON: {"ok","checks":[{"name","ok","detail"}]} and {"ok","events","brokenAtSeq"}.
std::string to_compact(const Verification& verification);
std::string to_compact(const AuditVerification& verification);

// The latest "release.signed" event naming the release, checked against the record and
// the recorded digest (the empty text when the release has none) and the log's events.
Check signature_event_check(const storage::Release& release, std::string_view recorded,
                            const std::vector<storage::AuditEvent>& events);

net::OrRefusal<Verification> verify(const storage::RunStorage& storage, std::string_view id);
net::OrRefusal<AuditVerification> verify_audit(const storage::RunStorage& storage);

// The folder "pack" of a signed release; 404 / 409 kNoPack otherwise.
net::OrRefusal<std::filesystem::path> signed_pack_dir(const storage::RunStorage& storage, std::string_view id);
net::OrRefusal<std::string> pack_zip(const storage::RunStorage& storage, std::string_view id);
// The report.html frozen at signing, as stored; unreadable or not UTF-8 is `internal`.
net::OrRefusal<std::string> pack_report(const storage::RunStorage& storage, std::string_view id);

}  // namespace release

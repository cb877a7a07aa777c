// The release operations over a real file storage: drafting rules, the checks of signing
// in their order, the verification of a signed release against its pack, record and
// audit event, and a signing attempt that failed after its pack was written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "common/file_names.h"
#include "common/password.h"
#include "common/time_text.h"
#include "release/pack.h"
#include "release/release_drafting.h"
#include "release/release_signing.h"
#include "release/release_verification.h"
#include "storage/sqlite_fixtures.h"
#include "storage/storage.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using release::CreateRelease;
using release::SignInput;
using test_support::read_file;
using test_support::write_file;

// The hash is made once and shared. References into a std::map stay valid when names are added, so
// callers may keep them. The map has no lock, so threads must not call this at the same time. A
// repeated call resets the three fields set here and leaves others, such as auth_source, as they
// are.
const config::User& approver(const std::string& name) {
  static const std::string hash = common::hash_password("pw");
  static std::map<std::string, config::User> users;
  config::User& u = users[name];
  u.username = name;
  u.approver = true;
  u.password = hash;
  return u;
}

// These tests call the release functions directly, without a server, so they can choose the time,
// edit stored files between steps and compare refusal texts.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = storage::create_storage(dir_.path(), false, clock_);
    ASSERT_TRUE(s.ok());
    storage_ = std::move(*s);
    // The first two runs share workflow, time and environment and differ by id; the third has the
    // same workflow in staging. The drafting cases need this to show that the environment limits
    // which runs a workflow brings in.
    add_run("2025-01-01_00-00-00", "2025-01-01T00:00:00+00:00", "wf", "");
    add_run("2025-01-01_00-00-01", "2025-01-01T00:00:00+00:00", "wf", "");
    add_run("2025-01-02_00-00-00", "2025-01-02T00:00:00+00:00", "wf", "staging");
  }
  // With an empty env the run keeps the fixture's own setting, which matches a release whose
  // environment is empty. A failed ASSERT here ends just this helper, not the test that called it.
  void add_run(const std::string& id, const std::string& ts, const std::string& workflow, const std::string& env,
               int fail_every = 0) {
    auto run = sqlite_fixtures::run_of(id, ts, 2, fail_every);
    run.workflow = workflow;
    if (!env.empty()) run.env = env;
    ASSERT_TRUE(storage_->persist_run(run, std::nullopt).ok());
  }
  net::OrRefusal<storage::Release> create(CreateRelease input) {
    return release::create(*storage_, "alice", input, clock_);
  }
  // A refused draft is reported as a failure and returns an empty id, so later steps in the test
  // fail too; the first message is the one to read.
  std::string draft(std::vector<std::string> runs, const std::string& env = "") {
    auto r = create({"R", env, {}, std::move(runs)});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? r->id : "";
  }
  net::OrRefusal<storage::Release> sign(const std::string& id, SignInput input = {"pw"}, const std::string& by = "bob",
                                        std::vector<std::string> prefixes = {}) {
    // Moving the clock by 1 ms gives the signing a later time than the step before it. The signer
    // gets the approver flag whatever the name, so when alice or carol is refused it is for being
    // an author.
    clock_.advance(std::chrono::milliseconds(1));
    return release::sign(*storage_, approver(by), id, input, prefixes, {}, clock_);
  }
  // Success and refusal become one string, so a table row can state either outcome and a failed
  // comparison prints the reason.
  static std::string message(const net::OrRefusal<storage::Release>& r) { return r.ok() ? "signed" : r.error().text(); }
  fs::path release_dir(const std::string& id) const { return dir_.path() / "_releases" / id; }

  // The storage is declared last and so destroyed first, while the clock and the folder it was
  // given still exist.
  test_support::TempDir dir_;
  test_support::FakeClock clock_{*common::time_text::parse_rfc3339("2025-03-04T05:06:07.089Z")};
  std::unique_ptr<storage::RunStorage> storage_;
};

TEST_F(Service, DraftingRules) {
  const std::string a = "2025-01-01_00-00-00", b = "2025-01-01_00-00-01";
  std::vector<std::string> many;
  // 201 distinct ids are one over the limit. The other list has 250 entries but 200 distinct ones,
  // so it passes the limit and fails at r0, which does not exist. Duplicates are therefore dropped
  // before counting, and the count is checked before storage is asked.
  for (int i = 0; i < 201; ++i) many.push_back("r" + std::to_string(i));
  std::vector<std::string> repeated(many.begin(), many.begin() + 200);
  repeated.insert(repeated.end(), many.begin(), many.begin() + 50);
  // The name cases sit on both sides of the limit: 120 characters pass, also with blanks around
  // them, and 121 do not. The ids a/b and .. are answered like unknown runs. Naming wf twice
  // beside the first run still lists both runs once.
  const struct {
    CreateRelease input;
    std::string outcome;  // the refusal, or the run list joined by ","
  } cases[] = {
      {{std::string(120, 'x'), "", {}, {}}, ""},
      {{"  " + std::string(120, 'e') + "\t", "", {}, {}}, ""},
      {{std::string(121, 'x'), "", {}, {}}, "A release needs a name of 1 to 120 characters."},
      {{" \t\n", "", {}, {}}, "A release needs a name of 1 to 120 characters."},
      {{"R", "", {"wf", "wf"}, {a}}, a + "," + b},
      {{"R", "", {"nope"}, {}}, "Workflow nope has no run in this environment."},
      {{"R", "qa", {"wf"}, {}}, "Workflow wf has no run in this environment."},
      {{"R", "", {}, many}, "A release holds at most 200 runs."},
      {{"R", "", {}, repeated}, "Run r0 does not exist."},
      {{"R", "", {}, {"a/b"}}, "Run a/b does not exist."},
      {{"R", "", {}, {".."}}, "Run .. does not exist."},
      {{"R", "", {}, {"2025-01-02_00-00-00"}},
       "Run 2025-01-02_00-00-00 ran in another environment than this release's."},
      {{"R", "staging", {"wf"}, {}}, "2025-01-02_00-00-00"},
  };
  for (const auto& c : cases) {
    auto r = create(c.input);
    std::string got;
    if (r.ok()) {
      // An empty outcome means an accepted draft without runs, not a failure; a refusal shows up
      // as its text.
      for (const auto& id : r->runIds) got += (got.empty() ? "" : ",") + id;
    } else {
      got = r.error().text();
      EXPECT_EQ(r.error().code(), 400) << c.input.name;
    }
    EXPECT_EQ(got, c.outcome) << c.input.name;
  }
  // A name of 120 characters of several bytes each.
  std::string wide;
  // Each character takes two bytes in UTF-8, so the accepted name is 240 bytes long. The limit
  // counts characters, and one more makes 121.
  for (int i = 0; i < 120; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(create({wide, "", {}, {}}).ok());
  EXPECT_FALSE(create({wide + "\xC3\xA9", "", {}, {}}).ok());

  // The created event, its time that of the release.
  auto created = create({" R ", "", {}, {a}});
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->name, "R");
  // The 19 characters are rel-, the 14 digits of the fixture's start time and a dash. The rest of
  // the id is left out of the comparison. The clock has not moved, since only the fixture's sign
  // advances it.
  EXPECT_EQ(created->id.substr(0, 19), "rel-20250304050607-");
  const auto events = *storage_->load_audit_events();
  EXPECT_EQ(events.back().detailsJson, R"({"env":"","name":"R","runIds":[")" + a + R"("]})");
  EXPECT_EQ(events.back().ts, created->createdAt);
  // A draft may be emptied after creation; it just cannot be signed in that state. The event keeps
  // the list before and after the change.
  auto emptied = release::set_runs(*storage_, "bob", created->id, {}, clock_);
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(storage_->load_audit_events()->back().detailsJson, R"({"after":[],"before":[")" + a + R"("]})");
}

TEST_F(Service, SigningChecksInTheirOrder) {
  const std::string run = "2025-01-01_00-00-00";
  const std::string id = draft({run});
  const std::string long_text(201, 'm');
  // The fields are password, meaning, comment and the run list the signer saw. An absent list
  // skips that comparison, while an empty one is a list that differs from the release's single
  // run. Since each row is refused, the same draft serves them all.
  const struct {
    SignInput input;
    std::string by;
    std::string outcome;
  } cases[] = {
      {{"wrong"}, "bob", "The password is not correct."},
      {{""}, "bob", "The password is not correct."},
      {{"pw", long_text}, "bob", "The meaning of a signature is 1 to 200 characters."},
      {{"pw", std::nullopt, std::string(2001, 'c')}, "bob", "A comment is at most 2000 characters."},
      {{"pw", std::nullopt, std::nullopt, std::vector<std::string>{}},
       "bob",
       "The release's runs changed since you opened it. Review it again before signing."},
      {{"pw"}, "alice", "The author of a release cannot sign it; another approver must."},
  };
  for (const auto& c : cases) EXPECT_EQ(message(sign(id, c.input, c.by)), c.outcome) << c.outcome;
  // This is a copy, so the changes below do not reach the shared account that other tests get.
  auto other = approver("zed");
  other.approver = false;
  EXPECT_EQ(release::signing_refusal(other, "pw")->text(), "Only an approver can sign or reject a release.");
  other.approver = true;
  other.auth_source = "sso";
  // The password matches the stored hash, so the refusal rests on the account's source alone.
  EXPECT_EQ(release::signing_refusal(other, "pw")->text(),
            "An SSO account cannot sign yet: signing needs a local password.");

  // Whoever changed the run list is an author too; a release without runs is refused.
  ASSERT_TRUE(release::set_runs(*storage_, "carol", id, {}, clock_).ok());
  EXPECT_EQ(message(sign(id, {"pw"}, "carol")), "The author of a release cannot sign it; another approver must.");
  EXPECT_EQ(message(sign(id)), "A release needs at least one run before it can be signed.");

  // A run gone from storage; an unmet requirement without a comment.
  const std::string gone = draft({run, "2025-01-01_00-00-01"});
  // The folder is removed after drafting, because a draft naming a missing run would be refused.
  // The message lists the run that is gone and not the one still there.
  fs::remove_all(dir_.path() / "2025-01-01_00-00-01");
  EXPECT_EQ(message(sign(gone)),
            "These runs are no longer in storage: 2025-01-01_00-00-01. Edit the run list before signing.");
  add_run("2025-02-01_00-00-00", "2025-02-01T00:00:00+00:00", "wf", "", 1);
  const std::string failing = draft({"2025-02-01_00-00-00"});
  EXPECT_EQ(message(sign(failing, {"pw"}, "bob", {"smoke"})),
            "A requirement is not met; signing anyway needs a comment that justifies it.");
  // The requirement is still unmet, but the comment lets the signature through and is stored
  // trimmed. The meaning has exactly 200 characters, the longest accepted.
  auto justified = sign(failing, {"pw", std::string(200, 'm'), std::string(" known flake ")}, "bob", {"smoke"});
  ASSERT_TRUE(justified.ok()) << message(justified);
  EXPECT_EQ(justified->comment, "known flake");
  EXPECT_EQ(message(sign(failing)), "Only a draft can change; this release is signed.");
}

TEST_F(Service, VerificationOfASignedRelease) {
  const std::string id = draft({"2025-01-01_00-00-00", "2025-01-01_00-00-01"});
  EXPECT_EQ(release::verify(*storage_, id).error().text(), "Only a signed release has an evidence pack.");
  auto signed_release = sign(id);
  ASSERT_TRUE(signed_release.ok()) << message(signed_release);
  // The release is verified anew on each call, so edits made on disk in between are seen. Check 0
  // is the pack, 1 the audit chain and 2 the signature event.
  const auto detail = [&](std::size_t check) {
    auto v = release::verify(*storage_, id);
    EXPECT_TRUE(v.ok());
    return v->checks[check].detail;
  };
  const std::string seq = std::to_string(storage_->load_audit_events()->back().seq);
  EXPECT_EQ(detail(2), "Event " + seq + " records this pack, and the audit head it names is still in the log.");

  // The record changed after signing: the first field that differs is named.
  const struct {
    void (*change)(storage::Release&);
    std::string detail;
  } cases[] = {
      {[](storage::Release& r) { std::swap(r.runIds[0], r.runIds[1]); }, "runIds"},
      {[](storage::Release& r) { r.meaning.reset(); }, "meaning"},
      {[](storage::Release& r) { r.signedBy = "eve"; }, "signedBy"},
  };
  for (const auto& c : cases) {
    // Starting from the signed record keeps the changes from adding up. Saving adds no audit
    // event, so the log still tells what was signed. Swapping two runs counts as a difference
    // here.
    storage::Release changed = *signed_release;
    c.change(changed);
    ASSERT_TRUE(storage_->save_release(changed).ok());
    EXPECT_EQ(detail(2),
              "The release record does not match its release.signed event (seq " + seq + "): " + c.detail + ".");
  }
  ASSERT_TRUE(storage_->save_release(*signed_release).ok());

  // Files that match a manifest other than the one recorded.
  const fs::path pack = release_dir(id) / "pack";
  // One added space makes a different report. Both files are read before the folder is removed,
  // and the new pack gets a manifest of its own that fits them, so only the digest on the record
  // can tell the packs apart.
  const std::string report = read_file(pack / "report.html") + " ";
  const std::string summary = read_file(pack / "summary.json");
  fs::remove_all(pack);
  auto other = release::write_pack(pack, summary, report);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(detail(0), "The files match manifest.json, but its packSha256 " + *other + " is not the recorded " +
                           *signed_release->packSha256 + ".");

  // An edited audit event breaks the chain at its seq, here and in the log check.
  const fs::path log = common::audit_log(dir_.path());
  std::string lines = read_file(log);
  // The length 7 covers the name with its two quotes. The first match is in the creation event, so
  // the chain breaks at 1 although the signature event is unchanged.
  lines.replace(lines.find("\"alice\""), 7, "\"mallory\"");
  write_file(log, lines);
  EXPECT_EQ(detail(1), "The chain breaks at event 1.");
  auto audit = release::verify_audit(*storage_);
  EXPECT_EQ(release::to_compact(*audit), R"({"ok":false,"events":2,"brokenAtSeq":1})");
  // Drafting still works with a broken log; it is signing that refuses.
  EXPECT_EQ(message(sign(draft({"2025-01-01_00-00-00"}))),
            "The audit log does not verify at event 1; nothing can be signed until it is repaired.");
}

TEST_F(Service, AFailedRecordLeavesAPackTheNextAttemptSetsAside) {
  const std::string id = draft({"2025-01-01_00-00-00"});
  // The audit folder becomes a file: the release is not recorded, the pack stays on disk.
  const fs::path audit = common::audit_dir(dir_.path());
  const fs::path kept = dir_.path() / "audit-kept";
  fs::rename(audit, kept);
  write_file(audit, "");
  // Capturing just around the signing ties the log line to it. The caller gets a general message,
  // and the cause goes to the server log.
  testing::internal::CaptureStderr();
  auto failed = sign(id);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(message(failed), "The release could not be read or written; the server log says why.");
  EXPECT_TRUE(logged.starts_with("  [releases] ")) << logged;
  // The pack is written before the record, so a failure in between leaves a complete pack beside a
  // release that is still a draft.
  EXPECT_TRUE(fs::exists(release_dir(id) / "pack" / "manifest.json"));
  EXPECT_EQ(storage_->load_release(id)->value().status, "draft");

  // The file has to go first, because a directory cannot be renamed onto a file.
  fs::remove(audit);
  fs::rename(kept, audit);
  // This stands for the remains of an interrupted write. The count of two below shows that the
  // next signing removes it.
  fs::create_directories(release_dir(id) / "pack.tmp-99-0");
  auto signed_release = sign(id);
  ASSERT_TRUE(signed_release.ok()) << message(signed_release);
  std::vector<std::string> packs;
  for (const auto& name : test_support::names_in(release_dir(id))) {
    if (name.starts_with("pack")) packs.push_back(name);
  }
  // The earlier pack is set aside under a new name rather than overwritten. The indexes need
  // sorted names, where pack comes before pack.unsigned.
  ASSERT_EQ(packs.size(), 2u) << ::testing::PrintToString(packs);
  EXPECT_EQ(packs[0], "pack");
  EXPECT_TRUE(packs[1].starts_with("pack.unsigned-2025")) << packs[1];
  EXPECT_TRUE(release::verify(*storage_, id)->ok);

  // Viewing: a rejected release is summarised live; a signed one whose frozen summary is
  // gone shows none.
  const std::string other = draft({"2025-01-01_00-00-00"});
  ASSERT_TRUE(release::reject(*storage_, approver("bob"), other, {"pw", "no"}, clock_).ok());
  auto live = release::view(*storage_, other, {}, {}, clock_);
  ASSERT_TRUE(live.ok() && live->summary);
  EXPECT_EQ((*live->summary)["release"]["status"], "rejected");
  fs::remove(release_dir(id) / "pack" / "summary.json");
  auto frozen = release::view(*storage_, id, {}, {}, clock_);
  ASSERT_TRUE(frozen.ok());
  // A signed release does not fall back to a live summary, which could differ from what was
  // signed. The answer carries an explicit null.
  EXPECT_FALSE(frozen->summary);
  EXPECT_NE(release::to_compact(*frozen).find(",\"summary\":null,\"audit\":["), std::string::npos);
}

TEST_F(Service, TwoApproversSigningAtOnceSignOnce) {
  const std::string id = draft({"2025-01-01_00-00-00"});
  // Both accounts are fetched before the threads start, because the helper changes a shared map.
  // The threads also bypass the fixture's sign, which would call that helper and move the clock.
  const config::User& bob = approver("bob");
  const config::User& dave = approver("dave");
  std::string outcomes[2];
  std::thread a([&] { outcomes[0] = message(release::sign(*storage_, bob, id, {"pw"}, {}, {}, clock_)); });
  std::thread b([&] { outcomes[1] = message(release::sign(*storage_, dave, id, {"pw"}, {}, {}, clock_)); });
  a.join();
  b.join();
  // Either thread may win. Sorting puts the refusal first, since a capital O comes before a small
  // s.
  std::sort(std::begin(outcomes), std::end(outcomes));
  EXPECT_EQ(outcomes[0], "Only a draft can change; this release is signed.");
  EXPECT_EQ(outcomes[1], "signed");
  std::size_t signed_events = 0;
  const auto events = storage_->load_audit_events();
  for (const auto& e : *events) signed_events += e.action == "release.signed" ? 1 : 0;
  EXPECT_EQ(signed_events, 1u);
  // The pack, record and event still agree, so the losing attempt did not disturb the winner's
  // pack.
  EXPECT_TRUE(release::verify(*storage_, id)->ok);
}

}  // namespace

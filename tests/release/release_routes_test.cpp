// Releases through the built executable serving a dashboard on 127.0.0.1: a draft signed
// with the password entered again, its pack verified online and offline (folder and the
// downloaded ZIP), the report page in headless Chromium, and the access rules with the
// limit on wrong passwords.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "common/hex.h"
#include "common/json_read.h"
#include "common/password.h"
#include "net/http_test_support.h"
#include "release/pack_verify.h"
#include "storage/sqlite_fixtures.h"
#include "storage/storage.h"
#include "support/accounts.h"
#include "support/build_paths.h"
#include "support/instance.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::curl;
using test_support::HttpAnswer;
using test_support::Instance;
using test_support::ServerProcess;

// The first run is stored with failing tests among its three, and the second without a failure
// setting; the summary later expects 2 failed tests in total.
const std::string kRun1 = "2025-01-01_00-00-00";
const std::string kRun2 = "2025-01-02_00-00-00";

// The account keeps a hash, so the tests must send the same plain password later. The approver
// flag is separate from the role: dave is a viewer and may still sign.
config::User person(std::string name, std::string role, bool approver, const std::string& password) {
  config::User u = test_support::account(std::move(name), std::move(role));
  u.approver = approver;
  u.password = common::hash_password(password);
  return u;
}

// A dashboard with two stored runs and four accounts: alice drafts (and approves),
// bob and dave approve, carol only views.
class Releases : public ::testing::Test {
 protected:
  // The configuration and the runs are written before the server starts, so it finds them at
  // startup. A failed ASSERT here ends the set-up, and the test body is then skipped.
  void SetUp() override {
    config::RunnerConfig cfg;
    cfg.users = {person("alice", "executor", true, "pw-alice"), person("bob", "admin", true, "pw-bob"),
                 person("carol", "viewer", false, "pw-carol"), person("dave", "viewer", true, "pw-dave")};
    inst_.save(cfg);
    auto storage = storage::create_storage(inst_.report_dir(), true);
    ASSERT_TRUE(storage.ok());
    ASSERT_TRUE(
        (*storage)->persist_run(sqlite_fixtures::run_of(kRun1, "2025-01-01T00:00:00+00:00", 3, 2), std::nullopt).ok());
    ASSERT_TRUE(
        (*storage)->persist_run(sqlite_fixtures::run_of(kRun2, "2025-01-02T00:00:00+00:00", 2), std::nullopt).ok());
    // The storage is closed in this process before the server opens the same folder, so two
    // processes do not hold it at once.
    storage->reset();
    server_ = std::make_unique<ServerProcess>(inst_.path(), inst_.serve_args());
    // Port 0 means the server did not come up; its startup text is then the only clue in the
    // failure message.
    ASSERT_NE(server_->port(), 0) << server_->startup();
  }

  // An empty body sends neither a content type nor data, which is what the GET calls rely on.
  HttpAnswer call(const std::string& user, const std::string& method, const std::string& path,
                  const std::string& body = "") {
    std::vector<std::string> args = {"-X", method, "-H", inst_.cookie(user)};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back(server_->url(path));
    return curl(args);
  }
  // A body that does not parse is recorded as a failure and yields an empty value, because the
  // fatal ASSERT macros cannot be used in a function that returns something.
  common::Json json(const HttpAnswer& a) {
    auto j = common::parse(a.body);
    EXPECT_TRUE(j.ok()) << a.body;
    return j.ok() ? *j : common::Json();
  }
  // The author is fixed to alice, so bob and dave can decide on the release and she cannot.
  std::string draft(const std::string& body) {
    auto created = call("alice", "POST", "/api/releases", body);
    EXPECT_EQ(created.status, 200) << created.body;
    return json(created)["release"]["id"].get<std::string>();
  }
  fs::path pack_dir(const std::string& id) const { return inst_.report_dir() / "_releases" / id / "pack"; }

  // Members are destroyed in reverse order, so the server object goes before the instance whose
  // folder it serves. Swapping the two would take the folder away first.
  Instance inst_;
  std::unique_ptr<ServerProcess> server_;
};

// The answers are compared byte for byte, with success before message. The text is put in
// unescaped, so it must hold no quote or backslash.
std::string refusal(const std::string& message) { return R"({"success":false,"message":")" + message + R"("})"; }

struct Offline {
  int code;
  std::string out;
};
// The offline check as a user runs it: `ombrix --verify-pack PATH`, from a folder that
// holds no instance.
Offline verify_offline(const fs::path& path) {
  // The folder object lives until the function returns, so the working directory exists for as
  // long as the command runs. Because env -C changes into it, a relative path would be looked up
  // there.
  test_support::TempDir elsewhere;
  const auto r = test_support::run_command(
      {"/usr/bin/env", "-C", elsewhere.path().string(), test_support::kOmbrixBinary, "--verify-pack", path.string()});
  return {r.status, r.out};
}

// The steps build on one release and their order matters: the audit counts expect just the
// creation and the signature, and the damage to the pack comes last because the checks before it
// need the pack intact.
TEST_F(Releases, DraftSignAndVerifyTheEvidencePackOnlineAndOffline) {
  // The name is padded, the first run appears twice and workflowIds is a number instead of a list.
  // The draft is still accepted: the name is trimmed to R1 and the runs become the first and the
  // second, in the order they first appeared.
  const std::string id = draft(R"({"name":"  R1 ","env":"","runIds":[")" + kRun1 + R"(",")" + kRun2 + R"(",")" + kRun1 +
                               R"("],"workflowIds":7})");
  auto listed = json(call("carol", "GET", "/api/releases"));
  ASSERT_EQ(listed["releases"].size(), 1u);
  EXPECT_EQ(listed["releases"][0]["name"], "R1");
  EXPECT_EQ(listed["releases"][0]["runIds"], common::Json::parse(R"([")" + kRun1 + R"(",")" + kRun2 + R"("])"));
  EXPECT_EQ(listed["releases"][0].begin().key(), "comment") << "members sorted by key";

  // The author may not sign; another approver signs with the password entered again.
  auto by_author = call("alice", "POST", "/api/releases/" + id + "/sign", R"({"password":"pw-alice"})");
  // Alice is an approver and her password is right, so authorship alone causes this refusal.
  EXPECT_EQ(by_author.status, 403);
  EXPECT_EQ(by_author.body, refusal("The author of a release cannot sign it; another approver must."));
  // The release holds two runs and bob claims to have seen one, so the answer is a conflict, 409,
  // rather than a missing right, 403.
  auto changed =
      call("bob", "POST", "/api/releases/" + id + "/sign", R"({"password":"pw-bob","runIds":[")" + kRun1 + R"("]})");
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body, refusal("The release's runs changed since you opened it. Review it again before signing."));
  // The same two runs in reverse order are accepted, so the comparison with what the signer saw
  // ignores order. A blank meaning counts as none given and takes the default text checked below.
  auto signed_answer = call("bob", "POST", "/api/releases/" + id + "/sign",
                            R"({"password":"pw-bob","meaning":"  ","runIds":[")" + kRun2 + R"(",")" + kRun1 + R"("]})");
  ASSERT_EQ(signed_answer.status, 200) << signed_answer.body;
  const common::Json release = json(signed_answer)["release"];
  EXPECT_EQ(release["status"], "signed");
  EXPECT_EQ(release["signedBy"], "bob");
  EXPECT_EQ(release["meaning"], "Approved for release");
  const std::string digest = release["packSha256"].get<std::string>();
  // The recorded digest is the SHA-256 of manifest.json as it lies on disk. The manifest in turn
  // covers the other files, so this one value stands for the whole pack.
  EXPECT_EQ(digest, common::hex::sha256(test_support::read_file(pack_dir(id) / "manifest.json")));

  auto verified = call("carol", "GET", "/api/releases/" + id + "/verify");
  // Event 1 is the draft and event 2 the signature. The two refused attempts above left no event,
  // or both the count and the signature's number would be higher.
  EXPECT_EQ(
      verified.body,
      R"({"ok":true,"checks":[{"name":"pack","ok":true,"detail":"Every file matches manifest.json, and packSha256 )" +
          digest +
          R"( is the one recorded at signing."},{"name":"audit-chain","ok":true,"detail":"2 events; every hash verifies."},{"name":"signature-event","ok":true,"detail":"Event 2 records this pack, and the audit head it names is still in the log."}]})");
  EXPECT_EQ(call("carol", "GET", "/api/audit/verify").body, R"({"ok":true,"events":2,"brokenAtSeq":null})");
  // Dave is an approver, not the author, and his password is right, so what stops him is the
  // status.
  auto again = call("dave", "POST", "/api/releases/" + id + "/sign", R"({"password":"pw-dave"})");
  EXPECT_EQ(again.body, refusal("Only a draft can change; this release is signed."));

  // The frozen summary is what the release view shows.
  auto viewed = json(call("carol", "GET", "/api/releases/" + id));
  EXPECT_EQ(viewed["summary"]["release"]["status"], "signed");
  EXPECT_EQ(viewed["summary"]["totals"]["failed"], 2);
  EXPECT_EQ(viewed["audit"].size(), 2u);

  // The downloaded ZIP and the pack folder verify offline with the recorded digest.
  auto zip = call("carol", "GET", "/api/releases/" + id + "/pack.zip");
  EXPECT_EQ(zip.headers["content-type"], "application/zip");
  EXPECT_EQ(zip.headers["content-disposition"], "attachment; filename=\"" + id + "-evidence-pack.zip\"");
  test_support::TempDir downloads;
  const fs::path zip_file = downloads / (id + "-evidence-pack.zip");
  test_support::write_file(zip_file, zip.body);
  // The offline check knows the pack but not the release record, so it prints the digest for the
  // reader to compare. The text is the same for a folder and a ZIP.
  const std::string verdict =
      "Pack verified: every file matches manifest.json.\npackSha256 " + digest +
      "\nCompare it with the packSha256 recorded on the release and in its release.signed audit event.\n";
  for (const fs::path& path : {zip_file, pack_dir(id)}) {
    const Offline offline = verify_offline(path);
    EXPECT_EQ(offline.code, 0) << path;
    EXPECT_EQ(offline.out, verdict) << path;
  }

  // The report page, served and opened in headless Chromium from the pack.
  auto page = call("carol", "GET", "/api/releases/" + id + "/report.html");
  EXPECT_EQ(page.body, test_support::read_file(pack_dir(id) / "report.html"));
  // The policy allows no scripts and no outside resources, just inline styles and data images, so
  // the report must carry what it shows. It may be framed by pages of its own origin.
  EXPECT_EQ(page.headers["content-security-policy"],
            "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'self'");
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  const fs::path chromium = "/usr/bin/chromium";
  // Without Chromium at this path the browser part is skipped and the rest of the test still runs.
  if (fs::exists(chromium)) {
    // Opening the page by a file URL shows that it works without the server, as it must for
    // someone who has just the pack.
    auto shown = test_support::run_command(
        {"/usr/bin/python3", std::string(test_support::kSourceDir) + "/tests/net/browser_check.py", chromium.string(),
         "file://" + (pack_dir(id) / "report.html").string(), "R1"});
    auto report = common::parse(shown.out);
    ASSERT_TRUE(report.ok()) << shown.out;
    EXPECT_EQ((*report)["h1"], "R1") << shown.out;
    const std::string text = (*report)["text"].get<std::string>();
    EXPECT_NE(text.find(kRun1), std::string::npos) << text;
    EXPECT_NE(text.find(kRun2), std::string::npos) << text;
    EXPECT_TRUE((*report)["errors"].empty()) << shown.out;
  }

  // One changed byte fails the pack check online and offline with the same problem.
  const fs::path summary = pack_dir(id) / "summary.json";
  std::string bytes = test_support::read_file(summary);
  // Flipping one bit in the middle keeps the file's length, so the change has to be found by
  // content and not by size.
  bytes[bytes.size() / 2] ^= 0x01;
  test_support::write_file(summary, bytes);
  auto broken = json(call("carol", "GET", "/api/releases/" + id + "/verify"));
  EXPECT_EQ(broken["ok"], false);
  EXPECT_EQ(broken["checks"][0]["detail"], "summary.json: content does not match the manifest");
  // The audit log was not touched, so its check still passes beside the failed one: the checks are
  // reported separately.
  EXPECT_EQ(broken["checks"][1]["ok"], true);
  const Offline offline = verify_offline(pack_dir(id));
  EXPECT_EQ(offline.code, 1);
  EXPECT_EQ(offline.out, "Pack does NOT verify: summary.json: content does not match the manifest\n");
}

TEST_F(Releases, AccessRulesAndTheLimitOnWrongPasswords) {
  // A viewer is stopped by role, with an error member; the refusals of the release operations use
  // success and message instead.
  EXPECT_EQ(call("carol", "POST", "/api/releases", R"({"name":"x"})").body, R"({"error":"Forbidden"})");
  const std::string id = draft(R"({"name":"R2","runIds":[")" + kRun1 + R"("]})");
  const std::string reject = "/api/releases/" + id + "/reject";
  EXPECT_EQ(curl({"-X", "POST", server_->url(reject)}).body, R"({"error":"Unauthorized"})");
  // The password is right and the comment is only spaces, so a comment is trimmed before it is
  // required.
  EXPECT_EQ(call("bob", "POST", reject, R"({"password":"pw-bob","comment":"  "})").body,
            refusal("A rejection needs a comment."));

  // A non-approver is refused without using up a try.
  for (int i = 0; i < 6; ++i) {
    // Six tries are one more than the limit of five. If they counted, the sixth would be answered
    // with the wait instead of this refusal.
    auto a = call("carol", "POST", "/api/releases/" + id + "/sign", R"({"password":"pw-carol"})");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, refusal("Only an approver can sign or reject a release.")) << i;
  }
  // Four wrong passwords, then a right one clears the count; five wrong ones then fill it.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(call("dave", "POST", reject, R"({"comment":"c"})").body, refusal("The password is not correct."));
  // The status 400 is for the missing comment, which shows the password was accepted first and the
  // count cleared. Without that, the 4 failures before and the 5 after would make 9, and the limit
  // would strike at the second of the five.
  EXPECT_EQ(call("dave", "POST", reject, R"({"password":"pw-dave"})").status, 400);
  for (int i = 0; i < 5; ++i) {
    auto a = call("dave", "POST", reject, R"({"password":"nope","comment":"c"})");
    EXPECT_EQ(a.status, 403) << i;
    EXPECT_EQ(a.body, refusal("The password is not correct.")) << i;
  }
  // Even the right password is refused now, so the limit is checked before the password is.
  auto limited = call("dave", "POST", reject, R"({"password":"pw-dave","comment":"c"})");
  EXPECT_EQ(limited.status, 429);
  // The match results point into this string, so it has to be a named variable that outlives them.
  const std::string message = json(limited)["message"].get<std::string>();
  // Any whole number of seconds left in the 60 s window: a loaded machine spends some.
  std::smatch left;
  ASSERT_TRUE(std::regex_match(message, left, std::regex(R"(Too many wrong passwords\. Try again in (\d+)s\.)")))
      << limited.body;
  EXPECT_GE(std::stoi(left[1]), 1);
  EXPECT_LE(std::stoi(left[1]), 60);

  // Another approver rejects; a rejected release is final.
  auto rejected = call("bob", "POST", reject, R"({"password":"pw-bob","comment":"  not ready "})");
  // Tries count by name: dave is still locked out while bob can decide.
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(json(rejected)["release"]["status"], "rejected");
  EXPECT_EQ(json(rejected)["release"]["comment"], "not ready");
  EXPECT_EQ(call("bob", "POST", "/api/releases/" + id + "/sign", R"({"password":"pw-bob"})").body,
            refusal("Only a draft can change; this release is rejected."));
  // A rejection is final but produces no pack, so the download is refused as it would be for a
  // draft.
  EXPECT_EQ(call("bob", "GET", "/api/releases/" + id + "/pack.zip").body,
            refusal("Only a signed release has an evidence pack."));
  EXPECT_EQ(call("bob", "GET", "/api/releases/NOPE/verify").body, refusal("No such release."));
}

}  // namespace

/*
 * Checks release records from their JSON text up to the HTTP answers given for them. A record is
 * parsed and written back unchanged, then the id rule and the per-folder locks are tried, and last
 * a record saved through FilesStorage is loaded by the service. That load turns a refused or
 * unknown id into a 404 and an unreadable record into a 500 whose reason goes to stderr alone.
 */
#include "storage/release.h"

#include <gtest/gtest.h>

#include "common/json_write.h"
#include "release/release_service.h"
#include "storage/files_storage.h"
#include "storage/report_dir_lock.h"
#include "support/temp_dir.h"

namespace {

// This is the exact pretty form, compared byte for byte: unset members are written as null, an
// empty `env` stays an empty string, and the members keep this order instead of the alphabet's.
const char* kStored = R"({
  "id": "rel-20250101000000-abcd",
  "name": "1.0",
  "env": "",
  "status": "draft",
  "createdBy": "alice",
  "createdAt": "2025-01-01T00:00:00.000Z",
  "signedBy": null,
  "signedAt": null,
  "meaning": null,
  "comment": null,
  "packSha256": null,
  "runIds": [
    "2025-01-01_00-00-00"
  ]
})";

TEST(ReleaseRecord, PrettyFormKeepsEveryMemberInOrder) {
  auto r = storage::read_release(kStored);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(storage::to_pretty(*r), kStored);
  // The compact form sorts its members, so `comment` leads. The 44 characters are 16 up to the
  // first comma, 12 for the `createdAt` name with its colon, and 16 for the opening quote and the
  // first fifteen characters of the time.
  EXPECT_EQ(common::compact(storage::to_json(*r)).substr(0, 44), R"({"comment":null,"createdAt":"2025-01-01T00:0)");
}

TEST(ReleaseRecord, ReadRules) {
  const auto read = [](const std::string& text) { return storage::read_release(text); };
  auto absent = read(R"({"id":"a","name":"n","env":"","status":"draft","createdBy":"u","createdAt":"t"})");
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->runIds.empty());
  auto null_signed =
      read(R"({"id":"a","name":"n","env":"","status":"draft","createdBy":"u","createdAt":"t","signedBy":null})");
  // An absent optional member and one that is null both read as unset, so the two records are
  // equal.
  EXPECT_EQ(*absent, *null_signed);
  auto missing_env = read(R"({"id":"a","name":"n","status":"draft","createdBy":"u","createdAt":"t"})");
  ASSERT_FALSE(missing_env.ok());
  EXPECT_EQ(missing_env.error().to_string(), "missing field `env`");
  // A member given twice is no error; the later value wins.
  auto twice =
      read(R"({"id":"a","name":"first","name":"last","env":"","status":"draft","createdBy":"u","createdAt":"t"})");
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->name, "last");
  // An array is read by position in the order of the pretty form, so the seventh value is
  // `signedBy` and the members after it stay unset. The array of five below stops before
  // `createdAt`, which is required, and is refused.
  auto positional = read(R"(["a","n","e","signed","u","t","v"])");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->signedBy, std::optional<std::string>("v"));
  EXPECT_FALSE(read(R"(["a","n","e","signed","u"])").ok());
  EXPECT_FALSE(
      read(R"({"id":"a","name":"n","env":"","status":"draft","createdBy":"u","createdAt":"t","runIds":[1]})").ok());
  EXPECT_FALSE(read("[1,2").ok());
}

TEST(ReleaseRecord, IdRule) {
  EXPECT_TRUE(storage::is_release_id("rel-20250101000000-abcd"));
  EXPECT_TRUE(storage::is_release_id(std::string(64, 'a')));
  // The length limit is tried on both sides: 64 characters pass above, 65 fail here, and so does
  // the empty id. The others fail on a capital, a dot, a slash or an underscore.
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("Rel"), std::string("a.b"),
                                 std::string("a/b"), std::string(".."), std::string("a_b")}) {
    EXPECT_FALSE(storage::is_release_id(bad)) << bad;
  }
}

TEST(ReleaseRecord, ReportDirLocksAreSharedByPath) {
  // Spellings of one path give the same lock: a trailing slash, a doubled slash and a `.`
  // component make no difference. A relative path stays apart from the absolute one.
  const auto a = storage::report_dir_lock("/reports/p1");
  EXPECT_EQ(storage::report_dir_lock("/reports/p1/"), a);
  EXPECT_EQ(storage::report_dir_lock("/reports//./p1"), a);
  EXPECT_NE(storage::report_dir_lock("/reports/p2"), a);
  EXPECT_NE(storage::report_dir_lock("reports/p1"), a);
  std::lock_guard<std::mutex> hold(*a);
  EXPECT_FALSE(storage::report_dir_lock("/reports/p1")->try_lock());
}

TEST(ReleaseService, SharedOperations) {
  EXPECT_EQ(release::now_iso(*common::time_text::parse_rfc3339("2025-03-04T05:06:07.0891Z")),
            "2025-03-04T05:06:07.089Z");
  // Text of nothing but white space counts as absent, just like nullopt. Otherwise only the ends
  // are cut, and the inner space of "a b" stays.
  EXPECT_EQ(release::trimmed(std::string(" \t\n ")), std::nullopt);
  EXPECT_EQ(release::trimmed(std::nullopt), std::nullopt);
  EXPECT_EQ(release::trimmed(std::string("\n a b \t")), std::optional<std::string>("a b"));
  EXPECT_EQ(release::release_dir("/r", "rel-1"), std::filesystem::path("/r/_releases/rel-1"));
}

TEST(ReleaseService, LoadExistingAndItsRefusals) {
  test_support::TempDir dir;
  storage::FilesStorage files(dir.path());
  storage::Release r;
  r.id = std::string(64, 'a');
  r.name = "n";
  r.status = "draft";
  r.createdBy = "u";
  r.createdAt = "t";
  ASSERT_TRUE(files.save_release(r).ok());
  const auto found = release::load_existing(files, r.id);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, r);
  // A malformed id and a well-formed unknown one get the same 404 and body, so the answer does not
  // tell which it was.
  for (const std::string& bad : {std::string("Rel-A"), std::string("a.b"), std::string("a/b"), std::string(),
                                 std::string(65, 'a'), std::string("rel-unknown")}) {
    const auto refused = release::load_existing(files, bad);
    ASSERT_FALSE(refused.ok()) << bad;
    const net::Response resp = refused.error().to_response();
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.body, R"({"success":false,"message":"No such release."})");
  }
  // The id is valid and the record exists but lacks `name`, so this is a failed read and not a
  // missing release.
  test_support::write_file(dir / "_releases/rel-x/release.json", R"({"id":"rel-x"})");
  testing::internal::CaptureStderr();
  const auto broken = release::load_existing(files, "rel-x");
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(broken.ok());
  const net::Response resp = broken.error().to_response();
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body,
            R"({"success":false,"message":"The release could not be read or written; the server log says why."})");
  // With a start position of 0, rfind can match at the very beginning only, which makes this a
  // test for the prefix.
  EXPECT_EQ(logged.rfind("  [releases] ", 0), 0u);
  EXPECT_NE(logged.find("release.json: not a readable release record: missing field `name`"), std::string::npos);
  EXPECT_EQ(release::release_dir(files, "rel-x"), dir / "_releases" / "rel-x");
}

}  // namespace

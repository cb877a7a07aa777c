/*
 * Encodes test rows into a compact text, the rows digest, and checks that decoding gives back the
 * same rows. The text carries a stamp for the state of the record it was made from, and decoding
 * has to be given the same stamp or it returns nothing. Damaged or shortened text is refused in
 * the same way, so a caller has one answer for a digest it cannot use. A last test compares the
 * digest made straight from a report with the one made from its flattened rows.
 */
#include "storage/files_digest.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using report::TestRow;

// The key is computed from the file, title path and project of the row, as the digest has to
// reproduce it without being handed it separately.
TestRow row(std::string file, std::string title_path, std::string status, double duration,
            std::vector<std::string> tags = {}, std::optional<std::string> error = std::nullopt) {
  TestRow r;
  r.file = std::move(file);
  r.titlePath = std::move(title_path);
  r.project = "chromium";
  r.status = std::move(status);
  r.durationMs = duration;
  r.tags = std::move(tags);
  r.errorMessage = std::move(error);
  r.key = report::test_key(r.file, r.titlePath, r.project);
  return r;
}

// Texts of any bytes (separators, digits, line breaks, none at all) and durations of any
// value come back exactly; an error text is kept for "unexpected" rows only.
TEST(RowsDigest, RowsComeBackExactly) {
  // 0.1 + 0.2 is 0.30000000000000004, so a duration rounded while writing would show. Texts such
  // as "3:x;" and "12:+-;" look like lengths and separators, and the empty ones must not make a
  // field disappear.
  const std::vector<TestRow> rows = {
      row("a.spec.ts", "G \u203A one", "expected", 0.1 + 0.2, {"@req-1", "", "3:x;"}),
      row("", "", "unexpected", 1e-300, {}, std::string("12:+-;\n\u00e9t\u00e9")),
      row("b\n1:", "two", "flaky", std::numeric_limits<double>::max(), {"@x"}, std::string("kept out")),
      row("c", "three", "", 0, {}, std::nullopt),
  };
  const std::string stamp = "120:7:1700000000.5";
  auto digest = storage::decode_rows_digest(storage::encode_rows_digest(stamp, rows), stamp);
  ASSERT_TRUE(digest.has_value());
  ASSERT_EQ(digest->rows.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const storage::DigestRow& d = digest->rows[i];
    // key_into writes the key into a string of the caller, since a digest row does not hold it
    // ready made.
    std::string key;
    storage::RowsDigest::key_into(key, d);
    EXPECT_EQ(key, rows[i].key) << i;
    EXPECT_EQ(d.status, rows[i].status) << i;
    EXPECT_EQ(d.duration_ms, rows[i].durationMs) << i;
    EXPECT_EQ(d.error_message.has_value(), i == 1) << i;
    const report::RunTest t = digest->run_test(d, "run", "ts");
    EXPECT_EQ(t, (report::RunTest{"run", "ts", rows[i].key, rows[i].file, rows[i].titlePath, rows[i].project,
                                  rows[i].status, rows[i].durationMs, rows[i].tags}))
        << i;
  }
  EXPECT_EQ(digest->rows[1].error_message, std::optional<std::string_view>("12:+-;\n\u00e9t\u00e9"));
  // Moved, the digest's views stay valid.
  const storage::RowsDigest moved = std::move(*digest);
  // The title path is a view, so this read fails if moving the digest left the views pointing at
  // the old place.
  EXPECT_EQ(moved.rows[0].title_path, "G \u203A one");
}

// A digest of another state of the record, or any part of one, is no digest.
TEST(RowsDigest, AnotherStampOrAnyCutIsRefused) {
  const std::string text = storage::encode_rows_digest(
      "1:2:3.4", {row("a", "one", "unexpected", 2.5, {"@t"}, std::string("e")), row("b", "two", "expected", 1)});
  EXPECT_TRUE(storage::decode_rows_digest(text, "1:2:3.4").has_value());
  EXPECT_FALSE(storage::decode_rows_digest(text, "1:2:3.5").has_value());
  // Cuts at each length from 0 up to one byte short of the whole, so the end of the last row is
  // covered too.
  for (std::size_t size = 0; size < text.size(); ++size) {
    EXPECT_FALSE(storage::decode_rows_digest(text.substr(0, size), "1:2:3.4").has_value()) << size;
  }
  EXPECT_FALSE(storage::decode_rows_digest(text + "x", "1:2:3.4").has_value());
  // The stamp fits, but the large number on the third line is followed by no rows.
  EXPECT_FALSE(storage::decode_rows_digest("ombrix-rows 1\n1:2:3.4\n99999999999\n", "1:2:3.4").has_value());
}

}  // namespace

namespace {

// Made straight from a report, the digest is the one of the report's rows: nested suites,
// files inherited, tags, failed tests with and without a message, retries.
TEST(RowsDigest, MadeFromTheReportAsFromItsRows) {
  // "Nested" has a null file and takes a.spec.ts from its parent. The failed tests cover a message
  // of two lines, a second result without errors and a test with no message at all, while the
  // flaky test has a message that must stay out.
  const auto report = report::read_report(R"({"suites":[{"title":"a.spec.ts","file":"a.spec.ts","specs":[
      {"title":"one","tags":["@x","@y"],"tests":[{"projectName":"chromium","status":"unexpected","results":[
        {"status":"failed","duration":2,"errors":[{"message":"first line\nsecond"}]},
        {"status":"failed","duration":3,"errors":[]}]},{"projectName":"firefox","status":"expected","results":[]}]},
      {"title":"two","tests":[{"projectName":"","status":"unexpected","results":[{"status":"failed","errors":[]}]}]}],
      "suites":[{"title":"Nested","file":null,"specs":[{"title":"three","tests":[
        {"projectName":"p","status":"flaky","results":[{"status":"failed","errors":[{"message":"kept out"}]}]}]}],
        "suites":null}]}]})");
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  const std::string stamp = "1:2:3.4";
  EXPECT_EQ(storage::encode_rows_digest(stamp, *report),
            storage::encode_rows_digest(stamp, report::flatten_tests(*report)));
  // A report without suites and an empty list of rows give the same text as well.
  EXPECT_EQ(storage::encode_rows_digest(stamp, report::Report{}),
            storage::encode_rows_digest(stamp, std::vector<TestRow>{}));
}

}  // namespace

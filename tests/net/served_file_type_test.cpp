/*
 * Checks the extension table as a whole and then the lookup that turns a file name into a content
 * type. The table tests walk every row for order, spelling and the charset suffix, and pin the few
 * rows that break the text-only pattern. The file name tests go through served_file_type, which
 * cuts the extension out of a path, ignores its case and falls back to application/octet-stream.
 * Its answer for .js differs from the table's own row.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "net/mime_types.h"
#include "net/served_file_type.h"

namespace {

constexpr std::string_view kCharset = "; charset=utf-8";

// The size check comes first because the subtraction is unsigned: for a type shorter than the
// suffix it would wrap, and substr would throw instead of the function returning false.
bool has_charset(std::string_view type) {
  return type.size() >= kCharset.size() && type.substr(type.size() - kCharset.size()) == kCharset;
}

TEST(MimeTable, RowsAreSortedUniqueLowerCaseAndCharsetFollowsTheRule) {
  const auto rows = net::table();
  // Adding or removing a row means changing this count, and the text count below when the row is a
  // text type. It is an ASSERT so that front() and back() at the end are not reached on an empty
  // table.
  ASSERT_EQ(rows.size(), 1239u);
  std::size_t text_rows = 0;
  std::set<std::string> other_with_charset;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (i > 0) {
      // Strictly less proves two things at once: the rows are in order, and no extension occurs
      // twice, since a duplicate would compare equal.
      EXPECT_LT(rows[i - 1].extension, row.extension);
    }
    for (const char c : row.extension) {
      EXPECT_FALSE(c >= 'A' && c <= 'Z') << row.extension;
      EXPECT_NE(c, '.') << row.extension;
    }
    // A text row must carry the charset. A row of another type that carries it is collected
    // instead, and the whole set is compared afterwards, so both a lost and an unexpected
    // exception show up.
    if (row.content_type.substr(0, 5) == "text/") {
      ++text_rows;
      EXPECT_TRUE(has_charset(row.content_type)) << row.extension;
    } else if (has_charset(row.content_type)) {
      other_with_charset.insert(std::string(row.extension));
    }
  }
  EXPECT_EQ(text_rows, 100u);
  EXPECT_EQ(other_with_charset,
            (std::set<std::string>{"bdm", "ddf", "json", "map", "wbxml", "webmanifest", "xdm", "xsm"}));
  EXPECT_EQ(rows.front().extension, "123");
  EXPECT_EQ(rows.back().extension, "zmm");
}

TEST(MimeTable, NonTextRowsWithCharset) {
  const std::pair<const char*, const char*> cases[] = {
      {"bdm", "application/vnd.syncml.dm+wbxml; charset=utf-8"},
      {"ddf", "application/vnd.syncml.dmddf+xml; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"wbxml", "application/vnd.wap.wbxml; charset=utf-8"},
      {"webmanifest", "application/manifest+json; charset=utf-8"},
      {"xdm", "application/vnd.syncml.dm+xml; charset=utf-8"},
      {"xsm", "application/vnd.syncml+xml; charset=utf-8"},
  };
  for (const auto& [ext, type] : cases) EXPECT_EQ(net::lookup(ext), type) << ext;
  EXPECT_EQ(net::lookup("JSON"), std::nullopt);  // callers lower-case first
  EXPECT_EQ(net::lookup(""), std::nullopt);
}

TEST(ServedFileType, RowsTheProgramsOwnFilesReach) {
  // The expected types follow the table even where another reading of the extension is common:
  // "a.ts" is video/mp2t, and "a.cjs" is application/node while "a.mjs" is text/javascript. There
  // is no "a.js" here because its answer is not the table's; the next test covers it.
  const std::pair<const char*, const char*> cases[] = {
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.cjs", "application/node"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},
      {"a.htm", "text/html; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"},
      {"a.map", "application/json; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.svgz", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.ico", "image/vnd.microsoft.icon"},
      {"a.webm", "video/webm"},
      {"a.mp4", "video/mp4"},
      {"a.zip", "application/zip"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.text", "text/plain; charset=utf-8"},
      {"a.log", "text/plain; charset=utf-8"},
      {"a.conf", "text/plain; charset=utf-8"},
      {"a.ini", "text/plain; charset=utf-8"},
      {"a.csv", "text/csv; charset=utf-8"},
      {"a.md", "text/markdown; charset=utf-8"},
      {"a.markdown", "text/markdown; charset=utf-8"},
      {"a.yaml", "text/yaml; charset=utf-8"},
      {"a.yml", "text/yaml; charset=utf-8"},
      {"a.xml", "application/xml"},
      {"a.xsl", "application/xml"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"a.otf", "font/otf"},
      {"a.pdf", "application/pdf"},
      {"a.gz", "application/gzip"},
      {"a.ts", "video/mp2t"},
      {"a.jsx", "text/jsx; charset=utf-8"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(net::served_file_type(name), type);
  // The table's own js row is never reached.
  EXPECT_EQ(net::lookup("js"), "text/javascript; charset=utf-8");
}

TEST(ServedFileType, NamesCaseSeparatorsAndMissingExtensions) {
  // Both slash and backslash end a directory, so "a\b/c.css" and "a/b\c.css" both come down to
  // "c.css". The last dot of that final part decides: "archive.tar.gz" is looked up as gz, and
  // "a/.hidden.css" as css. An empty final part, as in "dir.css/", a name without a dot and a name
  // ending in one all get the fallback, as does an extension without a row, such as py.
  const std::pair<const char*, const char*> cases[] = {
      {"index-r4A1giv-.js", "application/javascript; charset=utf-8"},
      {"APP.JS", "application/javascript; charset=utf-8"},
      {"/static/assets/a.Js", "application/javascript; charset=utf-8"},
      {"a.jS", "application/javascript; charset=utf-8"},
      {"module.mjs", "text/javascript; charset=utf-8"},
      {"report.HTML", "text/html; charset=utf-8"},
      {"trace.zip", "application/zip"},
      {"data.json", "application/json; charset=utf-8"},
      {"archive.tar.gz", "application/gzip"},
      {"screenshot.png", "image/png"},
      {"video.webm", "video/webm"},
      {"notes.tsx", "application/octet-stream"},
      {"x.py", "application/octet-stream"},
      {"x.har", "application/octet-stream"},
      {"x.trace", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {".env", "application/octet-stream"},
      {"..hidden", "application/octet-stream"},
      {".env.local", "application/octet-stream"},
      {"...", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"dir.css/", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"C:\\reports\\run\\index.html", "text/html; charset=utf-8"},
      {"a/b\\c.css", "text/css; charset=utf-8"},
      {"a\\b/c.css", "text/css; charset=utf-8"},
      {"dir.png\\file", "application/octet-stream"},
      {"a/.hidden.css", "text/css; charset=utf-8"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(net::served_file_type(name), type) << name;
}

}  // namespace

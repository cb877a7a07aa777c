/*
 * Checks how bytes held in memory are answered as a file over HTTP: validators, conditional
 * requests and byte ranges. The FileValidators and FileRanges tests pin the parsing and formatting
 * helpers by themselves; the SendFile tests then see the same rules at work in whole answers, made
 * through send(), which fixes the instant, the type and the cache policy. They share one 700-byte
 * body and one modification instant, and the expected ETag and Last-Modified are written out from
 * these, so a change to either value has to be carried into the constants and tables.
 */
#include "net/send_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/http_date.h"

namespace {

using Header = std::pair<std::string, std::string>;

// In milliseconds. The odd 621 ms matter: the ETag keeps them while Last-Modified drops them, so
// the tests notice if the two precisions are mixed up.
constexpr std::int64_t kModified = 1794559126621;  // 2026-11-13 08:38:46.621 UTC
constexpr std::string_view kLastModified = "Fri, 13 Nov 2026 08:38:46 GMT";
// Size and instant in lower-case hex: 700 is 2bc, and 1794559126621 is 1a1d40f2c5d.
constexpr std::string_view kEtag = "W/\"2bc-1a1d40f2c5d\"";  // 700 bytes at kModified

// Static, so the bytes keep one address for the whole run; tests compare data pointers to show
// that nothing was copied. Byte i is 'a' + i % 26, so a slice from a slightly wrong offset reads
// differently: offset 600 holds 'c', as 600 % 26 is 2.
const std::string& file700() {
  static const std::string bytes = [] {
    std::string s;
    for (int i = 0; i < 700; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  }();
  return bytes;
}

net::Response send(std::vector<Header> headers, std::string_view content = file700()) {
  net::Headers h;
  for (auto& [k, v] : headers) h.add(std::move(k), std::move(v));
  // No owner goes along with the bytes, so `content` must outlive the response. file700() is
  // static and the other caller passes a literal.
  return net::send_file(h, net::SharedBytes{nullptr, content}, kModified, "text/plain; charset=utf-8",
                        "public, max-age=0");
}

// "<status> <Content-Range or -> <body size>" : enough to tell every outcome apart.
std::string summary(const net::Response& r) {
  // A Range that was ignored leaves no Content-Range, which shows as "-": "200 - 700" is the whole
  // file.
  auto range = r.headers.get("Content-Range");
  return std::to_string(r.status) + " " + std::string(range.value_or("-")) + " " +
         std::to_string(r.body_bytes().size());
}

TEST(FileValidators, EtagAndLastModifiedFollowSizeAndInstant) {
  EXPECT_EQ(net::file_etag(700, kModified), kEtag);
  EXPECT_EQ(net::file_etag(0x473b, kModified), "W/\"473b-1a1d40f2c5d\"");
  // A negative instant is printed as its unsigned 64-bit pattern, so -1 gives sixteen f's and no
  // minus sign.
  EXPECT_EQ(net::file_etag(1, -1), "W/\"1-ffffffffffffffff\"");
  EXPECT_EQ(net::http_date(kModified), kLastModified);
  EXPECT_EQ(net::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Rounds down, not towards zero: one millisecond before the epoch belongs to the second before
  // it.
  EXPECT_EQ(net::http_date(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  // Far outside the representable years: the epoch.
  EXPECT_EQ(net::http_date(INT64_MAX), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The first instant of year 10000, which still formats, with a plus sign before the five-digit
  // year.
  EXPECT_EQ(net::http_date(253402300800000), "Sat, 01 Jan +10000 00:00:00 GMT");
}

TEST(FileValidators, DatesReadAsRfc2822) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> ms;
  };
  // kModified without its 621 ms, since the text forms carry whole seconds at best.
  const std::int64_t lm = 1794559126000;
  // Zones are turned into UTC: 09:38:46 at +0100 and 03:38:46 EST (five hours behind) are both
  // 08:38:46. A two-digit 26 reads as 2026, and missing seconds count as 0, hence 46,000 ms less.
  // A weekday that does not fit the date, a day the month lacks, and the dashed and ISO forms give
  // no value at all.
  const Case cases[] = {
      {kLastModified, lm},
      {"  Fri, 13 Nov 2026 08:38:46 GMT\t", lm},
      {"13 Nov 2026 08:38:46 +0000", lm},
      {"fri, 13 nov 2026 08:38:46 gmt", lm},
      {"Fri, 13 Nov 2026 09:38:46 +0100", lm},
      {"Fri, 13 Nov 2026 03:38:46 EST", lm},
      {"Fri, 13 Nov 26 08:38:46 GMT", lm},
      {"Fri, 13 Nov 2026 08:38 GMT", lm - 46000},
      {"Sat, 13 Nov 2026 08:38:46 GMT", std::nullopt},  // wrong day of the week
      {"Fri, 31 Nov 2026 08:38:46 GMT", std::nullopt},
      {"Friday, 13-Nov-26 08:38:46 GMT", std::nullopt},
      {"2026-11-13T08:38:46Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(net::parse_http_date(c.text), c.ms) << c.text;
}

// Tags compare equal with or without the W/ mark on either side, but the mark is case-sensitive
// and surrounding blanks are not trimmed.
TEST(FileValidators, SameEtagAndTokenList) {
  EXPECT_TRUE(net::same_etag("W/\"x\"", "W/\"x\""));
  EXPECT_TRUE(net::same_etag("\"x\"", "W/\"x\""));
  EXPECT_TRUE(net::same_etag("W/\"x\"", "\"x\""));
  EXPECT_FALSE(net::same_etag("w/\"x\"", "\"x\""));
  EXPECT_FALSE(net::same_etag(" \"x\"", "\"x\""));
  using List = std::vector<std::string_view>;
  // Splits at commas, strips spaces but not tabs, and drops empty entries, so the doubled and the
  // trailing comma add nothing.
  EXPECT_EQ(net::token_list(" a, b ,,\tc\t ,"), (List{"a", "b", "\tc\t"}));
  EXPECT_EQ(net::token_list(""), List{});
}

TEST(FileRanges, ParseAndMerge) {
  using net::ByteRange;
  using net::RangeList;
  using net::RangesMalformed;
  using net::RangesUnsatisfiable;
  struct Case {
    std::int64_t size;
    std::string_view value;
    net::RangeOutcome want;
  };
  // Both ends are inclusive. A suffix counts from the end (-100 of 700 starts at 600), and an end
  // past the file is cut to 699. Ranges that overlap or touch become one, as 0-9 and 10-19 give
  // 0-19; separate ones keep the order asked for. A well-formed value that selects no byte is
  // unsatisfiable, while one without "=" is malformed.
  const Case cases[] = {
      {700, "bytes=0-0", RangeList{{0, 0}}},
      {700, "bytes=-100", RangeList{{600, 699}}},
      {700, "bytes=650-", RangeList{{650, 699}}},
      {700, "bytes=0-99999", RangeList{{0, 699}}},
      {700, "bytes=0-9,5-20", RangeList{{0, 20}}},
      {700, "bytes=0-9,10-19", RangeList{{0, 19}}},
      {700, "bytes=0-9,20-29", RangeList{{0, 9}, {20, 29}}},
      {700, "bytes=20-29,0-9", RangeList{{20, 29}, {0, 9}}},
      {700, "bytes=20-29,0-25", RangeList{{0, 29}}},
      {700, "bytes= 5 - 7", RangeList{{5, 7}}},
      {700, "bytes=700-800", RangesUnsatisfiable{}},
      {700, "bytes=5-3", RangesUnsatisfiable{}},
      {700, "bytes=", RangesUnsatisfiable{}},
      {700, "bytes=-800", RangesUnsatisfiable{}},
      {0, "bytes=0-", RangesUnsatisfiable{}},
      {700, "bytes", RangesMalformed{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::parse_ranges(c.size, c.value), c.want) << c.value;
  }
}

TEST(SendFile, WholeFileCarriesValidatorsInOrder) {
  net::Response r = send({});
  EXPECT_EQ(r.status, 200);
  // Compared as a list, so a header added, lost or moved fails the test.
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers.items()) names.push_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Accept-Ranges", "Cache-Control", "Last-Modified", "ETag", "Content-Type"}));
  EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.headers.get("Cache-Control"), "public, max-age=0");
  EXPECT_EQ(r.headers.get("Last-Modified"), kLastModified);
  EXPECT_EQ(r.headers.get("ETag"), kEtag);
  EXPECT_EQ(r.body_bytes(), file700());
  // Shared, not copied.
  EXPECT_EQ(r.body_bytes().data(), file700().data());
}

TEST(SendFile, ConditionalRequests) {
  const std::string etag(kEtag);
  // The tag without its leading W/.
  const std::string strong = etag.substr(2);
  const std::string lm(kLastModified);
  struct Case {
    std::vector<Header> headers;
    std::uint16_t status;
  };
  // The order of precedence shows in the rows with two headers. If-None-Match, when present,
  // decides alone: a tag that differs gives 200 even with a later If-Modified-Since. A failed
  // If-Match gives 412 before If-None-Match is looked at, and a 304 wins over Range. Dates compare
  // in whole seconds, so Last-Modified sent back gives 304 despite the file's extra 621 ms. A
  // no-cache directive forces the full answer, but only as an exact token; unreadable dates are
  // ignored.
  const Case cases[] = {
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", strong}}, 304},
      {{{"If-None-Match", "\"a\", " + etag + ", \"b\""}}, 304},
      {{{"If-None-Match", "*"}, {"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 304},
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Sat, 13 Nov 2027 08:38:46 GMT"}}, 200},
      {{{"If-Modified-Since", lm}}, 304},
      {{{"If-Modified-Since", "Fri, 13 Nov 2026 08:38:45 GMT"}}, 200},
      {{{"If-Modified-Since", "not a date"}}, 200},
      {{{"If-None-Match", etag}, {"Cache-Control", "no-cache"}}, 200},
      {{{"If-None-Match", etag}, {"Cache-Control", "max-age=0, no-cache"}}, 200},
      {{{"If-None-Match", etag}, {"Cache-Control", "no-cache=foo"}}, 304},
      {{{"If-Match", "\"other\""}, {"If-None-Match", etag}}, 412},
      {{{"If-Match", "*"}}, 200},
      {{{"If-Match", strong}}, 200},
      {{{"If-Unmodified-Since", "Fri, 13 Nov 2026 08:38:45 GMT"}}, 412},
      {{{"If-Unmodified-Since", lm}}, 200},
      {{{"If-Unmodified-Since", "garbage"}}, 200},
      {{{"If-None-Match", etag}, {"Range", "bytes=0-0"}}, 304},
      // A value with a byte outside tab and 0x20..0x7E counts as absent.
      {{{"If-None-Match", etag + "\xc3\xa9"}}, 200},
      {{{"If-None-Match", ""}}, 200},
  };
  for (const Case& c : cases) {
    net::Response r = send(c.headers);
    // The rows have no names, so a failure prints the request headers instead.
    std::string shown;
    for (const auto& [k, v] : c.headers) shown += k + ": " + v + "; ";
    EXPECT_EQ(r.status, c.status) << shown;
    // A 304 carries no body and so no Content-Type, but it repeats the ETag, by which a client can
    // tell which stored copy is still good.
    if (r.status == 304) {
      EXPECT_TRUE(r.body_bytes().empty());
      EXPECT_FALSE(r.headers.has("Content-Type"));
      EXPECT_EQ(r.headers.get("ETag"), kEtag);
    }
    // The error body is JSON, so the file's own text/plain must not remain on the answer.
    if (r.status == 412) {
      EXPECT_EQ(r.body_bytes(), R"({"error":"Precondition Failed"})");
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

TEST(SendFile, Ranges) {
  const std::string etag(kEtag);
  struct Case {
    std::vector<Header> headers;
    std::string want;
  };
  // Only a single range after merging gives 206; two that stay apart, as 0-9 and 20-29, get the
  // whole file. Another unit, or "Bytes" with a capital, is ignored rather than answered with 416.
  // The 33 of each 416 is the length of its JSON error body. An If-Range date one second older
  // than the file, or one that cannot be read, also falls back to the whole file.
  const Case cases[] = {
      {{{"Range", "bytes=0-0"}}, "206 bytes 0-0/700 1"},
      {{{"Range", "bytes=-100"}}, "206 bytes 600-699/700 100"},
      {{{"Range", "bytes=650-"}}, "206 bytes 650-699/700 50"},
      {{{"Range", "bytes=0-99999"}}, "206 bytes 0-699/700 700"},
      {{{"Range", "bytes=0-9,5-20"}}, "206 bytes 0-20/700 21"},
      {{{"Range", "bytes=0-9,10-19"}}, "206 bytes 0-19/700 20"},
      {{{"Range", "bytes=0-9,20-29"}}, "200 - 700"},
      {{{"Range", "bytes=700-800"}}, "416 bytes */700 33"},
      {{{"Range", "bytes=5-3"}}, "416 bytes */700 33"},
      {{{"Range", "bytes="}}, "416 bytes */700 33"},
      {{{"Range", "items=0-5"}}, "200 - 700"},
      {{{"Range", "Bytes=0-5"}}, "200 - 700"},
      {{{"Range", "0-5"}}, "200 - 700"},
      {{{"Range", "   bytes=1-2"}}, "206 bytes 1-2/700 2"},
      {{{"Range", "bytes=0-0"}, {"If-Range", etag}}, "206 bytes 0-0/700 1"},
      {{{"Range", "bytes=0-0"}, {"If-Range", etag.substr(2)}}, "200 - 700"},
      {{{"Range", "bytes=0-0"}, {"If-Range", "Fri, 13 Nov 2026 08:38:46 GMT"}}, "206 bytes 0-0/700 1"},
      {{{"Range", "bytes=0-0"}, {"If-Range", "Fri, 13 Nov 2026 08:38:45 GMT"}}, "200 - 700"},
      {{{"Range", "bytes=0-0"}, {"If-Range", "soon"}}, "200 - 700"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.headers) shown += k + ": " + v + "; ";
    EXPECT_EQ(summary(send(c.headers)), c.want) << shown;
  }
  net::Response slice = send({{"Range", "bytes=600-602"}});
  EXPECT_EQ(slice.body_bytes(), file700().substr(600, 3));
  EXPECT_EQ(slice.body_bytes().data(), file700().data() + 600);  // a view, not a copy
  // An empty file has no first byte, so even an open range from 0 cannot be met, and the size is
  // reported as 0.
  net::Response unsatisfiable = send({{"Range", "bytes=0-"}}, "");
  EXPECT_EQ(summary(unsatisfiable), "416 bytes */0 33");
  EXPECT_EQ(unsatisfiable.body_bytes(), R"({"error":"Range Not Satisfiable"})");
}

}  // namespace

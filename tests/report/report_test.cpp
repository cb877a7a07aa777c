/*
 * Pins how report text is read into a tree and written back: what is accepted, the exact error
 * texts and places, number forms, member order and the nesting limit. Most tests read a literal
 * and then compare fields, or write the tree again and compare text. A second route parses the
 * text into a JSON value and decodes records from that, with the repeated keys handed over
 * separately through the context. Where a test runs both routes on one text, the two trees must be
 * equal.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/record.h"
#include "report/saved_run.h"

namespace {

using report::Report;

// ASSERT macros need a function returning void, so a failed read is recorded as a non-fatal
// failure, with the text and its error, and an empty Report is returned. The calling test then
// goes on with default values.
Report read_ok(const std::string& text) {
  auto r = report::read_report(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : Report{};
}

// Puts one result at `suites[0].specs[0].tests[0].results[0]`. The wrapping records give no more
// than a title or the next list, so the other members there hold their defaults.
std::string one_result(const std::string& result_json) {
  return R"({"suites":[{"title":"s","specs":[{"title":"t","tests":[{"results":[)" + result_json + "]}]}]}]}";
}

TEST(ReportJson, EmptyObjectReadsAsDefaultsAndWritesTheFullDefaultForm) {
  const Report r = read_ok("{}");
  EXPECT_TRUE(r.suites.empty());
  EXPECT_EQ(r.stats, report::Stats{});
  // The members come in declared order, not sorted, and a zero duration is written as `0.0` while
  // the counts stay whole numbers.
  EXPECT_EQ(report::to_compact(r), R"({"suites":[],"stats":{"startTime":"","duration":0.0,"expected":0,)"
                                   R"("unexpected":0,"flaky":0,"skipped":0}})");
  EXPECT_EQ(report::to_pretty(r),
            "{\n  \"suites\": [],\n  \"stats\": {\n    \"startTime\": \"\",\n"
            "    \"duration\": 0.0,\n    \"expected\": 0,\n    \"unexpected\": 0,\n"
            "    \"flaky\": 0,\n    \"skipped\": 0\n  }\n}");
}

TEST(ReportJson, DurationsUseTheReportNumberForm) {
  // `in` is a string because some inputs are built with 400 zeros. Whole values gain `.0`; 1e15 is
  // still written out in digits, and 1e16 is the first here to take an exponent, with a plus sign.
  // On the small side 0.00001 stays plain while 1.5e-7 keeps its exponent.
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"150", "150.0"},
      {"0", "0.0"},
      {"0.00001", "0.00001"},
      {"1e16", "1e+16"},
      {"1.5e-7", "1.5e-7"},
      {"-2.5", "-2.5"},
      {"123.456", "123.456"},
      {"1e15", "1000000000000000.0"},
      {"1e-400", "0.0"},
      // Too small for a double, with or without an exponent: zero.
      {"0." + std::string(400, '0') + "1", "0.0"},
      {"1e-99999999999999999999", "0.0"},
      {"1" + std::string(400, '0') + "e-750", "0.0"},
  };
  // In the last case 1 followed by 400 zeros would overflow a double by itself, but the exponent
  // brings it to 10^-350, which is below the smallest double. The digits and the exponent must
  // therefore be weighed together before the number is judged too large or too small.
  for (const auto& c : cases) {
    const Report r = read_ok(std::string(R"({"stats":{"duration":)") + c.in + "}}");
    const std::string text = report::to_compact(r);
    // The comma after the number closes the match, so an expected `0.0` can't be found inside
    // `0.00001`.
    EXPECT_NE(text.find(std::string("\"duration\":") + c.out + ","), std::string::npos) << c.in << " -> " << text;
  }
}

TEST(ReportJson, StrictReadFailures) {
  // Each text must fail as a whole. `null` doesn't stand for a missing record or list, a count
  // must be a plain integer from 0 to 4294967295, so even `1e3` is refused, and values under
  // unknown keys must still be valid JSON with numbers in range.
  const char* bad[] = {
      R"({"stats":null})",
      R"({"suites":null})",
      R"({"suites":[{"title":null}]})",
      R"({"suites":[{"specs":[{"title":"a","title":"b"}]}]})",
      R"({"suites":[{"specs":[{"ok":"yes"}]}]})",
      R"({"suites":[{"specs":[{"tags":["a",1]}]}]})",
      R"({"stats":{"expected":-1}})",
      R"({"stats":{"expected":1.5}})",
      R"({"stats":{"expected":1e3}})",
      R"({"stats":{"expected":4294967296}})",
      R"({"stats":{"expected":1000000000000000000000000000000}})",
      R"({"stats":{"duration":"5"}})",
      R"({"stats":{"duration":1e400}})",
      R"({"stats":{"duration":0.00001e99999999999999999999}})",
      R"({"stats":[]} x)",
      R"({}{})",
      R"("report")",
      R"(5)",
      R"({"unknown":[1,2,}]})",
      R"({"unknown":1e999})",
      R"({"unknown":"\x"})",
      R"({"suites":[["only title"]]})",
      R"({"suites":[{"specs":[{"tests":[{"results":[{"errors":[[]]}]}]}]}]})",
      R"([[],{},1])",
      "{\"stats\":{\"startTime\":\"a\tb\"}}",
      "",
      "{",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(report::read_report(text).ok()) << text;
  }
  // 4294967295 is 2^32 - 1, the largest count that fits; the list above holds the next value,
  // 4294967296, as a failure.
  EXPECT_TRUE(report::read_report(R"({"stats":{"expected":4294967295}})").ok());
  EXPECT_EQ(read_ok(R"({"stats":{"skipped":4294967295}})").stats.skipped, 4294967295u);
}

TEST(ReportJson, ErrorsNameTheProblemAndThePosition) {
  auto r = report::read_report("{\n  \"suites\": [{\"specs\": [{\"title\": \"a\", \"title\": \"b\"}]}]}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("duplicate field `title`"), std::string::npos);
  EXPECT_NE(r.error().to_string().find("line 2 column"), std::string::npos);
  // Columns count from 1: the braces take 1 and 2, the space 3, so the stray `x` is at 4.
  auto t = report::read_report("{} x");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().to_string(), "trailing characters at line 1 column 4");
}

// Members after a line break and indentation of every width, as first and as later
// members, with keys plain, escaped, followed by a space, outside ASCII or longer than
// the indentation's window: each reads as the same key, and a trailing comma is refused
// at its place.
TEST(ReportJson, KeysAfterAnyIndentationReadAsTheirText) {
  struct Key {
    std::string text;
    std::uint32_t skipped;  // 2 when the key is "skipped"
  };
  // The third key spells its `i` as an escape and must still match the field once decoded. The
  // last two are unknown keys: their value is read over and `skipped` stays 0.
  const Key keys[] = {
      {R"("skipped": )", 2},
      {R"("skipped" : )", 2},
      {R"("sk\u0069pped": )", 2},
      {"\"sk\xc3\xafpped\": ", 0},
      {"\"" + std::string(70, 'x') + "\": ", 0},
  };
  for (std::size_t n = 0; n <= 80; ++n) {
    const std::string indent = "\n" + std::string(n, ' ');
    for (const auto& key : keys) {
      // The first prefix puts the key after a comma, the second straight after the opening brace.
      // With the second, `expected` is missing and takes its default.
      for (const std::string& before : {std::string(R"({"stats": {"expected": 1,)"), std::string(R"({"stats": {)")}) {
        const std::string text = before + indent + key.text + "2, \"flaky\": 3}, \"suites\": []}";
        const Report r = read_ok(text);
        EXPECT_EQ(r.stats.skipped, key.skipped) << text;
        // `flaky` follows the tested key, so a reader that lost its place after the odd key or its
        // value would miss the 3.
        EXPECT_EQ(r.stats.flaky, 3u) << text;
      }
    }
    const auto comma = report::read_report(R"({"stats": {"expected": 1,)" + indent + "}}");
    ASSERT_FALSE(comma.ok());
    EXPECT_EQ(comma.error().to_string(), "trailing comma at line 2 column " + std::to_string(n + 1));
  }
}

TEST(ReportJson, NoneAndEmptyStayDistinct) {
  const Report r =
      read_ok(R"({"suites":[{"title":"top","suites":[{"title":"a","suites":null},{"title":"b","suites":[]}]}]})");
  // `null` reads as no list and `[]` as a list with nothing in it. The optional keeps the two
  // apart, and the writer has to give each back as it was, or the round trip at the end would not
  // compare equal.
  ASSERT_TRUE(r.suites[0].suites.has_value());
  const auto& kids = *r.suites[0].suites;
  EXPECT_FALSE(kids[0].suites.has_value());
  ASSERT_TRUE(kids[1].suites.has_value());
  EXPECT_TRUE(kids[1].suites->empty());
  // A key left out altogether gives the same as `null`: no value.
  EXPECT_FALSE(r.suites[0].file.has_value());
  const std::string text = report::to_compact(r);
  EXPECT_NE(text.find(R"({"title":"a","file":null,"specs":[],"suites":null})"), std::string::npos);
  EXPECT_NE(text.find(R"({"title":"b","file":null,"specs":[],"suites":[]})"), std::string::npos);
  EXPECT_EQ(read_ok(text), r);
}

TEST(ReportJson, OptionalMembersAreOmittedOrNullAsTheFormSays) {
  // `stack` is no field of an error, so it is dropped, but the error itself stays in the list with
  // a message of none, written as `null`.
  const Report r = read_ok(one_result(R"({"status":"failed","errors":[{"stack":"x"}]})"));
  const std::string text = report::to_compact(r);
  EXPECT_NE(text.find(R"({"title":"t","ok":false,"tests":[{"expectedStatus":"","projectName":"",)"
                      R"("status":"","results":[{"status":"failed","duration":0.0,)"
                      R"("errors":[{"message":null}]}]}]})"),
            std::string::npos)
      << text;
  // Empty tags and attachments are left out with their keys, unlike an empty `errors` list, which
  // is written as `[]`.
  EXPECT_EQ(text.find("tags"), std::string::npos);
  EXPECT_EQ(text.find("attachments"), std::string::npos);
  EXPECT_EQ(text.find("stack"), std::string::npos);
  const Report none = read_ok(one_result(R"({})"));
  EXPECT_NE(report::to_compact(none).find(R"("errors":[])"), std::string::npos);
}

TEST(ReportJson, AttachmentsAreReadLeniently) {
  // Anything but an array counts as no attachments, and within an array each unfit element is
  // dropped by itself without failing the read. For a key given twice the last value decides: `1`
  // then `"b"` is kept, `"b"` then `1` is dropped. An empty object is kept with defaults, whereas
  // an empty array is not taken as a positional attachment.
  const struct {
    const char* attachments;
    std::size_t kept;
  } cases[] = {
      {R"("text")", 0},
      {"5", 0},
      {"true", 0},
      {R"({"name":"x"})", 0},
      {"null", 0},
      {R"([1,"s",{"name":"shot"},{"name":7}])", 1},
      {R"([{"name":"a","name":"b"}])", 1},
      {R"([{"name":1,"name":"b"}])", 1},
      {R"([{"name":"b","name":1}])", 0},
      {R"([{"path":[]}])", 0},
      {R"([{"body":{"deep":[1,2]}}])", 0},
      {R"([[],{}])", 1},
  };
  for (const auto& c : cases) {
    const Report r = read_ok(one_result(std::string(R"({"attachments":)") + c.attachments + "}"));
    EXPECT_EQ(r.suites[0].specs[0].tests[0].results[0].attachments.size(), c.kept) << c.attachments;
  }
  // Of the four elements one survives. Its unknown `x` is ignored though it holds a list, and its
  // `null` path reads as none, so neither it nor the missing body is written.
  const Report r = read_ok(
      one_result(R"({"attachments":[1,"s",{"name":"shot","contentType":"image/png","path":null,"x":[]},{"name":7}]})"));
  const auto& a = r.suites[0].specs[0].tests[0].results[0].attachments;
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].name, "shot");
  EXPECT_FALSE(a[0].path.has_value());
  EXPECT_NE(report::to_compact(r).find(R"("attachments":[{"name":"shot","contentType":"image/png"}])"),
            std::string::npos);
  // This checks which of the two names is kept, where the counts above show just that the element
  // is.
  const Report last = read_ok(one_result(R"({"attachments":[{"name":"a","name":"b","body":"x"}]})"));
  EXPECT_EQ(last.suites[0].specs[0].tests[0].results[0].attachments[0].name, "b");
  // Malformed JSON inside attachments still fails the whole read.
  EXPECT_FALSE(report::read_report(one_result(R"({"attachments":[{"name":}]})")).ok());
}

TEST(ReportJson, PositionalForms) {
  // A record may be given as an array of its field values in declared order. The outer array is
  // the report, holding the suites and then the stats; a suite is title, file, specs and child
  // suites; the six stats run from the start time to `skipped`.
  const Report r = read_ok(R"([[["top",null,[],null]],["2024",150,1,2,3,4]])");
  ASSERT_EQ(r.suites.size(), 1u);
  EXPECT_EQ(r.suites[0].title, "top");
  EXPECT_EQ(r.stats.startTime, "2024");
  EXPECT_EQ(r.stats.skipped, 4u);
  EXPECT_EQ(r, read_ok(R"({"suites":[{"title":"top"}],"stats":{"startTime":"2024","duration":150,)"
                       R"("expected":1,"unexpected":2,"flaky":3,"skipped":4}})"));
  // Missing trailing positions take their defaults, except those without one.
  EXPECT_EQ(read_ok(R"({"stats":["x"]})").stats.duration, 0.0);
  // A suite needs all four positions, so one or three values are refused, even though a keyed
  // suite may leave those members out. An error needs its message position, but `null` may fill
  // it. Seven values for the six stats are too many.
  EXPECT_FALSE(report::read_report(R"({"suites":[["only"]]})").ok());
  EXPECT_FALSE(report::read_report(R"({"suites":[["a",null,[]]]})").ok());
  EXPECT_FALSE(report::read_report(one_result(R"({"errors":[[]]})")).ok());
  EXPECT_TRUE(report::read_report(one_result(R"({"errors":[[null]]})")).ok());
  EXPECT_FALSE(report::read_report(R"({"stats":["",0,0,0,0,0,0]})").ok());
}

TEST(ReportJson, ErrorTextsOfTheTextReader) {
  // Columns count from 1, and a value of the wrong type or range is placed at its first character:
  // in the first case the brace, the quoted key and the colon take 9 columns, so `null` is at 10.
  // A repeated field is placed just after the colon of its second key, here column 43. Text that
  // ends too early is placed at its last character.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"stats":null})", "invalid type: null, expected struct Stats at line 1 column 10"},
      {R"({"stats":{"expected":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"stats":{"expected":1.5}})", "invalid type: floating point `1.5`, expected u32 at line 1 column 22"},
      {R"({"suites":[{"specs":[{"title":"a","title":"b"}]}]})", "duplicate field `title` at line 1 column 43"},
      {R"({"suites":[["only"]]})", "invalid length 1, expected struct Suite with 4 elements at line 1 column 20"},
      {R"({"stats":["",0,0,0,0,0,0]})",
       "invalid length, expected struct Stats with at most 6 elements at line 1 column 24"},
      {R"({"suites":[{"specs":[{"tags":["a",1]}]}]})", "invalid type: number, expected a string at line 1 column 35"},
      // Values under a key no record holds are read over, and checked all the same.
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":"a)", "EOF while parsing a string at line 1 column 7"},
      {"{\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {R"({"x":-a})", "invalid number at line 1 column 7"},
      {R"({"x":1e999})", "number out of range at line 1 column 6"},
      {R"({"x":[])", "EOF while parsing an object at line 1 column 7"},
      {R"({"x":[] ,})", "trailing comma at line 1 column 10"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
  };
  // An array that is too short is known to be so once its bracket closes, and the error can give
  // its length. One that is too long is stopped at the first extra element, here the seventh at
  // column 24, so that message names no length.
  for (const auto& [text, message] : cases) {
    auto r = report::read_report(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), message) << text;
  }
}

TEST(ReportJson, ErrorTextsOfTheParsedValueReader) {
  // Works for a result of any record type. Success gives `ok`, so a read that should have failed
  // shows up as a text mismatch.
  const auto error_of = [](auto decoded) { return decoded.ok() ? std::string("ok") : decoded.error().to_string(); };
  const auto json = [](const char* text) { return common::Json::parse(text); };
  common::Context hidden;
  // The calls with this context also pass a starting path, and their errors name the kind of value
  // and its place. The calls without either quote the number found, as in `1.5`, and end without a
  // place.
  hidden.naming = common::Naming::kHideValues;
  // The struct is named once, as the text reader names it.
  EXPECT_EQ(error_of(common::decode<report::Stats>(common::Json(nullptr))),
            "invalid type: null, expected struct Stats");
  EXPECT_EQ(error_of(common::decode<report::Suite>(json(R"({"specs":5})"), hidden, "/s")),
            "invalid type: integer, expected a sequence at /s/specs");
  // The path grows from the one passed in: `/s`, then the field name, then the index in the list,
  // counted from 0.
  EXPECT_EQ(error_of(common::decode<report::Suite>(json(R"({"specs":["x"]})"), hidden, "/s")),
            "invalid type: string, expected struct Spec at /s/specs/0");
  EXPECT_EQ(error_of(common::decode<report::Stats>(json(R"({"flaky":1.5})"))),
            "invalid type: floating point `1.5`, expected u32");
  // The whole array is already parsed here, so the error can state its full length of 7, which the
  // text reader's message leaves out.
  EXPECT_EQ(error_of(common::decode<report::Stats>(json(R"(["",0,0,0,0,0,0])"))),
            "invalid length 7, expected struct Stats with 6 elements");
  EXPECT_EQ(error_of(common::decode<report::Suite>(json(R"(["a"])"))),
            "invalid length 1, expected struct Suite with 4 elements");
  EXPECT_EQ(error_of(common::decode<report::Report>(json(R"({"suites":[{"specs":[{"tags":["a",1]}]}]})"), hidden, "")),
            "invalid type: integer, expected a string at /suites/0/specs/0/tags/1");
  // In positional records the steps are indexes instead of field names: `/0/0/3` is the report's
  // first position, its first suite, and that suite's fourth position, the child suites.
  EXPECT_EQ(error_of(common::decode<report::Report>(json(R"([[["t",null,[],5]]])"), hidden, "")),
            "invalid type: integer, expected a sequence at /0/0/3");
}

TEST(ReportJson, EveryMemberIsWrittenInItsPlace) {
  // Every member holds something other than its default, and the four counts differ from one
  // another, so a member lost, moved or swapped with its neighbour changes the text. The input is
  // already in the written order and number form, which is why it must come back unchanged.
  const std::string full = R"({"suites":[{"title":"s","file":"f.ts","specs":[{"title":"t","ok":true,"tests":[)"
                           R"({"expectedStatus":"passed","projectName":"p","status":"expected","results":[)"
                           R"({"status":"passed","duration":1.5,"errors":[{"message":"m"}],"attachments":[)"
                           R"({"name":"a","contentType":"text/plain","path":"/a","body":"b"}]}]}],"tags":["@x"]}],)"
                           R"("suites":[]}],"stats":{"startTime":"2024","duration":2.0,"expected":1,"unexpected":2,)"
                           R"("flaky":3,"skipped":4}})";
  EXPECT_EQ(report::to_compact(read_ok(full)), full);
}

TEST(ReportJson, NestingIsLimitedOverTheWholeDocument) {
  // The top-level object is level 1; values under an unknown key count too.
  const auto nested = [](int levels) {
    // The object is one level and the brackets make up the rest: 127 levels means 126 brackets,
    // the deepest text still accepted.
    return "{\"x\":" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  EXPECT_TRUE(report::read_report(nested(127)).ok());
  EXPECT_FALSE(report::read_report(nested(128)).ok());
  // Reading attachments leniently doesn't lift the limit: 130 nested arrays there fail the whole
  // read instead of giving an empty list.
  const std::string attachments_deep =
      one_result(R"({"attachments":)" + std::string(130, '[') + std::string(130, ']') + "}");
  EXPECT_FALSE(report::read_report(attachments_deep).ok());
  // Hostile depth fails quickly instead of exhausting the stack.
  EXPECT_FALSE(report::read_report(std::string(1000000, '[')).ok());
  std::string suites = "{\"suites\":[";
  for (int i = 0; i < 100000; ++i) suites += "{\"suites\":[";
  EXPECT_FALSE(report::read_report(suites).ok());
  // Suites within suites as deep as the limit allows (each a list and an object, the
  // innermost list at level 126), every one with a spec: read whole, and the same chain
  // one suite deeper refused.
  const auto chain = [](int depth) {
    // Each suite opens an object and its child list, then the second loop closes them in the same
    // number, so the innermost child list is empty. The titles carry the depth, from `s0`
    // downwards.
    std::string text = "{\"suites\":[";
    for (int i = 0; i < depth; ++i)
      text += R"({"title":"s)" + std::to_string(i) + R"(","specs":[{"title":"t"}],"suites":[)";
    for (int i = 0; i < depth; ++i) text += "]}";
    return text + "]}";
  };
  // The report object is level 1 and its list level 2, then suite i has its object at 2i + 3 and
  // its lists at 2i + 4. With 62 suites the last, i = 61, has its object at 125, its lists at 126
  // and its spec at 127, exactly the limit. A 63rd suite would have its lists at 128.
  Report deepest = read_ok(chain(62));
  int depth = 0;
  // The pointer goes down through the first child at each level and stays valid because `deepest`
  // isn't changed meanwhile. The empty innermost list ends the walk, so `depth` comes out as the
  // number of suites passed.
  for (const report::Suite* s = &deepest.suites.at(0); s != nullptr; ++depth) {
    EXPECT_EQ(s->title, "s" + std::to_string(depth));
    ASSERT_EQ(s->specs.size(), 1u);
    s = s->suites && !s->suites->empty() ? &s->suites->front() : nullptr;
  }
  EXPECT_EQ(depth, 62);
  EXPECT_FALSE(report::read_report(chain(63)).ok());
}

TEST(ReportJson, RichTreeSurvivesBothFormsAndStrangeText) {
  const std::string text = R"({"suites":[{"title":"login.spec.ts","file":"tests/login.spec.ts",
    "specs":[{"title":"logs in \"quoted\" \u00e9\u2603 \ud83d\ude00","ok":true,"tags":["@smoke"],
      "tests":[{"expectedStatus":"passed","projectName":"chromium","status":"flaky",
        "results":[{"status":"failed","duration":12.25,"errors":[{"message":"boom\n\u001b[31mred"}],
          "attachments":[{"name":"trace","contentType":"application/zip","path":"/t.zip"},
                         {"name":"log","contentType":"text/plain","body":"x\ty"}]},
                   {"status":"passed","duration":1e-7,"errors":[]}]}]}],
    "suites":[{"title":"nested","file":null,"specs":[],"suites":null}]}],
    "stats":{"startTime":"2024-01-01T00:00:00.000Z","duration":1234.5,"expected":1,
             "unexpected":0,"flaky":1,"skipped":0},"config":{"ignored":true}})";
  const Report r = read_ok(text);
  // The two surrogate escapes in the input are one character, U+1F600, and must be joined rather
  // than decoded one by one.
  EXPECT_EQ(r.suites[0].specs[0].title, "logs in \"quoted\" \u00e9\u2603 \U0001F600");
  EXPECT_EQ(read_ok(report::to_compact(r)), r);
  EXPECT_EQ(read_ok(report::to_pretty(r)), r);
  EXPECT_EQ(report::to_compact(read_ok(report::to_pretty(r))), report::to_compact(r));
  EXPECT_NE(report::to_compact(r).find(R"("message":"boom\n\u001b[31mred")"), std::string::npos);
  // Unknown members are read over and not kept, so `config` is gone once the report is written.
  EXPECT_EQ(report::to_compact(r).find("config"), std::string::npos);
}

// Records that earlier versions stored with every spec positional (compact, arrays of
// field values) read back, through both readers, as the tree they were written from:
// tags and attachments where given, a message of none, an empty nested suite list and
// none, several results.
TEST(ReportJson, EarlierPositionalRecordsStillRead) {
  const Report rich = read_ok(R"({"suites":[{"title":"a.spec.ts","file":"tests/a.spec.ts",
    "specs":[{"title":"one","ok":true,"tags":["@smoke"],"tests":[{"expectedStatus":"passed",
        "projectName":"chromium","status":"flaky","results":[{"status":"failed","duration":12.25,
          "errors":[{"message":"boom\n\u001b[31mred"},{"message":null}],
          "attachments":[{"name":"trace","contentType":"application/zip","path":"/t.zip"}]},
          {"status":"passed","duration":1e-7,"errors":[]}]}]},
      {"title":"two","tests":[]}],
    "suites":[{"title":"nested","file":null,"specs":[],"suites":[]}]},
    {"title":"b","file":null,"specs":[],"suites":null}],
    "stats":{"startTime":"2024-01-01T00:00:00.000Z","duration":1234.5,"expected":1,"flaky":1}})");
  // The specs and the tests, results and errors below them are arrays here, while suites, stats
  // and attachments stay keyed. Trailing positions that have a default may be left off: the second
  // spec ends before its tags, and the second result before its attachments.
  const std::string positional =
      R"({"suites":[{"title":"a.spec.ts","file":"tests/a.spec.ts","specs":[["one",true,)"
      R"([["passed","chromium","flaky",[["failed",12.25,[["boom\n\u001b[31mred"],[null]],)"
      R"([{"name":"trace","contentType":"application/zip","path":"/t.zip"}]],["passed",1e-7,[]]]]],)"
      R"(["@smoke"]],["two",false,[]]],"suites":[{"title":"nested","file":null,"specs":[],"suites":[]}]},)"
      R"({"title":"b","file":null,"specs":[],"suites":null}],"stats":{"startTime":"2024-01-01T00:00:00.000Z",)"
      R"("duration":1234.5,"expected":1,"unexpected":0,"flaky":1,"skipped":0}})";
  EXPECT_EQ(read_ok(positional), rich);
  // The same text has to give the same tree through the parsed-value route, where the array
  // lengths are known beforehand.
  auto decoded = common::decode<Report>(common::Json::parse(positional));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(*decoded, rich);
  // Written again, it is keyed: no writer makes the positional form.
  for (const std::string& text : {report::to_compact(rich), report::to_pretty(rich)}) {
    EXPECT_EQ(text.find("[\"one\""), std::string::npos) << text;
    EXPECT_EQ(read_ok(text), rich);
  }

  // A run record of that time: compact, its report so written.
  report::SavedRun run;
  run.id = "2024-01-01_00-00-00";
  run.timestamp = "2024-01-01T00:00:00+00:00";
  run.report = rich;
  // The report is spliced in as the record's last member. The whole run is compared, so the
  // members given as `null` must read as the untouched defaults of `run`.
  const auto old_run =
      report::read_saved_run(R"({"id":"2024-01-01_00-00-00","timestamp":"2024-01-01T00:00:00+00:00","workflow":null,)"
                             R"("workflow_name":null,"config":null,"project":null,"env":null,"script":null,"report":)" +
                             positional + "}");
  ASSERT_TRUE(old_run.ok()) << old_run.error().to_string();
  EXPECT_EQ(*old_run, run);
}

// A large tree (more than ten thousand results) is written in the keyed forms, and its
// text handed over in pieces is byte for byte the whole text, in both forms.
TEST(ReportJson, LargeTreesAreWrittenKeyedAndInPieces) {
  const Report one = read_ok(R"({"suites":[{"title":"s","file":"t.py","specs":[{"title":"t","ok":false,
      "tests":[{"expectedStatus":"passed","projectName":"","status":"unexpected",
      "results":[{"status":"failed","duration":1,"errors":[{"message":"assert 1"}]}]}]}]}]})");
  Report large;
  large.suites.push_back(one.suites[0]);
  // 10,001 copies with one result each, and one more in the child suite added next, make 10,002
  // results.
  large.suites[0].specs.assign(10'001, one.suites[0].specs[0]);
  large.suites[0].suites = report::List<report::Suite>{one.suites[0]};
  report::SavedRun run;
  run.id = "2024-01-01_00-00-00";
  run.report = large;

  // Runs a writer with a sink that copies each piece into a string of its own, so the collected
  // parts don't depend on how long the writer's buffer lives.
  const auto pieces = [](const auto& write) {
    std::vector<std::string> out;
    write([&out](std::string_view piece) { out.emplace_back(piece); });
    return out;
  };
  const auto joined = [](const std::vector<std::string>& parts) {
    std::string all;
    for (const auto& p : parts) all += p;
    return all;
  };
  const auto report_pretty = pieces([&](const report::PieceSink& put) { report::write_pretty(large, put); });
  const auto report_compact = pieces([&](const report::PieceSink& put) { report::write_compact(large, put); });
  const auto run_pretty = pieces([&](const report::PieceSink& put) { report::write_pretty(run, put); });
  EXPECT_EQ(joined(report_pretty), report::to_pretty(large));
  EXPECT_EQ(joined(report_compact), report::to_compact(large));
  EXPECT_EQ(joined(run_pretty), report::to_pretty(run));
  for (const auto* parts : {&report_pretty, &report_compact, &run_pretty}) {
    // More than two pieces shows the text isn't held back and handed over at once, and no piece
    // may reach 80 KiB, that is 81,920 bytes.
    EXPECT_GT(parts->size(), 2u);
    for (const auto& p : *parts) EXPECT_LT(p.size(), 80u * 1024);
  }
  // Each level indents by two spaces, so a member twelve levels down has 24 before it.
  const std::string pretty = report::to_pretty(run);
  // Searching backwards from position 0 can match at the very start alone, so this tests for a
  // prefix.
  EXPECT_EQ(pretty.rfind("{\n  \"id\": \"2024-01-01_00-00-00\",\n", 0), 0u);
  EXPECT_NE(pretty.find("\n  \"report\": {\n    \"suites\": [\n      {\n        \"title\": \"s\",\n"),
            std::string::npos);
  // Twelve levels deep: run, report, suites, suite, specs, spec, tests, test, results,
  // result, errors, error.
  EXPECT_NE(pretty.find("\n" + std::string(24, ' ') + "\"message\": \"assert 1\"\n"), std::string::npos);
  EXPECT_EQ(read_ok(joined(report_pretty)), large);
}

TEST(ReportJson, InvalidUtf8AndLoneSurrogatesAreDecodedLossily) {
  const Report r = read_ok(
      "{\"stats\":{\"startTime\":\"a\xff"
      "b\\ud800c\"}}");
  EXPECT_EQ(r.stats.startTime, "a\uFFFDb\uFFFDc");
}

TEST(ReportJson, PrettyFormLayout) {
  const Report r = read_ok(R"({"suites":[{"title":"s","file":"f","specs":[{"title":"t","tests":[],"tags":["a"]}]}]})");
  // Lists with elements put each on its own line, while an empty one stays `[]` on the line of its
  // key. The text ends at the last brace with no line feed after it.
  EXPECT_EQ(report::to_pretty(r),
            "{\n"
            "  \"suites\": [\n"
            "    {\n"
            "      \"title\": \"s\",\n"
            "      \"file\": \"f\",\n"
            "      \"specs\": [\n"
            "        {\n"
            "          \"title\": \"t\",\n"
            "          \"ok\": false,\n"
            "          \"tests\": [],\n"
            "          \"tags\": [\n"
            "            \"a\"\n"
            "          ]\n"
            "        }\n"
            "      ],\n"
            "      \"suites\": null\n"
            "    }\n"
            "  ],\n"
            "  \"stats\": {\n"
            "    \"startTime\": \"\",\n"
            "    \"duration\": 0.0,\n"
            "    \"expected\": 0,\n"
            "    \"unexpected\": 0,\n"
            "    \"flaky\": 0,\n"
            "    \"skipped\": 0\n"
            "  }\n"
            "}");
}

// Records of one type whose members repeat the bytes of an earlier record's members, and
// then part from them: another key at a place, a key that one learnt starts or extends, a
// key given twice, another indentation, an escaped key, a space before the colon, an
// unknown key where a field was, string values that part from the one read there before.
// Every document reads as the parsed-value reader reads it, and a key given twice fails
// where it stands, however the members before it read.
TEST(ReportJson, RecordsRepeatingTheirMembersReadAsTheirText) {
  using Members = std::vector<std::pair<std::string, std::string>>;
  // Builds a spec from raw key and value text, each member on its own line. Keys come with their
  // quotes, so a case can add escapes or a space before the colon, and the vector keeps order and
  // repeats, which a map would lose.
  const auto spec = [](const Members& members, int indent) {
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      out += (i ? ",\n" : "\n") + std::string(indent, ' ') + members[i].first + ": " + members[i].second;
    }
    return out + "\n    }";
  };
  // `id` is no field of a spec, so its value may be a number in one record and a string in
  // another.
  const Members usual{{R"("title")", R"("one")"}, {R"("ok")", "true"}, {R"("id")", "7"}, {R"("tests")", "[]"}};
  // `first` is declared last but comes first in the text; `second` is the record under test, and
  // `indent` applies to it alone.
  struct Case {
    const char* name;
    Members second;
    int indent;
    const char* error;  // empty: reads
    Members first;
  };
  const Case cases[] = {
      {"the same keys",
       {{R"("title")", R"("two")"}, {R"("ok")", "false"}, {R"("id")", "8"}, {R"("tests")", "[]"}},
       6,
       "",
       usual},
      {"reordered", {{R"("ok")", "true"}, {R"("tests")", "[]"}, {R"("title")", R"("two")"}}, 6, "", usual},
      {"a longer and a shorter key",
       {{R"("titles")", R"("x")"}, {R"("o")", "1"}, {R"("title")", R"("t")"}},
       6,
       "",
       usual},
      {"an unknown key where a field was", {{R"("id")", R"("x")"}, {R"("title")", R"("t")"}}, 6, "", usual},
      {"escaped and spaced keys",
       {{R"("t\u0069tle")", R"("e")"}, {R"("ok" )", "true"}, {R"("id")", "1"}},
       6,
       "",
       usual},
      {"another indentation", {{R"("title")", R"("i")"}, {R"("ok")", "true"}}, 9, "", usual},
      {"the same record", usual, 6, "", usual},
      {"a value that the learnt one starts", {{R"("title")", R"("onerous")"}, {R"("ok")", "true"}}, 6, "", usual},
      {"a value that starts the learnt one", {{R"("title")", R"("on")"}, {R"("ok")", "true"}}, 6, "", usual},
      {"an escaped value", {{R"("title")", R"("one\u0021")"}, {R"("ok")", "true"}}, 6, "", usual},
      {"a value spaced otherwise", {{R"("title")", R"(  "one")"}, {R"("ok")", "true"}}, 6, "", usual},
      // The comma after `ok` stands on the next line: the member after it is read by the
      // general path, and is not the member learnt before it.
      {"a comma on the line after its value",
       {{R"("title")", R"("two")"}, {R"("ok")", "true\n"}, {R"("id")", "8"}, {R"("tests")", "[]"}},
       6,
       "",
       usual},
      // The second `ok` stands where the record before had its `ok`.
      {"a key given twice where it was learnt",
       {{R"("title")", R"("a")"}, {R"("ok")", "true"}, {R"("id")", "1"}, {R"("ok")", "false"}},
       6,
       "duplicate field `ok` at line 13 column 12",
       {{R"("title")", R"("one")"}, {R"("id")", "7"}, {R"("tests")", "[]"}, {R"("ok")", "true"}}},
      {"a key given twice where another was learnt",
       {{R"("title")", R"("a")"}, {R"("ok")", "true"}, {R"("title")", R"("b")"}},
       6,
       "duplicate field `title` at line 12 column 15",
       usual},
      {"a value of the wrong type at a learnt place",
       {{R"("title")", "3"}},
       6,
       "invalid type: number, expected a string at line 10 column 16",
       usual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A readable pair is given twice: the second time every member has been met at its
    // place.
    std::string specs = spec(c.first, 6) + ",\n    " + spec(c.second, c.indent);
    // Doubling gives the specs in the order first, second, first, second, so indexes 1 and 3 hold
    // the same record read after different neighbours. Pairs that must fail aren't doubled.
    if (!*c.error) specs += ",\n    " + specs;
    const std::string text =
        "{\n  \"suites\": [{\"title\": \"s\", \"specs\": [\n    " + specs +
        "\n  ]}],\n  \"stats\": {\"expected\": 1, \"flaky\": 0, \"skipped\": 0, \"unexpected\": 0}\n}";
    const auto pulled = report::read_report(text);
    if (*c.error) {
      ASSERT_FALSE(pulled.ok()) << text;
      EXPECT_EQ(pulled.error().to_string(), c.error) << text;
      continue;
    }
    ASSERT_TRUE(pulled.ok()) << pulled.error().to_string() << "\n" << text;
    auto doc = common::parse_document(text);
    ASSERT_TRUE(doc.ok());
    common::Context cx;
    // The context holds a pointer into `doc`, which must therefore stay alive and in place until
    // the decode is done. It lets this route refuse repeated fields as the text reader does.
    cx.duplicates = &doc->duplicates;
    const auto parsed = common::decode<Report>(doc->value, cx, "");
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    EXPECT_EQ(*pulled, *parsed) << text;
    ASSERT_EQ(pulled->suites[0].specs.size(), 4u);
    // Equal trees from both routes could still share a mistake, so the repeated record is also
    // compared with its earlier copy, and the first title with its known text.
    EXPECT_EQ(pulled->suites[0].specs[1], pulled->suites[0].specs[3]);
    EXPECT_EQ(pulled->suites[0].specs[0].title, "one");
  }
}

// List elements and closing brackets after white space whose length changes from one to
// the next at the same depth (shorter, longer, none, past a 32-byte block, with tabs), and
// a stray control byte where the run before had white space: each reads as its text.
TEST(ReportJson, WhiteSpaceOfChangingLengthAtOneDepthReadsAsItsText) {
  // Gives exactly n bytes: a line feed, n / 2 spaces and tabs for the rest. For 5 that is 1 + 2 +
  // 2, for 33 it is 1 + 16 + 16. Zero is taken apart because n - 1 would wrap round on an unsigned
  // number.
  const auto ws = [](std::size_t n) {
    return n == 0 ? std::string() : "\n" + std::string(n / 2, ' ') + std::string((n - 1) - n / 2, '\t');
  };
  // In each run the last length goes before the closing brackets and the others before one tag
  // each, so the first run gives nine tags. The lengths 31, 32 and 33 lie just around the block
  // size.
  const std::vector<std::vector<std::size_t>> runs = {
      {5, 5, 9, 0, 33, 5, 31, 32, 1, 1}, {0, 0, 12, 12, 12, 2}, {40, 3, 3, 40, 31}, {1, 31, 1, 31}};
  for (const auto& lengths : runs) {
    std::string list;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
      expected.push_back("t" + std::to_string(i));
      list += (i ? "," : "") + ws(lengths[i]) + "\"" + expected.back() + "\"";
    }
    list += ws(lengths.back());
    std::string specs;
    // Three specs repeat the same list at the same depth, each after white space of another
    // length. The first three lengths are used for this, so a run needs at least three.
    for (int copy = 0; copy < 3; ++copy) {
      specs += std::string(copy ? "," : "") + ws(lengths[copy]) + R"({"title": "x", "tags": [)" + list + "]" +
               ws(lengths.back()) + "}";
    }
    // The 40 trailing spaces carry the text more than 32 bytes past its last bracket, and white
    // space there must not count as trailing characters.
    const std::string text =
        R"({"suites": [{"title": "s", "specs": [)" + specs + ws(lengths[1]) + "]}]}" + std::string(40, ' ');
    const Report r = read_ok(text);
    ASSERT_EQ(r.suites.size(), 1u) << text;
    ASSERT_EQ(r.suites[0].specs.size(), 3u) << text;
    for (const auto& spec : r.suites[0].specs) EXPECT_EQ(spec.tags, expected) << text;
  }
  const std::string stray = R"({"suites": [{"title": "s", "specs": [],)" + ws(9) + R"("suites": [)" + ws(9) +
                            R"({"title": "a"},)" + ws(9) + R"({"title": "b"},)" + "\n    \x01   " +
                            R"({"title": "c"}]}]})" + std::string(40, ' ');
  const auto refused = report::read_report(stray);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "expected value at line 5 column 5");
}

TEST(ReportJson, ParsedValueReadersFollowTheSameRules) {
  auto doc = common::parse_document(
      R"({"stats":{"expected":2,"duration":5},"suites":[{"title":"a","suites":null,"specs":[{"tests":[{"results":[{"attachments":"x"}]}]}]}],
         "dup":[{"title":"a","title":"b"}]})");
  ASSERT_TRUE(doc.ok());
  common::Context cx;
  cx.duplicates = &doc->duplicates;
  // Decodes one part of a parsed document; the path passed along is that part's place in it.
  auto stats = common::decode<report::Stats>(doc->value["stats"], cx, "/stats");
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->expected, 2u);
  // A whole number in the text is accepted for a floating-point field.
  EXPECT_EQ(stats->duration, 5.0);
  auto suites = common::decode<std::vector<report::Suite>>(doc->value["suites"], cx, "/suites");
  ASSERT_TRUE(suites.ok()) << suites.error().to_string();
  EXPECT_FALSE((*suites)[0].suites.has_value());
  // A string in place of the attachments gives an empty list and doesn't fail the suite around it.
  EXPECT_TRUE((*suites)[0].specs[0].tests[0].results[0].attachments.empty());
  // The repeated `title` makes this fail, since `cx` carries the document's duplicates. The same
  // key would be read over in a whole report, where `dup` is unknown.
  EXPECT_FALSE(common::decode<std::vector<report::Spec>>(doc->value["dup"], cx, "/dup").ok());
  EXPECT_FALSE(common::decode<report::Stats>(common::Json(nullptr)).ok());
  EXPECT_FALSE(common::decode<report::Stats>(common::Json::parse(R"({"flaky":1.5})")).ok());
  EXPECT_FALSE(common::decode<report::Suite>(common::Json::parse(R"(["a"])")).ok());
  // The two forms may be mixed: the report is positional while its stats are keyed.
  auto whole = common::decode<report::Report>(common::Json::parse(R"([[],{"skipped":3}])"));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->stats.skipped, 3u);
  // The number and the object whose `contentType` is a boolean are dropped one by one, and the
  // element between them is kept.
  const auto kept =
      report::lenient_attachments(common::Json::parse(R"([1,{"name":"a","body":"b"},{"contentType":false}])"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].body, std::optional<std::string>("b"));
  EXPECT_FALSE(report::attachment_of(common::Json("x")).has_value());
}

}  // namespace

/*
 * Tests the reading of JUnit XML into a report, from single helpers up to a file written by a real
 * pytest run. Most tests give a short document to parse(), which fixes the current time, and then
 * look at suites, specs, results and totals. The reader is expected to be lenient: broken markup,
 * bad bytes and unclosed cases still give a report. Two later tests take the reading in one piece
 * as the reference and require equal reports when the text is split for parse_junit_report() or
 * fed bit by bit to a JunitStream. The last test needs python3 with pytest on the machine.
 */
#include "report/junit.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace {

using report::parse_junit_report;

// A fixed time stands in for the clock, so the start time of a report without a timestamp can be
// compared exactly.
const common::time_text::TimePoint kNow = *common::time_text::parse_rfc3339("2025-02-03T04:05:06.5Z");

report::Report parse(const std::string& text) { return parse_junit_report(text, kNow); }

// Returns a reference into the report, so the caller must keep the report in a variable. The
// EXPECT lines do not stop the test; at() then throws on an empty list instead of reading out of
// range.
const report::Spec& only_spec(const report::Report& r) {
  EXPECT_EQ(r.suites.size(), 1u);
  EXPECT_EQ(r.suites.at(0).specs.size(), 1u);
  return r.suites.at(0).specs.at(0);
}

TEST(JunitReader, EmptyOrNonXmlTextGivesAnEmptyReportStartingNow) {
  for (const char* text : {"", "just some text", "<<<>>>", "<unclosed"}) {
    const report::Report r = parse(text);
    EXPECT_TRUE(r.suites.empty()) << text;
    EXPECT_EQ(r.stats.expected + r.stats.unexpected + r.stats.skipped, 0u);
    EXPECT_EQ(r.stats.duration, 0.0);
    // The fallback start time is written with three decimals and a numeric offset, so the input
    // ".5Z" comes back as ".500+00:00".
    EXPECT_EQ(r.stats.startTime, "2025-02-03T04:05:06.500+00:00");
  }
}

TEST(JunitReader, SelfClosingPassingCase) {
  const report::Report r = parse(R"(<testcase classname="tests.test_login" name="test_ok[chromium]" time="0.5"/>)");
  ASSERT_EQ(r.suites.size(), 1u);
  EXPECT_EQ(r.suites[0].title, "tests.test_login");
  EXPECT_EQ(r.suites[0].file, std::optional<std::string>("tests.test_login"));
  EXPECT_FALSE(r.suites[0].suites.has_value());
  const report::Spec& spec = only_spec(r);
  EXPECT_EQ(spec.title, "test_ok[chromium]");
  EXPECT_TRUE(spec.ok);
  const report::Test& t = spec.tests.at(0);
  EXPECT_EQ(t.expectedStatus, "passed");
  EXPECT_EQ(t.projectName, "chromium");
  EXPECT_EQ(t.status, "expected");
  ASSERT_EQ(t.results.size(), 1u);
  EXPECT_EQ(t.results[0].status, "passed");
  // The time attribute is in seconds and results hold milliseconds, hence 0.5 becomes 500.
  EXPECT_EQ(t.results[0].duration, 500.0);
  EXPECT_TRUE(t.results[0].errors.empty());
  EXPECT_EQ(r.stats.expected, 1u);
  EXPECT_EQ(r.stats.flaky, 0u);
}

TEST(JunitReader, ProjectNamesFromTheLastBrackets) {
  // A dash splits the bracket text, and a browser name among the parts wins, trimmed of spaces:
  // "admin- webkit " gives "webkit". Without such a match the whole text is kept as it is, so
  // "admin-1" stays in one piece and " Chromium " keeps its spaces and capital. Brackets that are
  // missing, empty or not closed give an empty project.
  const struct {
    const char* name;
    const char* project;
  } cases[] = {
      {"test_a[firefox-admin]", "firefox"},
      {"test_b[admin- webkit ]", "webkit"},
      {"test_c[admin-1]", "admin-1"},
      {"test_d[x][chromium]", "chromium"},
      {"test_e", ""},
      {"test_f[chromium", ""},
      {"test_g[]", ""},
      {"test_h[ Chromium ]", " Chromium "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report::project_name_of(c.name), c.project) << c.name;
  }
}

TEST(JunitReader, FailuresSkipsAndMessages) {
  const report::Report r = parse(R"(<testsuite>
    <testcase classname="c" name="both" time="1"><skipped/><failure message="x"/></testcase>
    <testcase classname="c" name="attr"><failure message="  assert 1 == 2  ">Traceback line</failure></testcase>
    <testcase classname="c" name="body"><failure>
       Traceback (most recent call last)
    </failure></testcase>
    <testcase classname="c" name="blank"><failure message=" "/></testcase>
    <testcase classname="c" name="err"><error message="setup failed"/></testcase>
    <testcase classname="c" name="cdata"><failure><![CDATA[  a < b && c  ]]></failure></testcase>
    <testcase classname="c" name="blankcdata"><failure><![CDATA[   ]]>later text</failure></testcase>
    <testcase classname="c" name="skip"><skipped message="not today"/></testcase>
  </testsuite>)");
  ASSERT_EQ(r.suites.size(), 1u);
  const auto& specs = r.suites[0].specs;
  ASSERT_EQ(specs.size(), 8u);
  const auto message_of = [&](std::size_t i) -> std::string {
    const auto& errs = specs[i].tests[0].results[0].errors;
    return errs.empty() ? "<none>" : std::string(errs[0].message.value_or("<null>"));
  };
  // A case with both a skip and a failure counts as failed, even though the skip comes first in
  // the text.
  EXPECT_EQ(specs[0].tests[0].status, "unexpected");
  EXPECT_EQ(specs[0].tests[0].results[0].status, "failed");
  EXPECT_FALSE(specs[0].ok);
  // The message attribute is preferred to the body, and white space around it is cut off;
  // "Traceback line" is not used here.
  EXPECT_EQ(message_of(1), "assert 1 == 2");
  EXPECT_EQ(message_of(2), "Traceback (most recent call last)");
  // A blank message with no body leaves no error entry, but the case is still a failure.
  EXPECT_EQ(message_of(3), "<none>");
  EXPECT_EQ(specs[3].tests[0].status, "unexpected");
  EXPECT_EQ(message_of(4), "setup failed");
  EXPECT_EQ(message_of(5), "a < b && c");
  // A blank CDATA section does not settle the message: the reader goes on to the next text that
  // has something in it.
  EXPECT_EQ(message_of(6), "later text");
  EXPECT_EQ(specs[7].tests[0].status, "skipped");
  EXPECT_EQ(specs[7].tests[0].results[0].status, "skipped");
  EXPECT_TRUE(specs[7].ok);
  // The reason given for a skip is not stored as an error.
  EXPECT_EQ(message_of(7), "<none>");
  // An <error> counts like a <failure>, so the seven cases before the skipped one are all
  // unexpected.
  EXPECT_EQ(r.stats.unexpected, 7u);
  EXPECT_EQ(r.stats.skipped, 1u);
  EXPECT_EQ(r.stats.expected, 0u);
}

TEST(JunitReader, TagsFromProperties) {
  const report::Report r = parse(R"(<testsuite><properties><property name="tags" value="outside"/></properties>
    <testcase classname="c" name="t"><properties>
      <property name="Tags" value="smoke, regression smoke"/>
      <property name="test_key" value=" PROJ-123 "/>
      <property name="owner" value="alice"/>
      <property name="LABELS" value="ui,,api"/>
      <property name="xray_test_key" value="PROJ-123"/>
      <property name="tag" value=""/>
      <property value="orphan"/>
    </properties></testcase></testsuite>)");
  // Property names match in any letter case, lists are split at commas and spaces, and empty
  // pieces are dropped. The second "smoke" is left out as a duplicate, and " PROJ-123 " loses its
  // spaces. The tag "outside" belongs to the suite and not to the case, and "alice" sits under a
  // name that is not read as a tag.
  EXPECT_EQ(only_spec(r).tags, (std::vector<std::string>{"smoke", "regression", "PROJ-123", "ui", "api"}));
}

TEST(JunitReader, ManyTagsOnOneCaseKeepTheFirstOfferOfEach) {
  // Far more tags than a short list holds, offered twice over and through both kinds of
  // property; the next case starts with none of them.
  std::string doc = R"(<testcase classname="c" name="many"><properties>)";
  std::vector<std::string> want;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      const std::string tag = "t" + std::to_string(i);
      // Only the first round adds to the expected list; the second offers the same 300 tags again,
      // and they must change nothing.
      if (round == 0) want.push_back(tag);
      // Even numbers use a single tag and odd ones a list: i = 3 gives " t3,t0 t3", where only t3
      // is new, since t0 came first of all.
      doc += i % 2 == 0 ? R"(<property name="tag" value=")" + tag + R"("/>)"
                        : R"(<property name="Tags" value=" )" + tag + ",t0 " + tag + R"("/>)";
    }
  }
  // Both t7 and t5 are already known, so "x&y" is the one tag these two properties add, at the end
  // of the list.
  doc += R"(<property name="test_key" value="t7"/>)"
         R"(<property name="labels" value="x&amp;y, t5"/>)";
  want.push_back("x&y");
  doc += R"(</properties></testcase><testcase classname="c" name="next"><properties>)"
         R"(<property name="tags" value="t5 t0 t5"/></properties></testcase>)";
  const report::Report r = parse(doc);
  ASSERT_EQ(r.suites.size(), 1u);
  ASSERT_EQ(r.suites[0].specs.size(), 2u);
  EXPECT_EQ(r.suites[0].specs[0].tags, want);
  // The order is t5, t0, as this case offers them, and both are present although the case before
  // had them too. Duplicates are therefore judged per case.
  EXPECT_EQ(r.suites[0].specs[1].tags, (std::vector<std::string>{"t5", "t0"}));
}

TEST(JunitReader, AttributesAsWritten) {
  // Where an attribute is repeated, the first one wins. A value without a name is passed over and
  // reading goes on, but a value without quotes ends the reading, so the name after time=1 is
  // lost. References are decoded in time as well: "&#49;" is "1", which makes 1000 ms.
  const struct {
    const char* tag;
    const char* title;
    double duration;
  } cases[] = {
      {R"(<testcase classname="c" name="first" name="second" time="1" time="2"/>)", "first", 1000},
      {R"(<testcase classname="c" time = '0.5' name =  "spaced"/>)", "spaced", 500},
      {R"(<testcase classname="c" ="x" name="after-nameless"/>)", "after-nameless", 0},
      {R"(<testcase classname="c" time=1 name="after-unquoted"/>)", "(unnamed)", 0},
      {R"(<testcase classname="c" name="&#x41;&amp;&bogus;" time="&#49;"/>)", "A&&bogus;", 1000},
  };
  for (const auto& c : cases) {
    const report::Report r = parse(c.tag);
    const report::Spec& spec = only_spec(r);
    EXPECT_EQ(spec.title, c.title) << c.tag;
    EXPECT_EQ(spec.tests.at(0).results.at(0).duration, c.duration) << c.tag;
  }
}

TEST(JunitReader, InvalidUtf8IsRepairedAndAnOpenCaseStillFinishes) {
  // The case is still open when the text ends, so its names come from the repaired copy.
  const report::Report r = parse(
      "<testcase classname=\"c\xFF\" name=\"n\xE2\x82\"><failure>"
      "bad \xC0 byte");
  ASSERT_EQ(r.suites.size(), 1u);
  // Each bad stretch turns into one replacement character: a lone 0xFF here, and below the two
  // bytes 0xE2 0x82, which begin a three-byte character but lack its last byte.
  EXPECT_EQ(r.suites[0].title, "c\uFFFD");
  const report::Spec& spec = only_spec(r);
  EXPECT_EQ(spec.title, "n\uFFFD");
  EXPECT_EQ(spec.tests.at(0).results.at(0).errors.at(0).message, std::optional<std::string>("bad \uFFFD byte"));
}

TEST(JunitReader, DurationsNamesClassesAndOrder) {
  const report::Report r = parse(R"(<testsuite timestamp="2025-01-01T10:00:00">
    <testcase classname="B" name="b1" time="0.0004"/>
    <testcase classname="A" name="a1" time="0.0004"/>
    <testcase classname="B" name="b2" time="abc"/>
    <testcase classname="" name=""/>
    <testcase/>
    <testcase classname="C" name="open" time="1.0015">
    <testcase classname="C" name="next" time="+2.5e-1"/>
  </testsuite>)");
  ASSERT_EQ(r.suites.size(), 4u);
  // Suites follow the first appearance of their class and are not sorted, so B stays before A and
  // b2 joins b1.
  EXPECT_EQ(r.suites[0].title, "B");
  ASSERT_EQ(r.suites[0].specs.size(), 2u);
  EXPECT_EQ(r.suites[0].specs[0].tests[0].results[0].duration, 0.0);
  // A time that is not a number, here "abc", reads as zero and the case is kept.
  EXPECT_EQ(r.suites[0].specs[1].tests[0].results[0].duration, 0.0);
  EXPECT_EQ(r.suites[1].title, "A");
  EXPECT_EQ(r.suites[2].title, "(no class)");
  ASSERT_EQ(r.suites[2].specs.size(), 2u);
  // A name that is present but empty stays empty, while a missing one becomes "(unnamed)". For
  // classes both situations lead to "(no class)".
  EXPECT_EQ(r.suites[2].specs[0].title, "");
  EXPECT_EQ(r.suites[2].specs[1].title, "(unnamed)");
  // The case "open" has no end tag; the start tag of "next" finishes it, so both are counted and
  // neither swallows the other.
  ASSERT_EQ(r.suites[3].specs.size(), 2u);
  EXPECT_EQ(r.suites[3].specs[0].tests[0].results[0].duration, 1002.0);  // half away from zero
  EXPECT_EQ(r.suites[3].specs[1].tests[0].results[0].duration, 250.0);
  // 0.0004 + 0.0004 + 1.0015 + 0.25 seconds.
  EXPECT_EQ(r.stats.duration, 1252.0);
  // The suite's timestamp is taken over as written, without an offset being added, and it goes
  // before the current time passed in.
  EXPECT_EQ(r.stats.startTime, "2025-01-01T10:00:00");
  EXPECT_EQ(r.stats.expected, 7u);
}

TEST(JunitReader, TwoTinyCasesRoundTheTotalNotEachResult) {
  const report::Report r = parse(R"(<testcase classname="c" name="a" time="0.0004"/>
                                    <testcase classname="c" name="b" time="0.0004"/>)");
  EXPECT_EQ(r.suites[0].specs[0].tests[0].results[0].duration, 0.0);
  // Each result is 0.4 ms and rounds to 0, but their sum of 0.8 ms rounds to 1. Adding up results
  // that are already rounded would give 0.
  EXPECT_EQ(r.stats.duration, 1.0);
}

TEST(JunitReader, TimesBeyondMillisecondsReadAsZeroAndTheReportStaysReadable) {
  const report::Report r = parse(R"(<testcase classname="c" name="a" time="1e306"/>
                                    <testcase classname="c" name="b" time="1.7e308"/>
                                    <testcase classname="c" name="c" time="1.7e308"/>)");
  // 1e306 seconds fits a double, but a thousand times that does not, so the value would become
  // infinite in milliseconds.
  EXPECT_EQ(r.suites[0].specs[0].tests[0].results[0].duration, 0.0);
  EXPECT_EQ(r.stats.duration, 0.0);
  // JSON has no way to write infinity, so the written report must be read back to show that no
  // such value got into it.
  EXPECT_TRUE(report::read_report(report::to_compact(r)).ok());
}

TEST(JunitReader, EntityDecoding) {
  using report::decode_entities;
  EXPECT_EQ(decode_entities("&lt;b&gt; &amp; &#65;&#x42;&quot;&apos;"), "<b> & AB\"'");
  // References that cannot be decoded stay in the text as written: an unknown name, a surrogate
  // code point, and a bare ampersand.
  EXPECT_EQ(decode_entities("&nbsp; &#xD800; & b"), "&nbsp; &#xD800; & b");
  // A plus sign before the digits is accepted, in decimal and in hex: 65 is "A" and hex 43 is "C".
  // Values above 0x10FFFF stay as text. 4294967296 is 2 to the power 32, which would wrap to zero
  // in a 32-bit number, so the range has to be checked before that can happen.
  EXPECT_EQ(decode_entities("&#+65;&#X+43;&#x110000;&#4294967296;&#;&#x;&#12a;"),
            "AC&#x110000;&#4294967296;&#;&#x;&#12a;");
  EXPECT_EQ(decode_entities("&#128512;&#x1F600;"), "\U0001F600\U0001F600");
  EXPECT_EQ(decode_entities("no refs"), "no refs");
  EXPECT_EQ(decode_entities("tail &amp"), "tail &amp");
  const report::Report r = parse(R"(<testcase classname="a&amp;b" name="x&lt;y"/>)");
  EXPECT_EQ(r.suites[0].title, "a&b");
  EXPECT_EQ(r.suites[0].specs[0].title, "x<y");
}

TEST(JunitReader, ScannerQuirks) {
  // A '>' inside an attribute ends the tag; the rest up to the next '<' is text.
  const report::Report r =
      parse(R"(<testcase classname="c" name="a>b" time="2"/><testcase classname="d" name='single'/>)");
  ASSERT_EQ(r.suites.size(), 2u);
  // The first tag is cut at name="a, whose quote never closes, so the case has no name. Its time
  // falls into the text after the tag and reads as zero.
  EXPECT_EQ(r.suites[0].specs[0].title, "(unnamed)");
  EXPECT_EQ(r.suites[0].specs[0].tests[0].results[0].duration, 0.0);
  EXPECT_EQ(r.suites[1].specs[0].title, "single");
  // Comments, declarations and processing instructions produce nothing.
  const auto events =
      report::scan_events("<?xml version='1.0'?><!-- c <testcase/> --><!--><x a = \"1\" b='2' c=3 d=\"4\"/>");
  // "<!-->" counts as a complete comment; if its end were searched for after the opening dashes,
  // the <x> tag would be swallowed.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "x");
  EXPECT_TRUE(events[0].self_closing);
  // Only a and b are kept: the unquoted c=3 ends the list, and d is not reached.
  ASSERT_EQ(events[0].attributes.size(), 2u);
  EXPECT_EQ(events[0].attributes[1].first, "b");
  // Unterminated CDATA or comment ends the scan; the open case is still finished.
  const report::Report cut = parse(R"(<testcase classname="c" name="x"><failure><![CDATA[never closed)");
  ASSERT_EQ(cut.suites.size(), 1u);
  // The failure was already recorded when its start tag was read, so the case counts as failed
  // although its text was cut off and gives no message.
  EXPECT_EQ(cut.stats.unexpected, 1u);
  EXPECT_TRUE(cut.suites[0].specs[0].tests[0].results[0].errors.empty());
}

TEST(JunitReader, DeclaredEntitiesAreNeverExpanded) {
  // A "billion laughs" document: the declarations are skipped and the reference stays.
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"";
    // Each entity is made of ten references to the one numbered just below it, the nesting that
    // makes such a document grow when a parser expands it.
    for (int j = 0; j < 10; ++j) doc += "&lol" + std::to_string(i - 1) + ";";
    doc += "\">";
  }
  doc +=
      "]><testsuite><testcase classname=\"c\" name=\"&lol9;\"><failure message=\"&lol9;\"/>"
      "</testcase></testsuite>";
  const report::Report r = parse(doc);
  ASSERT_EQ(r.suites.size(), 1u);
  EXPECT_EQ(r.suites[0].specs[0].title, "&lol9;");
  EXPECT_EQ(r.suites[0].specs[0].tests[0].results[0].errors[0].message, std::optional<std::string>("&lol9;"));
}

// Two reports of 120 cases: a plain one, and a tricky one whose cuts may land in a CDATA
// section, a comment, an attribute or an unclosed case; both with classes met again
// later, times to be summed in the order of the text and the start time of a later suite.
std::vector<std::string> mixed_reports() {
  std::string plain = "<testsuites><testsuite name=\"first\">";
  std::string tricky = plain;
  for (int i = 0; i < 120; ++i) {
    // Five classes take turns, but every i with i % 7 == 3 goes to test_mod0, so the pattern is
    // uneven and a class turns up again in many parts of the text.
    const std::string cls = "tests.test_mod" + std::to_string(i % 7 == 3 ? 0 : i % 5);
    // The case number is put into the last digits of the time, as in 0.2000012 for i = 12. Sums of
    // such fractions depend on the order of adding, so pieces summed separately could end in a
    // different last bit.
    const std::string head = "<testcase classname=\"" + cls + "\" name=\"test_" + std::to_string(i) +
                             "[chromium]\" time=\"0." + std::to_string(i % 10) + "0000" + std::to_string(i) + "\"";
    std::string body =
        "<properties><property name=\"tags\" value=\"smoke, t" + std::to_string(i % 4) + "\"/></properties>";
    if (i % 3 == 0) body += "<failure message=\"assert &lt;" + std::to_string(i) + "&gt;\">trace</failure>";
    // At multiples of 33 a case carries both a failure and a skip, so the rule that failure wins
    // is tried here too.
    if (i % 11 == 0) body += "<skipped/>";
    plain += head + ">" + body + "</testcase>\n";
    if (i == 60) {
      // The first suite has no timestamp, so the start time must come from about the middle of the
      // text, wherever the cuts fall.
      plain += "</testsuite><testsuite name=\"second\" timestamp=\"2024-05-06T07:08:09\">";
      tricky += "</testsuite><testsuite name=\"second\" timestamp=\"2024-05-06T07:08:09\">";
    }
    switch (i % 6) {
      case 0:
        // The text in the CDATA section looks like a test case but must not be read as one; a cut
        // made just before it would start a piece in the wrong state.
        tricky += head + "><failure><![CDATA[output <testcase classname=\"fake\" name=\"in cdata\"/>]]></failure>" +
                  "</testcase>";
        break;
      case 1:
        tricky += "<!-- <testcase classname=\"fake\" name=\"in a comment\"/> -->" + head + "/>";
        break;
      case 2:
        // Two near misses for a search for "<testcase": one inside an attribute value, and the
        // longer tag name "testcases".
        tricky += head + "><property name=\"tags\" value=\"<testcase x\"/></testcase><testcases/>";
        break;
      case 3:
        // Not closed: the next case's start tag finishes it.
        tricky += head + ">" + body;
        break;
      default:
        tricky += head + ">" + body + "</testcase>";
    }
  }
  plain += "</testsuite></testsuites>";
  // The text stops inside a start tag, with no ">" and no closing suite tags, so the last piece
  // ends in an unfinished tag.
  tricky += "<testcase classname=\"last\" name=\"unclosed\" ";
  return {plain, tricky};
}

// A large report is read in pieces at once; whatever the cuts, the report is the one a
// single reading builds.
TEST(JunitReader, AReportReadInPiecesIsTheWholeReading) {
  const std::vector<std::string> docs = mixed_reports();
  for (const std::string& doc : docs) {
    // The third argument is the number of pieces; 1 gives the reading that the others are measured
    // against.
    const report::Report whole = parse_junit_report(doc, kNow, 1);
    ASSERT_GT(whole.suites.size(), 4u);
    EXPECT_EQ(whole.stats.startTime, "2024-05-06T07:08:09");
    for (std::size_t pieces = 2; pieces <= 40; ++pieces) {
      // Reports are compared in full, so suite order, tags, messages and the exact total of the
      // times must all agree.
      EXPECT_EQ(parse_junit_report(doc, kNow, pieces), whole)
          << pieces << " pieces of the " << (&doc == &docs[0] ? "plain" : "tricky") << " report";
    }
  }
}

// Handed over in pieces cut anywhere (within a character, a name, a reference, "<![CDATA["
// or "]]>"), a document is read into the flat form of the tree the whole reading builds.
TEST(JunitStream, ADocumentFedInPiecesIsTheWholeReading) {
  std::vector<std::string> docs = mixed_reports();
  for (const char* doc : {
           "",
           "just some text",
           "<<<>>>",
           "<unclosed",
           R"(<testcase classname="c" name="a>b" time="2"/><testcase classname="d" name='single'/>)",
           R"(<testcase classname="c" name="x"><failure><![CDATA[never closed)",
           R"(<testcase classname="c" name="x"><failure><!-- never closed)",
           R"(<testcase classname="" name="t&#233;st &amp; [fire&#x66;ox]" time="1e-3"><failure>)"
           "\n  <![CDATA[  ]]> traceback \xC3\xA9\xE2\x80\xBA\xF0\x9F\x98\x80 \n</failure></testcase>"
           "<testcase classname=\"  \" name=\"ws\"><skipped message=\"m\"/></testcase>trailing text",
       }) {
    docs.emplace_back(doc);
  }
  for (const std::string& doc : docs) {
    const report::Report whole = parse_junit_report(doc, kNow, 1);
    // Size 1 cuts between all bytes, while doc.size() + 1 hands over the document in a single
    // call. The added 1 also keeps the step above zero for the empty document.
    for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                                   std::size_t{1000}, doc.size() + 1}) {
      report::JunitStream reader(kNow);
      // The last substr() is shortened to what is left. For an empty document feed() is not called
      // at all, and finish() must still give an empty report.
      for (std::size_t at = 0; at < doc.size(); at += size) reader.feed(std::string_view(doc).substr(at, size));
      EXPECT_EQ(reader.finish().to_report(), whole) << "pieces of " << size << " bytes of: " << doc.substr(0, 80);
    }
  }
}

TEST(JunitReader, ReadsARealPytestReport) {
  test_support::TempDir dir;
  const std::string fixture = test_support::read_file(std::string(test_support::kSourceDir) +
                                                      "/tests/report/fixtures/pytest_suite/test_sample.py");
  ASSERT_FALSE(fixture.empty());
  // The fixture is copied out so that pytest runs in a folder of its own; its file name matters,
  // because the class names checked below begin with "test_sample".
  test_support::write_file(dir / "suite/test_sample.py", fixture);
  const std::string xml = (dir / "junit.xml").string();
  // Changing into the suite folder keeps the class names free of a path. Bytecode and the cache
  // plugin are turned off so the run leaves fewer files behind. The paths stand in single quotes
  // for the shell, so they must not contain one themselves.
  const std::string cmd = "cd '" + (dir / "suite").string() +
                          "' && PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q "
                          "-p no:cacheprovider -W ignore::pytest.PytestWarning --junitxml='" +
                          xml + "' . >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  // A result of -1 means that no child process could be started; other exit codes are let through.
  ASSERT_NE(rc, -1);
  // Failing tests make pytest exit 1; what matters is the report it wrote.
  const report::Report r = parse_junit_report(test_support::read_file(xml));
  ASSERT_EQ(r.suites.size(), 2u);
  const report::Suite& cls = r.suites[0];
  EXPECT_EQ(cls.title, "test_sample.TestLogin");
  ASSERT_EQ(cls.specs.size(), 4u);
  EXPECT_EQ(cls.specs[0].title, "test_ok[chromium]");
  EXPECT_EQ(cls.specs[0].tests[0].projectName, "chromium");
  EXPECT_EQ(cls.specs[1].tests[0].projectName, "firefox");
  EXPECT_EQ(cls.specs[0].tags, (std::vector<std::string>{"smoke", "regression", "PROJ-12"}));
  EXPECT_EQ(cls.specs[0].tests[0].status, "expected");
  EXPECT_EQ(cls.specs[2].title, "test_fails");
  EXPECT_EQ(cls.specs[2].tests[0].status, "unexpected");
  EXPECT_EQ(cls.specs[2].tests[0].results[0].errors.at(0).message,
            std::optional<std::string>("AssertionError: numbers differ\nassert 1 == 2"));
  EXPECT_EQ(cls.specs[3].tests[0].status, "skipped");
  const report::Suite& module = r.suites[1];
  EXPECT_EQ(module.title, "test_sample");
  // The "<" and "&" in this text must be escaped inside an XML attribute, so it matches only if
  // the references pytest wrote are decoded.
  EXPECT_EQ(module.specs.at(0).tests[0].results[0].errors.at(0).message,
            std::optional<std::string>("failed on setup with \"RuntimeError: fixture <broke> & failed\""));
  // The class gives two passes, one failure and one skip; the broken fixture in the module is the
  // second unexpected case.
  EXPECT_EQ(r.stats.expected, 2u);
  EXPECT_EQ(r.stats.unexpected, 2u);
  EXPECT_EQ(r.stats.skipped, 1u);
  // The time comes from the real run and cannot be known beforehand, so only its shape is checked:
  // a year beginning with 20 and the "T" between date and time.
  EXPECT_EQ(r.stats.startTime.substr(0, 2), "20");
  EXPECT_NE(r.stats.startTime.find('T'), std::string::npos);
}

}  // namespace

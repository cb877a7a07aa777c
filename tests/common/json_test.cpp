/*
 * Pins the exact text that the JSON writers produce, and the values, errors and positions that the
 * readers report. Two readers are held to the same answers: the document reader, which builds a
 * Json value, and the pull reader, which is driven step by step. Small helpers turn the outcome of
 * either one into a single string, starting "string: ", "number: " or "error: ", so one expected
 * text serves both. The last part decodes a sample record through a Decoder specialization and
 * checks the wording of its messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/record.h"
#include "report/json_pull.h"

namespace {

using common::Json;

TEST(JsonNumber, WritesShortestFormWithFixedExponentRange) {
  // Fixed form keeps ".0" on whole values, which sets them apart from integers. 1e15 is still
  // written out in digits while 1e16 takes an exponent; among the small values 0.00001 stays fixed
  // and 1.5e-7 does not.
  const std::pair<double, const char*> cases[] = {
      {150, "150.0"},
      {0, "0.0"},
      {0.00001, "0.00001"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {-2.5, "-2.5"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1000000000000000.0"},
      {0.1, "0.1"},
      {1.2345678901234568e+20, "1.2345678901234568e+20"},
      {5e-324, "5e-324"},
      {-1e100, "-1e+100"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(common::number(value), text) << value;
}

TEST(JsonWrite, PrettyAndCompactForms) {
  Json v = Json::object();
  // The keys are not in alphabetical order, so the expected text also pins that members come out
  // in the order they were added. Empty containers stay on one line even in the pretty form.
  v["users"] = Json::array();
  v["b"] = Json::object();
  v["list"] = Json::array({1, "x\n\"y\"", nullptr, true, 2.0});
  v["nested"] = Json::object({{"k", -3}});
  EXPECT_EQ(common::pretty(v),
            "{\n  \"users\": [],\n  \"b\": {},\n  \"list\": [\n    1,\n    \"x\\n\\\"y\\\"\",\n"
            "    null,\n    true,\n    2.0\n  ],\n  \"nested\": {\n    \"k\": -3\n  }\n}");
  EXPECT_EQ(common::compact(v),
            "{\"users\":[],\"b\":{},\"list\":[1,\"x\\n\\\"y\\\"\",null,true,2.0],\"nested\":{\"k\":-3}}");
  // A control byte is written as an escape, while a byte that is not valid UTF-8 becomes U+FFFD
  // instead of making the write fail.
  EXPECT_EQ(common::compact(Json("\x01\xff")), "\"\\u0001\xEF\xBF\xBD\"");
}

TEST(JsonRead, AcceptsValuesAndKeepsExactIntegers) {
  auto v = common::parse(" {\"a\": [1, -2, 18446744073709551615, 1.5, 1e400000000]} ");
  ASSERT_FALSE(v.ok());  // a number too large for a double
  // 18446744073709551615 is the largest unsigned 64-bit value and must stay exact. The 20-digit
  // 99999999999999999999 no longer fits, so it turns into a double, and 1e-400 is too small for a
  // double and reads as zero. Only overflow, as in the text above, is an error.
  auto w = common::parse("{\"a\": [1, -2, 18446744073709551615, 1.5, 99999999999999999999, 1e-400]}");
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  const Json& a = (*w)["a"];
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::int64_t>(), -2);
  EXPECT_EQ(a[2].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_EQ(a[5].get<double>(), 0.0);
}

TEST(JsonRead, RefusesMalformedTextWithPosition) {
  // Besides cut-off and misspelled text, the list holds forms a lenient reader might take:
  // trailing commas, a leading zero, a second value after the first, a raw control character in a
  // string and a key without quotes.
  const char* bad[] = {"",    "{",        "[1,]", "{\"a\":1,}", "{\"a\" 1}", "01",
                       "1 2", "\"\x01\"", "nul",  "{1:2}",      "[1e]",      "\"\\x\""};
  for (const char* text : bad) {
    auto r = common::parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().to_string().find(" at line "), std::string::npos) << r.error().to_string();
  }
}

TEST(JsonRead, LimitsNestingAndDecodesStrings) {
  // The two depths only bracket the limit: 100 open arrays must read and 200 must not, even though
  // both texts are balanced.
  EXPECT_FALSE(common::parse(std::string(200, '[') + std::string(200, ']')).ok());
  EXPECT_TRUE(common::parse(std::string(100, '[') + std::string(100, ']')).ok());
  auto s = common::parse("\"\\u00e9\\ud83d\\ude00\\ud800 \xff\"");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST(JsonRead, ReportsDuplicateKeysByPathAndKeepsTheLast) {
  auto doc = common::parse_document("{\"a\":1,\"w\":[{\"k\":1,\"k\":2}],\"a\":3}");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->value["a"], 3);
  EXPECT_EQ(doc->value["w"][0]["k"], 2);
  // Each entry pairs the path of the object that holds the repeated key with the key itself. The
  // path is empty for the outermost object, and "/w/0" is the first element of the array under
  // "w".
  const common::Duplicates expected = {{"", "a"}, {"/w/0", "k"}};
  EXPECT_EQ(doc->duplicates, expected);
}

// One scalar read by the document reader and by the pull reader, in a comparable form.
std::string read_scalar(std::string_view text) {
  auto v = common::parse(text);
  if (!v.ok()) return "error: " + v.error().to_string();
  if (v->is_string()) return "string: " + v->get<std::string>();
  // Anything that is not a string is taken as a number here, so callers must pass text whose value
  // is one of the two.
  return "number: " + common::number(v->get<double>());
}

std::string pull_scalar(std::string_view text) {
  // The reader is declared outside the try block because the handler needs it: error_of turns the
  // caught failure into an error with a line and column.
  report::Reader r(text, 128);
  try {
    std::string out;
    if (r.peek() == report::Kind::kString) {
      r.read_string(out);
      out = "string: " + out;
    } else {
      out = "number: " + common::number(r.read_double());
    }
    // Reading the value stops where the value ends, so this call is what notices leftovers: "12x"
    // reads as 12 and is then refused at column 3.
    r.finish();
    return out;
  } catch (const common::Failure& f) {
    return "error: " + r.error_of(f).to_string();
  }
}

TEST(JsonLexer, BothReadersReadStringsAndNumbersAlike) {
  // Written out, tiny is 1e-401, far below the smallest subnormal, and huge is 1e400 times 1e-10,
  // that is 1e390, above the largest double of about 1.8e308. Neither can be judged by the sign of
  // an exponent alone.
  const std::string tiny = "0." + std::string(400, '0') + "1";
  const std::string huge = "1" + std::string(400, '0') + "e-10";
  const std::string pad(20, ' ');
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\u00e9\ud83d\ude00")", "string: a\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\ud800x\udc00")", "string: \xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"\"\xff\"", "string: \xEF\xBF\xBD"},
      {R"("\x")", "error: invalid escape at line 1 column 3"},
      {R"("\u12")", "error: invalid escape at line 1 column 6"},
      {R"("\u12)", "error: EOF while parsing a string at line 1 column 5"},
      {"\"a\nb\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
      {"-1.5e3", "number: -1500.0"},
      {"1e-400", "number: 0.0"},
      {"-1e-400", "number: -0.0"},
      {"1e400", "error: number out of range at line 1 column 1"},
      {"1.", "error: EOF while parsing a value at line 1 column 2"},
      {"1.x", "error: invalid number at line 1 column 3"},
      {"-", "error: EOF while parsing a value at line 1 column 1"},
      // Numbers with text after them, as inside a document: whole numbers of up to 18
      // digits and the others, which are read alike.
      {"7" + pad, "number: 7.0"},
      {"-12345" + pad, "number: -12345.0"},
      {"123456789012345678" + pad, "number: 1.2345678901234568e+17"},
      {"1234567890123456789" + pad, "number: 1.2345678901234568e+18"},
      {"12.5" + pad, "number: 12.5"},
      {"12e2" + pad, "number: 1200.0"},
      {"12E-1" + pad, "number: 1.2"},
      {"-x" + pad, "error: invalid number at line 1 column 2"},
      {"12x" + pad, "error: trailing characters at line 1 column 3"},
      // Below the smallest subnormal without an exponent: zero, not out of range.
      {tiny, "number: 0.0"},
      // Above the largest double though the exponent is negative: out of range.
      {huge, "error: number out of range at line 1 column 1"},
  };
  // Both readers must match the same expected text, so a change to one of them alone shows up
  // here. The label is cut to 40 characters because two of the inputs run past 400.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(read_scalar(text), expected) << text.substr(0, 40);
    EXPECT_EQ(pull_scalar(text), expected) << text.substr(0, 40);
  }
}

// The text in a heap block of exactly its size (no terminating zero after it), so that a
// reader looking past the end is caught by the address sanitizer.
struct ExactText {
  explicit ExactText(const std::string& s) : bytes(std::make_unique<char[]>(s.size())), size(s.size()) {
    std::copy(s.begin(), s.end(), bytes.get());
  }
  // The view points into the block owned by this object, so the object has to outlive any reader
  // working on the view.
  std::string_view view() const { return {bytes.get(), size}; }
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

// The pull reader's two other ways over a string: as a key (a view of the text when it
// needs no decoding) and skipped inside a value.
std::string pull_key(std::string_view text) {
  report::Reader r(text, 128);
  try {
    std::string_view key;
    (void)r.peek();
    // The calls follow the shape of the text: enter the object, take the first key, consume its
    // value, ask for the next key, then finish. The value has to be consumed before next_key,
    // which returns false at the closing brace.
    r.enter_object();
    if (!r.first_key(key)) return "no key";
    // The key is copied at once. A key that needed decoding cannot be a view of the text, so
    // nothing here relies on the view lasting past the next read.
    const std::string out = "string: " + std::string(key);
    r.skip_value();
    if (r.next_key(key)) return "second key";
    r.finish();
    return out;
  } catch (const common::Failure& f) {
    return "error: " + r.error_of(f).to_string();
  }
}

std::string pull_skip(std::string_view text) {
  report::Reader r(text, 128);
  try {
    // The value is passed over and its content dropped, so success can only be reported as "ok".
    // Errors inside it must still surface with the same message and position as when it is read.
    r.skip_value();
    r.finish();
    return "ok";
  } catch (const common::Failure& f) {
    return "error: " + r.error_of(f).to_string();
  }
}

// Strings are scanned in blocks of 16 and 32 bytes: each piece below is moved across
// every position of the first two blocks (and a little past), with text after it or
// none, so that an escape, a multi-byte or invalid UTF-8 sequence, a control character or
// the closing quote falls on, before and after each block boundary. A string cut off
// after any of them ends the text inside the string.
TEST(JsonLexer, StringsReadAlikeAtEveryPositionOfABlock) {
  constexpr const char* kControl = "control character (\\u0000-\\u001F) found while parsing a string";
  struct Case {
    std::string piece;
    std::string decoded;  // when it reads
    const char* error;    // when it fails: the error at the byte `at` of the piece
    std::size_t at;
  };
  const Case cases[] = {
      {"\\n", "\n", nullptr, 0},
      {"\\\"", "\"", nullptr, 0},
      {"\\\\", "\\", nullptr, 0},
      {"\\/", "/", nullptr, 0},
      {"\\u00e9", "\xC3\xA9", nullptr, 0},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80", nullptr, 0},
      {"\\udc00", "\xEF\xBF\xBD", nullptr, 0},
      {"\xC3\xA9", "\xC3\xA9", nullptr, 0},
      {"\xF0\x9F\x98\x80"
       "a\\tb",
       "\xF0\x9F\x98\x80"
       "a\tb",
       nullptr, 0},
      {"\xFF", "\xEF\xBF\xBD", nullptr, 0},
      {"\xE2\x82", "\xEF\xBF\xBD", nullptr, 0},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", nullptr, 0},
      {"\x7F~ ", "\x7F~ ", nullptr, 0},
      {std::string("\x00", 1), "", kControl, 0},
      {"\x1F", "", kControl, 0},
      {"\n", "", kControl, 0},
      {"\xC3\xA9\t", "", kControl, 2},
      {"\\n\x01", "", kControl, 2},
      {"\\ud83dx", "\xEF\xBF\xBDx", nullptr, 0},
      {"\\ud83d\\u0041",
       "\xEF\xBF\xBD"
       "A",
       nullptr, 0},
      {"\\t\xC3\xA9\\n", "\t\xC3\xA9\n", nullptr, 0},
      {"\\u0000", std::string("\x00", 1), nullptr, 0},
      {"\\ud83d\\uZZZZ", "", "invalid escape", 8},
      {"\\x", "", "invalid escape", 1},
      {"\\u12G4", "", "invalid escape", 4},
  };
  // The opening text picks the way over the string: bare text goes to the two scalar readers, an
  // object makes it a key, and an array has it skipped.
  const std::pair<std::string, std::string> shapes[] = {{"", ""}, {"{", ": 0}"}, {"[", "]"}};
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 40; ++before) {
      // The tail lengths put the closing quote right after the piece, one byte later, or more than
      // a 16-byte block away.
      for (const std::size_t after : {0, 1, 17}) {
        const std::string content = std::string(before, 'x') + c.piece + std::string(after, 'y');
        const std::string decoded = std::string(before, 'x') + c.decoded + std::string(after, 'y');
        for (const auto& [open, close] : shapes) {
          const ExactText text(open + "\"" + content + "\"" + close);
          // The column is the opening text, the quote and the filler, plus the offset in the
          // piece, counted from 1. With "{", three filler bytes and offset 2 it is 1 + 2 + 3 + 2 =
          // 8. A raw newline is the exception: the position is already on the next line, at column
          // 0.
          const std::string expected =
              c.error
                  ? "error: " + std::string(c.error) + " at line " +
                        (c.piece == "\n" ? "2 column 0" : "1 column " + std::to_string(open.size() + 2 + before + c.at))
                  : "string: " + decoded;
          const std::string where = c.piece + " after " + std::to_string(before) + " in " + open;
          if (open.empty()) {
            EXPECT_EQ(read_scalar(text.view()), expected) << where;
            EXPECT_EQ(pull_scalar(text.view()), expected) << where;
          } else if (open == "{") {
            EXPECT_EQ(pull_key(text.view()), expected) << where;
          } else {
            EXPECT_EQ(pull_skip(text.view()), c.error ? expected : "ok") << where;
          }
          // Cut off before the closing quote.
          const std::string cut_text = open + "\"" + content;
          // The cut copy gets a block of its own size too, so the text really ends inside the
          // string. The expected column is then the full length in bytes: "[", a quote and one
          // more byte give 3.
          const ExactText cut(cut_text);
          const std::string eof =
              "error: EOF while parsing a string at line 1 column " + std::to_string(cut_text.size());
          // A piece with an error fails before the end of the text is reached, so the end-of-text
          // message applies only to pieces that read.
          if (c.error) continue;
          if (open.empty()) {
            EXPECT_EQ(read_scalar(cut.view()), eof) << where;
            EXPECT_EQ(pull_scalar(cut.view()), eof) << where;
          } else if (open == "{") {
            EXPECT_EQ(pull_key(cut.view()), eof) << where;
          } else {
            EXPECT_EQ(pull_skip(cut.view()), eof) << where;
          }
        }
      }
    }
  }
}

// White space of every length around values, so that a run ends on, before and after
// each block boundary, and a document that ends in white space.
TEST(JsonLexer, WhiteSpaceOfAnyLengthSeparatesValues) {
  for (std::size_t n = 0; n <= 70; ++n) {
    // The run is exactly n bytes long: n = 5 gives two blanks, a newline and two tabs. Going up to
    // 70 takes it past two 32-byte blocks.
    const std::string ws = std::string(n / 2, ' ') + (n % 2 ? "\n" : "") + std::string(n / 2, '\t');
    const ExactText text(ws + "[" + ws + "1" + ws + "," + ws + "{" + ws + "\"k\"" + ws + ":" + ws + "\"v\"" + ws + "}" +
                         ws + "]" + ws);
    EXPECT_EQ(pull_skip(text.view()), "ok") << n;
    auto v = common::parse(text.view());
    ASSERT_TRUE(v.ok()) << n << ": " << v.error().to_string();
    // The compact form has no white space of its own, so one expected text fits each run length.
    EXPECT_EQ(common::compact(*v), "[1,{\"k\":\"v\"}]") << n;
  }
}

// A small record whose decoder reads one field as required, one with a default and one as
// optional.
struct Sample {
  std::string name;
  std::uint16_t port = 0;
  bool enabled = true;
  std::optional<std::string> note;
};

}  // namespace

// The unnamed namespace is closed above because a specialization must stand in a namespace that
// encloses common. Fields are read in turn and the first failure is returned as it is, so the
// caller gets one error and never a half-filled record.
template <>
struct common::Decoder<Sample> {
  static common::Result<Sample> decode(const Json& v, const Context& cx, const std::string& path) {
    // A value that is not an object is refused here, before any field is looked at: "[]" gives
    // "invalid type: sequence, expected struct Sample".
    auto o = Object::open(v, "Sample", cx, path);
    if (!o.ok()) return std::move(o).error();
    Sample s;
    auto name = o->required<std::string>("name");
    if (!name.ok()) return std::move(name).error();
    s.name = *name;
    // The default stands in for an absent key only. An explicit null is refused as a wrong type,
    // unlike the optional field below, where null means no value.
    auto port = o->or_default<std::uint16_t>("port", 0);
    if (!port.ok()) return std::move(port).error();
    s.port = *port;
    auto note = o->optional<std::string>("note");
    if (!note.ok()) return std::move(note).error();
    s.note = *note;
    return s;
  }
};

namespace {

TEST(RecordReader, MessagesNameValuesOnlyWhenAsked) {
  struct Case {
    const char* text;
    const char* shown;
    const char* hidden;
  };
  // With values hidden, the offending value leaves the message and the path of the field is added:
  // 70000, above the u16 limit of 65535, is shown only in the first form. Messages that carry no
  // value, such as a missing field, are the same in both.
  const Case cases[] = {
      {"{}", "missing field `name`", "missing field `name`"},
      {"{\"name\":5}", "invalid type: integer `5`, expected a string",
       "invalid type: integer, expected a string at /name"},
      {"{\"name\":\"a\",\"port\":70000}", "invalid value: integer `70000`, expected u16",
       "invalid value: integer, expected u16 at /port"},
      {"{\"name\":\"a\",\"port\":80.5}", "invalid type: floating point `80.5`, expected u16",
       "invalid type: floating point, expected u16 at /port"},
      {"{\"name\":\"a\",\"port\":\"secret\"}", "invalid type: string \"secret\", expected u16",
       "invalid type: string, expected u16 at /port"},
      {"{\"name\":\"a\",\"port\":null}", "invalid type: null, expected u16",
       "invalid type: null, expected u16 at /port"},
      {"[]", "invalid type: sequence, expected struct Sample", "invalid type: sequence, expected struct Sample"},
      {"{\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name`", "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    auto shown = common::decode_text<Sample>(c.text, common::Naming::kShowValues);
    ASSERT_FALSE(shown.ok()) << c.text;
    EXPECT_EQ(shown.error().to_string(), c.shown);
    auto hidden = common::decode_text<Sample>(c.text, common::Naming::kHideValues);
    ASSERT_FALSE(hidden.ok());
    EXPECT_EQ(hidden.error().to_string(), c.hidden);
  }
}

TEST(RecordReader, DefaultsOptionalsAndUnknownKeys) {
  // A repeated key that the record does not know is ignored, whereas repeating "name" is an error
  // when decoding straight from text.
  auto s = common::decode_text<Sample>("{\"name\":\"a\",\"note\":null,\"other\":1,\"other\":2}");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->port, 0);
  EXPECT_FALSE(s->note.has_value());
  // Through an already parsed value a repeated key keeps its last value.
  auto v = common::parse("{\"name\":\"a\",\"name\":\"b\"}");
  // By now the parsed value holds just one "name", so the decoder has no repeat to report.
  auto t = common::decode<Sample>(*v);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->name, "b");
  // The wording depends on how many names there are: a longer list follows "one of", while two are
  // joined with "or".
  EXPECT_EQ(common::unknown_variant("x", {"plain", "secret", "env", "vault"}, {}, "").to_string(),
            "unknown variant `x`, expected one of `plain`, `secret`, `env`, `vault`");
  EXPECT_EQ(common::unknown_variant("x", {"cloud", "server"}, {}, "").to_string(),
            "unknown variant `x`, expected `cloud` or `server`");
}

}  // namespace

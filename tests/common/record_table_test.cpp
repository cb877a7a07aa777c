/*
 * Checks that one field table per record drives both writing to JSON and reading from it. Records
 * are written through their table and compared as compact text, and texts are decoded and then
 * written back, so a single string shows either the record read or the error. Later tests splice a
 * base record's fields into another table, nest records through their own tables, and keep enum
 * words as the text they were read from.
 */
#include "common/record_table.h"

#include <gtest/gtest.h>

#include "common/json_write.h"

namespace {

enum class Color { kRed, kBlue, kGreen };

// One field of every kind a table declares.
struct Sample {
  std::string name;
  std::uint16_t port = 80;
  bool enabled = false;
  std::optional<std::string> note;
  std::optional<Color> color;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> limits;
  std::optional<common::Json> plugin;
  std::string token;
};

}  // namespace

// The order of these names is also the order in which the unknown-variant error lists them: red,
// blue, green.
template <>
struct common::Choices<Color> {
  static constexpr std::string_view kType = "Color";
  static constexpr std::pair<Color, std::string_view> kNames[] = {
      {Color::kRed, "red"}, {Color::kBlue, "blue"}, {Color::kGreen, "green"}};
};

// kName appears in errors as "struct Sample". The field order decides the order of written keys,
// the position of each value in the array form, and which of several bad fields is reported first.
template <>
struct common::Table<Sample> {
  using S = Sample;
  static constexpr std::string_view kName = "Sample";
  static constexpr auto fields = std::make_tuple(
      field("name", &S::name, kRequired), field("port", &S::port), field("enabled", &S::enabled, kOmitEmpty),
      field("note", &S::note), field("color", &S::color, kOmitEmpty), field("tags", &S::tags, kOmitEmpty),
      field("limits", &S::limits, kOmitEmpty), field("plugin", &S::plugin, kOmitEmpty, OpaqueObject{"PluginConfig"}),
      field("token", &S::token, kReadOnly | kRequired));
  // An array may stop after this many elements: ["n"] is accepted and the remaining fields, token
  // among them, come from when_absent(), while [] is refused. Without a length above the nine
  // fields being allowed, ten elements fail as well.
  static constexpr std::size_t kMinArrayLength = 1;
  static Sample when_absent() {
    Sample s;
    // Differs from the member's own default of 80, so the expected texts tell which of the two
    // filled an absent port.
    s.port = 8080;
    return s;
  }
};

// Makes decode_text<Sample> read through the table above.
template <>
struct common::Decoder<Sample> : common::TableReader<Sample> {};

namespace {

std::string written(const Sample& s) { return common::compact(common::write_fields(s)); }

// A decoded token never shows in the result, because read-only fields are not written. The cases
// can therefore observe it only through the errors it causes.
std::string read_back(std::string_view text, common::Naming naming = common::Naming::kShowValues) {
  auto r = common::decode_text<Sample>(text, naming);
  return r.ok() ? written(*r) : "error: " + r.error().to_string();
}

TEST(RecordTable, WritesInDeclarationOrderLeavingOutEmptyAndReadOnlyFields) {
  // port is written even at its default and note as null, since neither has kOmitEmpty. name stays
  // although it is empty, enabled is dropped for being false, and token is dropped for being
  // read-only.
  EXPECT_EQ(written(Sample{}), R"({"name":"","port":80,"note":null})");
  Sample full;
  full.name = "n";
  full.enabled = true;
  // An optional that holds an empty string is present, so it is written as "" and not as null.
  full.note = "";
  full.color = Color::kGreen;
  full.tags = {"a"};
  // Given as z then a, but std::map sorts its keys, so a comes first in the text.
  full.limits = {{"z", -1}, {"a", 2}};
  full.plugin = common::Json::parse(R"({"k":[1.5]})");
  full.token = "secret";
  EXPECT_EQ(written(full), R"({"name":"n","port":80,"enabled":true,"note":"","color":"green","tags":["a"],)"
                           R"("limits":{"a":2,"z":-1},"plugin":{"k":[1.5]}})");
  // An empty value that is not none is still left out; a present one is kept as it is.
  full.tags.clear();
  full.plugin = common::Json::object();
  EXPECT_EQ(written(full), R"({"name":"n","port":80,"enabled":true,"note":"","color":"green",)"
                           R"("limits":{"a":2,"z":-1},"plugin":{}})");
}

TEST(RecordTable, ReadRules) {
  using common::Naming;
  // With kHideValues the offending value is left out and its place is added as a path: the second
  // tag being null is reported at /tags/1, and a bad second array element at /1. With kShowValues
  // the value itself is quoted. Where two things are wrong, {"token":5} reports the bad token and
  // not the absent name, since required keys are looked at after the values.
  const struct {
    const char* text;
    const char* out;  // the record written back, or the error
    Naming naming = Naming::kShowValues;
  } cases[] = {
      // Absent keys read as when_absent(), not as a fresh record; unknown keys are skipped.
      {R"({"name":"n","token":"t","x":1})", R"({"name":"n","port":8080,"note":null})"},
      {R"({"name":"n","token":"t","note":null,"color":null,"plugin":null})", R"({"name":"n","port":8080,"note":null})"},
      {R"({"name":"n","token":"t","color":"blue","limits":{"b":1}})",
       R"({"name":"n","port":8080,"note":null,"color":"blue","limits":{"b":1}})"},
      {R"(["n"])", R"({"name":"n","port":8080,"note":null})"},
      {R"(["n",1,true,"x","red",["t"],{},{},"t"])",
       R"({"name":"n","port":1,"enabled":true,"note":"x","color":"red","tags":["t"],"plugin":{}})"},
      // Failures: the first field in declaration order whose value fails, then the first
      // required key that is absent.
      {R"({"port":"x","token":5})", R"(error: invalid type: string "x", expected u16)"},
      {R"({"token":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"port":1})", "error: missing field `name`"},
      {R"({"name":"n"})", "error: missing field `token`"},
      {R"({"name":"n","name":"m","token":"t"})", "error: duplicate field `name`"},
      {R"({"name":"n","token":"t","enabled":null})", "error: invalid type: null, expected a boolean"},
      {R"({"name":"n","token":"t","color":"Red"})",
       "error: unknown variant `Red`, expected one of `red`, `blue`, `green`"},
      {R"({"name":"n","token":"t","color":"Red"})",
       "error: unknown variant, expected one of `red`, `blue`, `green` at /color", Naming::kHideValues},
      {R"({"name":"n","token":"t","color":0})", "error: invalid type: integer `0`, expected enum Color"},
      {R"({"name":"n","token":"t","plugin":[]})", "error: invalid type: sequence, expected struct PluginConfig"},
      {R"({"name":"n","token":"t","limits":{"a":"1"}})", "error: invalid type: string, expected i64 at /limits/a",
       Naming::kHideValues},
      {R"({"name":"n","token":"t","tags":["a",null]})", "error: invalid type: null, expected a string at /tags/1",
       Naming::kHideValues},
      {"5", "error: invalid type: integer `5`, expected struct Sample"},
      {"[]", "error: invalid length 0, expected struct Sample with 1 elements"},
      {R"(["n",1,true,"x","red",[],{},{},"t",0])", "error: invalid length 10, expected struct Sample with 9 elements"},
      {R"(["n","1"])", "error: invalid type: string, expected u16 at /1", Naming::kHideValues},
  };
  for (const auto& c : cases) EXPECT_EQ(read_back(c.text, c.naming), c.out) << c.text;
}

}  // namespace

namespace {

struct Counted {
  std::uint32_t hits = 0;
  std::uint32_t misses = 0;
};

// Inherits the counts and writes them flat among its own keys.
struct Probe : Counted {
  std::string name;
  std::optional<Counted> last;
  std::vector<Counted> history;
};

}  // namespace

template <>
struct common::Table<Counted> {
  using C = Counted;
  static constexpr auto fields = std::make_tuple(field("hits", &C::hits), field("misses", &C::misses));
};

template <>
struct common::Table<Probe> {
  using P = Probe;
  // The place of the base's fields in the concatenation is the place of their keys: after name and
  // before last. Pointers to members of Counted can be applied to a Probe because it derives from
  // Counted. ByTable marks the fields whose values are records written through their own table.
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(field("name", &P::name)), common::Table<Counted>::fields,
      std::make_tuple(field("last", &P::last, 0, ByTable{}), field("history", &P::history, 0, ByTable{})));
};

TEST(RecordTable, SplicedBaseFieldsAndNestedRecordsThroughTheirTables) {
  Probe p;
  p.name = "a";
  p.hits = 2;
  p.misses = 1;
  // last is written as null and history as [] because neither field has kOmitEmpty.
  EXPECT_EQ(common::compact(common::write_fields(p)), R"({"name":"a","hits":2,"misses":1,"last":null,"history":[]})");
  p.last = Counted{3, 4};
  p.history = {Counted{1, 0}, Counted{0, 1}};
  EXPECT_EQ(common::compact(common::write_fields(p)), R"({"name":"a","hits":2,"misses":1,"last":{"hits":3,"misses":4},)"
                                                      R"("history":[{"hits":1,"misses":0},{"hits":0,"misses":1}]})");
  // A form that adds keys after a table's own.
  static constexpr auto named =
      std::tuple_cat(common::Table<Counted>::fields, std::make_tuple(common::field("name", &Probe::name)));
  // The keys follow the list passed in, not the record's own table: here name comes last, and the
  // fields missing from the list are not written.
  EXPECT_EQ(common::compact(common::write_field_list(p, named)), R"({"hits":2,"misses":1,"name":"a"})");
}

namespace {

enum class Tone { kWarm, kCool, kOther };

struct Paint {
  common::Word<Tone> tone = Tone::kWarm;
  // kOther has no name in the table of names, so this default has an empty text and kOmitEmpty
  // drops it; a default Paint is written as {"tone":"warm"}.
  common::Word<Tone> trim = Tone::kOther;
};

}  // namespace

template <>
struct common::Choices<Tone> {
  static constexpr std::string_view kType = "Tone";
  static constexpr std::pair<Tone, std::string_view> kNames[] = {{Tone::kWarm, "warm"}, {Tone::kCool, "cool"}};
  // The value taken by a text that matches no name. Declaring it makes unknown words readable,
  // whereas Color above declares none and refuses them.
  static constexpr Tone kUnknown = Tone::kOther;
};

template <>
struct common::Table<Paint> {
  using P = Paint;
  static constexpr std::string_view kName = "Paint";
  static constexpr auto fields = std::make_tuple(field("tone", &P::tone), field("trim", &P::trim, kOmitEmpty));
};

template <>
struct common::Decoder<Paint> : common::TableReader<Paint> {};

TEST(RecordTable, WordsNameTheirValueOnlyByExactNameAndKeepEveryTextAsRead) {
  // Near misses such as another case, a trailing space or an accented letter all give kOther, so
  // no folding or trimming takes place.
  const std::pair<const char*, Tone> cases[] = {
      {"warm", Tone::kWarm}, {"cool", Tone::kCool}, {"Warm", Tone::kOther},      {"cool ", Tone::kOther},
      {"", Tone::kOther},    {"hot", Tone::kOther}, {"w\u00e4rm", Tone::kOther},
  };
  for (const auto& [word, value] : cases) {
    const std::string text = common::compact(common::Json{{"tone", word}, {"trim", word}});
    auto p = common::decode_text<Paint>(text);
    ASSERT_TRUE(p.ok()) << text;
    EXPECT_EQ(p->tone, value) << text;
    EXPECT_EQ(p->tone.text(), word);
    // Written back byte for byte; an empty word is left out only where the field says so.
    const std::string back = common::compact(common::write_fields(*p));
    // *word is the first character, which is zero for the empty word. In that case trim is left
    // out and tone, which lacks kOmitEmpty, stays as "".
    EXPECT_EQ(back, *word ? text : R"({"tone":""})") << text;
  }

  EXPECT_EQ(common::compact(common::write_fields(Paint{})), R"({"tone":"warm"})");
  EXPECT_EQ(common::Word<Tone>(Tone::kCool).text(), "cool");
  // Equality goes by text: a word built from kCool has the text "cool" and equals the one built
  // from that string.
  EXPECT_TRUE(common::Word<Tone>("cool") == common::Word<Tone>(Tone::kCool));
  EXPECT_FALSE(common::Word<Tone>("hot") == common::Word<Tone>("cold"));  // both kOther, kept apart

  // Unknown words are accepted, but a value that is not a string at all is still an error, null
  // included.
  for (const auto& [text, message] : std::initializer_list<std::pair<const char*, const char*>>{
           {R"({"tone": 5})", "invalid type: integer `5`, expected a string"},
           {R"({"tone": null})", "invalid type: null, expected a string"},
       }) {
    auto p = common::decode_text<Paint>(text);
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_EQ(p.error().to_string(), message);
  }
}

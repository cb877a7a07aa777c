#include "net/lenient_fields.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/json_read.h"
#include "common/json_write.h"

namespace {

using common::Json;

Json parse(std::string_view text) {
  auto v = common::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Json();
}

// A record with the lenient decoders on its keys, as the update routes use them.
struct UpdateLike {
  std::optional<Json> name;
  std::optional<bool> enabled;
  std::string password;
  std::optional<std::string> role;
  std::optional<std::vector<std::string>> projects;
  std::optional<bool> approver;
};

// Required keys and strict fields.
struct ProjectLike {
  std::string name;
  std::string path;
  std::optional<std::uint16_t> port;
};

// Four optional texts, strict.
struct RunLike {
  std::optional<std::string> workflow, config, project, env;
};

}  // namespace

template <>
struct common::Decoder<UpdateLike> {
  static common::Result<UpdateLike> decode(const Json& v, const Context& cx, const std::string& path) {
    auto o = common::Object::open(v, "UpdateLike", cx, path);
    if (!o.ok()) return std::move(o).error();
    UpdateLike r;
    r.name = net::lenient_field(*o, "name", net::present_as_value);
    r.enabled = net::lenient_field(*o, "enabled", net::present_as_truthy);
    r.password = net::lenient_field(*o, "password", net::string_or_empty);
    r.role = net::lenient_field(*o, "role", net::string_or_none);
    r.projects = net::lenient_field(*o, "projects", net::strings_or_none);
    r.approver = net::lenient_field(*o, "approver", net::bool_or_none);
    return r;
  }
};

template <>
struct common::Decoder<ProjectLike> {
  static common::Result<ProjectLike> decode(const Json& v, const Context& cx, const std::string& path) {
    auto o = common::Object::open(v, "ProjectLike", cx, path);
    if (!o.ok()) return std::move(o).error();
    auto name = o->required<std::string>("name");
    if (!name.ok()) return std::move(name).error();
    auto p = o->required<std::string>("path");
    if (!p.ok()) return std::move(p).error();
    auto port = o->optional<std::uint16_t>("port");
    if (!port.ok()) return std::move(port).error();
    return ProjectLike{std::move(name).value(), std::move(p).value(), *port};
  }
};

template <>
struct common::Decoder<RunLike> {
  static common::Result<RunLike> decode(const Json& v, const Context& cx, const std::string& path) {
    auto o = common::Object::open(v, "RunLike", cx, path);
    if (!o.ok()) return std::move(o).error();
    RunLike r;
    for (auto [key, field] : {std::pair{"workflow", &r.workflow}, std::pair{"config", &r.config},
                              std::pair{"project", &r.project}, std::pair{"env", &r.env}}) {
      auto got = o->optional<std::string>(key);
      if (!got.ok()) return std::move(got).error();
      *field = std::move(got).value();
    }
    return r;
  }
};

namespace {

TEST(LenientDecoders, EachValueKind) {
  struct Case {
    const char* json;
    std::optional<bool> bool_or_none;
    std::optional<std::string> string_or_none;
    std::string string_or_empty;
    std::optional<std::vector<std::string>> strings_or_none;
    bool truthy;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"true", true, std::nullopt, "", std::nullopt, true},
      {"false", false, std::nullopt, "", std::nullopt, false},
      {"null", std::nullopt, std::nullopt, "", std::nullopt, false},
      {"\"true\"", std::nullopt, "true", "true", std::nullopt, true},
      {"\"false\"", std::nullopt, "false", "false", std::nullopt, true},
      {"\"0\"", std::nullopt, "0", "0", std::nullopt, true},
      {"\"\"", std::nullopt, "", "", std::nullopt, false},
      {"1", std::nullopt, std::nullopt, "", std::nullopt, true},
      {"42", std::nullopt, std::nullopt, "", std::nullopt, true},
      {"0", std::nullopt, std::nullopt, "", std::nullopt, false},
      {"0.0", std::nullopt, std::nullopt, "", std::nullopt, false},
      {"-0.0", std::nullopt, std::nullopt, "", std::nullopt, false},
      {"-0", std::nullopt, std::nullopt, "", std::nullopt, false},
      {"0.5", std::nullopt, std::nullopt, "", std::nullopt, true},
      {"-3", std::nullopt, std::nullopt, "", std::nullopt, true},
      {"[]", std::nullopt, std::nullopt, "", V{}, true},
      {"[\"a\", 1, null, \"b\", [\"c\"], {}, true]", std::nullopt, std::nullopt, "", V{"a", "b"}, true},
      {"{}", std::nullopt, std::nullopt, "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const Json v = parse(c.json);
    EXPECT_EQ(net::bool_or_none(v), c.bool_or_none) << c.json;
    EXPECT_EQ(net::string_or_none(v), c.string_or_none) << c.json;
    EXPECT_EQ(net::string_or_empty(v), c.string_or_empty) << c.json;
    EXPECT_EQ(net::strings_or_none(v), c.strings_or_none) << c.json;
    EXPECT_EQ(net::js_truthy(v), c.truthy) << c.json;
    EXPECT_EQ(net::present_as_truthy(v), c.truthy) << c.json;
    EXPECT_EQ(net::present_as_value(v), v) << c.json;
  }
}

TEST(JsConversions, StringOfValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"2", "2"},
      {"-1.5", "-1.5"},
      {"-0", "0"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"123.456", "123.456"},
      {"18446744073709551615", "18446744073709552000"},
      {"-9007199254740993", "-9007199254740992"},
      {"\"text\"", "text"},
      {"[1, null, [2, 3], {\"a\": 1}]", "1,,2,3,[object Object]"},
      {"[[1,2],[3]]", "1,2,3"},
      {"[]", ""},
      {"[null]", ""},
      {"[[null, null]]", ","},
      {"{}", "[object Object]"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(net::js_string(parse(json)), text) << json;
  EXPECT_EQ(net::js_strings(parse("[1, null, \"a\", [2, null], true]")),
            (std::vector<std::string>{"1", "null", "a", "2,", "true"}));
  EXPECT_TRUE(net::js_strings(parse("\"a\"")).empty());
}

TEST(JsConversions, ParseInt) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"  42px", 42},
      {"\xC2\xA0"
       "7",
       7},  // U+00A0
      {"\xEF\xBB\xBF"
       "8",
       8},  // U+FEFF
      {"\t\n\r\v\f 9", 9},
      {"\xE2\x80\xA8"
       "10",
       10},  // U+2028
      {"+5", 5},
      {"-17", -17},
      {"-0", 0},
      {"3.9", 3},
      {"1e3", 1},
      {"0x1A", 0},
      {"007", 7},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", -kMax},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"\xE2\x80\x8B"
       "1",
       std::nullopt},  // U+200B is not white space
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(net::js_parse_int(text), value) << text;
}

TEST(FieldsInto, LenientRecordTellsAbsentFromNullFromValue) {
  auto empty = net::fields_into<UpdateLike>(parse("{\"other\": 1}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->name, std::nullopt);
  EXPECT_EQ(empty->enabled, std::nullopt);
  EXPECT_EQ(empty->password, "");
  EXPECT_EQ(empty->role, std::nullopt);
  EXPECT_EQ(empty->projects, std::nullopt);
  EXPECT_EQ(empty->approver, std::nullopt);

  auto sent =
      net::fields_into<UpdateLike>(parse("{\"name\": null, \"enabled\": \"false\", \"password\": 5, \"role\": 3,"
                                         " \"projects\": [\"a\", 1], \"approver\": \"true\"}"));
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(sent->name.has_value());
  EXPECT_TRUE(sent->name->is_null());
  EXPECT_EQ(sent->enabled, true);
  EXPECT_EQ(sent->password, "");
  EXPECT_EQ(sent->role, std::nullopt);
  EXPECT_EQ(sent->projects, (std::vector<std::string>{"a"}));
  EXPECT_EQ(sent->approver, std::nullopt);
}

TEST(FieldsInto, StrictFieldsRefuseWith422) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: decodes
  };
  const Case project[] = {
      {"{}", "missing field `name`"},
      {"{\"name\": \"a\"}", "missing field `path`"},
      {"{\"path\": \"p\"}", "missing field `name`"},
      {"{\"name\": \"a\", \"path\": \"p\", \"port\": 70000}", "invalid value: integer `70000`, expected u16"},
      {"{\"name\": \"a\", \"path\": \"p\", \"port\": -1}", "invalid value: integer `-1`, expected u16"},
      {"{\"name\": \"a\", \"path\": \"p\", \"port\": 80.5}", "invalid type: floating point `80.5`, expected u16"},
      {"{\"name\": \"a\", \"path\": \"p\", \"port\": 8080.0}", "invalid type: floating point `8080.0`, expected u16"},
      {"{\"name\": \"a\", \"path\": \"p\", \"port\": \"80\\\"\"}", "invalid type: string \"80\\\"\", expected u16"},
      {"{\"name\": true, \"path\": \"p\"}", "invalid type: boolean `true`, expected a string"},
      {"{\"name\": \"a\", \"path\": \"p\", \"port\": 8080}", nullptr},
  };
  for (const auto& c : project) {
    auto r = net::fields_into<ProjectLike>(parse(c.json));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.json;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.json;
    const net::Response refused = r.error().to_response();
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body, common::compact(Json{{"error", c.error}})) << c.json;
  }

  const Case run[] = {
      {"{\"workflow\": 5}", "invalid type: integer `5`, expected a string"},
      {"{\"workflow\": [\"x\"]}", "invalid type: sequence, expected a string"},
      {"{\"env\": {}}", "invalid type: map, expected a string"},
      {"{\"workflow\": null}", nullptr},
  };
  for (const auto& c : run) {
    auto r = net::fields_into<RunLike>(parse(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.json;
      EXPECT_EQ(r->workflow, std::nullopt);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().to_response().body, common::compact(Json{{"error", c.error}})) << c.json;
  }
}

}  // namespace

#include "net/query.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct EnvQuery {
  std::optional<std::string> env, workflow, days, q;
};

}  // namespace

template <>
struct common::Decoder<EnvQuery> {
  static common::Result<EnvQuery> decode(const common::Json& v, const Context& cx, const std::string& path) {
    auto o = common::Object::open(v, "EnvQuery", cx, path);
    if (!o.ok()) return std::move(o).error();
    EnvQuery r;
    for (auto [key, field] : {std::pair{"env", &r.env}, std::pair{"workflow", &r.workflow}, std::pair{"days", &r.days},
                              std::pair{"q", &r.q}}) {
      auto got = o->optional<std::string>(key);
      if (!got.ok()) return std::move(got).error();
      *field = std::move(got).value();
    }
    return r;
  }
};

namespace {

EnvQuery read(std::string query) {
  net::Request r;
  r.query = std::move(query);
  auto got = net::TextQuery<EnvQuery>::from_request(r);
  EXPECT_TRUE(got.ok());
  return got.ok() ? got->value : EnvQuery{};
}

using Opt = std::optional<std::string>;

TEST(QueryDecode, EscapesPlusAndInvalidBytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"smoke+test%21", "smoke test!"},
      {"%2B", "+"},
      {"%2541", "%41"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"%", "%"},
      {"%4", "%4"},
      {"%G1", "%G1"},
      {"a%4g", "a%4g"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},
      {"%C3%28", "\xEF\xBF\xBD("},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(net::query_pairs::decode(text), std::string(decoded)) << text;
  EXPECT_EQ(net::query_pairs::decode("%00"), std::string(1, '\0'));
}

TEST(QuerySplit, PiecesKeysAndValues) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(net::query_pairs::split(""), Pairs{});
  EXPECT_EQ(net::query_pairs::split("&&&"), Pairs{});
  EXPECT_EQ(net::query_pairs::split("a=1;b=2&c&=v&d=x=y"), (Pairs{{"a", "1;b=2"}, {"c", ""}, {"", "v"}, {"d", "x=y"}}));
  EXPECT_EQ(net::query_pairs::split("k%3D=v%26"), (Pairs{{"k=", "v&"}}));
}

TEST(TextQuery, RecordFromQuery) {
  struct Case {
    std::string query;
    Opt env, workflow, days, q;
  };
  const std::vector<Case> cases = {
      {"", {}, {}, {}, {}},
      {"&&&", {}, {}, {}, {}},
      {"env=", "", {}, {}, {}},
      {"env", "", {}, {}, {}},
      {"env=a=b", "a=b", {}, {}, {}},
      {"workflow=smoke+test%21", {}, "smoke test!", {}, {}},
      {"env=prod&env=prod", {}, {}, {}, {}},
      {"env=1&env=2&workflow=w", {}, "w", {}, {}},
      {"env=1&%65nv=2", {}, {}, {}, {}},
      {"env=prod&ENV=x", "prod", {}, {}, {}},
      {"days=%E2%82%AC", {}, {}, "\xE2\x82\xAC", {}},
      {"days=%FF", {}, {}, "\xEF\xBF\xBD", {}},
      {"q=%4", {}, {}, {}, "%4"},
      {"q=%G1", {}, {}, {}, "%G1"},
      {std::string(999, '&') + "env=x", "x", {}, {}, {}},
      {std::string(1000, '&') + "env=x", {}, {}, {}, {}},
      {"env=a&" + std::string(998, '&') + "env=b", {}, {}, {}, {}},
      {"env=a&" + std::string(999, '&') + "env=b", "a", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const EnvQuery got = read(c.query);
    const std::string shown = c.query.substr(0, 40);
    EXPECT_EQ(got.env, c.env) << shown;
    EXPECT_EQ(got.workflow, c.workflow) << shown;
    EXPECT_EQ(got.days, c.days) << shown;
    EXPECT_EQ(got.q, c.q) << shown;
  }
  net::Request r;
  r.query = "refresh=1&x=2";
  auto refresh = net::TextQuery<net::RefreshQuery>::from_request(r);
  ASSERT_TRUE(refresh.ok());
  EXPECT_EQ(refresh->value.refresh, "1");
}

TEST(QueryInt, ParseIntWithDefault) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::pair<Opt, std::int64_t> cases[] = {
      {std::nullopt, 30},
      {"30", 30},
      {" 7days", 7},
      {"-5", -5},
      {"0", 30},
      {"-0", 30},
      {"+", 30},
      {"x", 30},
      {"", 30},
      {"abc", 30},
      {"1e3", 1},
      {"12abc", 12},
      {"+12", 12},
      {"-12", -12},
      {"\t 12", 12},
      {"000", 30},
      {"99999999999999999999", kMax},
      {std::string(23, '9'), kMax},
      {"-" + std::string(23, '9'), -kMax},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(net::query_int(value, 30), expected) << value.value_or("(none)");
}

}  // namespace

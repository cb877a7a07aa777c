#include "net/refusal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json_write.h"

namespace {

struct Answer {
  std::uint16_t status;
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> failed;
};

Answer answer_of(const net::Response& r) {
  Answer a{r.status, r.body, std::nullopt, std::nullopt};
  if (auto ct = r.headers.get("content-type")) a.content_type = std::string(*ct);
  if (r.failed) a.failed = r.failed->text;
  return a;
}

TEST(Refusal, EachKindBecomesItsAnswer) {
  using net::Refusal;
  const std::string json = "application/json";
  struct Case {
    Refusal refusal;
    Answer expected;
  };
  const Case cases[] = {
      {Refusal::status(404), {404, "", std::nullopt, std::nullopt}},
      {Refusal::status(400), {400, "", std::nullopt, std::nullopt}},
      {Refusal::status(503), {503, "{\"error\":\"Internal server error\"}", json, "Internal server error"}},
      {Refusal::forbidden("No access to this project."),
       {403, "{\"success\":false,\"message\":\"No access to this project.\"}", json, std::nullopt}},
      {Refusal::failure(409, "Run already in progress"),
       {409, "{\"success\":false,\"message\":\"Run already in progress\"}", json, std::nullopt}},
      {Refusal::error(403, "Forbidden"), {403, "{\"error\":\"Forbidden\"}", json, std::nullopt}},
      {Refusal::reason(404), {404, "Not Found", "text/plain; charset=utf-8", std::nullopt}},
      {Refusal::reason(299), {299, "", "text/plain; charset=utf-8", std::nullopt}},
      {Refusal::text(400, "invalid value: \"x\""),
       {400, "invalid value: \"x\"", "text/plain; charset=utf-8", std::nullopt}},
      {Refusal::message(400, "Bad \"name\""), {400, "{\"message\":\"Bad \\\"name\\\"\"}", json, std::nullopt}},
      {Refusal::internal(""), {500, "{\"error\":\"Internal server error\"}", json, "Internal server error"}},
      {Refusal::internal("disk full"), {500, "{\"error\":\"disk full\"}", json, "disk full"}},
      {Refusal::from_auth({"Unauthorized", 401}), {401, "{\"error\":\"Unauthorized\"}", json, std::nullopt}},
      {Refusal::settings_set_aside(),
       {503,
        "{\"success\":false,\"message\":\"settings.json could not be read and was set aside; "
        "nothing was saved. Restore it from its .corrupt- copy.\"}",
        json, std::nullopt}},
      {Refusal::settings_not_written("No space left on device"),
       {500,
        "{\"success\":false,\"message\":\"settings.json could not be written; nothing was saved: "
        "No space left on device\"}",
        json, std::nullopt}},
  };
  for (const auto& c : cases) {
    const Answer got = answer_of(c.refusal.to_response());
    EXPECT_EQ(got.status, c.expected.status) << c.expected.body;
    EXPECT_EQ(got.body, c.expected.body);
    EXPECT_EQ(got.content_type, c.expected.content_type) << c.expected.body;
    EXPECT_EQ(got.failed, c.expected.failed) << c.expected.body;
  }
}

TEST(Refusal, SharedAnswers) {
  const auto next = net::next_route();
  EXPECT_EQ(next.status, 404);
  EXPECT_TRUE(next.body.empty());
  EXPECT_TRUE(next.next_route.has_value());
  EXPECT_FALSE(next.headers.has("content-type"));

  const auto body = net::body_refusal(422, "missing field `name`");
  EXPECT_EQ(body.status, 422);
  EXPECT_EQ(body.body, "{\"error\":\"missing field `name`\"}");
  EXPECT_FALSE(body.failed.has_value());

  const auto internal = net::internal_failure(502, "");
  EXPECT_EQ(internal.body, "{\"error\":\"Internal server error\"}");
  EXPECT_EQ(internal.failed->text, "Internal server error");

  const auto [status, json] = net::AuthRefusal{"No access to this project.", 403}.to_pair();
  EXPECT_EQ(status, 403);
  EXPECT_EQ(common::compact(json), "{\"error\":\"No access to this project.\"}");
}

TEST(Refusal, ReasonPhrases) {
  EXPECT_EQ(net::reason_phrase(404), "Not Found");
  EXPECT_EQ(net::reason_phrase(422), "Unprocessable Entity");
  EXPECT_EQ(net::reason_phrase(600), "");
}

}  // namespace

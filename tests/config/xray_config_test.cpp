// The Xray settings records: strict reading, the written key order, presets and the mask.
#include <gtest/gtest.h>

#include <string>

#include "common/json_write.h"
#include "config/xray_config.h"

namespace {

// Decodes settings text and encodes it again, so one string comparison covers both directions.
// read_back gives the compact JSON of the decoded record, or the decoder's message behind "error:
// ", which lets a single table hold accepted and rejected inputs. The mask test builds its records
// in memory and compares them without going through JSON.
std::string read_back(const std::string& text) {
  auto cfg = common::decode_text<config::XrayConfig>(text);
  if (!cfg.ok()) return "error: " + cfg.error().message();
  return common::compact(to_json(*cfg));
}

// Input keys may come in any order, but output order is fixed. A cloud record gets empty clientId
// and clientSecret, while a server record drops the clientId it was given. A null statusMap counts
// as absent, the unknown lastPush is dropped, and a last_push without pushed gets 0.
TEST(XrayConfigRecord, ReadsStrictlyAndWritesInDeclaredOrder) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"auth":{"deployment":"cloud"}})",
       R"({"enabled":false,"projectKey":"","auth":{"deployment":"cloud","clientId":"","clientSecret":""}})"},
      {R"({"auth":{"token":"t","baseUrl":"https://j","clientId":"x","deployment":"server"},"statusMap":null})",
       R"({"enabled":false,"projectKey":"","auth":{"deployment":"server","baseUrl":"https://j","token":"t"}})"},
      {R"({"projectKey":"P","auth":{"deployment":"cloud"},"enabled":true,"evidence":"all","defaultTestPlanKey":"P-1",)"
       R"("last_push":{"ok":true,"at":"2026-01-01T00:00:00.000Z"},"lastPush":{"x":1}})",
       R"({"enabled":true,"projectKey":"P","defaultTestPlanKey":"P-1","evidence":"all",)"
       R"("auth":{"deployment":"cloud","clientId":"","clientSecret":""},"last_push":{"at":"2026-01-01T00:00:00.000Z","ok":true,"pushed":0}})"},
      {R"({"enabled":true})", "error: missing field `auth`"},
      {R"({"auth":{}})", "error: missing field `deployment`"},
      {R"({"auth":{"deployment":"Cloud"}})", "error: unknown variant `Cloud`, expected `cloud` or `server`"},
      {R"({"auth":{"deployment":"cloud","clientId":"a","clientId":"b"}})", "error: duplicate field `clientId`"},
      {R"({"auth":{"deployment":"cloud"},"last_push":{"at":"x"}})", "error: missing field `ok`"},
      {R"({"auth":{"deployment":"cloud"},"statusMap":{"passed":"P","failed":"F","flaky":"P"}})",
       "error: missing field `skipped`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_back(c.in), c.out) << c.in;
  // These cases pin just the start of the message. 4294967296 is 2^32, one more than an unsigned
  // 32-bit number can hold.
  for (const char* bad : {R"({"auth":{"deployment":"cloud"},"enabled":"true"})",
                          R"({"auth":{"deployment":"cloud"},"last_push":{"at":"x","ok":true,"pushed":-1}})",
                          R"({"auth":{"deployment":"cloud"},"last_push":{"at":"x","ok":true,"pushed":1.5}})",
                          R"({"auth":{"deployment":"cloud"},"last_push":{"at":"x","ok":true,"pushed":4294967296}})"}) {
    EXPECT_TRUE(read_back(bad).starts_with("error: invalid")) << bad << " -> " << read_back(bad);
  }
}

TEST(XrayConfigRecord, MaskHidesOnlyANonEmptySecret) {
  config::XrayConfig cloud;
  // With an id but an empty secret the masked copy equals the original, so an unset secret stays
  // recognisable as unset.
  cloud.auth.v = config::XrayAuth::Cloud{"id", ""};
  EXPECT_EQ(cloud.masked(), cloud);
  config::XrayConfig server;
  server.auth.v = config::XrayAuth::Server{"https://jira/", "$enc$abc"};
  server.last_push = config::XrayLastPush{"t", "EX-1", true, 3, "m"};
  const auto m = server.masked();
  // Six bullets stand in for an eight-character token, so the mask does not give away the length.
  EXPECT_EQ(std::get<config::XrayAuth::Server>(m.auth.v).token, "\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(std::get<config::XrayAuth::Server>(m.auth.v).base_url, "https://jira/");
  EXPECT_EQ(m.last_push, server.last_push);
  // Neither record sets a status map, so the names follow from the kind of auth it holds.
  EXPECT_EQ(server.status_names(), config::XrayStatusMap::default_server());
  EXPECT_EQ(cloud.status_names(), (config::XrayStatusMap{"PASSED", "FAILED", "PASSED", "TODO"}));
}

}  // namespace

// The setup wizard's routes, layers and path check, called in process.
#include "setup/server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/build_info.h"
#include "net/static_assets.h"
#include "setup/wizard.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::Wizard;
using test_support::write_file;
using Json = nlohmann::json;

std::string path_answer(const std::string& resolved, bool exists, bool package_json, const char* detected,
                        const char* without_json_reporter = "[]") {
  return std::string(R"({"ok":true,"resolved":)") + Json(resolved).dump() + R"(,"exists":)" +
         (exists ? "true" : "false") + R"(,"hasPackageJson":)" + (package_json ? "true" : "false") + R"(,"detected":)" +
         (detected ? Json(detected).dump() : "null") + R"(,"configsWithoutJsonReporter":)" + without_json_reporter +
         "}";
}

TEST(SetupPathCheck, AnswersWhereAPathLeadsAndWhatItHolds) {
  Wizard w;
  const fs::path base = w.root();
  write_file(base / "both" / "package.json", "{}");
  write_file(base / "both" / "pyproject.toml", "");
  // A new project's config (html reporter only) is named; one with a json reporter is not.
  write_file(base / "both" / "playwright.config.ts", "export default { reporter: 'html' };\n");
  write_file(base / "both" / "playwright.ci.config.js", "module.exports = { reporter: [['list'], [\"json\"]] };\n");
  write_file(base / "py" / "conftest.py", "");
  write_file(base / "file.txt", "x");
  const std::string cwd = fs::current_path().string();
  const std::string required = R"({"ok":false,"error":"Path required"})";
  struct Case {
    std::string query;
    std::string answer;
  } cases[] = {
      {"", required},
      {"?path=", required},
      {"?path=+%20+", required},
      {"?path=" + base.string() + "/both&path=" + base.string() + "/both", required},  // a repeated key is dropped
      {"?path=" + base.string() + "/./x/../both/",
       path_answer(base.string() + "/both", true, true, "node", R"(["playwright.config.ts"])")},
      {"?path=" + base.string() + "/py", path_answer(base.string() + "/py", true, false, "python")},
      {"?path=" + base.string() + "/file.txt", path_answer(base.string() + "/file.txt", true, false, nullptr)},
      {"?path=" + base.string() + "/gone", path_answer(base.string() + "/gone", false, false, nullptr)},
      {"?path=projects/../demo", path_answer(cwd + "/demo", fs::exists(cwd + "/demo"), false, nullptr)},
  };
  for (const auto& c : cases) {
    const auto a = w.call("GET", "/api/setup/validate-path" + c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.body, c.answer) << c.query;
  }
  EXPECT_FALSE(fs::exists(base / "gone"));
}

TEST(SetupWizardRoutes, TokenGuardsOnlyThePathCheckAndTheSubmission) {
  Wizard w;
  const std::string refused =
      R"({"error":"The setup token is missing or wrong. Use the token printed on the server console."})";
  for (const auto& token :
       {std::optional<std::string>(), std::optional<std::string>("wrong"), std::optional<std::string>(""),
        std::optional<std::string>(std::string(test_support::kSetupToken) + "0")}) {
    const auto check = w.call("GET", "/api/setup/validate-path?path=/", std::nullopt, token);
    EXPECT_EQ(check.status, 403);
    EXPECT_EQ(check.body, refused);
    const auto post = w.call("POST", "/api/setup", "{}", token);
    EXPECT_EQ(post.status, 403);
    EXPECT_EQ(post.body, refused);
  }
  // The page, the mode and the icon need none.
  for (const std::string path : {"/", "/setup", "/api/mode", "/favicon.ico"}) {
    EXPECT_LT(w.call("GET", path, std::nullopt, std::nullopt).status, 300) << path;
  }
  EXPECT_EQ(w.stops(), 0);
}

TEST(SetupWizardRoutes, PageModeAndFallbacks) {
  Wizard w;
  const auto page = w.call("GET", "/setup");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, net::render_react_shell());
  EXPECT_EQ(page.headers.get("content-type"), std::optional<std::string_view>("text/html; charset=utf-8"));

  const auto mode = Json::parse(w.call("GET", "/api/mode").body);
  EXPECT_EQ(mode["mode"], "setup");
  EXPECT_EQ(mode["version"], common::full_version());
  EXPECT_EQ(mode["commit"], common::commit());
  EXPECT_TRUE(mode["bun"].is_boolean());
  EXPECT_TRUE(mode["bun_in_container"].is_boolean());
  std::vector<std::string> keys;
  for (auto it = mode.begin(); it != mode.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bun", "bun_in_container", "commit", "mode", "version"}));

  // No page fallback for client-side paths, no dashboard routes.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/setup/anything"},
                                                                                     {"GET", "/api/health"},
                                                                                     {"POST", "/setup"},
                                                                                     {"DELETE", "/api/setup"},
                                                                                     {"OPTIONS", "/nowhere"}}) {
    const auto a = w.call(method, path);
    EXPECT_EQ(a.status, 404) << method << " " << path;
    EXPECT_NE(a.body.find("Cannot " + method + " " + path), std::string::npos) << a.body;
  }
  const auto options = w.call("OPTIONS", "/api/setup/validate-path");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.headers.get("allow"), std::optional<std::string_view>("GET, HEAD"));
  EXPECT_EQ(w.call("OPTIONS", "/api/setup").headers.get("allow"), std::optional<std::string_view>("POST"));
  const auto head = w.call("HEAD", "/api/setup/validate-path?path=/");
  EXPECT_EQ(head.status, 200);
}

TEST(SetupWizardRoutes, BodiesUpToTheWizardLimitAreRead) {
  Wizard w;
  // Padding past the dashboards' 100 KiB but within 256 KiB reaches the submission's own checks.
  const std::string pad(200000, 'x');
  const auto within = w.post(R"({"pad":")" + pad + R"("})");
  EXPECT_EQ(within.status, 400);
  EXPECT_EQ(within.body, R"({"error":"Admin credentials are required."})");
  const auto over = w.post(R"({"pad":")" + std::string(270000, 'x') + R"("})");
  EXPECT_EQ(over.status, 413);
}

}  // namespace

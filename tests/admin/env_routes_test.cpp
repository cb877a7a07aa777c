// The env-file routes on a real dashboard: create, list, read, overwrite and delete, the
// name and role rules, the switch, and the modes that keep the files private.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "admin/admin_server.h"
#include "runner/env_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::account;
using test_support::AdminServer;
using test_support::done;
using test_support::refused;

// GoogleTest builds the fixture anew for each test, so each gets its own server and an empty env
// folder. The tests check the port themselves as their first step, because ASSERT macros cannot be
// used in a constructor.
class EnvFileRoutes : public ::testing::Test {
 protected:
  EnvFileRoutes()
      : server_({account("sam", "superAdmin"), account("eli", "executor", std::vector<std::string>{"shop"}),
                 account("vera", "viewer", std::vector<std::string>{"shop"})}) {}

  // Both arguments are the same folder because AdminServer registers the instance folder itself as
  // the project's path.
  fs::path env_dir() const {
    return *config::project_state_dir_in(server_.instance().path(), server_.instance().path()) / "env";
  }
  void run(const std::vector<test_support::Step>& steps) { test_support::run_steps(server_, steps); }
  AdminServer server_;
};

TEST_F(EnvFileRoutes, CreateListReadWriteDelete) {
  ASSERT_NE(server_.port(), 0) << server_.startup();
  // Each step relies on the ones before it. A name is stored behind the prefix .env_, so ".."
  // becomes the file .env_.. inside the folder, and the third dot in its message is the full stop.
  // The name .env means the default file, without the prefix. A name that is taken is refused with
  // status 200 and success false, a missing role with 403, and an overwrite of a file that does
  // not exist with 404.
  run({
      {"nothing yet", "vera", "GET", "/api/envfiles", std::nullopt, 200, "[]"},
      {"create without content", "eli", "POST", "/api/envfiles", R"({"name":"staging"})", 200,
       done("Created .env_staging.")},
      {"create again", "eli", "POST", "/api/envfiles", R"({"name":"staging","content":"X=1"})", 200,
       refused("File .env_staging already exists.")},
      {"a name made of dots stays inside", "eli", "POST", "/api/envfiles", R"({"name":"..","content":"D=1\n"})", 200,
       done("Created .env_...")},
      {"the default file needs a superAdmin", "eli", "POST", "/api/envfiles", R"({"name":".env"})", 403,
       refused("Only a superAdmin can change the default .env file.")},
      {"superAdmin creates it", "sam", "POST", "/api/envfiles", R"({"name":".env","content":"A=1\n"})", 200,
       done("Created .env.")},
      {"listed", "vera", "GET", "/api/envfiles", std::nullopt, 200, R"([".env","..","staging"])"},
      {"overwrite", "eli", "PUT", "/api/envfiles/staging", R"({"content":"S=2\n"})", 200, done("Saved.")},
      {"read", "eli", "GET", "/api/envfiles/staging", std::nullopt, 200, R"({"content":"S=2\n","name":"staging"})"},
      {"empty content empties", "eli", "PUT", "/api/envfiles/staging", R"({"content":""})", 200, done("Saved.")},
      {"a number is no content", "eli", "PUT", "/api/envfiles/staging", R"({"content":5})", 400,
       refused("Content required.")},
      {"never creates", "eli", "PUT", "/api/envfiles/missing", R"({"content":"x"})", 404, refused("File not found.")},
      {"the default file is never deleted", "sam", "DELETE", "/api/envfiles/.env", std::nullopt, 403,
       refused("Cannot delete default .env file.")},
      {"delete", "eli", "DELETE", "/api/envfiles/..", std::nullopt, 200, done("Deleted .env_...")},
      {"gone", "eli", "GET", "/api/envfiles/..", std::nullopt, 404, R"({"error":"File not found"})"},
      {"delete a missing file", "eli", "DELETE", "/api/envfiles/..", std::nullopt, 404, refused("File not found.")},
  });
  // Checked after the overwrites, so the private modes have to hold for a rewritten file as well
  // as for a new one.
  EXPECT_EQ(test_support::mode_of(env_dir()), 0700u);
  EXPECT_EQ(test_support::mode_of(env_dir() / ".env_staging"), 0600u);
  EXPECT_EQ(test_support::mode_of(env_dir() / ".env"), 0600u);
  // Empty content leaves an empty file in place; it is not a way to delete it.
  EXPECT_EQ(test_support::read_file(env_dir() / ".env_staging"), "");
  // An overwrite leaves no temporary file behind.
  EXPECT_EQ(test_support::names_in(env_dir()), (std::vector<std::string>{".env", ".env_staging"}));
}

TEST_F(EnvFileRoutes, NamesRolesAndTheSwitch) {
  ASSERT_NE(server_.port(), 0) << server_.startup();
  // No route has created the folder yet. The files are written directly because the create route
  // would refuse the first name.
  fs::create_directories(env_dir());
  test_support::write_file(env_dir() / ".env_a b", "x");
  test_support::write_file(env_dir() / "notes.txt", "x");
  // The name is checked after the percent escapes are decoded: %2F becomes a slash inside one path
  // segment and %C3%A9 a letter outside ASCII, and both are refused. %zz cannot be decoded at all
  // and gets a plain-text answer instead of JSON. The file without the prefix is missing from the
  // list.
  run({
      {"listed though not addressable", "vera", "GET", "/api/envfiles", std::nullopt, 200, R"(["a b"])"},
      {"a blank", "eli", "GET", "/api/envfiles/a%20b", std::nullopt, 400, R"({"error":"Invalid name."})"},
      {"a slash", "eli", "PUT", "/api/envfiles/a%2Fb", R"({"content":"x"})", 400, refused("Invalid name.")},
      {"not ASCII", "eli", "DELETE", "/api/envfiles/%C3%A9", std::nullopt, 400, refused("Invalid name.")},
      {"a number as a name", "eli", "POST", "/api/envfiles", R"({"name":5})", 200,
       refused("Invalid name. Use letters, numbers, hyphens, underscores, dots.")},
      {"an empty name", "eli", "POST", "/api/envfiles", R"({"name":""})", 200,
       refused("Invalid name. Use letters, numbers, hyphens, underscores, dots.")},
      {"viewers only list", "vera", "GET", "/api/envfiles/x", std::nullopt, 403, R"({"error":"Forbidden"})"},
      {"a broken escape", "eli", "GET", "/api/envfiles/%zz", std::nullopt, 400, "Failed to decode param '%zz'"},
  });

  // This copy is changed again and saved a second time further down.
  auto doc = server_.velmora();
  doc.project_settings.env_files = "disabled";
  server_.save_velmora(doc);
  // The list is empty although .env_a b is still on disk. There is no file for x, yet writing and
  // deleting answer 409 and not 404, so the switch is checked before the file.
  run({
      {"off: empty list", "vera", "GET", "/api/envfiles", std::nullopt, 200, "[]"},
      {"off: create", "eli", "POST", "/api/envfiles", R"({"name":"x"})", 409,
       refused("This project has env files switched off.")},
      {"off: write", "eli", "PUT", "/api/envfiles/x", R"({"content":"x"})", 409,
       refused("This project has env files switched off.")},
      {"off: delete", "eli", "DELETE", "/api/envfiles/x", std::nullopt, 409,
       refused("This project has env files switched off.")},
  });
  // Written directly, since creating through the route is refused while the switch is off. Reading
  // is the one call that still works.
  test_support::write_file(env_dir() / ".env_on", "K=v");
  run({{"off: still readable", "eli", "GET", "/api/envfiles/on", std::nullopt, 200,
        R"({"content":"K=v","name":"on"})"}});

  // A prefix written into the settings by hand that would reach the parent folder.
  doc.project_settings.env_files = "enabled";
  // With this prefix the name "." makes "..", the parent folder. The name holds only permitted
  // characters, so the joined result has to be checked too. The files are switched on again first,
  // because otherwise the write would answer 409 before this rule is reached.
  doc.project_settings.env_pattern = ".";
  server_.save_velmora(doc);
  run({{"outside the env folder", "eli", "GET", "/api/envfiles/.", std::nullopt, 400, R"({"error":"Invalid name."})"},
       {"outside the env folder", "eli", "PUT", "/api/envfiles/.", R"({"content":"x"})", 400,
        refused("Invalid name.")}});
}

}  // namespace

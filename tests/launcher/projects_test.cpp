// The launcher's project routes called directly: cards by role with their probes, the
// name list, the create refusals in their order (nothing written), a create that starts
// a dashboard answering on its port, the edit rules, and a rename that takes the run
// history along or refuses one that is not the project's.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/file_io.h"
#include "config/paths.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "launcher/launcher_fixture.h"
#include "launcher/projects.h"
#include "net/http_test_support.h"

namespace {

namespace fs = std::filesystem;
using Json = common::Json;
using launcher::api_create_project;

// A port on 127.0.0.1 that nobody accepts from; tells whether a connection came in.
class Listening : public test_support::ListeningPort {
 public:
  // A connection waiting in the accept queue makes a listening socket readable, and since nobody
  // accepts, it stays there to be seen. The timeout of 0 makes poll return at once; 1 means the
  // socket is ready, while 0 (nothing) and -1 (an error) both read as false.
  bool was_connected() const {
    pollfd p{fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

Json error_body(std::string_view message) { return Json{{"error", std::string(message)}}; }

// The route functions are called by a user name instead of over HTTP. An empty name means a caller
// without a session.
class LauncherProjects : public test_support::LauncherFixture {
 protected:
  // create_directories accepts a folder that already exists, so a name may be asked for more than
  // once.
  fs::path folder(const std::string& name) const {
    fs::create_directories(root() / name);
    return root() / name;
  }
  net::Response create(const std::string& who, const std::string& body) { return call(api_create_project, who, body); }
  // target is handed over as the path parameter "name", the project to edit; a name inside the
  // body is the new one.
  net::Response edit(const std::string& target, const std::string& body, const std::string& who = "sam") {
    return call(launcher::api_update_project, who, body, net::PathParams{{{"name", target}}});
  }
  // dump() quotes and escapes the name and path, but extra is added as it is and must begin with a
  // comma. With ",\"port\":80" the result is {"name":"a","path":"/x","port":80}.
  std::string body_for(const std::string& name, const std::string& path, const std::string& extra = "") const {
    return "{\"name\":" + Json(name).dump() + ",\"path\":" + Json(path).dump() + extra + "}";
  }
};

// The limit is 64 bytes, not characters: 32 letters of two bytes make 64 and pass, 33 make 66 and
// fail. Letters of other scripts are accepted, but the en dash is punctuation outside the allowed
// set and is refused.
TEST(LauncherProjectNames, CountBytesAndAcceptLettersOfAnyScript) {
  const std::string e = "\u00e9";  // two bytes
  std::string e32, e33;
  for (int i = 0; i < 32; ++i) e32 += e;
  e33 = e32 + e;
  const std::pair<std::string, bool> cases[] = {
      {e32, true},
      {e33, false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"Pr\u00fcf 2.0_x-y", true},
      {"\u540d\u524d", true},
      {"a/b", false},
      {"a:b", false},
      {"", false},
      {"x\u2013y", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(launcher::name_is_valid(name), valid) << name;
}

TEST_F(LauncherProjects, CardsShowWhatEachRoleMaySeeAndProbeOnlyEnabledProjects) {
  // Both sockets listen, so a probe of the disabled project would succeed and leave a trace. The
  // third port has no listener, which gives an enabled project that is offline.
  Listening up, off;
  const std::uint16_t closed = test_support::free_port();
  // The values are name, path, port, enabled and runtime. An absent enabled counts as true and an
  // absent runtime as "node", as the expected cards show.
  save_projects({{"one", "/srv/one", up.port(), std::nullopt, "python"},
                 {"two", "/srv/two", off.port(), false, std::nullopt},
                 {"three", "/srv/three", closed, true, std::nullopt}});

  const Json all = Json::array({
      Json{{"name", "one"},
           {"port", up.port()},
           {"path", "/srv/one"},
           {"online", true},
           {"enabled", true},
           {"runtime", "python"}},
      Json{{"name", "two"},
           {"port", off.port()},
           {"path", "/srv/two"},
           {"online", false},
           {"enabled", false},
           {"runtime", "node"}},
      Json{{"name", "three"},
           {"port", closed},
           {"path", "/srv/three"},
           {"online", false},
           {"enabled", true},
           {"runtime", "node"}},
  });
  auto cards = call(launcher::api_projects, "sam");
  EXPECT_EQ(cards.status, 200);
  EXPECT_EQ(json(cards), all);
  EXPECT_TRUE(up.was_connected());
  // "online": false alone would not prove that the disabled project was left alone; the empty
  // accept queue does.
  EXPECT_FALSE(off.was_connected());
  // An admin sees only its listed project here, a viewer with an empty list nothing.
  EXPECT_EQ(json(call(launcher::api_projects, "ada")), Json::array({all[0]}));
  // Compared as text: a viewer without projects gets an empty array, not null or an error.
  EXPECT_EQ(call(launcher::api_projects, "vic").body, "[]");
  EXPECT_EQ(call(launcher::api_projects, "").status, 401);

  const Json names = Json::array({"one", "two", "three"});
  // The name list is not cut down to an admin's own projects as the cards are: ada sees one card
  // but all three names.
  EXPECT_EQ(json(call(launcher::api_projects_list, "ada")), names);
  EXPECT_EQ(json(call(launcher::api_projects_list, "sam")), names);
  // A known caller with too low a role gets 403, a caller without a session 401.
  const auto viewer = call(launcher::api_projects_list, "vic");
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(json(viewer), error_body("Admin only."));
  const auto nobody = call(launcher::api_projects_list, "");
  EXPECT_EQ(nobody.status, 401);
  EXPECT_EQ(json(nobody), error_body("Unauthorized"));
}

TEST_F(LauncherProjects, CreateRefusalsComeInOrderAndWriteNothing) {
  const fs::path existing = folder("existing");
  const fs::path fresh = folder("fresh");
  test_support::write_file(root() / "file.txt", "x");
  // The port right above the launcher's. The last two rows of the table try the launcher's port
  // and this one, and both get the same message.
  const std::uint16_t taken = launcher_port_ + 1;
  // The project that the duplicates below run into. " ONE " matches it once trimmed and compared
  // without case, and "existing/" and "./existing" match its path once that is normalized.
  save_projects({{"one", existing.string(), taken, std::nullopt, "node"}});
  const std::string ok_path = fresh.string();
  const std::string port_of = ",\"port\":";

  struct Case {
    std::string who, body;
    int status;
    std::string message;  // empty: the decoder's own text
  };
  // The rows follow the order of the checks, and each passes those before its own. Without a
  // session a bad body still gets 400 or 422, and only a good one reaches the 401. Port 70000
  // fails in the decoder with 422, like a port in quotes, while 1023 decodes and is refused by the
  // range rule with 400.
  const Case cases[] = {
      {"", "\"text\"", 400, "The request body must be a JSON object."},
      {"", "[]", 400, "The request body must be a JSON object."},
      {"", body_for("a", ok_path, ",\"port\":70000"), 422, ""},
      {"", body_for("a", ok_path, ",\"port\":\"3002\""), 422, ""},
      {"", "{\"path\":\"/x\"}", 422, ""},
      {"", body_for("a", ok_path), 401, "Unauthorized"},
      {"ada", body_for("a", ok_path), 403, "Super-admin only."},
      {"sam", body_for(" \u00a0 ", ok_path), 400, "Name is required."},
      {"sam", body_for("a/b", ok_path), 400, "Name must be 1\u201364 chars (letters, digits, space, . _ -)."},
      {"sam", body_for("a", ok_path, ",\"runtime\":\"Node\""), 400, "Runtime must be 'node' or 'python'."},
      {"sam", body_for("a", "  "), 400, "Path is required."},
      {"sam", body_for("a", "srv/x"), 400, "Path must be absolute."},
      {"sam", body_for("a", (root() / "missing").string()), 400, "Path does not exist."},
      {"sam", body_for("a", (root() / "file.txt").string()), 400, "Path must be a directory."},
      {"sam", body_for(" ONE ", ok_path), 409, "A project with this name already exists."},
      {"sam", body_for("a", existing.string() + "/"), 409, "A project with this path already exists."},
      {"sam", body_for("a", (root() / "." / "existing").string()), 409, "A project with this path already exists."},
      {"sam", body_for("a", ok_path, port_of + "1023"), 400, "Port must be an integer between 1024 and 65535."},
      {"sam", body_for("a", ok_path, port_of + std::to_string(launcher_port_)), 409,
       "Port is already in use by the launcher or another project."},
      {"sam", body_for("a", ok_path, port_of + std::to_string(taken)), 409,
       "Port is already in use by the launcher or another project."},
  };
  for (const auto& c : cases) {
    const auto r = create(c.who, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // An empty message means that only the status is checked, so the decoder may change its
    // wording.
    if (!c.message.empty()) {
      EXPECT_EQ(json(r), error_body(c.message)) << c.body;
    }
  }
  // Not JSON at all, without a session: the body's answer, not 401.
  const auto plain = test_support::run_to_end(
      runtime_, test_support::through_row(launcher::launcher_table(), launcher::launcher_gate(), state(),
                                          api_create_project, request("", "{}", "text/plain")));
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(json(plain), error_body("Expected a JSON request body."));

  EXPECT_EQ(stored().projects.size(), 1u);
  // fresh is the valid folder used by the rows that do not test the path, so a document written
  // before a later check failed would be found here.
  EXPECT_FALSE(fs::exists(config::velmora_path_in(root(), fresh)));
}

TEST_F(LauncherProjects, NoFreePortAboveTheLaunchersIsRefused) {
  const fs::path dir = folder("p");
  // Launcher port 65535 has nothing above it, and 65534 has only 65535, which "top" holds. The
  // search has to stop there: in 16 bits, 65535 + 1 would wrap round to 0.
  for (const std::uint16_t launcher : {std::uint16_t{65535}, std::uint16_t{65534}}) {
    // The field is what the routes take as the launcher's own port, so it has to be set before
    // create is called.
    launcher_port_ = launcher;
    save_projects({{"top", "/srv/top", 65535, std::nullopt, std::nullopt}});
    const auto r = create("sam", body_for("p", dir.string()));
    EXPECT_EQ(r.status, 409) << launcher;
    EXPECT_EQ(json(r), error_body("No free port is left above the launcher's port."));
    EXPECT_EQ(stored().projects.size(), 1u);
  }
}

TEST_F(LauncherProjects, CreateRegistersTheProjectAndStartsItsDashboard) {
  save_projects({});
  const fs::path dir = folder("shop");
  const std::uint16_t port = test_support::free_port();
  // The trailing slash is there on purpose: the answer and the stored project keep the path as it
  // was given.
  const std::string path = dir.string() + "/";
  const auto r =
      create("sam", body_for("  Shop ", path, ",\"port\":" + std::to_string(port) + ",\"runtime\":\"python\""));
  ASSERT_EQ(r.status, 201) << r.body;
  // The name comes back trimmed. online is false because the answer does not wait for the
  // dashboard that was just started; the loop below does.
  EXPECT_EQ(r.body, Json({{"name", "Shop"},
                          {"port", port},
                          {"path", path},
                          {"online", false},
                          {"enabled", true},
                          {"runtime", "python"}})
                        .dump());
  const auto settings = stored();
  ASSERT_EQ(settings.projects.size(), 1u);
  EXPECT_EQ(settings.projects[0].path, path);
  // enabled is an optional, so this checks that no value is stored, not that the value is false.
  // Absent means enabled, which agrees with the true in the answer.
  EXPECT_FALSE(settings.projects[0].enabled);
  EXPECT_EQ(settings.projects[0].runtime, "python");
  // The document the dashboard of the folder reads (without the trailing slash).
  EXPECT_EQ(config::settings().load_velmora_in(root(), dir).project_settings.runtime.text(), "python");

  test_support::HttpAnswer health;
  // Start-up takes a while, so the port is asked up to 400 times with 50 ms between tries, about
  // 20 seconds of waiting plus the requests themselves. It stops at the first 200.
  for (int i = 0; i < 400 && health.status != 200; ++i) {
    health = test_support::curl({"http://127.0.0.1:" + std::to_string(port) + "/api/health"});
    if (health.status != 200) ::usleep(50 * 1000);
  }
  EXPECT_EQ(health.status, 200);
  // The same project that was offline in the create answer now shows as online, since its port
  // accepts connections.
  EXPECT_EQ(json(call(launcher::api_projects, "sam"))[0]["online"], true);

  // Without a port the first one above the launcher's that no project uses is taken.
  launcher_port_ = static_cast<std::uint16_t>(port - 3);
  save_projects({{"a", "/srv/a", static_cast<std::uint16_t>(port - 2), std::nullopt, std::nullopt},
                 {"b", "/srv/b", port, std::nullopt, std::nullopt}});
  // A runtime of null is treated like one left out and becomes "node".
  const auto next = create("sam", body_for("c", folder("c").string(), ",\"runtime\":null"));
  ASSERT_EQ(next.status, 201) << next.body;
  EXPECT_EQ(json(next)["port"], port - 1);
  EXPECT_EQ(json(next)["runtime"], "node");
}

TEST_F(LauncherProjects, EditsFollowTheNamePathPortAndRestartRules) {
  const fs::path a = folder("a"), b = folder("b"), c = folder("c");
  const auto l = launcher_port_;
  const std::uint16_t pa = l + 1, pb = l + 2;
  // The three projects start from different states: one with a stored true, one disabled and one
  // whose port 80 is below the range a request may ask for.
  save_projects({{"shop", a.string(), pa, true, "node"},
                 {"other", b.string(), pb, false, std::nullopt},
                 {"low", c.string(), 80, std::nullopt, std::nullopt}});
  // Builds the whole expected answer. restart is the last argument and tells whether the edit
  // takes effect only after a restart.
  const auto answer = [](std::string name, int port, const fs::path& path, bool enabled, bool restart) {
    return Json{
        {"name", name}, {"port", port}, {"path", path.string()}, {"enabled", enabled}, {"requires_restart", restart}};
  };

  // An empty object changes nothing and is no error: the answer repeats the project and asks for
  // no restart.
  auto same = edit("shop", "{}");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(json(same), answer("shop", pa, a, true, false));
  EXPECT_EQ(stored().projects[0].enabled, std::nullopt);  // a stored true is written as absent

  struct Case {
    std::string target, body;
    int status;
    std::string message;
  };
  // None of these rows changes anything, so each meets the same stored projects. "OTHER" clashes
  // without regard to case and b's path with "/." is still b. low may not even send its own port
  // 80, since the range is checked on any port in the body. Unlike create, an edit tells the
  // launcher's port and another project's apart.
  const Case refusals[] = {
      {"nope", "{}", 404, "Project not found."},
      {"shop", "{\"name\":\" \"}", 400, "Name is required."},
      {"shop", "{\"name\":\"a:b\"}", 400, "Name must be 1\u201364 chars (letters, digits, space, . _ -)."},
      {"shop", "{\"name\":\"OTHER\"}", 409, "A project with this name already exists."},
      {"shop", "{\"path\":\"rel\"}", 400, "Path must be absolute."},
      {"shop", "{\"path\":" + Json(b.string() + "/.").dump() + "}", 409, "A project with this path already exists."},
      {"shop", "{\"port\":1000}", 400, "Port must be an integer between 1024 and 65535."},
      {"low", "{\"port\":80}", 400, "Port must be an integer between 1024 and 65535."},
      {"shop", "{\"port\":" + std::to_string(l) + "}", 409, "Port is already in use by the launcher."},
      {"shop", "{\"port\":" + std::to_string(pb) + "}", 409, "Port is already in use by another project."},
  };
  for (const auto& r : refusals) {
    const auto got = edit(r.target, r.body);
    EXPECT_EQ(got.status, r.status) << r.target << " " << r.body;
    EXPECT_EQ(json(got), error_body(r.message)) << r.body;
  }
  EXPECT_EQ(edit("shop", "{}", "").status, 401);
  EXPECT_EQ(edit("shop", "{}", "ada").status, 403);
  // The body is decoded before the session is checked here too: without a session, a port that is
  // text gives 422 and not 401.
  EXPECT_EQ(edit("shop", "{\"port\":\"x\"}", "").status, 422);

  // A project does not clash with its own name, so changing only the case is allowed. It still
  // counts as a change and asks for a restart.
  EXPECT_EQ(json(edit("shop", "{\"name\":\"Shop\"}")), answer("Shop", pa, a, true, true));  // case only
  // Sending the current port and path again is neither a clash with itself nor a change, so no
  // restart is asked for.
  EXPECT_EQ(json(edit("Shop", "{\"port\":" + std::to_string(pa) + ",\"path\":" + Json(a.string()).dump() + "}")),
            answer("Shop", pa, a, true, false));
  // Turning a project off asks for a restart, while turning one on in the next line does not.
  EXPECT_EQ(json(edit("Shop", "{\"enabled\":false}")), answer("Shop", pa, a, false, true));
  EXPECT_EQ(json(edit("other", "{\"enabled\":true}")), answer("other", pb, b, true, false));
  // A false is stored as such, whereas a true is left out. The runtime was in none of these bodies
  // and is kept.
  EXPECT_EQ(stored().projects[0].enabled, false);
  EXPECT_EQ(stored().projects[0].runtime, "node");

  // PUT on the clone route edits the project named "clone".
  const auto none = call(launcher::api_update_project_clone, "sam", "{}");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json(none), error_body("Project not found."));
  // The stored port 80 does not stop this rename, because the body holds no port and the range is
  // checked only on one that is sent.
  EXPECT_EQ(edit("low", "{\"name\":\"clone\"}").status, 200);
  const auto cloned = call(launcher::api_update_project_clone, "sam", "{\"enabled\":false}");
  EXPECT_EQ(json(cloned), answer("clone", 80, c, false, true));
}

TEST_F(LauncherProjects, RenameTakesTheRunHistoryAlongAndRefusesAnother) {
  save_projects(
      {{"alpha", folder("a").string(), static_cast<std::uint16_t>(launcher_port_ + 1), std::nullopt, std::nullopt}});
  // A file inside the folder, so that the checks can tell a moved history from a newly made empty
  // folder.
  test_support::write_file(config::project_report_dir(root(), "alpha") / "run.json", "{}");

  // The new name holds a space, and both sides reach its folder through project_report_dir, so the
  // test does not depend on how names become folder names.
  ASSERT_EQ(edit("alpha", "{\"name\":\"beta gamma\"}").status, 200);
  EXPECT_TRUE(fs::exists(config::project_report_dir(root(), "beta gamma") / "run.json"));
  EXPECT_FALSE(fs::exists(config::project_report_dir(root(), "alpha")));

  // A history folder of that safe name that is not this project's own.
  fs::create_directories(config::project_report_dir(root(), "delta"));
  // The folder is empty and no project is called "delta", yet its presence is enough to refuse.
  // Otherwise the project would take over a history that is not its own.
  const auto refused = edit("beta gamma", "{\"name\":\"delta\"}");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json(refused), error_body("Another project's run history already uses that name."));
  EXPECT_EQ(stored().projects[0].name, "beta gamma");
  EXPECT_TRUE(fs::exists(config::project_report_dir(root(), "beta gamma") / "run.json"));

  // A rename whose save fails puts the history back where it was.
  common::set_write_fault(common::WriteFault{(root() / ".ombrix-app").string() + "/", 0});
  const auto unsaved = edit("beta gamma", "{\"name\":\"epsilon\"}");
  // Cleared right after the one edit and before any check, so that a failing check cannot leave
  // the fault set for later writes.
  common::set_write_fault(std::nullopt);
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_EQ(json(unsaved)["success"], false);
  // Name and history must agree after the failure: the settings still say "beta gamma", so
  // run.json has to be under that name and nothing may be left under "epsilon".
  EXPECT_EQ(stored().projects[0].name, "beta gamma");
  EXPECT_TRUE(fs::exists(config::project_report_dir(root(), "beta gamma") / "run.json"));
  EXPECT_FALSE(fs::exists(config::project_report_dir(root(), "epsilon")));
}

}  // namespace

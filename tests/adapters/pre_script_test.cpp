// The pre-run script rules: the tokenizer, the form check with its exact messages, the
// save check against the installed project, and the resolution into a program to start.
#include "adapters/pre_script.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "support/fixture_projects.h"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;
using Words = std::vector<std::string>;

// Quotes only join characters and are then dropped, so 'it''s' becomes its, and a word made of
// nothing but quotes disappears. An odd number of either quote gives nullopt, wherever it stands:
// a "it's" b fails for its single apostrophe, while a "b 'c' d" e has two and passes. An empty
// word list is a different answer from nullopt: the text was readable but held no words.
TEST(PreScriptTokenize, QuotesGroupAndVanish) {
  struct Case {
    std::string text;
    std::optional<Words> words;
  };
  // The second row mixes a tab, U+3000 and U+0085, and all of them separate words, so it yields
  // four. Splitting at ASCII blanks alone would leave "--x" and "y" joined.
  const Case cases[] = {
      {"npx bddgen", Words{"npx", "bddgen"}},
      {"  npx\tbddgen \u3000--x\u0085y  ", Words{"npx", "bddgen", "--x", "y"}},
      {"npx tool --name=\"two words\" 'it''s'", Words{"npx", "tool", "--name=two words", "its"}},
      {"a \"b 'c' d\" e", Words{"a", "b 'c' d", "e"}},
      {"a \"it's\" b", std::nullopt},  // one single quote in all, inside double quotes
      {"a\\ b", Words{"a\\", "b"}},    // no escapes
      {"x \"\" y ''", Words{"x", "y"}},
      {"\"unclosed", std::nullopt},
      {"one 'quote", std::nullopt},
      {"", Words{}},
      {"\u00a0", Words{}},
      {"npx\u200bbddgen", Words{"npx\u200bbddgen"}},  // U+200B is no white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adapters::tokenize(c.text), c.words) << c.text;
  }
}

// Only the text and the runtime are judged here; no project folder is passed, so whether a tool is
// installed plays no part. A blank script is valid, which means that no pre-script is set.
TEST(PreScriptForm, EachFormAndRefusalWithItsMessage) {
  struct Case {
    std::string runtime, script;
    std::optional<std::string> message;
  };
  const std::string ops(adapters::kShellOperators), unparsable(adapters::kUnparsable);
  const std::string node_forms(adapters::kNodeForms), npm_run(adapters::kOnlyNpmRun);
  const std::string pip(adapters::kNoPip), python_m(adapters::kOnlyPythonM);
  const std::string pip_module(adapters::kNoPipModule);
  // Operators are looked for before the form, and inside quotes too: python3 -c pass gets the
  // message about -m, but python3 -c 'print(1)' is refused for its parentheses. A line break
  // counts as an operator, whereas brackets, *, = and a backslash do not. A text of two quotes is
  // not blank yet yields no word, so it is unparsable. The module ban goes by the first dotted
  // part: pip.__main__ is refused, pipx is not.
  const Case cases[] = {
      {"node", "", std::nullopt},
      {"node", " \t ", std::nullopt},
      {"node", "npx bddgen", std::nullopt},
      {"node", "npx", "`npx` needs a binary name, e.g. `npx bddgen`."},
      {"node", "npm run gen --watch", std::nullopt},
      {"node", "npm run", npm_run},
      {"node", "npm install", npm_run},
      {"node", "npm ci x", npm_run},
      {"node", "npm exec tool", npm_run},
      {"node", "node gen.js", node_forms},
      {"node", "NPX bddgen", node_forms},
      {"anything", "yarn gen", node_forms},
      {"node", "npx bddgen; rm -rf /", ops},
      {"node", "npx bddgen \"a|b\"", ops},
      {"node", "npx bddgen $HOME", ops},
      {"node", "npx bddgen `id`", ops},
      {"node", "npx bddgen\nnpx other", ops},
      {"node", "npx a && b", ops},
      {"node", "npx gen > out", ops},
      {"node", "npx gen 50%", ops},
      {"node", "npx gen (x)", ops},
      {"node", "npx gen {x}", ops},
      {"node", "npx gen [x] * = \\", std::nullopt},
      {"node", "npx gen 'one", unparsable},
      {"node", "\"\"", unparsable},
      {"python", "pip install x", pip},
      {"python", "pip3 install x", pip},
      {"python", "pip3.11 install x", pip},
      {"python", "easy_install x", pip},
      {"python", "python gen.py", python_m},
      {"python", "python3 -c pass", python_m},
      {"python", "python3 -c 'print(1)'", ops},
      {"python", "python3.11 -m", python_m},
      {"python", "python -m pip install x", pip_module},
      {"python", "python3 -m ensurepip", pip_module},
      {"python", "python3.12 -m pip.__main__ install x", pip_module},
      {"python", "python -m pipx run x", std::nullopt},
      {"python", "python -m pytest --version", std::nullopt},
      {"python", "behave-gen --out x", std::nullopt},
      {"python", "pipx run tool", std::nullopt},
      {"python", "npx bddgen", std::nullopt},  // a program of the environment, checked later
      {"node", "pip install x", node_forms},
  };
  for (const auto& c : cases) {
    // The runtime is given as text so that a row can use a word that names no runtime; "anything"
    // is held to the Node forms.
    EXPECT_EQ(adapters::validate_form(c.script, common::Word<config::Runtime>(c.runtime).value()), c.message)
        << c.runtime << ": " << c.script;
  }
}

// A Node project with two tools in node_modules/.bin and two package.json scripts, one of
// them not a string.
class NodePreScript : public ::testing::Test {
 protected:
  // The tool files are empty and not executable, which is enough because these tests look tools up
  // and never start them. The "linked" entry points to a folder, so it shows that the lookup does
  // not ask for a regular file.
  void SetUp() override {
    write_file(dir_ / "package.json", R"({"scripts": {"gen": "bddgen", "odd": ["x"]}})");
    write_file(dir_ / "node_modules/.bin/bddgen", "");
    fs::create_directories(dir_ / "tools");
    fs::create_directory_symlink(dir_ / "tools", dir_ / "node_modules/.bin/linked");
  }
  fs::path project() const { return dir_.path(); }
  test_support::TempDir dir_;
};

TEST_F(NodePreScript, ResolvesToTheProjectsOwnTools) {
  struct Case {
    std::string script;
    std::optional<std::string> config;
    std::string program;  // relative to the project, or a bare name
    Words args;
  };
  // The run's config is added only to an npx tool and only when the script names none itself, as
  // "--config other.ts" or "--config=other.ts"; otherwise the tool would get two. An npm script
  // gets no config at all, since its arguments are passed on as written.
  const Case cases[] = {
      {"npx bddgen", std::nullopt, "node_modules/.bin/bddgen", {}},
      {"npx bddgen", "playwright.config.ts", "node_modules/.bin/bddgen", {"--config", "playwright.config.ts"}},
      {"npx bddgen --config other.ts", "playwright.config.ts", "node_modules/.bin/bddgen", {"--config", "other.ts"}},
      {"npx bddgen --config=other.ts -q", "p.ts", "node_modules/.bin/bddgen", {"--config=other.ts", "-q"}},
      {"npx linked x", std::nullopt, "node_modules/.bin/linked", {"x"}},
      {"npm run gen --watch", "playwright.config.ts", "npm", {"run", "gen", "--watch"}},
  };
  for (const auto& c : cases) {
    const auto r = adapters::resolve(project(), config::Runtime::kNode, c.script, c.config);
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error();
    // npm stays a bare name, to be found on PATH, while an npx tool becomes a full path inside the
    // project. That way a tool of the same name elsewhere on the machine cannot be picked up.
    EXPECT_EQ(r->program, c.program == "npm" ? fs::path("npm") : project() / c.program) << c.script;
    EXPECT_EQ(r->args, c.args) << c.script;
  }
  // The script text still says npm, but the project's manager decides the program, so "npm run
  // gen" now starts bun.
  auto doc = config::settings().load_velmora(project());
  doc.project_settings.package_manager = "bun";
  ASSERT_TRUE(config::settings().save_velmora(project(), doc).ok());
  const auto bun = adapters::resolve(project(), config::Runtime::kNode, "npm run gen", std::nullopt);
  ASSERT_TRUE(bun.ok());
  EXPECT_EQ(bun->program, "bun");
}

TEST_F(NodePreScript, RefusesWhatTheProjectDoesNotHold) {
  const std::string not_installed =
      "' is not installed in this project (node_modules/.bin). Install the project's dependencies first.";
  struct Case {
    std::string script, message;
  };
  // A script whose value is not a string is reported as if it did not exist. Blank scripts are an
  // error here, unlike in the form check and on saving, because resolving has to produce a
  // program. The "npm install" row shows that resolve applies the form rules itself and does not
  // rely on an earlier check.
  const Case cases[] = {
      {"npx missing", "'missing" + not_installed},
      {"npx ../../bin/sh", "'../../bin/sh" + not_installed},
      {"npx .bin\\bddgen", "'.bin\\bddgen" + not_installed},
      {"npm run nope", "package.json has no script named 'nope'."},
      {"npm run odd", "package.json has no script named 'odd'."},
      {"", "Pre-script is empty."},
      {"   ", "Pre-script is empty."},
      {"npm install", std::string(adapters::kOnlyNpmRun)},
  };
  for (const auto& c : cases) {
    const auto r = adapters::resolve(project(), config::Runtime::kNode, c.script, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.script;
    EXPECT_EQ(r.error(), c.message) << c.script;
  }
  // A file outside .bin that the slash would reach does not help.
  write_file(dir_ / "node_modules/sh", "");
  EXPECT_FALSE(adapters::resolve(project(), config::Runtime::kNode, "npx ../sh", std::nullopt).ok());
}

TEST_F(NodePreScript, SavingChecksWhatCanBeCheckedNow) {
  EXPECT_EQ(adapters::validate_for_save(project(), config::Runtime::kNode, "npx bddgen"), std::nullopt);
  EXPECT_EQ(adapters::validate_for_save(project(), config::Runtime::kNode, "npx missing"),
            "'missing' is not installed in this project (node_modules/.bin). Install the project's dependencies "
            "first.");
  EXPECT_EQ(adapters::validate_for_save(project(), config::Runtime::kNode, "npm run nope"),
            "package.json has no script named 'nope'.");
  // Saving an empty script has to work, or a script once set could not be taken out again.
  EXPECT_EQ(adapters::validate_for_save(project(), config::Runtime::kNode, ""), std::nullopt);
  // x is not installed either, but the form is checked first, so the message is about the
  // operator.
  EXPECT_EQ(adapters::validate_for_save(project(), config::Runtime::kNode, "npx x | y"),
            std::string(adapters::kShellOperators));

  // Without node_modules the npx tool cannot be checked yet; the npm script still is.
  test_support::TempDir fresh;
  write_file(fresh / "package.json", R"({"scripts": {"gen": "x"}})");
  EXPECT_EQ(adapters::validate_for_save(fresh.path(), config::Runtime::kNode, "npx anything"), std::nullopt);
  EXPECT_EQ(adapters::validate_for_save(fresh.path(), config::Runtime::kNode, "npm run gen"), std::nullopt);
  EXPECT_EQ(adapters::validate_for_save(fresh.path(), config::Runtime::kNode, "npm run other"),
            "package.json has no script named 'other'.");
}

// The environment is split over two folders on purpose: the interpreter lies in venv, the tool and
// the packages in .venv. Finding all three shows that a folder lacking the wanted file does not
// end the search.
TEST(PythonPreScript, ResolvesIntoTheVirtualEnvironment) {
  test_support::TempDir project;
  write_file(project / "venv/bin/python3", "");
  write_file(project / ".venv/bin/behave-gen", "");
  fs::create_directories(project / ".venv/lib/python3.11/site-packages/pytest");
  struct Case {
    std::string script;
    std::string program;
    Words args;
  };
  // The interpreter's version in the script is not matched: python3.11 runs the python3 that is
  // there. For pytest.main only the top package pytest has to be installed, while the full dotted
  // name is passed on unchanged.
  const Case cases[] = {
      {"python -m pytest --version", "venv/bin/python3", {"-m", "pytest", "--version"}},
      {"python3.11 -m pytest.main -q", "venv/bin/python3", {"-m", "pytest.main", "-q"}},
      {"behave-gen --out x", ".venv/bin/behave-gen", {"--out", "x"}},
  };
  for (const auto& c : cases) {
    // A config is given to every row and must not turn up in any arguments; adding it is a rule
    // for npx tools only.
    const auto r = adapters::resolve(project.path(), config::Runtime::kPython, c.script, std::string("ignored.ini"));
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error();
    EXPECT_EQ(r->program, project / c.program);
    EXPECT_EQ(r->args, c.args);
  }
  struct Refusal {
    std::string script, message;
  };
  // A module name with slashes is answered as not installed, while a tool name with a slash or
  // backslash gets a message of its own, so that a path cannot lead out of the environment's bin
  // folder. The last row is stopped by the form rules and needs no lookup.
  const Refusal refusals[] = {
      {"python -m black .", "Module 'black' is not installed in this project's virtualenv."},
      {"python -m /etc/passwd", "Module '/etc/passwd' is not installed in this project's virtualenv."},
      {"bin/tool", "Pre-script tool must be a bare name, not a path."},
      {"..\\tool", "Pre-script tool must be a bare name, not a path."},
      {"ruff check", "'ruff' is not installed in this project's virtualenv (.venv/bin)."},
      {"python3 -m ensurepip", std::string(adapters::kNoPipModule)},
  };
  for (const auto& c : refusals) {
    const auto r = adapters::resolve(project.path(), config::Runtime::kPython, c.script, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.script;
    EXPECT_EQ(r.error(), c.message) << c.script;
  }
}

// A project may be set up before its environment exists, so saving lets through what it cannot
// check yet, but running has nothing to start and must fail. The ban on pip depends on the text
// alone and therefore holds on saving even now.
TEST(PythonPreScript, WithoutAVirtualEnvironmentSavingPassesAndRunningFails) {
  test_support::TempDir project;
  EXPECT_EQ(adapters::validate_for_save(project.path(), config::Runtime::kPython, "python -m pytest"), std::nullopt);
  EXPECT_EQ(adapters::validate_for_save(project.path(), config::Runtime::kPython, "anything-at-all"), std::nullopt);
  EXPECT_EQ(adapters::validate_for_save(project.path(), config::Runtime::kPython, "pip install x"),
            std::string(adapters::kNoPip));
  const auto r = adapters::resolve(project.path(), config::Runtime::kPython, "python -m pytest", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "This Python project has no virtualenv (.venv/venv). A pre-script may only run tools installed in the "
            "project's venv.");

  // An empty interpreter file is enough to make the environment count as present. From then on
  // saving can check modules, and the script that passed a moment ago is refused.
  write_file(project / ".venv/bin/python", "");
  EXPECT_EQ(adapters::validate_for_save(project.path(), config::Runtime::kPython, "python -m pytest"),
            "Module 'pytest' is not installed in this project's virtualenv.");
}

TEST(PreScriptHelpers, PackageJsonScriptsMustBeStrings) {
  test_support::TempDir project;
  EXPECT_FALSE(adapters::package_json_has_script(project.path(), "gen"));
  // Only a string under an object named "scripts" at the top level counts. A number, an array in
  // place of the object, a key outside "scripts" and a top-level array all give false. The last
  // text lacks its closing brace, so malformed JSON is also answered with false and not with an
  // error.
  const std::pair<std::string, bool> cases[] = {
      {R"({"scripts": {"gen": "x"}})", true},    {R"({"scripts": {"gen": 1}})", false},
      {R"({"scripts": ["gen"]})", false},        {R"({"gen": "x"})", false},
      {R"([{"scripts": {"gen": "x"}}])", false}, {R"({"scripts": {"gen": "x"})", false},
  };
  for (const auto& [text, has] : cases) {
    write_file(project / "package.json", text);
    EXPECT_EQ(adapters::package_json_has_script(project.path(), "gen"), has) << text;
  }
  // The package.json left by the last row is still malformed, and the answer is npm all the same:
  // with no manager saved for the project, npm is the default.
  EXPECT_EQ(adapters::npm_program(project.path()), "npm");
}

}  // namespace

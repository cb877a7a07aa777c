/*
 * Pins down how Playwright config files are found by name in a folder and how project names are
 * picked out of a config's text. Inputs are small files in a temporary folder or literal strings,
 * and whole lists are compared, so order and duplicates count too.
 */
#include "runner/config_discovery.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using test_support::TempDir;
using test_support::write_file;

TEST(ConfigDiscovery, ConfigFilesAreFoundByNameDirectlyInTheFolder) {
  TempDir dir;
  for (const char* name :
       {"playwright.config.ts", "playwright.smoke.config.mjs", "playwright.config.js", "playwright.config.cjs",
        "playwright.config.ts.bak", "my-playwright.config.ts", "playwright.config.ts\n"}) {
    write_file(dir / name, "");
  }
  fs::create_directory(dir / "playwright.folder.config.ts");
  write_file(dir / "nested" / "playwright.config.ts", "");
  fs::create_symlink(dir / "playwright.config.ts", dir / "playwright.linked.config.js");
  // The result is sorted. The .cjs, .bak, prefixed and newline-ended names, the directory and the
  // nested file are left out, while a symlink to a config counts.
  EXPECT_EQ(runner::list_playwright_configs(dir.path()),
            (Names{"playwright.config.js", "playwright.config.ts", "playwright.linked.config.js",
                   "playwright.smoke.config.mjs"}));
  EXPECT_EQ(runner::list_playwright_configs(dir / "absent"), Names{});
}

TEST(ConfigDiscovery, ProjectNamesAreReadFromTheText) {
  // The text is matched, not evaluated: a template holding ${base} is skipped, mismatched quotes
  // still give mixed, and a name outside projects is returned too.
  const std::pair<std::string, Names> cases[] = {
      {"projects: [{ name: 'chromium' }, { name: \"firefox\" }, { name: `webkit` }]",
       {"chromium", "firefox", "webkit"}},
      {"projects: [{ name: `${base}-mobile` }, { name: 'desktop' }]", {"desktop"}},
      {"{ name: \"mixed' }", {"mixed"}},
      {"use: { storage: { name:'nested' } }, projects: [{name:\t'a'}, {name: 'a'}]", {"nested", "a", "a"}},
      {"{ name: '' }, { name: 'é' }", {"é"}},
      {"no names here", {}},
  };
  for (const auto& [text, names] : cases) EXPECT_EQ(runner::written_project_names(text), names) << text;
}

TEST(ConfigDiscovery, ProjectsOfAConfigFile) {
  TempDir dir;
  write_file(dir / "playwright.config.ts", "export default { projects: [{ name: 'api' }, { name: 'ui\xff' }] };");
  // The lone byte 0xff is not UTF-8 and comes back as U+FFFD.
  EXPECT_EQ(runner::list_projects_from_config(dir.path(), "playwright.config.ts"), (Names{"api", "ui\xEF\xBF\xBD"}));
  EXPECT_EQ(runner::list_projects_from_config(dir.path(), "absent.config.ts"), Names{});
}

}  // namespace

// A settings object keeps its caches, set-aside memory and save count to itself: a server
// reads what the object it was handed remembers, and a test that makes its own starts
// from nothing another one left behind.
#include "config/settings.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using test_support::TempDir;
using test_support::write_file;

TEST(Settings, EachObjectKeepsItsOwnCacheAndSaveCount) {
  TempDir root;
  const auto p = root / ".ombrix-app/settings.json";
  write_file(p, R"({"auth_mode": "aaa"})");
  config::Settings first;
  EXPECT_EQ(first.load_runner_config(root.path()).auth_mode.value().text(), "aaa");

  // A change the file's stamp does not show: the object that read it answers its copy, a
  // new one reads the file.
  ASSERT_TRUE(test_support::replace_keeping_stamp(p, R"({"auth_mode": "bbb"})"));
  config::Settings second;
  EXPECT_EQ(first.load_runner_config(root.path()).auth_mode.value().text(), "aaa");
  EXPECT_EQ(second.load_runner_config(root.path()).auth_mode.value().text(), "bbb");

  const auto before = second.runner_config_version(root.path()).saves;
  ASSERT_TRUE(first.save_runner_config(root.path(), config::RunnerConfig{}).ok());
  EXPECT_EQ(second.runner_config_version(root.path()).saves, before);
  EXPECT_FALSE(first.load_runner_config(root.path()).auth_mode.has_value());
}

TEST(Settings, ASetAsideDocumentIsRememberedByTheObjectThatReadIt) {
  TempDir root;
  write_file(root / ".ombrix-app/settings.json", "{ damaged");
  const auto state = config::StateRootPath(root.path());
  const auto project = root / "shop";
  write_file(config::velmora_path_in(state, project), "{ damaged");

  config::Settings reader;
  EXPECT_TRUE(reader.load_runner_config(root.path()).unreadable);
  EXPECT_TRUE(reader.load_velmora_in(state, project).unreadable);
  // The damaged files were set aside: the object that found them keeps refusing to write
  // defaults over them.
  EXPECT_TRUE(reader.load_runner_config(root.path()).unreadable);
  EXPECT_TRUE(reader.load_velmora_in(state, project).unreadable);

  config::Settings fresh;
  EXPECT_FALSE(fresh.load_runner_config(root.path()).unreadable);
  EXPECT_FALSE(fresh.load_velmora_in(state, project).unreadable);
}

}  // namespace

// TaskSpec: the plain description of every outside program the system starts (test
// runners, package managers, docker, git, node, secret helpers). Builders fill one in;
// executors borrow it read-only and turn it into a process with `to_command`.
//
// Every text field is UTF-8: whatever is handed in (a string, a path) passes through
// `executor::text`, which replaces each invalid sequence by U+FFFD. `cwd` alone keeps
// the exact path bytes it was given. No operation fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "executor/process.h"

namespace executor {

// Lossy UTF-8 text of a string or of a path's bytes.
std::string text(std::string_view bytes);
std::string text(const std::filesystem::path& path);
inline std::string text(const std::string& s) { return text(std::string_view(s)); }
inline std::string text(const char* s) { return text(std::string_view(s)); }

struct TaskSpec {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // Absent: no limit. Builders assign it directly once the rest is built.
  std::optional<std::chrono::nanoseconds> timeout;
  // Added to the child's inherited environment; each key once.
  std::unordered_map<std::string, std::string> env;

  TaskSpec(std::string_view program_text, std::filesystem::path working_dir)
      : program(text(program_text)), cwd(std::move(working_dir)) {}
  TaskSpec(const std::filesystem::path& program_path, std::filesystem::path working_dir)
      : program(text(program_path)), cwd(std::move(working_dir)) {}
  TaskSpec(const char* program_text, std::filesystem::path working_dir)
      : TaskSpec(std::string_view(program_text), std::move(working_dir)) {}
  TaskSpec(const std::string& program_text, std::filesystem::path working_dir)
      : TaskSpec(std::string_view(program_text), std::move(working_dir)) {}

  TaskSpec& arg(std::string_view value);
  TaskSpec& arg(const std::filesystem::path& value);
  TaskSpec& arg(const char* value) { return arg(std::string_view(value)); }
  TaskSpec& arg(const std::string& value) { return arg(std::string_view(value)); }
  TaskSpec& add_args(std::initializer_list<std::string_view> values);
  TaskSpec& add_args(const std::vector<std::string>& values);
  TaskSpec& add_env(std::string_view key, std::string_view value);
  TaskSpec& add_env(std::string_view key, const std::filesystem::path& value);
  TaskSpec& add_env(std::string_view key, const char* value) { return add_env(key, std::string_view(value)); }
  TaskSpec& add_env(std::string_view key, const std::string& value) { return add_env(key, std::string_view(value)); }
  TaskSpec& add_envs(std::unordered_map<std::string, std::string> values);

  // The process command: program, arguments in order, the env pairs over the inherited
  // environment (which never holds the server's credentials: executor/child_env.h), the
  // working directory. Time limit and stream wiring are the executor's.
  executor::Command to_command() const;

  // "program arg1 arg2", no quoting; the program alone when there are no arguments.
  std::string display() const;
};

}  // namespace executor

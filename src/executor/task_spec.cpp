/*
 * Fills in a task description and turns it into a startable command. The builder methods decode
 * text before storing it, so the conversion and the display line use the fields as they stand.
 */
#include "executor/task_spec.h"

#include "common/utf8.h"

namespace executor {

std::string text(std::string_view bytes) { return common::decode_lossy(bytes); }

std::string text(const std::filesystem::path& path) { return common::decode_lossy(path.native()); }

TaskSpec& TaskSpec::arg(std::string_view value) {
  args.push_back(text(value));
  return *this;
}

TaskSpec& TaskSpec::arg(const std::filesystem::path& value) {
  args.push_back(text(value));
  return *this;
}

TaskSpec& TaskSpec::add_args(std::initializer_list<std::string_view> values) {
  args.reserve(args.size() + values.size());
  for (const auto v : values) args.push_back(text(v));
  return *this;
}

TaskSpec& TaskSpec::add_args(const std::vector<std::string>& values) {
  args.reserve(args.size() + values.size());
  for (const auto& v : values) args.push_back(text(v));
  return *this;
}

TaskSpec& TaskSpec::add_env(std::string_view key, std::string_view value) {
  // The key is decoded before the lookup, so keys that differ only in invalid bytes can become one
  // entry, where the later value wins.
  env[text(key)] = text(value);
  return *this;
}

TaskSpec& TaskSpec::add_env(std::string_view key, const std::filesystem::path& value) {
  env[text(key)] = text(value);
  return *this;
}

TaskSpec& TaskSpec::add_envs(std::unordered_map<std::string, std::string> values) {
  // Map iteration order is unspecified, so if two incoming keys decode to the same text, either
  // value may remain.
  for (auto& [k, v] : values) env[text(k)] = text(v);
  return *this;
}

executor::Command TaskSpec::to_command() const {
  executor::Command command(program);
  for (const auto& a : args) command.arg(a);
  for (const auto& [k, v] : env) command.env(k, v);
  command.current_dir(cwd);
  return command;
}

std::string TaskSpec::display() const {
  std::string out = program;
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

}  // namespace executor

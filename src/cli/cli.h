// The command line: the one record `Cli` that start-up and every command-line mode read.
//
// The program has no subcommands: 31 flat arguments plus the parser's -h/--help and
// -V/--version. `parse_cli` is the whole parser and touches nothing but its inputs;
// `Cli::parse` runs it on the process arguments and ends the process on help, version
// (status 0) and usage errors (status 2, message, usage line and a hint on standard
// error). Only --port reads the environment here: OMBRIX_PORT stands in for an absent
// --port, and an empty value counts as absent. The parser checks no relation between
// options; the consuming mode judges them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

inline constexpr std::string_view kProgramName = "ombrix";
inline constexpr std::uint16_t kDefaultPort = 3000;

struct Cli {
  std::vector<std::string> files;
  std::optional<std::string> clone;
  std::optional<std::string> clone_name;
  std::optional<std::string> clone_branch;
  std::optional<std::string> clone_port;  // judged by the clone command, not the parser
  std::optional<std::string> clone_subdir;
  std::optional<std::string> browser;
  bool headed = false;
  std::optional<std::uint32_t> workers;
  std::optional<std::uint32_t> retries;
  std::optional<std::string> grep;
  bool list = false;
  bool ui = false;
  bool debug = false;
  std::optional<std::filesystem::path> project_dir;
  std::optional<std::filesystem::path> report_dir;
  std::optional<std::filesystem::path> config;
  bool skip_setup = false;
  bool update_snapshots = false;
  std::optional<std::string> env;
  std::optional<std::string> script;
  bool serve = false;
  std::uint16_t port = kDefaultPort;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::optional<std::string> migrate_storage;
  std::optional<std::string> secrets_import;
  std::optional<std::string> to;
  std::optional<std::string> into_workflow;
  bool dry_run = false;
  std::optional<std::filesystem::path> verify_pack;

  // Parses the process arguments; returns only on success (see the file comment).
  static Cli parse(int argc, const char* const* argv);
};

// Help, version or a usage error: what to print and the exit status.
struct ParseExit {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// `args` are the process arguments, the program path first (its file name is the name in
// the usage line); `lookup` answers environment variables.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args, const EnvLookup& lookup);

}  // namespace cli

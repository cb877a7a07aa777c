// Fake programs first on PATH: a test puts a script named like a tool the program runs
// (`curl`, `docker`, `git`, `ssh`, `npx`) ahead of the real one for the life of an
// object, tells it what to answer, and reads back what it was given.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A shell script named `name` in a folder of its own, put first on PATH while the object
// lives (fakes made later come before earlier ones). Each run records its arguments
// (NUL-separated) and its standard input, runs `extra` (shell lines that see the folder
// as "$d"), then answers with the canned output, error and exit status (none, none and 0
// until answer() is called). A later run replaces what an earlier one recorded; runs()
// counts them all.
class FakeProgram {
 public:
  explicit FakeProgram(std::string name, const std::string& extra = "")
      : name_(std::move(name)), path_("PATH", dir_.path().string() + ":" + current_path()) {
    write_script(
        "#!/bin/sh\n"
        "d=\"$(dirname \"$0\")\"\n"
        "echo >> \"$d/runs\"\n"
        ": > \"$d/argv\"\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$d/argv\"; done\n" +
        extra +
        "cat > \"$d/stdin\"\n"
        "[ -f \"$d/out\" ] && cat \"$d/out\"\n"
        "[ -f \"$d/err\" ] && cat \"$d/err\" >&2\n"
        "exit \"$(cat \"$d/code\" 2>/dev/null || echo 0)\"\n");
  }
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  void answer(const std::string& out, int code = 0, const std::string& err = "") {
    write_file(dir_ / "out", out);
    write_file(dir_ / "err", err);
    write_file(dir_ / "code", std::to_string(code));
  }
  // Replaces the script by one that exits at once without reading its input.
  void exit_without_reading() { write_script("#!/bin/sh\nexit 0\n"); }

  bool ran() const { return std::filesystem::exists(dir_ / "argv"); }
  std::size_t runs() const { return read_file(dir_ / "runs").size(); }
  // The arguments of the last run, without the program name.
  std::vector<std::string> argv() const {
    std::vector<std::string> out;
    const std::string raw = read_file(dir_ / "argv");
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        out.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  // The standard input of the last run.
  std::string input() const { return read_file(dir_ / "stdin"); }

  // The script's folder, where `extra` lines may leave files for the test.
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path program() const { return dir_ / name_; }

 private:
  static std::string current_path() {
    const char* p = ::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }
  void write_script(const std::string& text) {
    write_file(program(), text);
    ::chmod(program().c_str(), 0755);
  }

  TempDir dir_;
  std::string name_;
  ScopedEnv path_;
};

// `curl`: also copies the file named after a "-K" other than "-" together with where that
// name leads (links resolved: "/memfd:<name> (deleted)" for an in-memory file).
class FakeCurl : public FakeProgram {
 public:
  FakeCurl()
      : FakeProgram("curl",
                    "prev=\n"
                    "for a in \"$@\"; do\n"
                    "  if [ \"$prev\" = -K ] && [ \"$a\" != - ]; then\n"
                    "    cp \"$a\" \"$d/kfile\"; readlink -f \"$a\" > \"$d/kfile.where\"\n"
                    "  fi\n"
                    "  prev=\"$a\"\n"
                    "done\n") {}

  std::string k_file() const { return read_file(dir() / "kfile"); }
  std::string k_file_location() const {
    std::string m = read_file(dir() / "kfile.where");
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
  }
};

}  // namespace test_support

// Processes found by the mark in their starting environment, wherever their group went.
#include "executor/marked_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/fd.h"
#include "executor/process.h"
#include "support/process_state.h"

namespace {

using test_support::process_ended;

const std::string kMark = "0123456789abcdef0123456789abcdef";
// The form NAME=value is how a variable stands in /proc/PID/environ, where zero bytes separate the
// entries.
const std::string kEntry = std::string(executor::kChildMarkVar) + "=" + kMark;

bool holds(const std::string& text, const std::string& entry = kEntry) {
  // A memory file takes the place of /proc/PID/environ. The offset is put back after the write,
  // since a plain read would otherwise begin at the end and find nothing.
  common::Fd fd(::memfd_create("environ", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(fd.get(), 0, SEEK_SET);
  return executor::environment_holds(fd.get(), entry);
}

TEST(MarkedProcesses, AnEntryCountsOnlyWholeWhereverTheReadsCutIt) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool holds;
  };
  // A match has to begin at the start of the text or after a zero byte, and end at a zero byte or
  // the end of the text. A longer name, a longer or shorter value and the entry inside another
  // value all fail.
  const Case cases[] = {
      {kEntry, true},
      {"A=1\0"s + kEntry, true},
      {kEntry + "\0B=2\0"s, true},
      {"A=1\0"s + kEntry + "\0"s, true},
      {"X"s + kEntry + "\0"s, false},
      {kEntry + "0\0"s, false},
      {kEntry.substr(0, kEntry.size() - 1) + "\0"s, false},
      {"OTHER="s + kEntry + "\0"s, false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(holds(c.text), c.holds) << c.text;
  // Around the end of the first and of a later read, and far past it.
  for (const std::size_t read_end : {16384u, 3u * 16384u}) {
    // Slides the entry bytewise across the boundary: at first it ends two bytes before it, at last
    // it starts two bytes after it, and in between the cut falls at every place inside it.
    for (std::size_t start = read_end - kEntry.size() - 2; start <= read_end + 2; ++start) {
      // P= takes two bytes and the zero byte one, so start - 3 filler bytes put the entry exactly
      // at offset start.
      const std::string text = "P=" + std::string(start - 3, 'x') + "\0"s + kEntry + "\0Z=1\0"s;
      EXPECT_TRUE(holds(text)) << "entry at " << start;
      EXPECT_FALSE(holds(text, kEntry + "0")) << "entry at " << start;
    }
  }
  EXPECT_FALSE(holds(kEntry, std::string(executor::kMaxMarkEntry + 1, 'x')));
}

TEST(MarkedProcesses, EveryProcessThatStartedWithTheMarkIsEndedAndNoOther) {
  struct Started {
    std::string what;
    executor::Command command;
    bool marked;
  };
  const auto sleeper = [](const std::string& program) {
    executor::Command c(program);
    // setsid replaces itself with sleep in a new session, where a kill aimed at the old process
    // group would miss it.
    if (program != "sleep") c.arg("sleep");
    c.arg("300").stdin_mode(executor::Stdio::kNull);
    return c;
  };
  std::vector<Started> table = {
      {"marked", sleeper("sleep"), true},
      {"marked, in a session of its own", sleeper("setsid"), true},
      {"marked after a large environment", sleeper("sleep"), true},
      {"another mark", sleeper("sleep"), false},
      {"the entry as another variable's value", sleeper("sleep"), false},
      {"unmarked", sleeper("sleep"), false},
  };
  table[0].command.env(executor::kChildMarkVar, kMark);
  table[1].command.env(executor::kChildMarkVar, kMark);
  // The filler alone spans more than six reads of 16384 bytes, so the search may have to go on
  // well past the first.
  table[2].command.env("LARGE", std::string(100000, 'x')).env(executor::kChildMarkVar, kMark);
  table[3].command.env(executor::kChildMarkVar, kMark + "0");
  table[4].command.env("OTHER", kEntry);
  std::vector<executor::Child> children;
  test_support::KillAtEnd cleanup;
  for (auto& s : table) {
    auto child = s.command.spawn();
    ASSERT_TRUE(child.ok()) << s.what;
    cleanup.add({child->id()});
    children.push_back(std::move(child).value());
  }
  // The environment is the child's own once it runs the program.
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The first argument reads sleep only after exec, and under setsid only after its second exec,
    // when the new session exists too.
    ASSERT_TRUE(test_support::eventually(
        [&] {
          std::ifstream in("/proc/" + std::to_string(children[i].id()) + "/cmdline");
          std::string argv0;
          std::getline(in, argv0, '\0');
          return argv0 == "sleep";
        },
        std::chrono::seconds(10)))
        << table[i].what;
  }

  // Three of the six carry the exact entry; a mark with one more character and the entry as the
  // value of OTHER do not count.
  EXPECT_EQ(executor::end_marked_processes(kEntry), 3u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].marked) {
      EXPECT_EQ(children[i].wait()->signal().value_or(0), SIGKILL) << table[i].what;
    } else {
      EXPECT_FALSE(process_ended(children[i].id())) << table[i].what;
    }
  }
  for (auto& c : children) {
    (void)c.kill();
    (void)c.wait();
  }
  EXPECT_EQ(executor::end_marked_processes(""), 0u);
}

}  // namespace

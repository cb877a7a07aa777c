// From POST /api/run to the start of the run's first child process, through the built
// server on 127.0.0.1: the body and session checks, the slot, the run body's hand-over to
// the blocking pool, the project and env-file checks, the run folder and the spawn. The
// test command is a stand-in `npx` first on PATH that marks its start with a file (its
// modification time is the start) and exits; the time runs from just before the request
// is written to the socket. Each run is awaited to its end (untimed) before the next.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "net/http_test_support.h"
#include "support/accounts.h"
#include "support/instance.h"

namespace {

namespace fs = std::filesystem;

std::optional<std::chrono::system_clock::time_point> mark_time(const fs::path& mark) {
  struct stat st {};
  if (::stat(mark.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void BM_RunStartToChildStart(benchmark::State& st) {
  test_support::Instance inst;
  const fs::path dir = inst.path();
  config::RunnerConfig cfg;
  cfg.users = {test_support::account("sam", "superAdmin")};
  inst.save(cfg);
  fs::create_directories(dir / "node_modules" / "@playwright" / "test");
  std::ofstream(dir / "package.json") << "{}";
  auto doc = config::settings().load_velmora_in(dir, dir);
  config::Workflow w;
  w.id = "w";
  w.name = "w";
  w.enabled = true;
  w.steps = {{"", "chromium", std::nullopt, std::nullopt}};
  doc.workflows = {w};
  (void)config::settings().save_velmora_in(dir, dir, doc);
  const fs::path bin = dir / "fakebin";
  const fs::path mark = dir / "started";
  fs::create_directories(bin);
  std::ofstream(bin / "npx") << "#!/bin/sh\n: > '" << mark.string() << "'\nexit 0\n";
  fs::permissions(bin / "npx", fs::perms::owner_all);
  test_support::ServerProcess server(dir, {}, {"PATH=" + bin.string() + ":" + std::getenv("PATH")});
  if (server.port() == 0) {
    st.SkipWithError("the server did not start");
    return;
  }
  const std::string body = R"({"workflow":"w"})";
  const std::string request =
      "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + inst.cookie("sam") +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string status_request =
      "GET /api/run/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + inst.cookie("sam") + "\r\n\r\n";
  for (auto _ : st) {
    fs::remove(mark);
    const int fd = test_support::connect_to(server.port());
    const auto t0 = std::chrono::system_clock::now();
    test_support::send_all(fd, request);
    std::optional<std::chrono::system_clock::time_point> started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(started = mark_time(mark)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const std::string answer = test_support::read_until_closed(fd, std::chrono::seconds(5));
    ::close(fd);
    if (!started || answer.find("\"started\"") == std::string::npos) {
      st.SkipWithError(("the run did not start: " + answer).c_str());
      return;
    }
    st.SetIterationTime(std::chrono::duration<double>(*started - t0).count());
    // Untimed: the run ends (nothing to record) before the next one starts.
    while (test_support::raw_exchange(server.port(), status_request).find("\"running\"") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}
BENCHMARK(BM_RunStartToChildStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();

// Reading and writing a large Playwright JSON report: 100,000 tests in 1,000 spec files,
// written the way Playwright writes it (pretty, with the members the report tree does
// not keep: locations, ids, worker indexes, stdout, annotations, steps).
//
// The reader is measured beside two general parsers over the same text: nlohmann's DOM
// parse and, when libsimdjson-dev is installed, simdjson's DOM parse (the same-run ratio
// of bytes per second is the figure to compare; the machine may be shared, and
// BM_InterleavedWithSimdjson gives the ratio as the median of pairs timed back to back,
// the figure least moved by a changing load). The reads run under the program's
// allocator policy (common/allocator.h), and the timed read with its freeing also counts
// the allocations one read makes ("allocs").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/allocator.h"
#include "report/report.h"

#if defined(OMBRIX_BENCH_SIMDJSON)
#include <simdjson.h>
#endif
#include <nlohmann/json.hpp>

namespace {
// Every allocation through operator new in this program, counted on the one thread the
// benchmarks run on.
std::size_t g_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The replaced pair is malloc and free, which the compiler cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

void add_result(std::string& out, int n, bool failed, int retry) {
  out += "                {\n";
  out += "                  \"workerIndex\": " + std::to_string(n % 8) + ",\n";
  out += std::string("                  \"status\": \"") + (failed ? "failed" : "passed") + "\",\n";
  out += "                  \"duration\": " + std::to_string(100 + (n * 37) % 5000) + ",\n";
  out += "                  \"errors\": [";
  if (failed) {
    out +=
        "\n                    {\n                      \"message\": \"Error: "
        "expect(received).toHaveText(expected)\\n\\nExpected string: \\\"Dashboard\\\"\\nReceived string: "
        "\\\"Login\\\"\\nCall log:\\n  - waiting for locator('#title-" +
        std::to_string(n) + "')\",\n";
    out +=
        "                      \"stack\": \"Error: expect(received).toHaveText(expected)\\n    at "
        "/app/tests/file.spec.ts:" +
        std::to_string(n % 400) + ":17\",\n";
    out +=
        "                      \"location\": {\n                        \"file\": \"/app/tests/file.spec.ts\",\n       "
        "                 \"column\": 17,\n                        \"line\": " +
        std::to_string(n % 400) + "\n                      }\n                    }\n                  ";
  }
  out += "],\n";
  out += "                  \"stdout\": [],\n";
  out += "                  \"stderr\": [],\n";
  out += "                  \"retry\": " + std::to_string(retry) + ",\n";
  out += "                  \"startTime\": \"2025-01-01T10:00:00.000Z\",\n";
  out += "                  \"annotations\": [],\n";
  out += "                  \"attachments\": [";
  if (failed) {
    out +=
        "\n                    {\n                      \"name\": \"screenshot\",\n                      "
        "\"contentType\": \"image/png\",\n                      \"path\": \"/app/test-results/t" +
        std::to_string(n) + "/test-failed-1.png\"\n                    }\n                  ";
  }
  out += "]\n                }";
}

std::string make_report(int files, int tests_per_file) {
  std::string out;
  out.reserve(static_cast<std::size_t>(files) * static_cast<std::size_t>(tests_per_file) * 1100);
  out += "{\n  \"config\": {\n    \"version\": \"1.49.0\",\n    \"workers\": 8\n  },\n  \"suites\": [";
  int n = 0;
  for (int f = 0; f < files; ++f) {
    out += f ? ",\n" : "\n";
    const std::string file = "tests/area" + std::to_string(f % 20) + "/feature" + std::to_string(f) + ".spec.ts";
    out += "    {\n      \"title\": \"" + file + "\",\n      \"file\": \"" + file +
           "\",\n      \"column\": 0,\n      \"line\": 0,\n      \"specs\": [],\n      \"suites\": [";
    const int groups = 2;
    const int specs_per_group = tests_per_file / groups / 2;
    for (int g = 0; g < groups; ++g) {
      out += g ? ",\n" : "\n";
      out += "        {\n          \"title\": \"Feature " + std::to_string(f) + " group " + std::to_string(g) +
             "\",\n          \"file\": \"" + file + "\",\n          \"line\": " + std::to_string(3 + g) +
             ",\n          \"column\": 6,\n          \"specs\": [";
      for (int s = 0; s < specs_per_group; ++s) {
        out += s ? ",\n" : "\n";
        out += "            {\n              \"title\": \"does thing number " + std::to_string(s) +
               " \\u2014 with \\\"quotes\\\"\",\n              \"ok\": true,\n              \"tags\": [\"@smoke\", "
               "\"@REQ-" +
               std::to_string(s % 50) + "\"],\n              \"id\": \"" + std::to_string(1000000 + n) +
               "-abcdef\",\n              \"file\": \"" + file +
               "\",\n              \"line\": " + std::to_string(10 + s) +
               ",\n              \"column\": 5,\n              \"tests\": [";
        for (int p = 0; p < 2; ++p, ++n) {
          const bool failed = n % 10 == 3;
          out += p ? ",\n" : "\n";
          out += std::string(
                     "              {\n                \"timeout\": 30000,\n                \"annotations\": [],\n") +
                 "                \"expectedStatus\": \"passed\",\n                \"projectName\": \"" +
                 (p ? "firefox" : "chromium") + "\",\n                \"results\": [\n";
          add_result(out, n, failed, 0);
          if (failed) {
            out += ",\n";
            add_result(out, n + 1, false, 1);
          }
          out += std::string("\n                ],\n                \"status\": \"") + (failed ? "flaky" : "expected") +
                 "\"\n              }";
        }
        out += "\n              ]\n            }";
      }
      out += "\n          ]\n        }";
    }
    out += "\n      ]\n    }";
  }
  out +=
      "\n  ],\n  \"errors\": [],\n  \"stats\": {\n    \"startTime\": \"2025-01-01T10:00:00.000Z\",\n    \"duration\": "
      "123456.789,\n    \"expected\": 90000,\n    \"skipped\": 0,\n    \"unexpected\": 0,\n    \"flaky\": 10000\n  "
      "}\n}";
  return out;
}

// The program's allocator policy, for every benchmark here (it is set before main in the
// program too).
[[maybe_unused]] const bool kPolicy = common::ensure_policy();

const std::string& big_report() {
  static const std::string text = make_report(1000, 100);
  return text;
}

void BM_ReadPlaywrightReport(benchmark::State& state) {
  const std::string& text = big_report();
  std::size_t tests = 0;
  const std::size_t allocations_before = g_allocations;
  for (auto _ : state) {
    auto r = report::read_report(text);
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    tests = 0;
    for (const auto& f : r->suites) {
      for (const auto& g : *f.suites) {
        for (const auto& s : g.specs) tests += s.tests.size();
      }
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["tests"] = static_cast<double>(tests);
  state.counters["allocs"] =
      static_cast<double>(g_allocations - allocations_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadPlaywrightReport)->Unit(benchmark::kMillisecond)->MinTime(3);

// The same read with the freeing of the report left out of the timing: the general
// parsers below keep their buffers from one parse to the next, the report tree cannot.
void BM_ReadPlaywrightReportNoFree(benchmark::State& state) {
  const std::string& text = big_report();
  for (auto _ : state) {
    auto r = report::read_report(text);
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    { auto gone = std::move(r); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPlaywrightReportNoFree)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = big_report();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->MinTime(3);

#if defined(OMBRIX_BENCH_SIMDJSON)
// simdjson's DOM parse with one parser reused across iterations (its usual best case);
// the padded copy is made once, outside the timing.
void BM_SimdjsonDomParse(benchmark::State& state) {
  const std::string& text = big_report();
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson refused the report");
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDomParse)->Unit(benchmark::kMillisecond)->MinTime(3);

// The reader (its freeing included) and simdjson's DOM parse in alternation, each pair
// timed back to back so that both meet the same load: "ratio" is the median over the pairs
// of simdjson's time divided by the reader's (the reader's speed as a fraction of
// simdjson's), "ratio_min" and "ratio_max" its spread.
void BM_InterleavedWithSimdjson(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& text = big_report();
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      auto r = report::read_report(text);
      if (!r.ok()) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(r);
    }
    const auto t1 = Clock::now();
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson refused the report");
      return;
    }
    benchmark::DoNotOptimize(doc);
    const auto t2 = Clock::now();
    ratios.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(ratios.begin(), ratios.end());
  if (ratios.empty()) return;
  state.counters["ratio"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  state.counters["pairs"] = static_cast<double>(ratios.size());
}
BENCHMARK(BM_InterleavedWithSimdjson)->Unit(benchmark::kMillisecond)->MinTime(6);
#endif

void BM_WriteReportCompact(benchmark::State& state) {
  const report::Report r = *report::read_report(big_report());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = report::to_compact(r);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_WriteReportCompact)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_WriteReportPretty(benchmark::State& state) {
  const report::Report r = *report::read_report(big_report());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = report::to_pretty(r);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_WriteReportPretty)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();

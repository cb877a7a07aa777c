/*
 * Turns a report's tree of suites, specs and tests into flat lists with one entry per test. A
 * single recursive walk works out each test's file and title path and hands them to a visitor; the
 * row, key and storage lists are all built by such visitors, so they agree on order and keys.
 * Reports that are already flat have their own walk, which follows the same file and title rules.
 * Flattened rows can be shared through a process-wide cache guarded by a mutex.
 */
#include "report/cross_run.h"

#include <map>
#include <mutex>

#include "common/js_trim.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "common/utf8.h"
#include "report/text_clean.h"

OMBRIX_WRITTEN_FIELDS(report::TestRow, std::make_tuple(field("key", &R::key), field("file", &R::file),
                                                       field("title", &R::title), field("titlePath", &R::titlePath),
                                                       field("tags", &R::tags), field("project", &R::project),
                                                       field("status", &R::status), field("durationMs", &R::durationMs),
                                                       field("errorMessage", &R::errorMessage, kOmitEmpty)));
OMBRIX_TS_ANSWER(report::TestRow, TestRow);

namespace report {
namespace {

// A suite's own file when it holds something other than JavaScript white space.
const Text* usable_file(const report::Suite& suite) {
  // The pointer refers into the suite and is valid only as long as the suite is.
  if (suite.file && !common::js_is_blank(*suite.file)) return &*suite.file;
  return nullptr;
}

// An empty spec title adds neither text nor separator. Titles {"Login", "Form"} with spec
// "submits" give three parts joined by two separators; with no suite titles the result is the spec
// title alone.
std::string join_title_path(const std::vector<std::string>& titles, std::string_view spec_title) {
  std::string out;
  for (const auto& t : titles) {
    if (!out.empty()) out += kTitleSeparator;
    out += t;
  }
  if (!spec_title.empty()) {
    if (!titles.empty()) out += kTitleSeparator;
    out += spec_title;
  }
  return out;
}

// The first `max` code points of a valid UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t max) {
  // pos moves by whole code points, so the cut never splits a character: "aé" with max 1 gives one
  // byte, with max 2 all three.
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < max) {
    common::next_code_point(text, pos);
    ++count;
  }
  return std::string(text.substr(0, pos));
}

// Lines split at "\n", a "\r" before the "\n" dropped; a final line break adds no line.
std::vector<std::string_view> split_lines(std::string_view text, std::size_t max_lines) {
  // The lines are views into text, which must outlive them. "a\r\nb\n" gives "a" and "b"; a last
  // line without "\n" is kept as it stands, even if it ends in "\r".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size() && lines.size() < max_lines) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// The number of tests walk_suite visits: every test of every spec, nested suites included.
std::size_t test_count(const report::Suite& suite) {
  std::size_t count = 0;
  for (const auto& spec : suite.specs) count += spec.tests.size();
  if (suite.suites) {
    for (const auto& child : *suite.suites) count += test_count(child);
  }
  return count;
}

// Orders by folder first and run id second, so equal run ids in different report folders stay
// separate entries.
struct CacheKey {
  std::string report_dir;
  std::string run_id;
  bool operator<(const CacheKey& o) const {
    return report_dir != o.report_dir ? report_dir < o.report_dir : run_id < o.run_id;
  }
};

constexpr std::size_t kCacheLimit = 512;

// lock guards rows; hold it for every lookup or change.
struct FlattenCache {
  std::mutex lock;
  std::map<CacheKey, SharedRows> rows;
};

// Initialising a function-local static is thread-safe, so concurrent first calls share one cache.
// As it is not destroyed, threads still running during process exit can keep using it.
FlattenCache& flatten_cache() {
  static FlattenCache* cache = new FlattenCache();  // lives until the process ends
  return *cache;
}

}  // namespace

// Adds up every result of the test, not just the last: results of 1200 and 300 give 1500, and no
// results give 0.
double duration_sum(const report::Test& test) {
  double sum = 0;
  for (const auto& r : test.results) sum += r.duration;
  return sum;
}

// The reserved 4 covers the two "::" separators. "a.spec.ts", "Login" and "chromium" give
// "a.spec.ts::Login::chromium". The key matches tests across runs, so a changed format would no
// longer match keys already stored.
std::string test_key(std::string_view file, std::string_view title_path, std::string_view project) {
  std::string key;
  key.reserve(file.size() + title_path.size() + project.size() + 4);
  key += file;
  key += "::";
  key += title_path;
  key += "::";
  key += project;
  return key;
}

// Visits a suite's own specs before its nested suites. A suite without a usable file takes its
// parent's. The file and title path given to the visitor are views that may end with the call, so
// a visitor must copy what it keeps.
void walk_suite(const report::Suite& suite, std::string_view inherited_file,
                const std::vector<std::string>& suite_titles, const TestVisitor& visitor) {
  const Text* own = usable_file(suite);
  const std::string_view file = own ? std::string_view(*own) : inherited_file;
  for (const auto& spec : suite.specs) {
    if (spec.tests.empty()) continue;
    const std::string title_path = join_title_path(suite_titles, spec.title);
    for (const auto& test : spec.tests) visitor(file, title_path, spec, test, suite_titles);
  }
  if (!suite.suites) return;
  for (const auto& child : *suite.suites) {
    const std::string_view trimmed = common::js_trim(child.title);
    if (trimmed.empty()) {
      // A blank title adds no level: "Login" > " " > "Form" yields the titles Login and Form.
      walk_suite(child, file, suite_titles, visitor);
    } else {
      // Each child gets its own copy, so its title does not leak into the siblings visited after
      // it.
      std::vector<std::string> titles = suite_titles;
      titles.emplace_back(trimmed);
      walk_suite(child, file, titles, visitor);
    }
  }
}

void walk_tests(const report::Report& report, const TestVisitor& visitor) {
  const std::vector<std::string> none;
  for (const auto& suite : report.suites) {
    // A top-level suite's title serves as the fallback file and is left out of the title path,
    // which therefore starts empty.
    const std::string title_file(common::js_trim(suite.title));
    walk_suite(suite, title_file, none, visitor);
  }
}

void walk_tests(const report::FlatReport& report, const TestVisitor& visitor) {
  // walk_suite of each top-level suite, which holds no nested suites here.
  const std::vector<std::string> none;
  std::string file;
  report.each_spec([&](const report::Suite& suite, const report::Spec& spec) {
    // Must choose the file just as the tree walk does; otherwise the same test would get different
    // keys in the two report forms.
    const Text* own = usable_file(suite);
    file = own ? std::string_view(*own) : common::js_trim(suite.title);
    if (spec.tests.empty()) return;
    const std::string title_path = join_title_path(none, spec.title);
    for (const auto& test : spec.tests) visitor(file, title_path, spec, test, none);
  });
}

std::optional<std::string> first_usable_message(const report::Test& test) {
  for (const auto& result : test.results) {
    for (const auto& error : result.errors) {
      if (!error.message) continue;
      std::string text = report::strip_ansi(*error.message);
      // The emptiness test comes after stripping, so a message made only of colour codes is passed
      // over and the search goes on to the next error or result.
      if (!text.empty()) return text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> stripped_error_message(const report::Test& test) {
  auto message = first_usable_message(test);
  if (!message) return std::nullopt;
  std::string_view first = *message;
  const std::size_t nl = first.find('\n');
  if (nl != std::string_view::npos) {
    first = first.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  }
  // The 300 limit counts code points of the first line only. If the text starts with a line break,
  // the result is an empty string, not none.
  return first_code_points(first, 300);
}

std::optional<std::string> full_error_message(const report::Test& test) {
  auto message = first_usable_message(test);
  if (!message) return std::nullopt;
  std::string joined;
  // Two limits apply in turn: 20 lines, then 2000 code points with the joining breaks counted.
  // Thirty lines of 50 characters shrink to 20 lines, 1019 in all; twenty lines of 150 would be
  // 3019 and are cut to 2000.
  const auto lines = split_lines(*message, 20);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return first_code_points(joined, 2000);
}

std::vector<TestRow> flatten_tests(const report::Report& report) {
  std::vector<TestRow> rows;
  walk_tests(report, [&](std::string_view file, std::string_view title_path, const report::Spec& spec,
                         const report::Test& test, const std::vector<std::string>&) {
    TestRow row;
    row.key = test_key(file, title_path, test.projectName);
    row.file = file;
    row.title = spec.title;
    row.titlePath = title_path;
    row.tags = strings_of(spec.tags);
    row.project = test.projectName;
    row.status = test.status;
    row.durationMs = duration_sum(test);
    row.errorMessage = stripped_error_message(test);
    rows.push_back(std::move(row));
  });
  return rows;
}

// The pointers refer into the report, which must outlive the list and stay unchanged. Tests with
// equal keys each keep their own entry, in walk order.
std::vector<std::pair<std::string, const report::Test*>> tests_by_key(const report::Report& report) {
  std::vector<std::pair<std::string, const report::Test*>> out;
  walk_tests(report, [&](std::string_view file, std::string_view title_path, const report::Spec&,
                         const report::Test& test, const std::vector<std::string>&) {
    out.emplace_back(test_key(file, title_path, test.projectName), &test);
  });
  return out;
}

SharedRows flatten_tests_cached(const std::filesystem::path& report_dir, const report::SavedRun& run) {
  CacheKey key{report_dir.string(), run.id};
  FlattenCache& cache = flatten_cache();
  {
    std::lock_guard<std::mutex> hold(cache.lock);
    const auto it = cache.rows.find(key);
    // A hit is returned without looking at run.report, so a run's content must not change under
    // the same folder and id.
    if (it != cache.rows.end()) return it->second;
  }
  // Flattened without the lock: two concurrent misses both flatten, the later insert wins.
  SharedRows rows = std::make_shared<const std::vector<TestRow>>(flatten_tests(run.report));
  std::lock_guard<std::mutex> hold(cache.lock);
  // A full cache is emptied as a whole: with 512 runs held, storing another leaves just that one.
  // Callers keep their rows, because each holds a shared pointer.
  if (cache.rows.size() >= kCacheLimit) cache.rows.clear();
  cache.rows.insert_or_assign(std::move(key), rows);
  return rows;
}

StatusCounts count_by_status(const std::vector<TestRow>& rows) {
  StatusCounts c;
  for (const auto& row : rows) c.add(row.status);
  return c;
}

std::vector<report::RunTest> run_tests_of(const report::SavedRun& run) {
  // Built straight from the walk, without the TestRows (and their title and error text)
  // in between: a large run's rows are then held once, in a list of their exact size.
  std::size_t count = 0;
  // The count is exact because test_count covers the same tests as the walk; change both together,
  // or the reservation stops fitting.
  for (const auto& suite : run.report.suites) count += test_count(suite);
  std::vector<report::RunTest> out;
  out.reserve(count);
  walk_tests(run.report, [&](std::string_view file, std::string_view title_path, const report::Spec& spec,
                             const report::Test& test, const std::vector<std::string>&) {
    report::RunTest& t = out.emplace_back();
    t.run_id = run.id;
    t.timestamp = run.timestamp;
    t.test_key = test_key(file, title_path, test.projectName);
    t.file = file;
    t.title_path = title_path;
    t.project = test.projectName;
    t.status = test.status;
    t.duration_ms = duration_sum(test);
    t.tags = strings_of(spec.tags);
  });
  return out;
}

common::Json to_json(const TestRow& row) { return common::write_fields(row); }

}  // namespace report

#include "report/flat_report.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "report/json_out.h"
#include "report/record_schema.h"

namespace report {
namespace {

// A record: the title, project and message, each as its length (a variable-length
// number: seven bits a byte, low bits first, the top bit set on all but the last) and its
// bytes; the number of its tag list among the report's lists (likewise); the outcome (one
// byte); the duration (a double). Most records take some fifty bytes.
constexpr std::size_t kBlockBytes = 1 << 20;
constexpr std::size_t kMaxNumberBytes = 10;

std::size_t text_bytes(std::string_view text) { return kMaxNumberBytes + text.size(); }

char* put_number(char* at, std::uint64_t v) {
  while (v >= 0x80) {
    *at++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *at++ = static_cast<char>(v);
  return at;
}

char* put_text(char* at, std::string_view text) {
  at = put_number(at, text.size());
  // An empty text may have no data at all: memcpy must not be handed its null.
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

const char* get_number(const char* at, std::uint64_t& v) {
  v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*at++);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return at;
  }
}

template <class S>
const char* get_text(const char* at, S& text) {
  std::uint64_t n = 0;
  at = get_number(at, n);
  text.assign(at, n);
  return at + n;
}

// The key of a tag list in the index of lists: each tag's length and bytes.
std::string tags_key(const std::vector<std::string>& tags) {
  std::string key;
  for (const std::string& tag : tags) {
    key += std::to_string(tag.size());
    key += ':';
    key += tag;
  }
  return key;
}

}  // namespace

char* FlatReport::room(std::size_t bytes) {
  if (blocks_.empty() || block_size_ - block_used_ < bytes) {
    block_size_ = std::max(kBlockBytes, bytes);
    blocks_.push_back(std::make_unique<char[]>(block_size_));
    block_used_ = 0;
  }
  char* at = blocks_.back().get() + block_used_;
  block_used_ += bytes;
  reserved_ = bytes;
  return at;
}

std::size_t FlatReport::tag_list_of(const std::vector<std::string>& tags) {
  // Consecutive specs mostly carry the same tags.
  if (!tag_lists_.empty() && tag_lists_[last_tags_] == tags) return last_tags_;
  auto [at, added] = tag_list_index_.try_emplace(tags_key(tags), tag_lists_.size());
  if (added) tag_lists_.push_back(texts_of(tags));
  last_tags_ = at->second;
  return last_tags_;
}

void FlatReport::add(std::string_view suite, const SpecFields& spec) {
  static const std::vector<std::string> kNoTags;
  const std::size_t tags = tag_list_of(spec.tags != nullptr ? *spec.tags : kNoTags);
  char* at = room(text_bytes(spec.title) + text_bytes(spec.project) + text_bytes(spec.message) + kMaxNumberBytes + 1 +
                  sizeof(double));
  char* const record = at;
  at = put_text(at, spec.title);
  at = put_text(at, spec.project);
  at = put_text(at, spec.message);
  at = put_number(at, tags);
  *at++ = static_cast<char>(spec.outcome);
  std::memcpy(at, &spec.duration_ms, sizeof(double));
  at += sizeof(double);
  // What room() reserved beyond the record's end is given back.
  block_used_ -= static_cast<std::size_t>(record + reserved_ - at);

  if (suites_.empty() || suites_[last_suite_].title != suite) {
    auto found = suite_index_.find(suite);
    if (found == suite_index_.end()) {
      found = suite_index_.emplace(std::string(suite), suites_.size()).first;
      suites_.push_back(SuiteSpecs{std::string(suite), {}});
    }
    last_suite_ = found->second;
  }
  suites_[last_suite_].records.push_back(record);
  ++specs_;
  finite_ = finite_ && std::isfinite(spec.duration_ms);
}

void FlatReport::load(const char* at, Spec& spec) const {
  // The spec keeps its one test and result from one record to the next, so that loading
  // mostly reuses the room its texts already have.
  if (spec.tests.size() != 1) spec.tests.resize(1);
  Test& test = spec.tests.front();
  if (test.results.size() != 1) test.results.resize(1);
  TestResult& result = test.results.front();
  at = get_text(at, spec.title);
  at = get_text(at, test.projectName);
  Text message;
  at = get_text(at, message);
  std::uint64_t tags = 0;
  at = get_number(at, tags);
  spec.tags = tag_lists_[tags];
  const auto outcome = static_cast<Outcome>(*at++);
  std::memcpy(&result.duration, at, sizeof(double));
  test.expectedStatus = "passed";
  switch (outcome) {
    case Outcome::kFailed:
      test.status = "unexpected";
      result.status = "failed";
      break;
    case Outcome::kSkipped:
      test.status = "skipped";
      result.status = "skipped";
      break;
    case Outcome::kPassed:
      test.status = "expected";
      result.status = "passed";
      break;
  }
  spec.ok = outcome != Outcome::kFailed;
  result.errors.clear();
  if (!message.empty()) result.errors.push_back(TestError{std::move(message)});
}

void FlatReport::each_spec(const SpecVisitor& visit) const {
  Suite suite;
  Spec spec;
  for (const SuiteSpecs& s : suites_) {
    suite.title = s.title;
    suite.file = s.title;
    for (const char* record : s.records) {
      load(record, spec);
      visit(suite, spec);
    }
  }
}

Report FlatReport::to_report() const {
  Report out;
  out.stats = stats;
  out.suites.reserve(suites_.size());
  for (const SuiteSpecs& s : suites_) {
    Suite& suite = out.suites.emplace_back();
    suite.title = s.title;
    suite.file = s.title;
    suite.specs.resize(s.records.size());
    for (std::size_t i = 0; i < s.records.size(); ++i) load(s.records[i], suite.specs[i]);
  }
  return out;
}

void write_compact(const FlatReport& report, const PieceSink& put) {
  std::string buffer;
  buffer.reserve(JsonOut::kPieceBytes + JsonOut::kPieceBytes / 4);
  JsonOut w(buffer, false, 0, &put);
  write_report(w, report);
  if (!buffer.empty()) put(buffer);
}

void write_report(JsonOut& w, const FlatReport& report) {
  w.open_object();
  w.key("suites");
  w.open_array();
  const Suite* open = nullptr;
  std::string open_title;
  const auto close_suite = [&] {
    w.close_array();
    w.key("suites");
    w.null();
    w.close_object();
  };
  report.each_spec([&](const Suite& suite, const Spec& spec) {
    // Suites follow one another with distinct titles: a new title opens the next one.
    if (open == nullptr || suite.title != open_title) {
      if (open != nullptr) close_suite();
      open = &suite;
      open_title = suite.title;
      w.item();
      w.open_object();
      w.key("title");
      w.string(suite.title);
      w.key("file");
      w.string_or_null(suite.file);
      w.key("specs");
      w.open_array();
    }
    w.item();
    write_spec(w, spec);
  });
  if (open != nullptr) close_suite();
  w.close_array();
  w.key("stats");
  write_stats(w, report.stats);
  w.close_object();
}

}  // namespace report

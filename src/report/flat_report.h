// A report tree of one level held in a compact form: top-level suites that hold specs
// only, each spec with one test of one result and at most one error, as the JUnit reader
// builds them. It stands for the tree where a large run must not be held as one: a test
// costs the bytes of its texts and a few more, about a tenth of its records in the tree.
//
// Its readers are handed the tree one spec at a time (each_spec) and never build it;
// every writer over it gives byte for byte what the same writer gives for to_report().
// Filled by one thread; once filled, read from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_hash.h"
#include "report/report.h"

namespace report {

class FlatReport {
 public:
  // What became of a spec's one test: (test status, result status, ok) are ("expected",
  // "passed", true), ("unexpected", "failed", false) or ("skipped", "skipped", true).
  enum class Outcome : std::uint8_t { kPassed, kFailed, kSkipped };

  // The part of one spec that varies; every other field is fixed (expectedStatus
  // "passed", no attachments).
  struct SpecFields {
    std::string_view title;
    std::string_view project;
    Outcome outcome = Outcome::kPassed;
    double duration_ms = 0;
    std::string_view message;  // the result's one error; none when empty
    const std::vector<std::string>* tags = nullptr;
  };

  FlatReport() = default;
  FlatReport(FlatReport&&) noexcept = default;
  FlatReport& operator=(FlatReport&&) noexcept = default;

  // Appends a spec to the suite titled `suite` (whose file is the same text), made after
  // the suites already there at its first spec.
  void add(std::string_view suite, const SpecFields& spec);

  Stats stats;

  // The number of specs (and of tests).
  std::size_t size() const { return specs_; }
  // Whether every spec's duration is a finite number.
  bool finite_durations() const { return finite_; }

  // Calls visit(suite, spec) for every spec in tree order: each suite's specs in turn,
  // `suite` holding its title and file but no specs and no nested suites. Both are valid
  // for the call only.
  using SpecVisitor = std::function<void(const Suite& suite, const Spec& spec)>;
  void each_spec(const SpecVisitor& visit) const;

  // The whole tree.
  Report to_report() const;

 private:
  struct SuiteSpecs {
    std::string title;
    // Where each spec's record begins, in one of blocks_.
    std::vector<const char*> records;
  };

  // Room for a record of at most `bytes`.
  char* room(std::size_t bytes);
  // The number of the tag list in tag_lists_, added when new.
  std::size_t tag_list_of(const std::vector<std::string>& tags);
  void load(const char* record, Spec& spec) const;

  std::vector<SuiteSpecs> suites_;
  common::TextMap<std::size_t> suite_index_;
  std::size_t last_suite_ = 0;  // of the spec added last
  // Each distinct tag list once, and where each is by its tags_key.
  std::vector<List<Text>> tag_lists_;
  common::TextMap<std::size_t> tag_list_index_;
  std::size_t last_tags_ = 0;  // of the spec added last
  // Records are written into blocks that never move, so that a record's address stays.
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_used_ = 0;
  std::size_t block_size_ = 0;
  std::size_t reserved_ = 0;  // by the last room()
  std::size_t specs_ = 0;
  bool finite_ = true;
};

// The compact JSON text of to_report(), handed to `put` in pieces of about 64 KiB, as
// write_compact of the tree gives them.
void write_compact(const FlatReport& report, const PieceSink& put);
// The same value written by a writer of a larger record, at its depth and in its layout.
class JsonOut;
void write_report(JsonOut& w, const FlatReport& report);

}  // namespace report

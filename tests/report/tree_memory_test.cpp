#include "report/tree_memory.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/allocator.h"
#include "report/report.h"
#include "report/saved_run.h"

namespace {

using report::Report;

// Nested suites, texts longer than a string keeps inline, escapes, tags, errors and
// attachments: every kind of list and text the tree holds.
std::string sample_text(const std::string& marker = "one") {
  return R"({"suites":[{"title":"tests/checkout/payment-with-a-long-name.spec.ts","file":"tests/checkout/payment.spec.ts",)"
         R"("specs":[{"title":"pays with a saved card \u2014 and \"quotes\" )" +
         marker +
         R"(","ok":false,"tags":["@smoke","@REQ-a-rather-long-requirement-tag"],)"
         R"("tests":[{"expectedStatus":"passed","projectName":"chromium-on-a-long-project-name","status":"unexpected",)"
         R"("results":[{"status":"failed","duration":12.5,"errors":[{"message":"Error: expected the total to be 42, got 41"}],)"
         R"("attachments":[{"name":"screenshot","contentType":"image/png","path":"/app/test-results/a/test-failed-1.png"},)"
         R"({"name":"trace","contentType":"text/plain","body":"aGVsbG8gd29ybGQsIHRoaXMgaXMgYSBsb25nIGJvZHk="}]}]}]}],)"
         R"("suites":[{"title":"a child suite with a long enough title","specs":[{"title":"x","ok":true,"tests":[]}]}]}],)"
         R"("stats":{"startTime":"2025-01-01T10:00:00.000Z","duration":12.5,"expected":0,"unexpected":1,"flaky":0,"skipped":0}})";
}

Report read_ok(const std::string& text) {
  auto r = report::read_report(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : Report{};
}

// The memory of every list and text in the tree (null: the heap).
template <class A>
void note(std::set<report::TreeArena*>& out, const A& container) {
  out.insert(container.get_allocator().arena());
}

void arenas_of(const report::List<report::Suite>& suites, std::set<report::TreeArena*>& out) {
  note(out, suites);
  for (const auto& suite : suites) {
    note(out, suite.title);
    if (suite.file) note(out, *suite.file);
    note(out, suite.specs);
    for (const auto& spec : suite.specs) {
      note(out, spec.title);
      note(out, spec.tags);
      for (const auto& tag : spec.tags) note(out, tag);
      note(out, spec.tests);
      for (const auto& test : spec.tests) {
        note(out, test.projectName);
        note(out, test.results);
        for (const auto& result : test.results) {
          note(out, result.errors);
          for (const auto& e : result.errors) note(out, *e.message);
          note(out, result.attachments);
          for (const auto& a : result.attachments) {
            note(out, a.name);
            if (a.path) note(out, *a.path);
            if (a.body) note(out, *a.body);
          }
        }
      }
    }
    if (suite.suites) arenas_of(*suite.suites, out);
  }
}

std::set<report::TreeArena*> arenas_of(const Report& r) {
  std::set<report::TreeArena*> out;
  arenas_of(r.suites, out);
  return out;
}

TEST(TreeMemory, ATreeReadFromTextIsInOneArenaAndItsCopiesOnTheHeap) {
  const std::string text = sample_text();
  const Report read = read_ok(text);
  const auto arenas = arenas_of(read);
  ASSERT_EQ(arenas.size(), 1u);
  EXPECT_NE(*arenas.begin(), nullptr);
  // Long and escaped texts read as written.
  EXPECT_EQ(read.suites[0].specs[0].title, std::string("pays with a saved card \u2014 and \"quotes\" one"));
  EXPECT_EQ(*read.suites[0].specs[0].tests[0].results[0].errors[0].message,
            std::string("Error: expected the total to be 42, got 41"));

  Report copy = read;
  EXPECT_EQ(arenas_of(copy), std::set<report::TreeArena*>{nullptr});
  EXPECT_EQ(copy, read);
  report::Suite suite = read.suites[0];
  EXPECT_EQ(suite.specs.get_allocator().arena(), nullptr);

  // Nothing that follows reads through the tree outside a read.
  Report built;
  built.suites.emplace_back().title = "by hand";
  EXPECT_EQ(arenas_of(built), std::set<report::TreeArena*>{nullptr});
}

TEST(TreeMemory, CopiesAndMovesOutliveTheTreeTheyCameFrom) {
  const std::string text = sample_text();
  const std::string pretty = report::to_pretty(read_ok(text));
  Report copy, moved;
  {
    Report read = read_ok(text);
    copy = read;
    moved = std::move(read);
    // A moved-from report is empty and usable on its own.
    EXPECT_TRUE(read.suites.empty());
    EXPECT_EQ(read.suites.get_allocator().arena(), nullptr);
    read.suites.emplace_back().title = "kept after the move";
  }
  EXPECT_EQ(report::to_pretty(copy), pretty);
  EXPECT_EQ(report::to_pretty(moved), pretty);

  // Assigning over a read tree gives up the old tree before its memory.
  Report target = read_ok(sample_text("first"));
  target = read_ok(sample_text("second"));
  EXPECT_EQ(target.suites[0].specs[0].title, std::string("pays with a saved card \u2014 and \"quotes\" second"));
  target = copy;
  EXPECT_EQ(report::to_pretty(target), pretty);
  Report& alias = target;
  target = std::move(alias);
  EXPECT_EQ(report::to_pretty(target), pretty);

  // A report read again into a report that already held one.
  report::SavedRun run;
  run.id = "r";
  run.timestamp = "t";
  run.report = read_ok(text);
  auto again = report::read_saved_run(report::to_pretty(run));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_NE(again->report.suites.get_allocator().arena(), nullptr);
  report::SavedRun kept = std::move(again).value();
  EXPECT_EQ(report::to_pretty(kept.report), pretty);
}

TEST(TreeMemory, PartsPutIntoATreeFromAnyMemoryAreCopiedIntoItsOwn) {
  // Every way a part enters a list of a read tree: moved or copied from another read
  // tree, from a tree built by hand, grown in place, assigned over; each is in the
  // tree's arena afterwards, so the tree may be dropped without walking it (a part left
  // in the other memory would be read after that tree is gone, or never freed).
  Report run = read_ok(sample_text("first"));
  report::TreeArena* const arena = run.suites.get_allocator().arena();
  Report built;
  {
    Report step = read_ok(sample_text("second"));
    run.suites.push_back(step.suites[0]);
    run.suites.insert(run.suites.end(), std::make_move_iterator(step.suites.begin()),
                      std::make_move_iterator(step.suites.end()));
    const Report third = read_ok(sample_text("third"));
    Report by_hand(third);
    run.suites[0].specs.push_back(by_hand.suites[0].specs[0]);
    run.suites.push_back(std::move(by_hand.suites[0]));
    run.suites[0].specs[0].tags = report::texts_of({"@assigned", std::string(100, 't')});
    run.suites[0].specs[0].tests[0].results =
        Report(read_ok(sample_text("fourth"))).suites[0].specs[0].tests[0].results;
    run.suites[0].file.reset();
    run.suites[0].file = std::string(64, 'f');
    // And the other way: a part of a read tree put into a tree built by hand.
    built.suites.push_back(std::move(run.suites[1]));
  }
  ASSERT_EQ(run.suites.size(), 4u);
  EXPECT_EQ(arenas_of(run), std::set<report::TreeArena*>{arena});
  EXPECT_EQ(arenas_of(built), std::set<report::TreeArena*>{nullptr});
  EXPECT_EQ(run.suites[2].specs[0].title, std::string("pays with a saved card \u2014 and \"quotes\" second"));
  EXPECT_EQ(run.suites[3].specs[0].title, std::string("pays with a saved card \u2014 and \"quotes\" third"));
  EXPECT_EQ(run.suites[0].specs[0].tags, (std::vector<std::string>{"@assigned", std::string(100, 't')}));
  EXPECT_EQ(*run.suites[0].file, std::string(64, 'f'));
  EXPECT_EQ(*run.suites[0].specs[0].tests[0].results[0].errors[0].message,
            std::string("Error: expected the total to be 42, got 41"));
  EXPECT_EQ(built.suites[0].specs[0].title, std::string("pays with a saved card \u2014 and \"quotes\" second"));
  EXPECT_EQ(report::to_compact(run), report::to_compact(Report(run)));
}

TEST(TreeMemory, OptionalFieldsGivenAValueAfterTheReadTakeItInTheTreesMemory) {
  // Each optional field of a read tree, made absent and then given a value from the heap
  // (a value it kept in other memory would never be freed: the tree's lists do not
  // destroy their elements).
  Report read = read_ok(sample_text());
  report::TreeArena* const arena = read.suites[0].specs.get_allocator().arena();
  report::Suite& suite = read.suites[0];
  report::TestResult& result = suite.specs[0].tests[0].results[0];
  const std::string long_text(80, 'v');
  suite.file = std::nullopt;
  EXPECT_FALSE(suite.file.has_value());
  suite.file = long_text;
  result.errors[0].message.reset();
  result.errors[0].message = report::Text(long_text + "m");
  result.errors.emplace_back().message = long_text + "n";
  result.attachments[0].body = report::Text(long_text + "b");
  result.attachments[1].path = long_text + "p";
  report::List<report::Suite> by_hand(1);
  by_hand[0].title = long_text + "s";
  by_hand[0].file = long_text + "f";
  by_hand[0].suites.emplace().emplace_back().title = long_text + "c";
  suite.suites = std::nullopt;
  suite.suites = by_hand;
  suite.suites->emplace_back().suites = std::move(by_hand);
  suite.specs.emplace_back().title = long_text;

  EXPECT_EQ(arenas_of(read), std::set<report::TreeArena*>{arena});
  EXPECT_EQ(*suite.file, long_text);
  EXPECT_EQ(*result.errors[0].message, long_text + "m");
  EXPECT_EQ(*result.errors[1].message, long_text + "n");
  EXPECT_EQ(*result.attachments[0].body, long_text + "b");
  EXPECT_EQ(*result.attachments[1].path, long_text + "p");
  ASSERT_EQ(suite.suites->size(), 2u);
  EXPECT_EQ(*suite.suites->at(0).file, long_text + "f");
  EXPECT_EQ(suite.suites->at(0).suites->at(0).title, long_text + "c");
  EXPECT_EQ(suite.suites->at(1).suites->at(0).title, long_text + "s");
  EXPECT_FALSE(suite.suites->at(1).file.has_value());
  // Absent and given-empty stay distinct through a write and read.
  suite.suites->at(1).suites->at(0).suites.emplace();
  const Report again = read_ok(report::to_compact(read));
  EXPECT_EQ(again, read);
  EXPECT_TRUE(again.suites[0].suites->at(1).suites->at(0).suites.has_value());
  EXPECT_TRUE(again.suites[0].suites->at(1).suites->at(0).suites->empty());
  EXPECT_FALSE(again.suites[0].suites->at(0).suites->at(0).suites.has_value());
}

TEST(TreeMemory, AReadTreeGrowsAndChangesAfterTheReadOnAnyThread) {
  Report read = read_ok(sample_text());
  report::TreeArena* const arena = read.suites.get_allocator().arena();
  report::Spec& spec = read.suites[0].specs[0];
  const std::string long_title(300, 'x');
  spec.title = long_title;
  spec.tests[0].status = std::string("passed");
  // Two parts of one tree grown at once on two threads take from its memory in turn.
  auto grow = [](report::List<report::Text>& tags, char c) {
    for (int i = 0; i < 2000; ++i) tags.emplace_back(std::string(40, c));
  };
  report::List<report::Text>& child_tags = read.suites[0].suites->at(0).specs[0].tags;
  std::thread other(grow, std::ref(child_tags), 'b');
  grow(spec.tags, 'a');
  other.join();
  ASSERT_EQ(spec.tags.size(), 2002u);
  ASSERT_EQ(child_tags.size(), 2000u);
  for (std::size_t i = 2; i < spec.tags.size(); ++i) ASSERT_EQ(spec.tags[i], std::string(40, 'a'));
  for (const auto& tag : child_tags) ASSERT_EQ(tag, std::string(40, 'b'));
  EXPECT_EQ(spec.title, long_title);
  EXPECT_EQ(spec.tests[0].status, "passed");
  // The lists grew in the read's memory, and the texts put into them are in it too.
  EXPECT_EQ(spec.tags.get_allocator().arena(), arena);
  EXPECT_EQ(arenas_of(read), std::set<report::TreeArena*>{arena});
}

TEST(TreeMemory, ALargeTreeSpreadsOverBlocksAndKeepsEveryValue) {
  // Many specs, and one text larger than any block the read starts with.
  const std::string big(200000, 'q');
  std::string text = R"({"suites":[{"title":"s","specs":[)";
  for (int i = 0; i < 3000; ++i) {
    if (i) text += ',';
    text += R"({"title":"spec number )" + std::to_string(i) + R"( with a long title","tests":[]})";
  }
  text += R"(,{"title":")" + big + R"(","tests":[]}]}]})";
  const Report read = read_ok(text);
  ASSERT_EQ(read.suites[0].specs.size(), 3001u);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(read.suites[0].specs[static_cast<std::size_t>(i)].title,
              "spec number " + std::to_string(i) + " with a long title");
  }
  EXPECT_EQ(read.suites[0].specs.back().title, big);
  EXPECT_EQ(report::to_compact(read), report::to_compact(Report(read)));
}

TEST(TreeMemory, TheBlocksOfADroppedTreeServeTheNextReadUntilTheHeapsAreTrimmed) {
  // A few mebibytes of tree: most of it in blocks of the largest size.
  std::string text = R"({"suites":[{"title":"s","specs":[)";
  for (int i = 0; i < 20000; ++i) {
    if (i) text += ',';
    text += R"({"title":")" + std::string(200, 'a' + i % 26) + R"(","tests":[]})";
  }
  text += "]}]}";
  const std::string compact = report::to_compact(read_ok(text));
  std::size_t kept = report::cached_block_bytes();
#if defined(__SANITIZE_ADDRESS__)
  // Freed memory stays freed there, for the sanitizer to see any read of it.
  EXPECT_EQ(kept, 0u);
#else
  EXPECT_GE(kept, std::size_t{2} << 20);
  {
    // The same read again takes them all back, and its tree is whole.
    const Report again = read_ok(text);
    EXPECT_EQ(report::cached_block_bytes(), 0u);
    EXPECT_EQ(report::to_compact(again), compact);
  }
  EXPECT_EQ(report::cached_block_bytes(), kept);
#endif
  common::release_free_memory();
  EXPECT_EQ(report::cached_block_bytes(), 0u);
  EXPECT_EQ(report::to_compact(read_ok(text)), compact);
}

TEST(TreeMemory, AFailedReadLeavesNothingBehind) {
  const std::string text = sample_text();
  for (const std::size_t cut : {text.size() / 3, text.size() / 2, text.size() - 1}) {
    EXPECT_FALSE(report::read_report(text.substr(0, cut)).ok()) << cut;
  }
  // A read after a failed one on the same thread takes no memory of it.
  EXPECT_EQ(arenas_of(read_ok(text)).size(), 1u);
  Report built;
  built.suites.emplace_back();
  EXPECT_EQ(built.suites.get_allocator().arena(), nullptr);
}

}  // namespace

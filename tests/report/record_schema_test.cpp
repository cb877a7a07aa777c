/*
 * Checks that writing a record straight to text with its keys sorted gives the same bytes as
 * building its JSON tree, sorting a copy and printing that compactly. Two local record types get
 * field tables, and one holds the other both as a list and as an optional, so nested records are
 * sorted too. The tables are specialisations in the library's namespace, so they stand between the
 * two unnamed namespaces, ahead of the test that uses them.
 */
#include "report/record_schema.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_write.h"

namespace {

struct Inner {
  std::string zeta;
  std::uint32_t alpha = 0;
  std::optional<std::string> mid;
};

// Keys declared out of order, a field of each kind the sorted writer takes.
struct Outer {
  std::string title;
  std::int64_t delta = 0;
  double ratio = 0;
  bool Upper = false;
  std::optional<double> maybe;
  std::vector<std::string> tags;
  std::string hidden;
  std::vector<Inner> inner;
  std::optional<Inner> one;
};

}  // namespace

template <>
struct common::Table<Inner> {
  using I = Inner;
  static constexpr auto fields =
      std::make_tuple(field("zeta", &I::zeta), field("alpha", &I::alpha), field("mid", &I::mid, kOmitEmpty));
};

template <>
struct common::Table<Outer> {
  using O = Outer;
  // `hidden` is read-only and so has no place in the written text. Empty `tags` are left out,
  // while `maybe`, `inner` and `one` lack that flag and appear as `null` or `[]`.
  static constexpr auto fields = std::make_tuple(
      field("title", &O::title), field("delta", &O::delta), field("ratio", &O::ratio), field("Upper", &O::Upper),
      field("maybe", &O::maybe), field("tags", &O::tags, kOmitEmpty), field("hidden", &O::hidden, kReadOnly),
      field("inner", &O::inner, 0, ByTable{}), field("one", &O::one, 0, ByTable{}));
};

namespace {

// What the sorted writer gives is the text of the record's sorted tree, byte for byte.
TEST(RecordSchema, SortedRecordsWriteAsTheirSortedTrees) {
  Outer full;
  full.title = "a \"quoted\"\nline \xC3\xA9 \x01";
  full.delta = -42;
  full.ratio = 0.1;
  full.Upper = true;
  full.maybe = 1e21;
  full.tags = {"x", "", "y"};
  full.hidden = "never written";
  full.inner = {Inner{"z", 7, std::nullopt}, Inner{"", 0, "m"}};
  full.one = Inner{"o", 4294967295u, ""};
  Outer empty_lists = full;
  empty_lists.tags.clear();
  empty_lists.inner.clear();
  empty_lists.one.reset();
  empty_lists.maybe.reset();
  for (const Outer& rec : {Outer{}, full, empty_lists}) {
    std::string text;
    report::JsonOut w(text, false);
    report::write_sorted_record(w, rec);
    EXPECT_EQ(text, common::compact(common::sorted_copy(common::write_fields(rec))));
  }
  std::string text;
  report::JsonOut w(text, false);
  report::write_sorted_record(w, Outer{});
  // Sorting goes by byte, so `Upper` comes before the lower-case keys.
  EXPECT_EQ(text, R"({"Upper":false,"delta":0,"inner":[],"maybe":null,"one":null,"ratio":0.0,"title":""})");
}

}  // namespace

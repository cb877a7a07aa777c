// Replacing every match of a compiled expression.
#include "common/regex.h"

#include <gtest/gtest.h>

namespace {

TEST(RegexReplaceAll, EveryMatchLeftToRightTakenLiterally) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* replacement;
    const char* want;
  };
  const Case cases[] = {
      {"[0-9]{3,}", "12 345 6789x", "N", "12 N Nx"},
      {"a+", "baaac", "$1\\0", "b$1\\0c"},  // the replacement is not a template
      {"x*", "\u00e9b", "-", "\u00e9b"},    // an empty match replaces nothing; the search moves on
      {"(?<![A-Za-z0-9_])[0-9a-f]{8,}(?![A-Za-z0-9_])", "_deadbeef0 \u00e9deadbeef0", "<id>", "_deadbeef0 \u00e9<id>"},
      {"q", "", "r", ""},
  };
  for (const Case& c : cases) {
    const common::Pattern p(c.pattern);
    ASSERT_TRUE(p.compiled()) << c.pattern;
    EXPECT_EQ(common::replace_all(p, c.subject, c.replacement), c.want) << c.pattern;
  }
}

}  // namespace

// libFuzzer target: the strict report reader over arbitrary text. Besides crashes and
// sanitizer reports it checks that a report it accepts writes (compact and pretty) texts
// that read back as the same report, that the compact form is a fixed point, and that
// the reader of already parsed values agrees with the text reader on every document
// both accept.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/record.h"
#include "report/report.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = report::read_report(text);

  const auto decoded = common::decode_text<report::Report>(text);
  if (decoded.ok() && r.ok()) check(*decoded == *r);

  if (!r.ok()) {
    check(!r.error().to_string().empty());
    return 0;
  }
  const std::string compact = report::to_compact(*r);
  const auto again = report::read_report(compact);
  check(again.ok() && *again == *r && report::to_compact(*again) == compact);
  const auto pretty = report::read_report(report::to_pretty(*r));
  check(pretty.ok() && *pretty == *r);
  return 0;
}

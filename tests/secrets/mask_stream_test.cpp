#include "secrets/mask_stream.h"

#include <gtest/gtest.h>

namespace {

using secrets::Redactor;

// The stream fed in pieces of `piece` bytes.
std::string streamed(const Redactor& r, const std::string& text, std::size_t piece) {
  secrets::MaskStream stream(r);
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += piece) stream.feed(std::string_view(text).substr(at, piece), out);
  stream.finish(out);
  return out;
}

bool scanned(const Redactor& r, const std::string& text, std::size_t piece) {
  secrets::SecretScan scan(r);
  for (std::size_t at = 0; at < text.size(); at += piece) scan.feed(std::string_view(text).substr(at, piece));
  return scan.found();
}

// Whatever the pieces, the stream masks as the whole text is masked, and the scan finds a
// secret exactly where masking changes the text: with one value inside another, a value
// that repeats one letter, base64 forms that overlap the plain value, and bytes that are
// not UTF-8 around them.
TEST(MaskStream, MasksInAnyPiecesAsTheWholeTextIsMasked) {
  Redactor r;
  r.hide("hunter-22");
  r.hide("hunter-22-extra");
  r.hide("aaaaaa");
  const std::string hunter_b64 = "aHVudGVyLTIy";
  const std::vector<std::string> texts = {
      "",
      "nothing here",
      "hunter-22",
      "x hunter-22-extra y hunter-22 z",
      "aaaaaaa aaaaaaaaaaaa a",
      "\xff\xfe" + hunter_b64 + "\0hunter-22\x80",
      std::string(3000, 'b') + "hunter-22" + std::string(5, '\0'),
      "hunter-2hunter-22hunter-22-extr",
  };
  for (const auto& text : texts) {
    const std::string whole = r.apply(text);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{8}, std::size_t{64},
                                    std::max<std::size_t>(text.size(), 1)}) {
      EXPECT_EQ(streamed(r, text, piece), whole) << text << " in pieces of " << piece;
      EXPECT_EQ(scanned(r, text, piece), whole != text) << text << " in pieces of " << piece;
    }
  }
  // A stream may be used again after it finished.
  secrets::MaskStream stream(r);
  std::string out;
  stream.feed("hunter", out);
  stream.finish(out);
  stream.feed("-22", out);
  stream.finish(out);
  EXPECT_EQ(out, "hunter-22");
}

}  // namespace

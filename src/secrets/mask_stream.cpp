/*
 * Masks or searches bytes that arrive in pieces, so that a secret cut in two by a piece boundary
 * is still caught. In the masking stream, what one stage gives on is the input of the next, and
 * the closing call drains the stages in the same order. The scan uses the same rules but changes
 * nothing, and after its first hit it ignores further input.
 */
#include "secrets/mask_stream.h"

#include <string.h>

#include <algorithm>

namespace secrets {
namespace {

bool occurs(std::string_view haystack, std::string_view needle) {
  return !needle.empty() && haystack.size() >= needle.size() &&
         ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

MaskStream::MaskStream(const Redactor& redactor) {
  for (const auto& [variant, mask] : redactor.rules()) stages_.push_back({variant, mask, {}});
}

void MaskStream::run_stage(Stage& stage, std::string_view bytes, bool last, std::string& out) {
  std::string& held = stage.pending;
  held.append(bytes);
  const std::size_t n = stage.variant.size();
  std::size_t from = 0;
  for (std::size_t at = held.find(stage.variant); at != std::string::npos; at = held.find(stage.variant, from)) {
    out.append(held, from, at - from);
    out.append(stage.mask);
    from = at + n;
  }
  // No occurrence starts before `keep`: one starting later may still end in the next piece.
  const std::size_t keep = last ? held.size() : std::max(from, held.size() >= n ? held.size() - (n - 1) : 0);
  // With a variant of 6 bytes and "xxsecr" held, `keep` is 1: one "x" goes out and "xsecr" waits.
  // If "et!" follows, "secret" is found at 1, `from` becomes 7 and only "!" stays held.
  out.append(held, from, keep - from);
  held.erase(0, keep);
}

void MaskStream::run(std::string_view bytes, bool last, std::string& out) {
  if (stages_.empty()) {
    out.append(bytes);
    return;
  }
  std::string_view in = bytes;
  for (std::size_t i = 0; i < stages_.size(); ++i) {
    const bool final_stage = i + 1 == stages_.size();
    // The two buffers alternate, so a stage never writes into the one its input `in` still points
    // to.
    std::string& into = final_stage ? out : between_[i % 2];
    if (!final_stage) into.clear();
    run_stage(stages_[i], in, last, into);
    in = into;
  }
}

void MaskStream::feed(std::string_view bytes, std::string& out) { run(bytes, false, out); }

void MaskStream::finish(std::string& out) { run({}, true, out); }

SecretScan::SecretScan(const Redactor& redactor) : redactor_(redactor) {
  // The subtraction cannot wrap, because the redactor admits no variant shorter than 6 units.
  for (const auto& rule : redactor.rules()) keep_ = std::max(keep_, rule.first.size() - 1);
}

bool SecretScan::feed(std::string_view bytes) {
  if (found_ || bytes.empty()) return found_;
  // An occurrence lies inside the new piece, or begins in the tail and ends in the piece.
  joint_.assign(tail_);
  joint_.append(bytes.substr(0, std::min(bytes.size(), keep_)));
  for (const auto& rule : redactor_.rules()) {
    if (occurs(bytes, rule.first) || occurs(joint_, rule.first)) return found_ = true;
  }
  if (bytes.size() >= keep_) {
    tail_.assign(bytes.substr(bytes.size() - keep_));
  } else {
    tail_.append(bytes);
    if (tail_.size() > keep_) tail_.erase(0, tail_.size() - keep_);
  }
  return false;
}

}  // namespace secrets

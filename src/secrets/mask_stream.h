// A Redactor's masking over bytes that arrive in pieces: a file or an archive entry read
// a piece at a time, so that none of it is ever held whole.
//
// `MaskStream` gives exactly what `Redactor::apply` gives on the whole of the bytes: one
// stage per rule, in the rules' order, each replacing its variant left to right without
// overlaps on the output of the stage before it. A stage holds back at most its variant's
// length less one byte, the only bytes whose fate the next piece can still change.
//
// `SecretScan` only answers whether any variant occurs in the bytes fed so far; masking
// changes a text exactly when one does. It holds back the longest variant's length less
// one byte.
//
// The bytes are taken as bytes: no decoding, no check that they are text. Both belong to
// one thread and keep a reference to the redactor, which must outlive them and gain no
// rule meanwhile.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/redact.h"

namespace secrets {

class MaskStream {
 public:
  explicit MaskStream(const Redactor& redactor);

  // Appends to `out` the masked bytes that no later piece can change.
  void feed(std::string_view bytes, std::string& out);
  // Appends the rest; the stream is then empty and may be fed anew.
  void finish(std::string& out);

 private:
  struct Stage {
    std::string_view variant;
    std::string_view mask;
    std::string pending;  // the bytes this stage has taken but not yet given on
  };
  // Runs `bytes` through stage `i`; with `last`, gives on everything it holds.
  void run_stage(Stage& stage, std::string_view bytes, bool last, std::string& out);
  void run(std::string_view bytes, bool last, std::string& out);

  std::vector<Stage> stages_;
  std::string between_[2];  // the output of one stage while the next one reads it
};

class SecretScan {
 public:
  explicit SecretScan(const Redactor& redactor);

  // True once any variant has occurred in the bytes fed so far.
  bool feed(std::string_view bytes);
  bool found() const { return found_; }

 private:
  const Redactor& redactor_;
  std::size_t keep_ = 0;  // the longest variant's length less one
  std::string tail_;      // the last `keep_` bytes fed (fewer at the start)
  std::string joint_;     // scratch: the tail and the head of the next piece
  bool found_ = false;
};

}  // namespace secrets

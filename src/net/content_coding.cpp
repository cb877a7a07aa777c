/*
 * Chooses a content coding by turning Accept-Encoding into weights in thousandths, and gzips JSON
 * bodies on their way out. read_weights fills one slot per coding, then preferred_coding fills the
 * gaps from "*" and compares the numbers. compress_json_answer first asks gzips_json_answer,
 * compresses in place or through run_blocking depending on size, and changes the answer only once
 * a compressed body exists. The functions share no state between calls.
 */
#include "net/content_coding.h"

#include <algorithm>
#include <functional>

#include "common/ascii.h"
#include "common/gzip.h"
#include "net/blocking.h"

namespace net {
namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr int kJsonLevel = 6;
// Large answers (a long run list) at a level that costs a few milliseconds per megabyte.
constexpr int kLargeJsonLevel = 1;

// A weight in thousandths: "0" to "1" with at most three decimals; nothing when malformed.
std::optional<int> weight_of(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  int whole = q[0] - '0';
  int thousandths = 0;
  if (q.size() > 1) {
    if (q[1] != '.' || q.size() > 5) return std::nullopt;
    int scale = 100;
    for (const char c : q.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      // scale is 100, 10, then 1, so "0.75" adds 700 and 50 for 750.
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  const int w = whole * 1000 + thousandths;
  return w > 1000 ? std::nullopt : std::optional<int>(w);
}

// The weights the header gives one coding: its own entry, else the entry of "*"; none
// when neither is named (or only in malformed entries).
struct Weights {
  std::optional<int> gzip, brotli, identity, any;
};

Weights read_weights(std::string_view header) {
  Weights w;
  // A coding listed twice keeps its higher weight. A weight of 0 still fills the slot, which keeps
  // "refused" apart from "not named".
  auto keep = [](std::optional<int>& slot, int weight) { slot = std::max(slot.value_or(0), weight); };
  for (;;) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    const auto semi = item.find(';');
    std::string name(common::trim_spaces_and_tabs(item.substr(0, semi)));
    for (char& c : name) c = common::lower(c);
    std::optional<int> weight = 1000;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      // Only q is read; another parameter leaves the weight at 1.
      for (;;) {
        const auto next = params.find(';');
        const std::string_view param = common::trim_spaces_and_tabs(params.substr(0, next));
        if (param.size() >= 2 && common::lower(param[0]) == 'q' && param[1] == '=') {
          weight = weight_of(common::trim_spaces_and_tabs(param.substr(2)));
          break;
        }
        if (next == std::string_view::npos) break;
        params.remove_prefix(next + 1);
      }
    }
    // A malformed q has left weight empty, so the whole entry is ignored rather than read as 0 or
    // 1.
    if (weight && !name.empty()) {
      if (name == "gzip" || name == "x-gzip")
        keep(w.gzip, *weight);
      else if (name == "br")
        keep(w.brotli, *weight);
      else if (name == "identity")
        keep(w.identity, *weight);
      else if (name == "*")
        keep(w.any, *weight);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return w;
}

}  // namespace

void add_vary(Headers& answer) {
  const auto vary = answer.get("vary");
  if (!vary) {
    answer.add(std::string(kVary), std::string(kVaryAcceptEncoding));
  } else if (!common::iequals(*vary, kVaryAcceptEncoding)) {
    answer.set(kVary, std::string(*vary) + ", " + std::string(kVaryAcceptEncoding));
  }
}

std::string_view coding_name(Coding coding) {
  switch (coding) {
    case Coding::kGzip:
      return "gzip";
    case Coding::kBrotli:
      return "br";
    case Coding::kIdentity:
      break;
  }
  return {};
}

Coding preferred_coding(const Headers& request, bool has_gzip, bool has_brotli) {
  const auto header = request.get("accept-encoding");
  if (!header) return Coding::kIdentity;
  const Weights w = read_weights(*header);
  // An explicit weight, even 0, beats "*": "gzip;q=0, *;q=0.5" gives gzip 0 and brotli 500. A form
  // the caller does not have weighs 0.
  const int brotli = has_brotli ? w.brotli.value_or(w.any.value_or(0)) : 0;
  const int gzip_weight = has_gzip ? w.gzip.value_or(w.any.value_or(0)) : 0;
  // Identity is acceptable unless excluded; unnamed, it comes after every named coding.
  const int identity = w.identity.value_or(w.any && *w.any == 0 ? 0 : 1);
  // The 1 given to an unnamed identity is one thousandth: "gzip;q=0.001" ties with it and still
  // wins through the order of the tests below.
  const int best = std::max({brotli, gzip_weight, identity});
  // Must precede the comparisons: with all three weights at 0, brotli == best would hold and
  // choose a form that may not exist.
  if (best == 0) return Coding::kIdentity;
  if (brotli == best) return Coding::kBrotli;
  if (gzip_weight == best) return Coding::kGzip;
  return Coding::kIdentity;
}

bool gzips_json_answer(const std::optional<std::string_view>& accept_encoding, const Response& answer) {
  if (!accept_encoding || answer.shared_body || answer.body.size() < kCompressJsonFrom) return false;
  if (answer.headers.has("content-encoding")) return false;
  const auto type = answer.headers.get("content-type");
  if (!type || !common::iequals(type->substr(0, kJsonType.size()), kJsonType)) return false;
  Headers request;
  request.add("accept-encoding", std::string(*accept_encoding));
  // Brotli is passed as absent because this step makes only gzip, so "br, gzip;q=0.5" still gets a
  // gzip answer.
  return preferred_coding(request, true, false) == Coding::kGzip;
}

std::optional<std::string> gzip_json_body(std::string_view body) {
  return common::gzip(body, body.size() < kCompressOffPoolFrom ? kJsonLevel : kLargeJsonLevel);
}

void mark_gzipped(Response& answer) {
  answer.headers.set(kContentEncoding, std::string(coding_name(Coding::kGzip)));
  add_vary(answer.headers);
  // A strong tag promises identical bytes, which the compressed form no longer has, so the tag is
  // weakened.
  if (auto etag = answer.headers.get("etag"); etag && !etag->starts_with("W/")) {
    answer.headers.set("etag", "W/" + std::string(*etag));
  }
}

// Both parameters are taken by value: the coroutine may suspend, and its frame must own them until
// it resumes.
Async<Response> compress_json_answer(std::optional<std::string> accept_encoding, Response answer) {
  if (!gzips_json_answer(accept_encoding, answer)) co_return answer;
  std::optional<std::string> packed;
  if (answer.body.size() < kCompressOffPoolFrom) {
    packed = gzip_json_body(answer.body);
  } else {
    // The lambda reads answer and writes packed by reference. Both live in this coroutine's frame,
    // so neither may be moved or changed before the await returns.
    std::function<void()> work = [&] { packed = gzip_json_body(answer.body); };
    if (!co_await run_blocking(std::move(work))) packed.reset();
  }
  if (!packed) co_return answer;
  answer.body = std::move(*packed);
  mark_gzipped(answer);
  co_return answer;
}

}  // namespace net

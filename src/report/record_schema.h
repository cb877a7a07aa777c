// The two walkers that the report records and the run record add to their field tables
// (common/record_table.h): a reader over JSON text (json_pull, one pass, no generic
// document) and a writer straight into the caller's buffer (JsonOut). The table's reader
// over a parsed value applies the same rules, so a record reads the same whichever way
// it arrives:
//   - object form: keys matched exactly; a known key given twice fails ("duplicate field
//     `x`"); unknown keys are read over; a kRequired key that is absent fails ("missing
//     field `x`"); others keep the record's default;
//   - positional form: an array of the field values in declaration order; more elements
//     than fields fail, and so does an array shorter than the table's kMinArrayLength;
//   - a value of the wrong JSON type fails ("invalid type: null, expected a string").
// The writer follows the table's write rules (record_table.h) and writes every record as
// an object; the positional form is only read (files of earlier versions hold it). Only
// the report and run-record modules include this header.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/record_table.h"
#include "report/json_out.h"
#include "report/json_pull.h"
#include "report/report.h"

namespace report {

using common::Table;
using report::Kind;
using report::Reader;

// `attachments`: never fails on content (report::lenient_attachments), in both readers.
struct LenientAttachments {};

[[noreturn]] inline void type_error(Reader& r, Kind found, std::string_view expected) {
  r.fail(std::string("invalid type: ") + report::kind_name(found) + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------------------------------
// Reading from text.

template <class Rec>
void read_record(Reader& r, Rec& out);
template <class T>
void read_value(Reader& r, std::optional<T>& out);
template <class T>
void read_value(Reader& r, Maybe<T>& out);
template <class T, class A>
void read_value(Reader& r, std::vector<T, A>& out);

// A nested record (the fallback for every type not named below).
template <class Rec>
void read_value(Reader& r, Rec& out) {
  read_record(r, out);
}

// Each scalar reader looks for the first byte of its kind before anything else; only a
// value of another kind (or none) goes through peek(), which names it in the error.
inline void read_value(Reader& r, std::string& out) {
  if (!r.next_is('"')) type_error(r, r.peek(), "a string");
  r.read_string(out);
}
inline void read_value(Reader& r, Text& out) {
  if (!r.next_is('"')) type_error(r, r.peek(), "a string");
  r.read_string(out);
}

inline void read_value(Reader& r, bool& out) {
  const Kind k = r.peek();
  if (k != Kind::kTrue && k != Kind::kFalse) type_error(r, k, "a boolean");
  out = r.read_bool();
}

inline void read_value(Reader& r, double& out) {
  if (!r.next_is_number()) type_error(r, r.peek(), "f64");
  out = r.read_double();
}

inline void read_value(Reader& r, std::uint32_t& out) {
  if (!r.next_is_number()) type_error(r, r.peek(), "u32");
  const std::size_t at = r.here();
  const std::string_view token = r.read_number_token();
  if (token.find_first_of(".eE") != std::string_view::npos) {
    r.fail_at("invalid type: floating point `" + std::string(token) + "`, expected u32", at);
  }
  std::uint64_t v = 0;
  const bool negative = token.front() == '-';
  const auto res = std::from_chars(token.data(), token.data() + token.size(), v);
  if (negative || res.ec != std::errc() || v > 0xFFFFFFFFull) {
    r.fail_at("invalid value: integer `" + std::string(token) + "`, expected u32", at);
  }
  out = static_cast<std::uint32_t>(v);
}

// A report nested in another record (the run record) is read by the report module.
inline void read_value(Reader& r, Report& out) { read_report_value(r, out); }

template <class T>
void read_value(Reader& r, std::optional<T>& out) {
  if (r.peek() == Kind::kNull) {
    r.read_null();
    out.reset();
    return;
  }
  if (!out) out.emplace();
  read_value(r, *out);
}
template <class T>
void read_value(Reader& r, Maybe<T>& out) {
  if (r.peek() == Kind::kNull) {
    r.read_null();
    out.reset();
    return;
  }
  read_value(r, out.emplace());
}

// The first elements of a list, up to kStagedListBytes of them (a few dozen records, a
// hundred texts), are read into place on the stack, so that nearly every list of a report
// (a spec's tests and tags, a test's results, the specs of one describe block) gets one
// allocation of its exact size: the vector's growth, with its moves and the buffers it
// leaves behind in the tree's memory, took about a sixth of reading a large report. A
// longer list goes on with the vector's own growth. Only the elements met are constructed
// there, each as it comes. The nesting limit bounds the stack this takes: a list of
// records opens at every second level at most, so about kMaxDepth / 2 rooms of this size.
inline constexpr std::size_t kStagedListBytes = 4096;

template <class T, class A>
void read_value(Reader& r, std::vector<T, A>& out) {
  if (!r.next_is('[')) type_error(r, r.peek(), "a sequence");
  r.enter_array();
  out.clear();
  constexpr std::size_t kFirst = std::max<std::size_t>(4, kStagedListBytes / sizeof(T));
  struct Staged {
    alignas(T) unsigned char room[kFirst * sizeof(T)];
    std::size_t n = 0;
    T& add() {
      // Default-initialised: the members take their own defaults, without the record
      // being cleared first (every type read here is a record or a string).
      static_assert(std::is_class_v<T>);
      T* made = ::new (static_cast<void*>(room + n * sizeof(T))) T;
      ++n;
      return *made;
    }
    T& operator[](std::size_t i) { return *std::launder(reinterpret_cast<T*>(room + i * sizeof(T))); }
    ~Staged() {
      // Records of the tree staged during its read hold nothing but the read's memory
      // (moved out by now, or dropped with the read on a failure).
      if (std::is_same_v<A, TreeAlloc<T>> && TreeArena::reading() != nullptr) return;
      for (std::size_t i = 0; i < n; ++i) (*this)[i].~T();
    }
  } first;
  bool more = r.first_element();
  for (; more && first.n < kFirst; more = r.next_element()) read_value(r, first.add());
  if (!more) {
    // The whole list: one allocation of its size, filled in one move.
    if (first.n > 0) {
      T* staged = &first[0];
      out.assign(std::make_move_iterator(staged), std::make_move_iterator(staged + first.n));
    }
    return;
  }
  out.reserve(2 * kFirst);
  for (std::size_t i = 0; i < first.n; ++i) out.push_back(std::move(first[i]));
  for (; more; more = r.next_element()) {
    out.emplace_back();
    read_value(r, out.back());
  }
}

template <class T>
void pull_value(Reader& r, const common::ByType&, T& out) {
  read_value(r, out);
}

void read_attachments(Reader& r, List<Attachment>& out);
inline void pull_value(Reader& r, const LenientAttachments&, List<Attachment>& out) { read_attachments(r, out); }

// Reads one record into `out`, which holds the record's defaults on entry.
template <class Rec>
void read_record(Reader& r, Rec& out) {
  constexpr std::size_t kCount = common::kFieldCount<Rec>;
  static_assert(kCount <= 64, "the key mask holds 64 fields");
  if (r.next_is('{')) {
    r.enter_object();
    std::uint64_t seen = 0;
    std::string_view key;
    static thread_local KeyLines lines;
    Reader::Recall recall{lines};
    for (bool more = r.first_key(key, recall); more; more = r.next_key(key, recall)) {
      // Finding the field first keeps the key comparisons a small function the compiler
      // can unroll; the reading below then dispatches on the index alone.
      int index = recall.field;
      if (!recall.recalled) {
        index = common::field_index<Rec>(key);
        r.learn(recall, key, index);
      }
      if (index < 0) {
        r.skip_value();
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) r.fail("duplicate field `" + std::string(key) + "`");
      seen |= bit;
      common::any_field<Rec>([&](const auto& f, auto i) {
        if (i != static_cast<std::size_t>(index)) return false;
        using Member = std::remove_cvref_t<decltype(out.*f.member)>;
        using Codec = std::remove_cvref_t<decltype(f.codec)>;
        if constexpr (common::kIsText<Member> && std::is_same_v<Codec, common::ByType>) {
          r.read_string_at(out.*f.member, recall, [&] {
            if (!r.next_is('"')) type_error(r, r.peek(), "a string");
          });
        } else {
          pull_value(r, f.codec, out.*f.member);
        }
        return true;
      });
    }
    common::for_each_field<Rec>([&](const auto& f, auto i) {
      if ((f.flags & common::kRequired) && !(seen & (std::uint64_t{1} << i))) {
        r.fail("missing field `" + std::string(f.key) + "`");
      }
    });
    return;
  }
  const Kind k = r.peek();
  if (k == Kind::kArray) {
    r.enter_array();
    std::size_t n = 0;
    for (bool more = r.first_element(); more; more = r.next_element()) {
      if (n >= kCount) {
        r.fail("invalid length, expected struct " + std::string(Table<Rec>::kName) + " with at most " +
               std::to_string(kCount) + " elements");
      }
      common::any_field<Rec>([&](const auto& f, auto i) {
        if (i != n) return false;
        pull_value(r, f.codec, out.*f.member);
        return true;
      });
      ++n;
    }
    if (n < Table<Rec>::kMinArrayLength) {
      r.fail(common::length_text(n, Table<Rec>::kName, Table<Rec>::kMinArrayLength));
    }
    return;
  }
  type_error(r, k, "struct " + std::string(Table<Rec>::kName));
}

// One whole document holding one record (white space around it, nothing after it).
template <class Rec>
common::Result<Rec> read_document(std::string_view text) {
  Reader reader(text, kMaxDepth);
  Rec out;
  try {
    read_value(reader, out);
    reader.finish();
  } catch (const common::Failure& f) {
    return reader.error_of(f);
  }
  return out;
}

// The same field over a parsed value (common::read_fields).
inline common::Status read_value(const LenientAttachments&, const common::Json& v, List<Attachment>& out,
                                 const common::Context&, const std::string&) {
  out = lenient_attachments(v);
  return common::ok_status();
}

// ---------------------------------------------------------------------------------------
// Writing.

template <class Rec>
void write_record(JsonOut& w, const Rec& rec);
template <class O>
requires common::kIsOptional<O>
void put_value(JsonOut& w, const O& v);
template <class T, class A>
void put_value(JsonOut& w, const std::vector<T, A>& v);

// A nested record (the fallback for every type not named below).
template <class Rec>
void put_value(JsonOut& w, const Rec& rec) {
  write_record(w, rec);
}

inline void put_value(JsonOut& w, const std::string& v) { w.string(v); }
inline void put_value(JsonOut& w, const Text& v) { w.string(v); }
inline void put_value(JsonOut& w, bool v) { w.boolean(v); }
inline void put_value(JsonOut& w, double v) { w.number(v); }
inline void put_value(JsonOut& w, std::uint32_t v) { w.uint(v); }

// A report nested in another record, written by the report module (which holds the tree's
// writer) through the same writer, at its depth and into its sink.
void write_report(JsonOut& w, const Report& r);
inline void put_value(JsonOut& w, const Report& r) { write_report(w, r); }
// A spec and the stats alone, for writers that give the tree's text without the tree.
void write_spec(JsonOut& w, const Spec& spec);
void write_stats(JsonOut& w, const Stats& stats);

// A std::optional or a Maybe.
template <class O>
requires common::kIsOptional<O>
void put_value(JsonOut& w, const O& v) {
  if (v) {
    put_value(w, *v);
  } else {
    w.null();
  }
}

template <class T, class A>
void put_value(JsonOut& w, const std::vector<T, A>& v) {
  w.open_array();
  for (const auto& item : v) {
    w.item();
    put_value(w, item);
  }
  w.close_array();
}

// Every codec here (LenientAttachments included) writes by the value's type.
template <class Codec, class T>
void put_field(JsonOut& w, const Codec&, const T& v) {
  put_value(w, v);
}

template <class Rec>
void write_record(JsonOut& w, const Rec& rec) {
  w.open_object();
  common::for_each_field<Rec>([&](const auto& f, auto) {
    const auto& value = rec.*f.member;
    if (!common::is_written(f, value)) return;
    w.key(f.key);
    put_field(w, f.codec, value);
  });
  w.close_object();
}

// ---------------------------------------------------------------------------------------
// Answers with sorted keys.

// A record as common::compact(common::sorted_copy(common::write_fields(rec))) writes it,
// without the two trees in between: the keys of every object in ascending byte order.
// For records of texts, booleans, numbers, and optionals and lists of them, with records
// nested through common::ByTable.
template <class Rec>
void write_sorted_record(JsonOut& w, const Rec& rec);

namespace sorted_detail {

template <class T>
inline constexpr bool kPlain = common::kIsText<T> || std::is_arithmetic_v<T>;
template <class T>
inline constexpr bool kPlain<std::optional<T>> = kPlain<T>;
template <class T>
inline constexpr bool kPlain<Maybe<T>> = kPlain<T>;
template <class T, class A>
inline constexpr bool kPlain<std::vector<T, A>> = kPlain<T>;

template <class T>
void put(JsonOut& w, const T& v) {
  if constexpr (common::kIsText<T>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.uint(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.raw(std::to_string(v));
  } else if constexpr (common::kIsOptional<T>) {
    if (v) {
      put(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (common::kIsList<T>) {
    w.open_array();
    for (const auto& item : v) {
      w.item();
      put(w, item);
    }
    w.close_array();
  } else {
    write_sorted_record(w, v);
  }
}

template <class Rec, std::size_t... I>
constexpr auto sorted_field_numbers(std::index_sequence<I...>) {
  constexpr std::array<std::string_view, sizeof...(I)> keys{std::get<I>(common::Table<Rec>::fields).key...};
  std::array<std::size_t, sizeof...(I)> order{I...};
  for (std::size_t i = 1; i < order.size(); ++i) {
    for (std::size_t j = i; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
  }
  return order;
}

}  // namespace sorted_detail

template <class Rec>
void write_sorted_record(JsonOut& w, const Rec& rec) {
  static constexpr auto kOrder =
      sorted_detail::sorted_field_numbers<Rec>(std::make_index_sequence<common::kFieldCount<Rec>>{});
  w.open_object();
  for (const std::size_t n : kOrder) {
    common::any_field<Rec>([&](const auto& f, auto i) {
      if (i != n) return false;
      using Value = std::decay_t<decltype(rec.*f.member)>;
      using Codec = std::decay_t<decltype(f.codec)>;
      static_assert(std::is_same_v<Codec, common::ByTable> ||
                        (std::is_same_v<Codec, common::ByType> && sorted_detail::kPlain<Value>),
                    "a field written by a codec of its own, or a record not nested by its table");
      const auto& value = rec.*f.member;
      if (common::is_written(f, value)) {
        w.key(f.key);
        sorted_detail::put(w, value);
      }
      return true;
    });
  }
  w.close_object();
}

// The record's JSON text appended to `out`: compact, or pretty starting at `depth`.
template <class Rec>
void append_record(std::string& out, const Rec& rec, bool pretty, int depth = 0) {
  JsonOut w(out, pretty, depth);
  write_record(w, rec);
}

template <class Rec>
std::string record_text(const Rec& rec, bool pretty) {
  std::string out;
  append_record(out, rec, pretty);
  return out;
}

// The record's JSON text as a document of its own, handed to `put` in pieces.
template <class Rec>
void write_in_pieces(const Rec& rec, bool pretty, const PieceSink& put) {
  std::string buffer;
  buffer.reserve(JsonOut::kPieceBytes + JsonOut::kPieceBytes / 4);
  JsonOut w(buffer, pretty, 0, &put);
  write_record(w, rec);
  if (!buffer.empty()) put(buffer);
}

}  // namespace report

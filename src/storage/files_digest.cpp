/*
 * Stores a report's test rows as length-prefixed text and reads them back. The text is a format
 * line, a stamp line and a row count, followed by the rows. The encoders share put_head and
 * put_row, and decode_rows_digest reads the same fields in the same order through Cursor, so a
 * layout change must touch both sides. Decoding is all or nothing: another stamp or damaged
 * structure gives no digest. Decoded rows are views into text the digest owns and must not outlive
 * it.
 */
#include "storage/files_digest.h"

#include <charconv>
#include <system_error>

namespace storage {
namespace {

// Text that starts otherwise is refused, so a new layout needs a new value here to keep old
// digests from being misread.
constexpr std::string_view kMagic = "ombrix-rows 1\n";

// "login" becomes "5:login". The length lets the text hold any bytes, newlines included, without
// escaping.
void put_text(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

void put_number(std::string& out, double value) {
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;  // shortest exact form
  out.append(buf, end);
  out += ';';
}

// Reads the digest front to back; every step fails once the text is damaged.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool done() const { return rest_.empty(); }

  // Consumes nothing on a mismatch, so a caller can try "+" and then "-" at the same place.
  bool take(std::string_view literal) {
    if (rest_.substr(0, literal.size()) != literal) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }

  bool line(std::string_view& out) {
    const std::size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) return false;
    out = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
    return true;
  }

  // Reads digits up to the required end character and drops both: "12:ab" with ':' gives 12 and
  // leaves "ab". Overflow or a missing number fails.
  bool count(std::size_t& out, char end) {
    const auto [ptr, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), out);
    // The end test must come before *ptr, which would otherwise read past the text when the digits
    // run to its end.
    if (ec != std::errc() || ptr == rest_.data() + rest_.size() || *ptr != end) return false;
    rest_.remove_prefix(static_cast<std::size_t>(ptr - rest_.data()) + 1);
    return true;
  }

  bool number(double& out) {
    const auto [ptr, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), out);
    if (ec != std::errc() || ptr == rest_.data() + rest_.size() || *ptr != ';') return false;
    rest_.remove_prefix(static_cast<std::size_t>(ptr - rest_.data()) + 1);
    return true;
  }

  bool text(std::string_view& out) {
    std::size_t size = 0;
    // The size is checked here because substr would quietly shorten the text instead of failing.
    if (!count(size, ':') || size > rest_.size()) return false;
    out = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }

 private:
  std::string_view rest_;
};

}  // namespace

// Clearing instead of building a new string lets a caller reuse one buffer over many rows. The
// form is "a.ts::login::chrome".
void RowsDigest::key_into(std::string& out, const DigestRow& row) {
  out.clear();
  out += row.file;
  out += "::";
  out += row.title_path;
  out += "::";
  out += row.project;
}

// The run id and timestamp are not in the digest, so the caller supplies them. The row must belong
// to this digest, since its tag positions index this tags vector.
report::RunTest RowsDigest::run_test(const DigestRow& row, const std::string& run_id,
                                     const std::string& timestamp) const {
  report::RunTest t;
  t.run_id = run_id;
  t.timestamp = timestamp;
  key_into(t.test_key, row);
  t.file = row.file;
  t.title_path = row.title_path;
  t.project = row.project;
  t.status = row.status;
  t.duration_ms = row.duration_ms;
  t.tags.assign(tags.begin() + static_cast<std::ptrdiff_t>(row.first_tag),
                tags.begin() + static_cast<std::ptrdiff_t>(row.end_tag));
  return t;
}

namespace {

// The reader ends the stamp at the first newline, so a stamp must not contain one.
void put_head(std::string& out, std::string_view stamp, std::size_t rows) {
  out += kMagic;
  out += stamp;
  out += '\n';
  out += std::to_string(rows);
  out += '\n';
}

// `tags`: a row's or a spec's.
template <class Tags>
void put_row(std::string& out, std::string_view file, std::string_view title_path, std::string_view project,
             std::string_view status, double duration_ms, const Tags& tags,
             const std::optional<std::string>& error_message) {
  put_text(out, file);
  put_text(out, title_path);
  put_text(out, project);
  put_text(out, status);
  put_number(out, duration_ms);
  // The count tells the reader how many tags to take before the error mark.
  out += std::to_string(tags.size());
  out += ';';
  for (const auto& tag : tags) put_text(out, tag);
  // Other statuses drop their message. An empty message is written as "+0:", which stays distinct
  // from "-" for none.
  if (status == "unexpected" && error_message) {
    out += '+';
    put_text(out, *error_message);
  } else {
    out += '-';
  }
  out += '\n';
}

}  // namespace

std::string encode_rows_digest(std::string_view stamp, const std::vector<report::TestRow>& rows) {
  std::string out;
  put_head(out, stamp, rows.size());
  for (const report::TestRow& row : rows) {
    put_row(out, row.file, row.titlePath, row.project, row.status, row.durationMs, row.tags, row.errorMessage);
  }
  return out;
}

namespace {

template <class R>
std::string rows_digest_of(std::string_view stamp, const R& report) {
  // The count precedes the rows in the text, so the tests are walked twice: once to count, once to
  // write.
  std::size_t count = 0;
  report::walk_tests(report, [&count](std::string_view, std::string_view, const report::Spec&, const report::Test&,
                                      const std::vector<std::string>&) { ++count; });
  std::string out;
  put_head(out, stamp, count);
  report::walk_tests(report, [&out](std::string_view file, std::string_view title_path, const report::Spec& spec,
                                    const report::Test& test, const std::vector<std::string>&) {
    // The error text is only written for a failed row.
    const auto error = test.status == "unexpected" ? report::stripped_error_message(test) : std::nullopt;
    put_row(out, file, title_path, test.projectName, test.status, report::duration_sum(test), spec.tags, error);
  });
  return out;
}

}  // namespace

std::string encode_rows_digest(std::string_view stamp, const report::Report& report) {
  return rows_digest_of(stamp, report);
}

std::string encode_rows_digest(std::string_view stamp, const report::FlatReport& report) {
  return rows_digest_of(stamp, report);
}

std::optional<RowsDigest> decode_rows_digest(std::string text, std::string_view stamp) {
  RowsDigest digest;
  // The text lives on the heap so that moving the digest leaves its bytes in place. A short string
  // held directly would move with it and leave the views dangling.
  digest.text = std::make_unique<const std::string>(std::move(text));
  Cursor in(*digest.text);
  std::string_view named;
  std::size_t count = 0;
  // The stamp is compared before any row is read, so a digest made for another stamp is dismissed
  // cheaply.
  if (!in.take(kMagic) || !in.line(named) || named != stamp || !in.count(count, '\n')) return std::nullopt;
  // Each row takes at least a dozen bytes: a count beyond that is damage, not a reserve.
  if (count > digest.text->size() / 12) return std::nullopt;
  digest.rows.resize(count);
  for (DigestRow& row : digest.rows) {
    std::size_t tag_count = 0;
    if (!in.text(row.file) || !in.text(row.title_path) || !in.text(row.project) || !in.text(row.status) ||
        !in.number(row.duration_ms) || !in.count(tag_count, ';')) {
      return std::nullopt;
    }
    // Rows keep positions rather than pointers because the shared tags vector may reallocate as it
    // grows. A row with two tags after three earlier ones gets the half-open range 3 to 5.
    row.first_tag = digest.tags.size();
    // tag_count needs no limit of its own: each tag uses at least two bytes ("0:"), so an inflated
    // count soon runs out of text and fails.
    for (std::size_t t = 0; t < tag_count; ++t) {
      if (!in.text(digest.tags.emplace_back())) return std::nullopt;
    }
    row.end_tag = digest.tags.size();
    if (in.take("+")) {
      if (!in.text(row.error_message.emplace())) return std::nullopt;
    } else if (!in.take("-")) {
      return std::nullopt;
    }
    if (!in.take("\n")) return std::nullopt;
  }
  // Left-over bytes mean the row count was too low or something was appended, so the whole digest
  // is refused.
  if (!in.done()) return std::nullopt;
  return digest;
}

}  // namespace storage

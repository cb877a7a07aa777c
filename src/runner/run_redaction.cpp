#include "runner/run_redaction.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "common/base64.h"
#include "common/file_io.h"
#include "common/utf8.h"

namespace runner {
namespace {

namespace fs = std::filesystem;

// Files and archive entries larger than this are left unread: a run folder's texts are
// far smaller, and a hostile archive must not make the run hold gigabytes.
constexpr std::uint64_t kMaxBytes = 256ull << 20;
// Archives inside archives are opened this deep, no deeper (an archive may contain itself).
constexpr int kMaxZipDepth = 3;

constexpr std::string_view kReportDataOpen = "<template id=\"playwrightReportBase64\">data:application/zip;base64,";
constexpr std::string_view kReportDataClose = "</template>";

bool is_text(std::string_view bytes) { return bytes.find('\0') == std::string_view::npos && common::is_valid(bytes); }

void mask(const secrets::Redactor& redactor, std::string& text) { text = redactor.apply(text); }

void mask(const secrets::Redactor& redactor, std::optional<std::string>& text) {
  if (text) mask(redactor, *text);
}

// A base64 body on its decoded text; one that does not decode to text as it is written.
void mask_body(const secrets::Redactor& redactor, std::optional<std::string>& body) {
  if (!body) return;
  if (const auto decoded = common::base64::decode_strict(*body); decoded && is_text(*decoded)) {
    const std::string masked = redactor.apply(*decoded);
    if (masked != *decoded) *body = common::base64::encode(masked);
    return;
  }
  mask(redactor, *body);
}

void redact_suites(const secrets::Redactor& redactor, std::vector<report::Suite>& suites) {
  for (auto& suite : suites) {
    mask(redactor, suite.title);
    mask(redactor, suite.file);
    for (auto& spec : suite.specs) {
      mask(redactor, spec.title);
      for (auto& tag : spec.tags) mask(redactor, tag);
      for (auto& test : spec.tests) {
        mask(redactor, test.projectName);
        for (auto& result : test.results) {
          for (auto& error : result.errors) mask(redactor, error.message);
          for (auto& a : result.attachments) {
            mask(redactor, a.name);
            mask_body(redactor, a.body);
          }
        }
      }
    }
    if (suite.suites) redact_suites(redactor, *suite.suites);
  }
}

std::optional<std::string> redact_bytes(const secrets::Redactor& redactor, std::string_view name,
                                        std::string_view bytes, int depth);

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct SourceFree {
  void operator()(zip_source_t* src) const { zip_source_free(src); }
};

// The whole content a written buffer source holds.
std::optional<std::string> source_bytes(zip_source_t* src) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 || zip_source_open(src) != 0) {
    return std::nullopt;
  }
  std::string out(st.size, '\0');
  const zip_int64_t got = zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return std::nullopt;
  return out;
}

std::optional<std::string> redact_zip(const secrets::Redactor& redactor, std::string_view bytes, int depth) {
  if (depth >= kMaxZipDepth) return std::nullopt;
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> src(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
  if (!src) return std::nullopt;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src.get(), 0, &error));
  zip_error_fini(&error);
  if (!za) return std::nullopt;
  zip_source_keep(src.get());  // the archive holds a reference of its own from here on

  bool changed = false;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || (st.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) == 0 ||
        st.size > kMaxBytes) {
      continue;
    }
    const std::string_view entry_name = st.name;
    if (entry_name.ends_with('/')) continue;
    zip_file_t* file = zip_fopen_index(za.get(), index, 0);
    if (file == nullptr) continue;
    std::string content(st.size, '\0');
    const zip_int64_t got = zip_fread(file, content.data(), st.size);
    zip_fclose(file);
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) continue;
    auto masked = redact_bytes(redactor, entry_name, content, depth + 1);
    if (!masked) continue;
    void* copy = std::malloc(masked->empty() ? 1 : masked->size());
    if (copy == nullptr) continue;
    std::memcpy(copy, masked->data(), masked->size());
    zip_source_t* entry = zip_source_buffer(za.get(), copy, masked->size(), 1);
    if (entry == nullptr) {
      std::free(copy);
      continue;
    }
    if (zip_file_replace(za.get(), index, entry, 0) != 0) {
      zip_source_free(entry);
      continue;
    }
    changed = true;
  }
  if (!changed) return std::nullopt;
  if (zip_close(za.get()) != 0) return std::nullopt;
  (void)za.release();
  return source_bytes(src.get());
}

// A Playwright HTML report page: the embedded report data as an archive, the page around
// it as text.
std::optional<std::string> redact_report_page(const secrets::Redactor& redactor, std::string_view page, int depth) {
  const std::size_t open = page.find(kReportDataOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t data_at = open + kReportDataOpen.size();
  const std::size_t close = page.find(kReportDataClose, data_at);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view data = page.substr(data_at, close - data_at);
  const std::string_view before = page.substr(0, data_at);
  const std::string_view after = page.substr(close);
  std::string head = redactor.apply(before);
  std::string tail = redactor.apply(after);
  std::optional<std::string> archive;
  if (const auto zipped = common::base64::decode_strict(data)) archive = redact_zip(redactor, *zipped, depth);
  if (!archive && head == before && tail == after) return std::nullopt;
  return head + (archive ? common::base64::encode(*archive) : std::string(data)) + tail;
}

std::optional<std::string> redact_bytes(const secrets::Redactor& redactor, std::string_view name,
                                        std::string_view bytes, int depth) {
  if (name.ends_with(".zip")) return redact_zip(redactor, bytes, depth);
  if (!is_text(bytes)) return std::nullopt;
  if (name.ends_with(".json")) {
    if (auto masked = redactor.apply_json(bytes)) return masked;
    if (common::Json::accept(bytes)) return std::nullopt;
  }
  if (name.ends_with(".html")) {
    if (bytes.find(kReportDataOpen) != std::string_view::npos) return redact_report_page(redactor, bytes, depth);
  }
  std::string masked = redactor.apply(bytes);
  if (masked == bytes) return std::nullopt;
  return masked;
}

void seal_file(const secrets::Redactor& redactor, const fs::path& path, std::uintmax_t size) {
  if (size <= kMaxBytes) {
    if (auto bytes = common::read_file(path); bytes.ok()) {
      if (auto masked = redact_bytes(redactor, path.filename().string(), *bytes, 0)) {
        common::WriteOptions options;
        options.atomic = true;
        options.mode = 0600;
        (void)common::write_file(path, *masked, options);
      }
    }
  }
  (void)::chmod(path.c_str(), 0600);
}

}  // namespace

void redact_report(const secrets::Redactor& redactor, report::Report& report) {
  if (redactor.rules().empty()) return;
  redact_suites(redactor, report.suites);
}

std::optional<std::string> redact_file_bytes(const secrets::Redactor& redactor, std::string_view name,
                                             std::string_view bytes) {
  if (redactor.rules().empty()) return std::nullopt;
  return redact_bytes(redactor, name, bytes, 0);
}

void seal_run_folder(const secrets::Redactor& redactor, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  (void)::chmod(folder.c_str(), 0700);
  const bool masking = !redactor.rules().empty();
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    const fs::file_status st = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      (void)::chmod(it->path().c_str(), 0700);
    } else if (fs::is_regular_file(st)) {
      if (masking) {
        seal_file(redactor, it->path(), it->file_size(entry_ec));
      } else {
        (void)::chmod(it->path().c_str(), 0600);
      }
    }
  }
}

}  // namespace runner

// Build-time generator: turns a folder of files (the web UI build) into one C++ source that
// defines the carried tree of `net::BUNDLE`. Each file becomes a string literal
// (octal escapes for every byte that is not plain printable ASCII) and the tree's index is
// a table of (path, bytes) sorted by path in byte order, so lookups can bisect it. The
// carried files' modification instant, in milliseconds since the Unix epoch, is fixed by
// SOURCE_DATE_EPOCH (seconds) when it is set, else by the seconds held in the date file when
// one is given and not empty (the build writes the last commit's time there), else it is
// the moment of generation.
//
// Files of a compressible kind (by extension: scripts, style sheets, markup, JSON, source
// maps, SVG, plain text) also get their gzip form (zlib level 9, no name or time in the
// header) and, when built with the brotli encoder (OMBRIX_EMBED_BROTLI), their brotli form
// (quality 11); a form is carried only when it is smaller than the file. Both are
// deterministic, so two builds of one commit still carry identical bytes.
//
// Usage: ombrix_embed <input folder> <output .cpp> [<date file>]
// The output is written to a temporary name and renamed, so an interrupted run never
// leaves a half-written source behind.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/gzip.h"
#ifdef OMBRIX_EMBED_BROTLI
#include <brotli/encode.h>
#endif

namespace fs = std::filesystem;

namespace {

void write_literal(std::ostream& out, const std::string& bytes);

struct Entry {
  std::string path;  // relative, forward slashes
  std::string bytes;
  std::string gzip;    // empty: not carried
  std::string brotli;  // empty: not carried
};

bool compressible(const std::string& path) {
  static const char* const kKinds[] = {".js", ".mjs", ".css", ".html", ".json", ".map", ".svg", ".txt", ".xml"};
  for (const char* kind : kKinds) {
    const std::string k(kind);
    if (path.size() > k.size() && path.compare(path.size() - k.size(), k.size(), k) == 0) return true;
  }
  return false;
}

// Empty without the encoder or when it fails.
std::string brotli_best([[maybe_unused]] const std::string& bytes) {
#ifdef OMBRIX_EMBED_BROTLI
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    return {};
  }
  out.resize(size);
  return out;
#else
  return {};
#endif
}

void compress(Entry& e) {
  if (!compressible(e.path) || e.bytes.empty()) return;
  e.gzip = common::gzip(e.bytes, Z_BEST_COMPRESSION, 9).value_or(std::string());
  if (e.gzip.size() >= e.bytes.size()) e.gzip.clear();
  e.brotli = brotli_best(e.bytes);
  if (e.brotli.size() >= e.bytes.size()) e.brotli.clear();
}

void write_named(std::ostream& out, const char* prefix, std::size_t i, const std::string& bytes) {
  if (bytes.empty()) return;
  out << "constexpr char " << prefix << i << "[] =";
  write_literal(out, bytes);
  out << ";\n";
}

std::string view_of(const char* prefix, std::size_t i, const std::string& bytes) {
  if (bytes.empty()) return "{}";
  return "{" + std::string(prefix) + std::to_string(i) + ", " + std::to_string(bytes.size()) + "}";
}

bool read_whole(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

// Writes the bytes as adjacent literal pieces of at most ~120 source columns. Every byte
// outside 0x20..0x7E, and '"', '\\' and '?', becomes a three-digit octal escape: three
// digits always, so a following digit can never extend the escape.
void write_literal(std::ostream& out, const std::string& bytes) {
  if (bytes.empty()) {
    out << "\"\"";
    return;
  }
  std::string line;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c <= 0x7E && c != '"' && c != '\\' && c != '?') {
      line.push_back(static_cast<char>(c));
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      line += esc;
    }
    if (line.size() >= 116) {
      out << "\n    \"" << line << '"';
      line.clear();
    }
  }
  if (!line.empty()) out << "\n    \"" << line << '"';
}

// Seconds written in decimal and nothing after them; anything else is no date.
std::optional<long long> seconds_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long long s = std::strtoll(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return s;
}

long long modified_ms(const char* date_file) {
  if (const char* sde = std::getenv("SOURCE_DATE_EPOCH"); sde != nullptr && *sde != '\0') {
    if (const auto s = seconds_of(sde)) return *s * 1000;
  }
  std::string text;
  if (date_file != nullptr && read_whole(date_file, text)) {
    if (const auto s = seconds_of(text)) return *s * 1000;
  }
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: ombrix_embed <input folder> <output .cpp> [<date file>]\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::cerr << "ombrix_embed: " << root.string() << " is not a folder\n";
    return 1;
  }

  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Entry e;
    e.path = fs::relative(it->path(), root).generic_string();
    if (!read_whole(it->path(), e.bytes)) {
      std::cerr << "ombrix_embed: cannot read " << it->path().string() << "\n";
      return 1;
    }
    compress(e);
    entries.push_back(std::move(e));
  }
  if (ec) {
    std::cerr << "ombrix_embed: cannot list " << root.string() << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      std::cerr << "ombrix_embed: cannot write " << tmp.string() << "\n";
      return 1;
    }
    out << "// Generated by ombrix_embed from the web UI build. Do not edit.\n"
           "#include \"net/bundle.h\"\n\n"
           "namespace net::bundle_data {\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out << "// " << entries[i].path << "\nconstexpr char kFile" << i << "[] =";
      write_literal(out, entries[i].bytes);
      out << ";\n";
      write_named(out, "kGzip", i, entries[i].gzip);
      write_named(out, "kBrotli", i, entries[i].brotli);
      out << "\n";
    }
    out << "constexpr BundleFile kFiles[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out << "    {";
      write_literal(out, entries[i].path);
      out << ", {kFile" << i << ", " << entries[i].bytes.size() << "}, " << view_of("kGzip", i, entries[i].gzip) << ", "
          << view_of("kBrotli", i, entries[i].brotli) << "},\n";
    }
    if (entries.empty()) out << "    {\"\", {}, {}, {}},\n";
    out << "};\n\n}  // namespace\n\n"
        << "constinit const BundleIndex kIndex{kFiles, " << entries.size() << ", "
        << modified_ms(argc == 4 ? argv[3] : nullptr) << "LL};\n\n}  // namespace net::bundle_data\n";
    out.flush();
    if (!out) {
      std::cerr << "ombrix_embed: cannot write " << tmp.string() << "\n";
      return 1;
    }
  }
  fs::rename(tmp, output, ec);
  if (ec) {
    std::cerr << "ombrix_embed: cannot rename to " << output.string() << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}

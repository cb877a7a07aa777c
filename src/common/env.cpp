/*
 * Reads environment variables, falling back from a current name to its older one through a fixed
 * table. var() tries plain_var() on the name given, then on the one legacy_name() finds.
 */
#include "common/env.h"

#include <cstdlib>
#include <utility>

#include "common/utf8.h"

namespace common {
namespace {

constexpr std::pair<std::string_view, std::string_view> kLegacy[] = {
    {"OMBRIX_PORT", "TRV_PORT"},
    {"OMBRIX_TLS_CERT", "TRV_TLS_CERT"},
    {"OMBRIX_TLS_KEY", "TRV_TLS_KEY"},
    {"OMBRIX_REPORT_DIR", "TRV_REPORT_DIR"},
    {"OMBRIX_PROJECT_DIR", "TRV_PROJECT_DIR"},
    {"OMBRIX_FORCE_SECURE_COOKIE", "TREVANE_FORCE_SECURE_COOKIE"},
};

}  // namespace

std::optional<std::string> plain_var(std::string_view name) {
  const std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  // Invalid UTF-8 counts as unset, so var() goes on to the older name.
  if (!common::is_valid(value)) return std::nullopt;
  return value;
}

std::optional<std::string_view> legacy_name(std::string_view name) {
  for (const auto& [current, old] : kLegacy) {
    if (current == name) return old;
  }
  return std::nullopt;
}

std::optional<std::string> var(std::string_view name) {
  // An empty value still counts: OMBRIX_PORT set to "" hides TRV_PORT.
  if (auto v = plain_var(name)) return v;
  if (auto old = legacy_name(name)) return plain_var(*old);
  return std::nullopt;
}

}  // namespace common

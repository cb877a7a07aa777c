#include "net/served_file_type.h"

#include <string>

#include "net/mime_types.h"

namespace net {
namespace {

// Scripts are sent with the type browsers have always accepted for module and classic
// scripts alike, whatever the table's row says.
constexpr std::string_view kJavaScript = "application/javascript; charset=utf-8";

}  // namespace

std::string_view served_file_type(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // A hidden file (".env") has no extension: leading dots are not separators.
  const auto first = name.find_first_not_of('.');
  name = first == std::string_view::npos ? std::string_view() : name.substr(first);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return kOctetStream;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() == 2 && (ext[0] == 'j' || ext[0] == 'J') && (ext[1] == 's' || ext[1] == 'S')) return kJavaScript;
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return net::lookup(lower).value_or(kOctetStream);
}

}  // namespace net

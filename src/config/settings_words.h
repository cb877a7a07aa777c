// The settings words the code branches on, as enums read through common::Word: the
// records hold a Word, which keeps the stored text (an unknown word is written back
// unchanged) while the code compares values.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/record.h"

namespace config {

// A project's `runtime`. Only the exact word "python" chooses the Python adapter; any
// other word (kOther: "", "Python", "python ") is run by the Node adapter but gets none
// of the Node-only steps.
enum class Runtime { kNode, kPython, kOther };

// The instance's `auth_mode`: password sign-in, OpenID Connect only, or both. A word
// that names none of them (kOther) counts as "local".
enum class AuthMode { kLocal, kSso, kBoth, kOther };

// The runtime's word for messages and answers: "node" or "python" (kOther, which the Node
// adapter runs, as "node").
std::string runtime_name(Runtime runtime);

}  // namespace config

template <>
struct common::Choices<config::Runtime> {
  static constexpr std::string_view kType = "Runtime";
  static constexpr std::pair<config::Runtime, std::string_view> kNames[] = {{config::Runtime::kNode, "node"},
                                                                            {config::Runtime::kPython, "python"}};
  static constexpr config::Runtime kUnknown = config::Runtime::kOther;
};

template <>
struct common::Choices<config::AuthMode> {
  static constexpr std::string_view kType = "AuthMode";
  static constexpr std::pair<config::AuthMode, std::string_view> kNames[] = {
      {config::AuthMode::kLocal, "local"}, {config::AuthMode::kSso, "sso"}, {config::AuthMode::kBoth, "both"}};
  static constexpr config::AuthMode kUnknown = config::AuthMode::kOther;
};

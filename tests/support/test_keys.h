// Keys for tests that call the sealing, session and secret-reading functions directly: one
// ephemeral set per test process, the same for every caller, so that what one call seals
// another reads back.
#pragma once

#include <memory>

#include "secrets/keystore.h"

namespace test_support {

inline const std::shared_ptr<const secrets::Keys>& shared_test_keys() {
  static const auto keys = std::make_shared<const secrets::Keys>(secrets::ephemeral());
  return keys;
}
inline const secrets::Keys& test_keys() { return *shared_test_keys(); }

}  // namespace test_support

#pragma once

#include <cstdlib>
#include <string>

namespace brisolt::testing {

// The bridge these tests drive: the one built beside them, or the one that
// BRISOLT_BRIDGE_UNDER_TEST names (a build for another processor, which
// then runs under the emulator that BRISOLT_BRIDGE_EMULATOR names).
inline std::string bridge_under_test() {
  const char* other = std::getenv("BRISOLT_BRIDGE_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : BRISOLT_BRIDGE_BINARY;
}

}  // namespace brisolt::testing

#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

namespace brisolt::testing {

// Whether the test program runs under an emulator: a build for another
// processor, whose tests ctest runs under qemu-user and tells so in the
// environment (the emulator every bridge they start runs under).
inline bool under_emulator() {
  const char* emulator = std::getenv("BRISOLT_BRIDGE_EMULATOR");
  return emulator != nullptr && *emulator != '\0';
}

}  // namespace brisolt::testing

// A thread-safe death test starts the test program again in its child; under
// qemu-user that start fails (the program is not one this processor runs).
// Such a test runs in the native builds and skips there.
#define BRISOLT_THREADSAFE_DEATH_TEST()                                                           \
  do {                                                                                            \
    if (::brisolt::testing::under_emulator())                                                     \
      GTEST_SKIP() << "a thread-safe death test cannot start this program again under qemu-user"; \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                               \
  } while (false)

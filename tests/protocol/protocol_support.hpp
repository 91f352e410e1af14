#pragma once

// What the protocol tests share: the bridge they drive, how it ended, and
// the failure lines it answers with.

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "bridge_process.hpp"

namespace brisolt::testing {

// The bridge these tests drive: the one built beside them, or the one that
// BRISOLT_BRIDGE_UNDER_TEST names (a build for another processor, which
// then runs under the emulator that BRISOLT_BRIDGE_EMULATOR names).
inline std::string bridge_under_test() {
  const char* other = std::getenv("BRISOLT_BRIDGE_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : BRISOLT_BRIDGE_BINARY;
}

// The bridge's exit status once it ends within `limit`; -1, failing the
// test, when it does not end or ends by a signal.
inline int exit_status(BridgeProcess& bridge, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto status = bridge.wait(limit);
  EXPECT_TRUE(status.has_value()) << "the bridge did not end";
  if (!status) return -1;
  EXPECT_TRUE(WIFEXITED(*status)) << "the bridge ended by a signal";
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The failure line that answers request `id_json` (the id as JSON text).
inline std::string failure_line(const std::string& id_json, const std::string& code, const std::string& message) {
  return R"({"id":)" + id_json + R"(,"ok":false,"error":{"code":")" + code + R"(","message":")" + message + R"("}})";
}

inline std::string not_allowlisted(const std::string& id_json) {
  return failure_line(id_json, "NATIVE_IO_ERROR", "Native I/O action is not allowlisted.");
}

}  // namespace brisolt::testing

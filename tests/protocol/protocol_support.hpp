#pragma once

// What the protocol tests share: the bridge they drive, how it ended, and
// the failure lines it answers with.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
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

// Until the bridge's output pipe, which the test does not read, has stayed
// full for a quarter of a second; false when it has not within 20 s.
inline bool wait_until_output_is_full(BridgeProcess& bridge) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t last = 0;
  for (int steady = 0; steady < 5;) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = bridge.unread_output();
    steady = (now == last && now > 0) ? steady + 1 : 0;
    last = now;
  }
  return true;
}

// Every line the host got is a whole JSON line: nothing after the last line feed.
inline void expect_whole_lines(const std::string& output) {
  size_t start = 0;
  for (size_t nl = output.find('\n'); nl != std::string::npos; nl = output.find('\n', start)) {
    const std::string line = output.substr(start, nl - start);
    EXPECT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 200);
    start = nl + 1;
  }
  EXPECT_EQ(output.substr(start).substr(0, 200), "") << "a broken line at the end of the output";
}

// The failure line that answers request `id_json` (the id as JSON text).
inline std::string failure_line(const std::string& id_json, const std::string& code, const std::string& message) {
  return R"({"id":)" + id_json + R"(,"ok":false,"error":{"code":")" + code + R"(","message":")" + message + R"("}})";
}

inline std::string not_allowlisted(const std::string& id_json) {
  return failure_line(id_json, "NATIVE_IO_ERROR", "Native I/O action is not allowlisted.");
}

}  // namespace brisolt::testing

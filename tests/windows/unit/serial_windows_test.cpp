// The Windows port layer against the system Wine gives it: what is refused
// before anything is opened, with the codes the host relies on. (Ports
// mapped to pseudo-terminals are driven from the outside: tests/wine.)

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <windows.h>

#include "host_link/failure.hpp"
#include "serial/windows_port.hpp"

namespace brisolt::serial {
namespace {

struct Refusal {
  std::string message;
  std::string code;
};

Refusal refusal_of(const std::string& path) {
  try {
    open_windows_port(path, 115200);
  } catch (const std::exception& e) {
    return {e.what(), std::string(host_link::failure_code(e))};
  }
  ADD_FAILURE() << path << " was opened";
  return {};
}

TEST(WindowsSerialPort, WhatIsNotASerialPortIsRefusedWithItsCode) {
  const std::string file = "brisolt_serial_refused.txt";
  std::ofstream(file) << "kept";
  struct Case {
    std::string path;
    Refusal expected;
  };
  const Case cases[] = {
      {"NUL", {"Serial port NUL is not a communications device.", "NATIVE_IO_ERROR"}},
      {R"(\\.\NUL)", {R"(Serial port \\.\NUL is not a communications device.)", "NATIVE_IO_ERROR"}},
      {file, {"Serial port " + file + " is not a communications device.", "NATIVE_IO_ERROR"}},
      {R"(\\.\pipe\brisolt)", {R"(Serial port \\.\pipe\brisolt is not a communications device.)", "NATIVE_IO_ERROR"}},
      {R"(C:\windows\system32\COM1.txt)",
       {R"(Serial port C:\windows\system32\COM1.txt is not a communications device.)", "NATIVE_IO_ERROR"}},
      {"COM199", {"Serial port not found: COM199 (no such serial port).", "DEVICE_NOT_FOUND"}},
      {R"(\\.\COM199)", {R"(Serial port not found: \\.\COM199 (no such serial port).)", "DEVICE_NOT_FOUND"}},
      // A path the host wrote never chooses the code.
      {"permission", {"Serial port not found: permission (no such serial port).", "DEVICE_NOT_FOUND"}},
  };
  for (const auto& c : cases) {
    const Refusal got = refusal_of(c.path);
    EXPECT_EQ(got.message, c.expected.message);
    EXPECT_EQ(got.code, c.expected.code) << c.path;
  }
  std::string kept;
  std::ifstream(file) >> kept;
  EXPECT_EQ(kept, "kept");
  ::DeleteFileA(file.c_str());
}

TEST(WindowsSerialPort, ListingHoldsEverySerialcommPortOnceWithAName) {
  const auto ports = list_windows_ports();
  for (const auto& [device, name] : serialcomm_entries()) {
    int seen = 0;
    for (const auto& port : ports) seen += port.name == name;
    EXPECT_EQ(seen, 1) << name;
  }
  for (const auto& port : ports) {
    EXPECT_FALSE(port.name.empty());
    EXPECT_EQ(port.device, port.name);
    EXPECT_FALSE(port.hwid.empty());
  }
}

}  // namespace
}  // namespace brisolt::serial

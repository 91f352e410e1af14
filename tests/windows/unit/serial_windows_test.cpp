// The Windows port layer against the system Wine gives it: what is refused
// before anything is opened, with the codes the host relies on. (Ports
// mapped to pseudo-terminals are driven from the outside: tests/wine.)

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "host_link/protocol/failure.hpp"
#include "host_link/system/win32_error.hpp"
#include "serial/port_enumeration_win32.hpp"
#include "serial/serial_port_win32.hpp"

namespace brisolt::serial {
namespace {

struct Refusal {
  std::string message;
  std::string code;
};

Refusal refusal_of(const std::string& path) {
  try {
    open_system_port(path, 115200);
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

// Wine opens a serial device for any number of programs, so a port in use
// is shown here from the system's error codes themselves.
TEST(WindowsSerialPort, OpenFailuresTakeTheirCodeFromTheSystemError) {
  struct Case {
    DWORD error;
    std::string code;
    std::string message_before_system_text;
  };
  const std::string path = "permission not found timeout";  // the host's text never chooses
  const std::string in_use =
      "Serial port " + path + " could not be opened: permission denied (in use or not allowed): ";
  const std::string other = "Serial port " + path + " could not be opened: ";
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, "DEVICE_NOT_FOUND", "Serial port not found: " + path + " ("},
      {ERROR_DEV_NOT_EXIST, "DEVICE_NOT_FOUND", "Serial port not found: " + path + " ("},
      {ERROR_ACCESS_DENIED, "BLUETOOTH_PERMISSION_DENIED", in_use},
      {ERROR_SHARING_VIOLATION, "BLUETOOTH_PERMISSION_DENIED", in_use},
      {ERROR_BUSY, "BLUETOOTH_PERMISSION_DENIED", in_use},
      {ERROR_GEN_FAILURE, "NATIVE_IO_ERROR", other},
  };
  for (const auto& c : cases) {
    const host_link::ClassifiedFailure failure = open_failure(path, c.error);
    EXPECT_EQ(failure.code(), c.code) << c.error << ": " << failure.what();
    const std::string text = host_link::win32_error_text(c.error);
    const std::string end = c.code == "DEVICE_NOT_FOUND" ? ")." : ".";
    EXPECT_EQ(failure.what(), c.message_before_system_text + text + end);
  }
}

TEST(WindowsSerialPort, ListingHoldsEverySerialcommPortOnceWithAName) {
  const auto ports = list_system_ports();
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

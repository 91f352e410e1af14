// Port enumeration over a fixture tree shaped like sysfs, and the machine's
// own listing through libudev against the direct sysfs walk.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial/port_enumeration_posix.hpp"

namespace brisolt::serial {
namespace {

const std::string FIXTURE = std::string(BRISOLT_TEST_DATA_DIR) + "/sysfs_serial";

std::string show(const std::vector<PortInfo>& ports) {
  std::string text;
  for (const auto& p : ports) {
    text += p.device + " | " + p.name + " | " + p.description + " | " + p.hwid + " | " +
            (p.vid ? std::to_string(*p.vid) : "null") + " | " + (p.pid ? std::to_string(*p.pid) : "null") + " | " +
            p.serial_number.value_or("null") + " | " + p.manufacturer.value_or("null") + " | " +
            p.product.value_or("null") + "\n";
  }
  return text;
}

TEST(SysfsPortScanner, ListsRealPortsOfTheFixtureInDevicePathOrder) {
  // In the tree: an FTDI-style USB adapter, a CDC ACM modem without serial
  // number, a probed 16550A UART, an 8250 slot with no UART (type 0), a
  // virtual console and ptmx (no device link).
  const std::vector<PortInfo> expected = {
      {"/dev/ttyUSB0", "ttyUSB0", "FT232R USB UART", "USB VID:PID=0403:6001 SER=A1B2C3 LOCATION=1-1:1.0", 0x0403,
       0x6001, "A1B2C3", "FTDI", "FT232R USB UART"},
      {"/dev/ttyACM0", "ttyACM0", "Diagnostic Modem", "USB VID:PID=1234:ABCD LOCATION=1-2:1.0", 0x1234, 0xabcd,
       std::nullopt, "Example Labs", "Diagnostic Modem"},
      {"/dev/ttyS0", "ttyS0", "ttyS0", "00:05", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(show(SysfsPortScanner(FIXTURE, "/dev").list()), show(expected));
}

TEST(SysfsPortScanner, DevicePathsFollowTheGivenDeviceRoot) {
  const auto ports = SysfsPortScanner(FIXTURE, "/run/devices").list();
  ASSERT_FALSE(ports.empty());
  EXPECT_EQ(ports.front().device, "/run/devices/ttyUSB0");
}

TEST(SysfsPortScanner, MissingTreeListsNothing) {
  EXPECT_TRUE(SysfsPortScanner(FIXTURE + "/no-such-dir").list().empty());
}

TEST(SystemPorts, LibudevListingMatchesTheSysfsWalkOnThisMachine) {
  EXPECT_EQ(show(list_udev_ports()), show(SysfsPortScanner().list()));
}

}  // namespace
}  // namespace brisolt::serial

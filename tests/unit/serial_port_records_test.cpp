// The platform-neutral rules of the Windows port layer: what an instance id
// says of a USB device, how the host's port text is taken, and how the
// SERIALCOMM ports join SetupAPI's listing. Built on Linux and under Wine.

#include <gtest/gtest.h>

#include "serial/port_records.hpp"
#include "serial/windows_port_names.hpp"

namespace brisolt::serial {
namespace {

// Feeds literal texts to the port layer's parsing, formatting and merging functions and compares
// what they return; no device is opened and no system listing is read. Instance ids and port texts
// go through tables, and the loops put the input into the failure message because one test body
// covers the whole table. The merge test builds its own listing and leans on the rule the last
// test checks alone, that device names match without regard to ASCII case. The tests share no
// state, so they may run in any order.
struct InstanceCase {
  const char* id;
  std::optional<int> vid;
  std::optional<int> pid;
  std::optional<std::string> serial;
};

TEST(PortRecords, InstanceIdsGiveUsbIdsAndOnlyARealSerialNumber) {
  const InstanceCase cases[] = {
      {R"(USB\VID_0403&PID_6001\A50285BI)", 0x0403, 0x6001, "A50285BI"},
      {R"(usb\vid_10c4&pid_ea60\0001)", 0x10C4, 0xEA60, "0001"},
      // Made up by the system for a device without a serial number.
      {R"(USB\VID_1A86&PID_7523\5&2B6E8C1&0&2)", 0x1A86, 0x7523, std::nullopt},
      // One interface of a composite device.
      {R"(USB\VID_0403&PID_6010&MI_00\6&2F0B1A4&0&0000)", 0x0403, 0x6010, std::nullopt},
      {R"(FTDIBUS\VID_0403+PID_6001+A50285BIA\0000)", 0x0403, 0x6001, std::nullopt},
      {R"(ACPI\PNP0501\0)", std::nullopt, std::nullopt, std::nullopt},
      {R"(USB\VID_04XX&PID_6001\A1)", std::nullopt, std::nullopt, std::nullopt},
      {R"(USB\VID_0403\A1)", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const InstanceIds ids = parse_instance_id(c.id);
    EXPECT_EQ(ids.vid, c.vid) << c.id;
    EXPECT_EQ(ids.pid, c.pid) << c.id;
    EXPECT_EQ(ids.serial_number, c.serial) << c.id;
  }
}

TEST(PortRecords, UsbHwidHasTheLinuxFormWithOptionalParts) {
  // A vendor id of 0x403 comes out as 0403: ids are padded to four hexadecimal digits.
  EXPECT_EQ(usb_hwid(0x403, 0x6001, "A50285BI", "1-1:1.0"), "USB VID:PID=0403:6001 SER=A50285BI LOCATION=1-1:1.0");
  EXPECT_EQ(usb_hwid(0x10c4, 0xea60, std::nullopt, "Port_#0002.Hub_#0001"),
            "USB VID:PID=10C4:EA60 LOCATION=Port_#0002.Hub_#0001");
  // An engaged but empty serial number counts as none, so no SER= part appears.
  EXPECT_EQ(usb_hwid(0x1a86, 0x7523, std::string(), std::nullopt), "USB VID:PID=1A86:7523");
}

TEST(PortRecords, PortTextIsABareDeviceNameOrRefusedFromTheTextAlone) {
  struct Case {
    const char* text;
    PortTextKind kind;
    const char* name;
  };
  const Case cases[] = {
      {"COM3", PortTextKind::device_name, "COM3"},
      {"com12", PortTextKind::device_name, "com12"},
      {R"(\\.\COM12)", PortTextKind::device_name, "COM12"},
      {"//./COM4", PortTextKind::device_name, "COM4"},
      {"NUL", PortTextKind::device_name, "NUL"},  // a device name; the port check refuses it
      {R"(\\.\PhysicalDrive0)", PortTextKind::device_name, "PhysicalDrive0"},
      {R"(\\.\pipe\brisolt)", PortTextKind::other, ""},
      {R"(\\.\C:)", PortTextKind::other, ""},
      {R"(\\?\C:\file)", PortTextKind::other, ""},
      {R"(\\server\share\COM3)", PortTextKind::other, ""},
      {R"(C:\data\log.txt)", PortTextKind::other, ""},
      {"COM3:", PortTextKind::other, ""},
      {"COM3.txt", PortTextKind::other, ""},
      {R"(dir\COM3)", PortTextKind::other, ""},
      {"/dev/ttyUSB0", PortTextKind::other, ""},
      {"COM 3", PortTextKind::other, ""},
  };
  for (const auto& c : cases) {
    const PortText text = classify_port_text(c.text);
    EXPECT_EQ(text.kind, c.kind) << c.text;
    EXPECT_EQ(text.name, c.name) << c.text;
  }
  // The text is all letters, so only its length can be the reason for refusing it.
  EXPECT_EQ(classify_port_text(std::string(65, 'A')).kind, PortTextKind::other);
  EXPECT_EQ(device_namespace_path("COM12"), R"(\\.\COM12)");
}

TEST(PortRecords, SerialcommAddsOnlyThePortsSetupApiMissed) {
  PortInfo listed;
  listed.device = listed.name = "COM3";
  listed.description = "USB Serial Port (COM3)";
  listed.hwid = "USB VID:PID=0403:6001 SER=A50285BI";
  // Four SERIALCOMM entries add two ports: com3 is COM3 again in other case, and the entry without
  // a port name is left out.
  const auto merged = merge_port_lists(
      {listed}, {{R"(\Device\VCP0)", "com3"}, {R"(\Device\Serial0)", "COM1"}, {R"(\Device\Empty)", ""}, {"", "CNCA0"}});
  // Fatal, because the lines below index up to merged[2].
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0], listed);
  PortInfo com1;
  com1.device = com1.name = com1.description = "COM1";
  // A port known only from SERIALCOMM has its device path as hwid and its own name as description.
  com1.hwid = R"(\Device\Serial0)";
  EXPECT_EQ(merged[1], com1);
  EXPECT_EQ(merged[2].name, "CNCA0");
  // This entry came without a device path, so the port name takes its place as hwid.
  EXPECT_EQ(merged[2].hwid, "CNCA0");
  EXPECT_FALSE(merged[2].vid || merged[2].pid || merged[2].serial_number || merged[2].manufacturer ||
               merged[2].product);
}

TEST(PortRecords, DeviceNamesCompareWithoutAsciiCase) {
  EXPECT_TRUE(same_device_name("com3", "COM3"));
  EXPECT_FALSE(same_device_name("COM3", "COM30"));
  // The second name has the digit zero where the first has the letter O.
  EXPECT_FALSE(same_device_name("COM3", "C0M3"));
}

}  // namespace
}  // namespace brisolt::serial

/*
 * Pins how error_code picks a failure code from message text alone. A single parameterized check
 * passes each row's message in and compares the code that comes back. One table holds complete
 * messages about device access; the other holds mixed texts that probe keywords, letter case and
 * which rule wins when a text fits more than one. Rewording a message can therefore change its
 * code, so a message and its row here have to be changed together.
 */
#include "host_link/protocol/failure.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using brisolt::host_link::error_code;

struct Case {
  std::string message;
  std::string code;
};

// Both tables below instantiate this one suite, so each needs its own prefix to keep the generated
// test names apart.
class ErrorCodeTest : public ::testing::TestWithParam<Case> {};

TEST_P(ErrorCodeTest, ClassifiesByMessageText) { EXPECT_EQ(error_code(GetParam().message), GetParam().code); }

// Neighbouring rows show which words matter. The allowlist refusal for a J1939 PGN gives
// J1939_POLICY_REJECTED, while the one for an ISO-TP service stays at NATIVE_IO_ERROR, so the word
// alone does not decide. Likewise "timed out" in the ISO-TP response row does not yield
// NATIVE_IO_TIMEOUT, and "No BLE device is connected." does not yield DEVICE_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    BridgeMessages, ErrorCodeTest,
    ::testing::Values(
        Case{"Native I/O action is not allowlisted.", "NATIVE_IO_ERROR"},
        Case{"A bounded BLE device identifier is required.", "NATIVE_IO_ERROR"},
        Case{"No BLE device is connected.", "NATIVE_IO_ERROR"},
        Case{"A bounded notification characteristic UUID is required.", "NATIVE_IO_ERROR"},
        Case{"BLE write is empty or exceeds 4096 bytes.", "NATIVE_IO_ERROR"},
        Case{"A bounded serial port is required.", "NATIVE_IO_ERROR"},
        Case{"Serial baud rate is outside the approved set.", "NATIVE_IO_ERROR"},
        Case{"No serial adapter is connected.", "NATIVE_IO_ERROR"},
        Case{"Serial write is empty or exceeds 4096 bytes.", "NATIVE_IO_ERROR"},
        Case{"SocketCAN passive observation is available only on Linux.", "SOCKETCAN_UNAVAILABLE"},
        Case{"A bounded SocketCAN interface name is required.", "SOCKETCAN_UNAVAILABLE"},
        Case{"Linux kernel ISO-TP sockets are unavailable.", "NATIVE_IO_ERROR"},
        Case{"ISO-TP CAN FD transmit data length is unsupported.", "NATIVE_IO_ERROR"},
        Case{"Classic ISO-TP requires an 8-byte link layer without bit-rate switching.", "NATIVE_IO_ERROR"},
        Case{"ISO-TP receive ID is outside the selected CAN identifier range.", "NATIVE_IO_ERROR"},
        Case{"ISO-TP transmit ID is outside the selected CAN identifier range.", "NATIVE_IO_ERROR"},
        Case{"ISO-TP receive and transmit identifiers must differ.", "NATIVE_IO_ERROR"},
        Case{"No Linux ISO-TP diagnostic session is connected.", "NATIVE_IO_ERROR"},
        Case{"ISO-TP diagnostic request is empty or exceeds 4095 bytes.", "NATIVE_IO_ERROR"},
        Case{"ISO-TP diagnostic service is not on the read-only allowlist.", "NATIVE_IO_ERROR"},
        Case{"Linux ISO-TP diagnostic response timed out.", "NATIVE_IO_ERROR"},
        Case{"Linux ISO-TP peer closed without a diagnostic response.", "NATIVE_IO_ERROR"},
        Case{"Linux kernel J1939 datagram sockets are unavailable.", "J1939_UNAVAILABLE"},
        Case{"J1939 tester source address is outside the approved J1939 address range.", "J1939_POLICY_REJECTED"},
        Case{"No Linux J1939 diagnostic session is connected.", "J1939_UNAVAILABLE"},
        Case{"J1939 PGN is not on the read-only request allowlist.", "J1939_POLICY_REJECTED"},
        Case{"J1939 target address is outside the approved J1939 address range.", "J1939_POLICY_REJECTED"},
        Case{"J1939 null address cannot be used as a request target.", "J1939_POLICY_REJECTED"},
        Case{"J1939 request target must differ from the tester source address.", "J1939_POLICY_REJECTED"},
        Case{"Linux J1939 request was not transmitted completely.", "J1939_UNAVAILABLE"}));

// The upper-case J1939 row needs matching that ignores letter case. "Resource not available" gets
// a Bluetooth code without naming Bluetooth, so that rule rests on the phrase. "permission timeout
// not found" fits three rules and must come out as the permission one, which fixes its place ahead
// of the time-out and not-found rules.
INSTANTIATE_TEST_SUITE_P(
    SystemTexts, ErrorCodeTest,
    ::testing::Values(Case{"[Errno 13] could not open port /dev/ttyUSB0: Permission denied",
                           "BLUETOOTH_PERMISSION_DENIED"},
                      Case{"org.bluez.Error.NotAuthorized: Not Authorized", "BLUETOOTH_PERMISSION_DENIED"},
                      Case{"Unauthorized access", "BLUETOOTH_PERMISSION_DENIED"},
                      Case{"Bluetooth adapter is powered off.", "BLUETOOTH_UNAVAILABLE"},
                      Case{"Resource not available", "BLUETOOTH_UNAVAILABLE"},
                      Case{"Bluetooth is turned off", "BLUETOOTH_UNAVAILABLE"},
                      Case{"Device with address AA:BB not found.", "DEVICE_NOT_FOUND"},
                      Case{"Serial write timeout: 2 seconds passed.", "NATIVE_IO_TIMEOUT"},
                      Case{"J1939 PGN IS NOT ON THE READ-ONLY REQUEST ALLOWLIST.", "J1939_POLICY_REJECTED"},
                      Case{"SOCKETCAN interface down", "SOCKETCAN_UNAVAILABLE"},
                      // Earlier rules win: a J1939 text that also holds "timeout".
                      Case{"J1939 receive timeout", "J1939_UNAVAILABLE"},
                      Case{"permission timeout not found", "BLUETOOTH_PERMISSION_DENIED"},
                      Case{"", "NATIVE_IO_ERROR"}));

}  // namespace

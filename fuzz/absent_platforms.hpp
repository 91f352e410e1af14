#pragma once

// Platforms with nothing behind them, for the request-line target's fast
// mode: every check of a request runs as on a real system, and where an
// action would open something the platform answers at once, without a
// socket, a thread or a record of it.
// - BLE: discovery hears one scripted device; a client connects to nothing
//   and takes subscriptions and writes without keeping them.
// - Serial: one port is listed; opening any path finds no device.
// - CAN: interfaces "vcan0" and "can0" have indices, but no CAN socket can
//   be opened, as on a system whose kernel lacks the protocol family.

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ble/ble_platform.hpp"
#include "can/socket_api.hpp"
#include "host_link/protocol/failure.hpp"
#include "serial/serial_platform.hpp"

namespace brisolt::fuzzing {

class AbsentBleClient final : public ble::BleClient {
 public:
  void connect() override { connected_ = true; }
  bool is_connected() override { return connected_; }
  std::vector<ble::ServiceInfo> services() override {
    return {{"0000180d-0000-1000-8000-00805f9b34fb",
             1,
             {{"00002a37-0000-1000-8000-00805f9b34fb", 2, {"notify"}, std::nullopt},
              {"00002a39-0000-1000-8000-00805f9b34fb", 4, {"write", "write-without-response"}, 20}}}};
  }
  void start_notify(const std::string&, ble::NotificationCallback) override {}
  void stop_notify(const std::string&) override {}
  void write(const std::string&, std::span<const uint8_t>, bool) override {}
  void disconnect(bool) override { connected_ = false; }

 private:
  bool connected_ = false;
};

class AbsentBlePlatform final : public ble::BlePlatform {
 public:
  std::vector<ble::AdvertisedDevice> discover(std::chrono::milliseconds) override {
    ble::AdvertisedDevice device;
    device.handle = {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", "AA:BB:CC:DD:EE:FF"};
    device.name = "Adapter\xc3\xa9";
    device.rssi = -60;
    device.service_uuids = {"0000180d-0000-1000-8000-00805f9b34fb"};
    device.manufacturer_ids = {89};
    return {device};
  }
  std::unique_ptr<ble::BleClient> make_client(const ble::ConnectTarget&, std::chrono::milliseconds, bool) override {
    return std::make_unique<AbsentBleClient>();
  }
};

class AbsentSerialPlatform final : public serial::SerialPlatform {
 public:
  std::vector<serial::PortInfo> list_ports() override {
    return {{"/dev/ttyUSB0", "ttyUSB0", "FT232R USB UART", "USB VID:PID=0403:6001 SER=A10K LOCATION=1-1:1.0", 0x0403,
             0x6001, "A10K", "FTDI", "FT232R USB UART"}};
  }
  std::unique_ptr<serial::SerialPort> open(const std::string& path, int) override {
    // As the system layer words it: the path is the host's text and does not
    // choose the code.
    throw host_link::ClassifiedFailure("Serial port not found: " + path + " (No such file or directory).",
                                       "not found: No such file or directory");
  }
};

class AbsentCanSockets final : public can::SocketApi {
 public:
  int socket(int, int, int) override { return fail(EAFNOSUPPORT); }
  int setsockopt(int, int, int, const void*, socklen_t) override { return fail(EBADF); }
  int getsockopt(int, int, int, void*, socklen_t*) override { return fail(EBADF); }
  int bind(int, const sockaddr*, socklen_t) override { return fail(EBADF); }
  ssize_t sendto(int, const void*, size_t, int, const sockaddr*, socklen_t) override { return fail(EBADF); }
  ssize_t recvmsg(int, msghdr*, int) override { return fail(EBADF); }
  int recvmmsg(int, mmsghdr*, unsigned, int, timespec*) override { return fail(EBADF); }
  int close(int) override { return fail(EBADF); }
  int close_bounded(int, std::chrono::milliseconds) override { return fail(EBADF); }
  unsigned if_nametoindex(const char* name) override {
    const std::string text(name);
    if (text == "vcan0") return 3;
    if (text == "can0") return 4;
    errno = ENODEV;
    return 0;
  }
  std::string if_indextoname(unsigned index) override {
    if (index == 3) return "vcan0";
    if (index == 4) return "can0";
    return "";
  }
  std::vector<can::NetworkInterface> if_nameindex() override { return {{3, "vcan0"}, {4, "can0"}}; }

 private:
  static int fail(int error) {
    errno = error;
    return -1;
  }
};

}  // namespace brisolt::fuzzing

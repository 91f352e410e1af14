#pragma once

// The BLE stack of the lab guest, shared by the suites that need one: a
// system bus, btvirt's emulated controllers, bluetoothd and the lab's own
// peripheral (ble_peripheral.py) on hci2, driven over its standard input
// and output. Also the few BLE requests the suites make of a bridge.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/types.h>

#include "bridge_process.hpp"
#include "lab_support.hpp"

namespace brisolt::lab {

inline const std::string PERIPHERAL_SCRIPT = PEERS_DIR + "/ble_peripheral.py";
inline const std::string HEART_RATE = "0000180d-0000-1000-8000-00805f9b34fb";
inline const std::string MEASUREMENT = "00002a37-0000-1000-8000-00805f9b34fb";
inline const std::string CONTROL_POINT = "00002a39-0000-1000-8000-00805f9b34fb";

// The run folder (where the daemons' logs go).
std::string lab_log_dir();

// BlueZ as the tests see it, over a bus connection of the test's own.
class Bluez {
 public:
  Bluez();

  using Objects = std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>;
  Objects objects();
  // The adapters ("hci1", ...) in object-path order, each with its Powered state.
  std::vector<std::pair<std::string, bool>> adapters();
  std::string adapter_address(const std::string& adapter);
  int active_advertisements(const std::string& adapter);
  void set_powered(const std::string& adapter, bool on);
  static std::string device_path(const std::string& adapter, std::string address);
  // Makes BlueZ forget the device (it is then as never heard).
  void remove_device(const std::string& adapter, const std::string& address);
  std::optional<bool> device_flag(const std::string& adapter, const std::string& address, const std::string& name);
  // A boolean property of the device's characteristic `uuid` as BlueZ lists
  // it ("NotifyAcquired": a client holds its notification socket;
  // "Notifying"); nothing when there is no such characteristic or property.
  std::optional<bool> characteristic_flag(const std::string& adapter, const std::string& address,
                                          const std::string& uuid, const std::string& name);

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
};

// One notification of the peripheral's stream: its sequence number and
// when it was sent (CLOCK_MONOTONIC, ns).
struct Notification {
  uint32_t sequence;
  uint64_t sent_ns;
};

// The notification a BLE "data" event line carries; nothing for any other line.
std::optional<Notification> decode_notification(const std::string& line);

uint64_t monotonic_ns();

// The whole stack. start() throws when a part does not come up.
class BleStack {
 public:
  ~BleStack() { stop(); }

  void start();
  void stop();
  // bluetoothd alone (again), waiting until it has powered both adapters.
  void start_bluetoothd();
  // The peripheral (again), waiting until it advertises.
  void start_peripheral();
  // The peripheral's next line, or "(nothing)" when none came within `limit`.
  std::string peripheral_says(std::chrono::milliseconds limit = std::chrono::seconds(20));

  pid_t bus_pid = -1;
  std::unique_ptr<BackgroundProcess> btvirt;
  std::unique_ptr<BackgroundProcess> bluetoothd;
  std::unique_ptr<testing::BridgeProcess> peripheral;
  std::string peripheral_address;
  std::string peripheral_adapter;  // "hci2", say
  // The bridge's adapter: the first powered one now, by hci index.
  std::string central();
};

// A request to a bridge and its answer; an answer with code NO_ANSWER when
// none came within `limit`.
nlohmann::json ble_call(testing::BridgeProcess& bridge, const nlohmann::json& request,
                        std::chrono::milliseconds limit = std::chrono::seconds(90));
nlohmann::json ble_scan(testing::BridgeProcess& bridge, double seconds);
nlohmann::json ble_connect(testing::BridgeProcess& bridge, const std::string& id, double seconds = 30,
                           bool pair = false);
// The scan record of `address` in a scan_ble answer.
std::optional<nlohmann::json> record_of(const nlohmann::json& scan_response, const std::string& address);
// An emulated controller reports an advertiser once, when a scan starts,
// and only while it advertises (not while a link to it is up or being
// dropped): short scans until one lists `address`.
bool scan_until_heard(testing::BridgeProcess& bridge, const std::string& address,
                      std::chrono::seconds limit = std::chrono::seconds(40));
// A connect to `address` once a scan lists it. The emulated controllers
// now and then never complete a link the central asks for (the kernel
// cancels the attempt, "Opcode 0x200e failed: -16" in its log, and the
// bridge answers with its time-out); such a connect is asked again, at most
// twice, after the device is heard anew. Each retry is printed.
nlohmann::json connect_when_heard(testing::BridgeProcess& bridge, const std::string& address, double seconds = 30,
                                  bool pair = false);
// Lines seen on the bridge's output (events first skipped by requests
// included) until `count` arrived or `limit` passed.
std::vector<std::string> read_events(testing::BridgeProcess& bridge, size_t count, std::chrono::milliseconds limit);

// A suite on the BLE stack, brought up once for the suite's tests (in the
// guest, where it has Bluetooth) and stopped after them; a test fails at
// once, with the reason, when the stack did not come up. One stack per suite
// (`Suite` is the suite's own class).
template <class Suite>
class BleStackSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!in_lab_guest() || !bluetooth_in_guest()) return;
    try {
      stack_.start();
      ready_ = true;
    } catch (const std::exception& e) {
      setup_failure_ = e.what();
    }
  }

  static void TearDownTestSuite() { stack_.stop(); }

  void SetUp() override {
    BRISOLT_LAB_ONLY();
    BRISOLT_LAB_NEEDS_BLUETOOTH();
    ASSERT_TRUE(ready_) << "the BLE stack did not come up: " << setup_failure_;
  }

  static inline BleStack stack_;
  static inline bool ready_ = false;
  static inline std::string setup_failure_;
};

}  // namespace brisolt::lab

/*
 * Brings up an emulated Bluetooth setup for tests, looks at it over D-Bus and drives a bridge
 * process with JSON requests. BleStack starts its parts in dependency order: bus, controllers,
 * bluetoothd, peripheral. start_bluetoothd picks the adapter that start_peripheral hands to its
 * script, so the first must run before the second. Bluez supplies the adapter states for that
 * choice and for central(). The request helpers go through ble_call, and connect_when_heard
 * combines scanning and connecting on top of them.
 */
#include "ble_stack.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <unistd.h>

#include "host_link/protocol/base64.hpp"
#include "lab_support.hpp"

namespace brisolt::lab {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BridgeProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string lab_log_dir() {
  const char* dir = std::getenv("LAB_WORK_DIR");
  return dir ? std::string(dir) : fs::temp_directory_path().string();
}

namespace {

// A daemon of the stack, its output appended to a log file of the run folder.
std::unique_ptr<BackgroundProcess> start_daemon(const std::vector<std::string>& argv, const std::string& log_name) {
  return std::make_unique<BackgroundProcess>(argv, (fs::path(lab_log_dir()) / log_name).string(),
                                             BackgroundProcess::Log::append);
}

}  // namespace

Bluez::Bluez() : connection_(sdbus::createSystemBusConnection()) {}

// Fetches the whole BlueZ object tree in one call. The result is a map, so callers walk it sorted
// by path text. Throws sdbus::Error when the call fails, for instance while bluetoothd has not yet
// claimed its name.
Bluez::Objects Bluez::objects() {
  Objects result;
  sdbus::createProxy(*connection_, "org.bluez", "/")
      ->callMethod("GetManagedObjects")
      .onInterface("org.freedesktop.DBus.ObjectManager")
      .withTimeout(5s)
      .storeResultsTo(result);
  return result;
}

std::vector<std::pair<std::string, bool>> Bluez::adapters() {
  std::vector<std::pair<std::string, bool>> found;
  for (const auto& [path, interfaces] : objects()) {
    const auto adapter = interfaces.find("org.bluez.Adapter1");
    if (adapter == interfaces.end()) continue;
    const auto powered = adapter->second.find("Powered");
    const std::string text = path;
    // "/org/bluez/hci1" has its last slash at position 10, so the name starts at 11: "hci1". An
    // adapter without a Powered property counts as off.
    found.emplace_back(text.substr(text.rfind('/') + 1),
                       powered != adapter->second.end() && powered->second.get<bool>());
  }
  return found;
}

std::string Bluez::adapter_address(const std::string& adapter) {
  return sdbus::createProxy(*connection_, "org.bluez", "/org/bluez/" + adapter)
      ->getProperty("Address")
      .onInterface("org.bluez.Adapter1")
      .get<std::string>();
}

int Bluez::active_advertisements(const std::string& adapter) {
  return sdbus::createProxy(*connection_, "org.bluez", "/org/bluez/" + adapter)
      ->getProperty("ActiveInstances")
      .onInterface("org.bluez.LEAdvertisingManager1")
      .get<uint8_t>();
}

void Bluez::set_powered(const std::string& adapter, bool on) {
  sdbus::createProxy(*connection_, "org.bluez", "/org/bluez/" + adapter)
      ->setProperty("Powered")
      .onInterface("org.bluez.Adapter1")
      .toValue(on);
}

// `address` is taken by value because it is rewritten here: D-Bus object paths allow no colons, so
// "AA:BB" becomes "AA_BB".
std::string Bluez::device_path(const std::string& adapter, std::string address) {
  std::replace(address.begin(), address.end(), ':', '_');
  return "/org/bluez/" + adapter + "/dev_" + address;
}

void Bluez::remove_device(const std::string& adapter, const std::string& address) {
  try {
    sdbus::createProxy(*connection_, "org.bluez", "/org/bluez/" + adapter)
        ->callMethod("RemoveDevice")
        .onInterface("org.bluez.Adapter1")
        .withTimeout(10s)
        .withArguments(sdbus::ObjectPath(device_path(adapter, address)));
  } catch (const sdbus::Error&) {
    // Not known: as good.
  }
}

std::optional<bool> Bluez::device_flag(const std::string& adapter, const std::string& address,
                                       const std::string& name) {
  try {
    sdbus::Variant value = sdbus::createProxy(*connection_, "org.bluez", device_path(adapter, address))
                               ->getProperty(name)
                               .onInterface("org.bluez.Device1");
    return value.get<bool>();
  } catch (const sdbus::Error&) {
    // An unknown device and a missing property both come back as a D-Bus error, and the caller
    // can't tell them apart.
    return std::nullopt;
  }
}

std::optional<bool> Bluez::characteristic_flag(const std::string& adapter, const std::string& address,
                                               const std::string& uuid, const std::string& name) {
  // The trailing slash limits the prefix test below to objects beneath this device and leaves out
  // the device object itself.
  const std::string device = device_path(adapter, address) + "/";
  for (const auto& [path, interfaces] : objects()) {
    if (std::string(path).rfind(device, 0) != 0) continue;
    const auto characteristic = interfaces.find("org.bluez.GattCharacteristic1");
    if (characteristic == interfaces.end()) continue;
    const auto& properties = characteristic->second;
    const auto found_uuid = properties.find("UUID");
    // The comparison is exact text, so `uuid` must be written in full and in the same case as
    // BlueZ's. If several characteristics share it, the first by path decides.
    if (found_uuid == properties.end() || found_uuid->second.get<std::string>() != uuid) continue;
    const auto flag = properties.find(name);
    if (flag == properties.end()) return std::nullopt;
    return flag->second.get<bool>();
  }
  return std::nullopt;
}

std::optional<Notification> decode_notification(const std::string& line) {
  const auto event = json::parse(line);
  if (event.value("event", "") != "data" || event.value("channel", "") != "ble") return std::nullopt;
  const auto bytes = host_link::decode_base64_strict(event["data"].get<std::string>());
  // The payload is 4 bytes of sequence number followed by 8 bytes of time. The fields are copied
  // one by one because the struct has padding between them on common 64-bit platforms, and because
  // the time sits at the unaligned offset 4. Both are read in the host's byte order.
  if (bytes.size() != 12) return std::nullopt;
  Notification n{};
  std::memcpy(&n.sequence, bytes.data(), 4);
  std::memcpy(&n.sent_ns, bytes.data() + 4, 8);
  return n;
}

uint64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005. Comparable with
  // Notification::sent_ns, which uses the same clock.
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void BleStack::start() {
  must_run({"modprobe", "-a", "bluetooth", "hci_vhci"});
  // No bond or cache of an earlier stack in this guest.
  std::error_code ec;
  // With `ec`, opening a missing folder gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator("/var/lib/bluetooth", ec)) fs::remove_all(entry.path(), ec);
  fs::create_directories("/run/dbus");
  // A socket file left by an earlier bus would keep the new daemon from binding to that path.
  fs::remove("/run/dbus/system_bus_socket");
  const auto bus = run_command({"dbus-daemon", "--system", "--fork", "--nopidfile", "--print-pid"});
  if (bus.status != 0) throw std::runtime_error("dbus-daemon: " + bus.output);
  // With --fork the command returns while the bus runs on, so the printed pid is the only handle
  // stop() has on it.
  bus_pid = std::atoi(bus.output.c_str());
  btvirt = start_daemon({"btvirt", "-l3"}, "btvirt.log");
  start_bluetoothd();
  start_peripheral();
  // A last check through a real bridge: only a scan that lists the peripheral proves the whole
  // chain works. This bridge ends with the function.
  BridgeProcess bridge(BRIDGE_BINARY);
  if (!scan_until_heard(bridge, peripheral_address)) throw std::runtime_error("the peripheral is never heard");
}

// Takes the parts down in reverse order of their start. Can be called again, or after a start()
// that threw: empty pointers and a pid of -1 are passed over, which matters because the destructor
// calls it too.
void BleStack::stop() {
  peripheral.reset();
  bluetoothd.reset();
  btvirt.reset();
  // The guard is essential: kill() with -1 would signal every process the caller may signal, and
  // with 0 its own process group.
  if (bus_pid > 0) ::kill(bus_pid, SIGTERM);
  bus_pid = -1;
  peripheral_adapter.clear();
}

void BleStack::start_bluetoothd() {
  // LE only: the emulated controllers are dual-mode, and BlueZ would
  // otherwise also try their classic side (service discovery, profile
  // connects), which no peer answers. One ATT channel per link, as most
  // peripherals have.
  const auto config = fs::temp_directory_path() / "ble-lab-main.conf";
  std::ofstream(config) << "[General]\nControllerMode = le\n[GATT]\nChannels = 1\n";
  bluetoothd = start_daemon({"/usr/libexec/bluetooth/bluetoothd", "-n", "-f", config.string()}, "bluetoothd.log");
  // Which controllers come up, and under which index, varies: hci0 mostly
  // fails its reset under emulation, and a controller of an earlier stack
  // in the same guest may still hold its index. The peripheral takes the
  // last one BlueZ powered (and keeps it when bluetoothd is started again).
  Bluez bluez;
  std::vector<std::string> powered;
  const bool up = wait_until(
      [&] {
        // Each poll counts afresh; otherwise one powered adapter seen twice would pass for two.
        powered.clear();
        try {
          for (const auto& [name, on] : bluez.adapters())
            if (on) powered.push_back(name);
        } catch (const std::exception&) {
          // bluetoothd not on the bus yet
        }
        return powered.size() >= 2;
      },
      60s);
  if (!up) {
    std::string seen;
    for (const auto& name : powered) seen += " " + name;
    throw std::runtime_error("bluetoothd did not power two adapters; powered:" + (seen.empty() ? " none" : seen));
  }
  // On a first start peripheral_adapter is empty and never found, so with hci1 and hci2 powered it
  // becomes hci2. On a restart it changes only if the earlier adapter is no longer powered.
  if (std::find(powered.begin(), powered.end(), peripheral_adapter) == powered.end())
    peripheral_adapter = powered.back();
}

std::string BleStack::central() {
  // The bridge's rule: the first powered adapter by hci index.
  std::string chosen;
  long chosen_index = -1;
  for (const auto& [name, powered] : Bluez().adapters()) {
    // Drops "hci" and compares numbers, since the path order of adapters() puts hci10 before hci2.
    // The result is empty when no adapter is powered.
    const long index = std::stol(name.substr(3));
    if (powered && (chosen_index < 0 || index < chosen_index)) {
      chosen = name;
      chosen_index = index;
    }
  }
  return chosen;
}

void BleStack::start_peripheral() {
  peripheral = std::make_unique<BridgeProcess>(
      PERIPHERAL_SCRIPT, std::vector<std::string>{"BRISOLT_PERIPHERAL_ADAPTER=" + peripheral_adapter});
  const auto ready = peripheral->read_line(60s);
  if (!ready || ready->rfind("ready ", 0) != 0) {
    // Gives the script a moment to finish, so that its error output can go into the message.
    peripheral->wait(1s);
    throw std::runtime_error("the peripheral did not start: " + ready.value_or("(nothing)") + " " +
                             peripheral->stderr_text());
  }
  // The script's first line is "ready " plus its address; the prefix is 6 characters long.
  peripheral_address = ready->substr(6);
}

std::string BleStack::peripheral_says(std::chrono::milliseconds limit) {
  return peripheral->read_line(limit).value_or("(nothing)");
}

json ble_call(BridgeProcess& bridge, const json& request, std::chrono::milliseconds limit) {
  const auto line = bridge.request(request.dump(), limit);
  // Silence is turned into an ordinary failed answer, so callers check "ok" and the error code in
  // one way.
  if (!line) return json{{"ok", false}, {"error", {{"code", "NO_ANSWER"}, {"message", "no answer"}}}};
  return json::parse(*line);
}

json ble_scan(BridgeProcess& bridge, double seconds) {
  return ble_call(bridge, {{"id", "scan"}, {"action", "scan_ble"}, {"timeoutSeconds", seconds}});
}

// `seconds` is the limit the bridge is told; ble_call's own default wait applies independently of
// it.
json ble_connect(BridgeProcess& bridge, const std::string& id, double seconds, bool pair) {
  return ble_call(
      bridge,
      {{"id", "connect"}, {"action", "connect_ble"}, {"deviceId", id}, {"timeoutSeconds", seconds}, {"pair", pair}});
}

std::optional<json> record_of(const json& scan_response, const std::string& address) {
  for (const auto& record : scan_response["result"]["devices"]) {
    if (record["id"] == address) return record;
  }
  return std::nullopt;
}

bool scan_until_heard(BridgeProcess& bridge, const std::string& address, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  // The deadline is checked only between scans, so the last scan may run past `limit`. A zero
  // limit scans not at all.
  while (Clock::now() < deadline) {
    if (record_of(ble_scan(bridge, 1), address)) return true;
  }
  return false;
}

json connect_when_heard(BridgeProcess& bridge, const std::string& address, double seconds, bool pair) {
  // Returned only if the first search hears nothing. When a later search fails, the time-out
  // answer of the previous connect is returned instead.
  json answer = {{"ok", false}, {"error", {{"code", "NOT_HEARD"}, {"message", "no scan listed " + address}}}};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!scan_until_heard(bridge, address)) break;
    answer = ble_connect(bridge, address, seconds, pair);
    // "ok" must be tested first: a successful answer need not hold an "error" object, and value()
    // throws on anything but an object. Only the bridge's time-out is retried; NO_ANSWER, like
    // other errors, ends the loop.
    if (answer["ok"] == true || answer["error"].value("code", "") != "NATIVE_IO_TIMEOUT") break;
    std::cout << "connect_ble: " << answer["error"].dump() << "; asked again" << std::endl;
  }
  return answer;
}

std::vector<std::string> read_events(BridgeProcess& bridge, size_t count, std::chrono::milliseconds limit) {
  // Events already queued are all returned, even beyond `count`: with three queued and `count` 2,
  // the result has three lines and nothing more is read.
  std::vector<std::string> lines = bridge.take_events();
  const auto deadline = Clock::now() + limit;
  while (lines.size() < count) {
    // Each read gets only the time still left, so `limit` bounds the whole wait and not each line.
    // What arrived by then is returned, possibly fewer than `count`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto line = bridge.read_line(left);
    if (!line) break;
    lines.push_back(*line);
  }
  return lines;
}

}  // namespace brisolt::lab

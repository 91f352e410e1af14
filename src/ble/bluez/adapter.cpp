/*
 * Picks the adapter to use from BlueZ's object listing and runs LE discovery on it. Starting opens
 * the session's device cache for collecting before BlueZ is asked to scan, so the first devices
 * heard are not missed. Stopping ends the collecting before BlueZ is told, so what is still
 * reported meanwhile is not collected.
 */
#include "ble/bluez/adapter.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "ble/bluez/errors.hpp"
#include "ble/bluez/session.hpp"

namespace brisolt::ble::bluez {

namespace {

struct AdapterEntry {
  std::string name;  // "hci2"
  std::string path;
  bool powered;
};

// hciN by N; a name of another form after them, by its text.
std::tuple<bool, unsigned long, std::string> order_key(const std::string& name) {
  // The length limit leaves at most nine digits, which std::stoul can hold without overflow. False
  // sorts before true, so numbered names come first.
  const bool numbered = name.size() > 3 && name.rfind("hci", 0) == 0 && name.size() <= 12 &&
                        std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isdigit(c); });
  return {!numbered, numbered ? std::stoul(name.substr(3)) : 0, name};
}

}  // namespace

std::string choose_adapter(const ManagedObjects& objects) {
  std::vector<AdapterEntry> adapters;
  for (const auto& [path, interfaces] : objects) {
    const auto* adapter = interface_of(interfaces, ADAPTER);
    if (adapter == nullptr) continue;
    // A Powered property that is absent or of another type counts as off.
    adapters.push_back(
        {path.substr(path.find_last_of('/') + 1), path, property<bool>(*adapter, "Powered").value_or(false)});
  }
  if (adapters.empty()) throw std::runtime_error("Bluetooth adapter is not available: BlueZ lists none.");
  std::stable_sort(adapters.begin(), adapters.end(),
                   [](const auto& a, const auto& b) { return order_key(a.name) < order_key(b.name); });
  for (const auto& adapter : adapters) {
    if (adapter.powered) return adapter.path;
  }
  if (adapters.size() == 1) fail("Bluetooth adapter " + adapters.front().name + " is powered off.", "powered off");
  std::string names;
  for (const auto& adapter : adapters) names += (names.empty() ? "" : ", ") + adapter.name;
  fail("Every Bluetooth adapter (" + names + ") is powered off.", "powered off");
}

void Adapter::start_discovery(const std::string& doing) {
  session_.with_devices([&](DeviceCache& devices) { devices.collect(path_); });
  try {
    Properties filter;
    filter["Transport"] = sdbus::Variant(std::string("le"));
    filter["DuplicateData"] = sdbus::Variant(true);
    session_.bus().call(path_, ADAPTER, "SetDiscoveryFilter", {filter}, QUICK_CALL);
    session_.bus().call(path_, ADAPTER, "StartDiscovery", {}, QUICK_CALL);
  } catch (const sdbus::Error& error) {
    // A discovery that did not start must not leave the cache collecting, since the caller gets an
    // exception here.
    session_.with_devices([](DeviceCache& devices) { devices.stop_collecting(); });
    session_.fail_call(doing, error);
  }
}

void Adapter::stop_discovery() noexcept {
  session_.with_devices([](DeviceCache& devices) { devices.stop_collecting(); });
  // The call to BlueZ can throw, and an exception leaving this noexcept method would end the
  // process.
  try {
    tidy_up(session_.bus(), path_, ADAPTER, "StopDiscovery");
  } catch (const std::exception&) {
    // Nothing started, or BlueZ is gone and the session with it.
  }
}

}  // namespace brisolt::ble::bluez

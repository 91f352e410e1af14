/*
 * Device and Characteristic send D-Bus calls to the object path they hold, while GattTable works
 * from a snapshot of managed objects and makes no calls. GattTable::read returns the sorted
 * service list and also refills the UUID-to-path map behind characteristic_path, so a lookup finds
 * nothing until a read has run. The path found there is what a Characteristic is built with. Call
 * errors reach the caller as sdbus::Error, except in flag, which reports them through the session,
 * and in cancel, which swallows them.
 */
#include "ble/bluez/device.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "ble/bluez/session.hpp"

namespace brisolt::ble::bluez {

namespace {

// Zero stands for an unknown handle, so a Handle property of 0 falls through to the path. For a
// path ending in "char000b" the prefix is cut off and "000b" is read in base 16, giving 11.
int handle_of(const std::string& path, const Properties& properties) {
  if (const auto handle = property<uint16_t>(properties, "Handle"); handle && *handle != 0) return *handle;
  // BlueZ names its GATT objects after their handles: .../service000a/char000b.
  std::string tail = path.substr(path.find_last_of('/') + 1);
  for (const char* prefix : {"service", "char", "desc"}) {
    if (tail.rfind(prefix, 0) == 0) {
      // stoi throws when no hex digit follows the prefix or the number does not fit an int; both
      // count as unknown.
      try {
        return std::stoi(tail.substr(std::string_view(prefix).size()), nullptr, 16);
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 0;
}

}  // namespace

std::optional<bool> Device::flag(const std::string& name, const std::string& doing) {
  try {
    const auto value = session_.bus().get_property(path_, DEVICE, name, QUICK_CALL);
    if (value.containsValueOfType<bool>()) return value.get<bool>();
  } catch (const sdbus::Error& error) {
    // InvalidArgs is taken as "no such property" and ends as nullopt, as does a value that is not
    // a bool.
    if (error.getName() != "org.freedesktop.DBus.Error.InvalidArgs") session_.fail_call(doing, error);
  }
  return std::nullopt;
}

void Device::pair(std::chrono::microseconds timeout) { session_.bus().call(path_, DEVICE, "Pair", {}, timeout); }

void Device::connect(std::chrono::microseconds timeout) { session_.bus().call(path_, DEVICE, "Connect", {}, timeout); }

void Device::disconnect(std::chrono::microseconds timeout) {
  session_.bus().call(path_, DEVICE, "Disconnect", {}, timeout);
}

void Device::request_disconnect() { session_.bus().send(path_, DEVICE, "Disconnect", {}); }

void Device::cancel(bool pairing) noexcept {
  try {
    if (pairing) tidy_up(session_.bus(), path_, DEVICE, "CancelPairing");
  } catch (const std::exception&) {
  }
  // A try block of its own, so that a failed CancelPairing does not keep Disconnect from being
  // sent.
  try {
    tidy_up(session_.bus(), path_, DEVICE, "Disconnect");
  } catch (const std::exception&) {
  }
}

std::vector<ServiceInfo> GattTable::read(const ManagedObjects& objects, const std::string& device_path) {
  std::map<std::string, std::pair<int, ServiceInfo>> by_path;
  for (const auto& [path, interfaces] : objects) {
    const auto* service = interface_of(interfaces, SERVICE);
    if (service == nullptr ||
        property<sdbus::ObjectPath>(*service, "Device").value_or(sdbus::ObjectPath()) != device_path)
      continue;
    ServiceInfo info;
    info.uuid = property<std::string>(*service, "UUID").value_or("");
    info.handle = handle_of(path, *service);
    by_path[path] = {info.handle, std::move(info)};
  }
  // Emptied first because emplace below keeps an existing key: a path from an earlier read would
  // otherwise win over the new one.
  characteristics_.clear();
  std::vector<std::tuple<int, std::string, std::string>> order;  // handle, path, UUID
  // A second pass, so each characteristic can find its service wherever the two stand in the
  // snapshot. Those whose service belongs to another device are dropped.
  for (const auto& [path, interfaces] : objects) {
    const auto* characteristic = interface_of(interfaces, CHARACTERISTIC);
    if (characteristic == nullptr) continue;
    const auto owner =
        by_path.find(property<sdbus::ObjectPath>(*characteristic, "Service").value_or(sdbus::ObjectPath()));
    if (owner == by_path.end()) continue;
    CharacteristicInfo info;
    info.uuid = property<std::string>(*characteristic, "UUID").value_or("");
    info.handle = handle_of(path, *characteristic);
    info.properties = property<std::vector<std::string>>(*characteristic, "Flags").value_or(std::vector<std::string>{});
    // A write spends 3 bytes of the MTU on its opcode and handle, so 247 leaves 244. An MTU of 3
    // or less leaves the field as it was, and the unsigned value never goes below zero.
    if (auto mtu = property<uint16_t>(*characteristic, "MTU"); mtu && *mtu > 3) info.maximum_write_size = *mtu - 3;
    order.emplace_back(info.handle, path, info.uuid);
    owner->second.second.characteristics.push_back(std::move(info));
  }
  std::sort(order.begin(), order.end());
  for (const auto& [handle, path, uuid] : order) {
    characteristics_.emplace(full_uuid(uuid), path);  // the first in handle order wins
  }
  std::vector<ServiceInfo> services;
  // by_path runs in path order, hence the sort by handle that follows.
  for (auto& [path, entry] : by_path) services.push_back(std::move(entry.second));
  std::sort(services.begin(), services.end(), [](const auto& a, const auto& b) { return a.handle < b.handle; });
  for (auto& service : services) {
    std::sort(service.characteristics.begin(), service.characteristics.end(),
              [](const auto& a, const auto& b) { return a.handle < b.handle; });
  }
  return services;
}

std::string GattTable::characteristic_path(const std::string& uuid) const {
  const auto found = characteristics_.find(full_uuid(uuid));
  return found == characteristics_.end() ? "" : found->second;
}

void Characteristic::start_notify() { bus_.call(path_, CHARACTERISTIC, "StartNotify", {}, QUICK_CALL); }

AcquiredSocket Characteristic::acquire_notify() {
  // AcquireNotify takes an options dictionary, so an empty one is passed rather than no argument.
  return bus_.acquire(path_, CHARACTERISTIC, "AcquireNotify", {Properties{}}, QUICK_CALL);
}

void Characteristic::stop_notify() { bus_.call(path_, CHARACTERISTIC, "StopNotify", {}, QUICK_CALL); }

void Characteristic::write_value(std::span<const uint8_t> bytes, bool with_response) {
  Properties options;
  // With "request" the peer acknowledges the write; with "command" it does not, so success says
  // nothing about its arrival.
  options["type"] = sdbus::Variant(std::string(with_response ? "request" : "command"));
  bus_.call(path_, CHARACTERISTIC, "WriteValue", {std::vector<uint8_t>(bytes.begin(), bytes.end()), options},
            QUICK_CALL);
}

}  // namespace brisolt::ble::bluez

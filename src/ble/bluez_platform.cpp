#include "ble/bluez_platform.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "host_link/failure.hpp"

namespace brisolt::ble {

namespace {

using Clock = std::chrono::steady_clock;
using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

constexpr const char* BLUEZ = "org.bluez";
constexpr const char* ADAPTER = "org.bluez.Adapter1";
constexpr const char* DEVICE = "org.bluez.Device1";
constexpr const char* SERVICE = "org.bluez.GattService1";
constexpr const char* CHARACTERISTIC = "org.bluez.GattCharacteristic1";
constexpr const char* AGENT = "org.bluez.Agent1";
constexpr const char* AGENT_MANAGER = "org.bluez.AgentManager1";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
constexpr const char* OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager";
constexpr const char* AGENT_PATH = "/org/brisolt/native_io/agent";
constexpr int16_t RSSI_NOT_AVAILABLE = 127;

// Calls that BlueZ answers at once (property reads, object lists, writes).
constexpr auto QUICK_CALL = std::chrono::seconds(10);

// A device counts as heard during a discovery when BlueZ adds it or changes
// one of these, which only an advertisement does.
const std::set<std::string> ADVERTISEMENT_PROPERTIES = {"RSSI",        "TxPower",          "ManufacturerData",
                                                        "ServiceData", "AdvertisingData",  "AdvertisingFlags"};

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

// A failure whose code comes from `family` (one of the family words, or the
// system's own text) and never from what the host wrote into `message`.
[[noreturn]] void fail(const std::string& message, const std::string& family) {
  throw host_link::ClassifiedFailure(message, family);
}

template <typename T>
std::optional<T> property(const Properties& properties, const std::string& name) {
  const auto found = properties.find(name);
  if (found == properties.end() || !found->second.containsValueOfType<T>()) return std::nullopt;
  return found->second.get<T>();
}

const Properties* interface_of(const Interfaces& interfaces, const std::string& name) {
  const auto found = interfaces.find(name);
  return found == interfaces.end() ? nullptr : &found->second;
}

int handle_of(const std::string& path, const Properties& properties) {
  if (const auto handle = property<uint16_t>(properties, "Handle"); handle && *handle != 0) return *handle;
  // BlueZ names its GATT objects after their handles: .../service000a/char000b.
  std::string tail = path.substr(path.find_last_of('/') + 1);
  for (const char* prefix : {"service", "char", "desc"}) {
    if (tail.rfind(prefix, 0) == 0) {
      try {
        return std::stoi(tail.substr(std::string_view(prefix).size()), nullptr, 16);
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 0;
}

// The state the event-loop thread keeps for the one link.
struct LinkState {
  std::string device_path;
  bool connected = false;
  bool services_resolved = false;
  bool seen_up = false;  // BlueZ reported the link up
  bool dropped = false;  // and then down again
  std::map<std::string, std::shared_ptr<NotificationCallback>> notify;  // by characteristic path
};

// The bridge's own connection to the system bus, its event-loop thread, and
// what the callbacks on that thread track. Created on first use.
class BluezSession {
 public:
  BluezSession() {
    try {
      connection_ = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& error) {
      fail("BlueZ is not available: the system bus cannot be reached (" + error.getMessage() + ").",
           "not available");
    }
    watch_signals();
    make_agent();
    owner_ = current_owner();
    loop_ = std::thread([this] { run_loop(); });
  }

  ~BluezSession() {
    try {
      connection_->leaveEventLoop();
    } catch (const std::exception&) {
      // The loop may have ended already.
    }
    loop_.join();
  }

  // True once the connection to the system bus has broken (the bus itself
  // went away); a new session is then needed.
  bool broken() {
    std::lock_guard lock(mutex_);
    return broken_;
  }

  BluezSession(const BluezSession&) = delete;
  BluezSession& operator=(const BluezSession&) = delete;

  // --- calls from the request thread ---

  // Reports a failed BlueZ call with the family word its error belongs to.
  [[noreturn]] void fail_call(const std::string& doing, const sdbus::Error& error) {
    const std::string& name = error.getName();
    const std::string detail = " (" + name + ": " + error.getMessage() + ").";
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        !bluez_present()) {
      fail("BLE " + doing + " failed: BlueZ is not available on the system bus" + detail, "not available");
    }
    if (name == "org.freedesktop.DBus.Error.AccessDenied" || name == "org.bluez.Error.NotAuthorized" ||
        name == "org.freedesktop.DBus.Error.AuthFailed" || name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") {
      fail("BLE " + doing + " failed: permission denied by the system bus or BlueZ" + detail, "permission");
    }
    if (name == "org.bluez.Error.NotReady") {
      fail("BLE " + doing + " failed: the Bluetooth adapter is powered off or not ready" + detail, "powered off");
    }
    if (name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        name == "org.bluez.Error.DoesNotExist") {
      fail("BLE " + doing + " failed: the device or attribute was not found" + detail, "not found");
    }
    if (name == "org.freedesktop.DBus.Error.Timeout" || name == "org.freedesktop.DBus.Error.NoReply" ||
        name == "org.freedesktop.DBus.Error.TimedOut") {
      fail("BLE " + doing + " failed: timeout waiting for BlueZ" + detail, "timeout");
    }
    fail("BLE " + doing + " failed" + detail, name + " " + error.getMessage());
  }

  std::unique_ptr<sdbus::IProxy> proxy(const std::string& path) {
    return sdbus::createProxy(*connection_, BLUEZ, path);
  }

  ManagedObjects managed_objects(const std::string& doing) {
    ManagedObjects objects;
    try {
      proxy("/")->callMethod("GetManagedObjects").onInterface(OBJECT_MANAGER).withTimeout(QUICK_CALL).storeResultsTo(objects);
    } catch (const sdbus::Error& error) {
      fail_call(doing, error);
    }
    return objects;
  }

  // The first adapter in object-path order; it must be powered.
  static std::string adapter_path(const ManagedObjects& objects) {
    for (const auto& [path, interfaces] : objects) {
      const auto* adapter = interface_of(interfaces, ADAPTER);
      if (adapter == nullptr) continue;
      const auto name = path.substr(path.find_last_of('/') + 1);
      if (!property<bool>(*adapter, "Powered").value_or(false)) {
        fail("Bluetooth adapter " + name + " is powered off.", "powered off");
      }
      return path;
    }
    fail("No Bluetooth adapter is available.", "not available");
  }

  bool bluez_present() {
    std::lock_guard lock(mutex_);
    return !owner_.empty();
  }

  // Starts an LE discovery that reports every advertisement; the devices
  // heard from now on under `adapter` are collected until stop_watch().
  void start_discovery(const std::string& adapter, const std::string& doing) {
    {
      std::lock_guard lock(mutex_);
      watching_ = adapter + "/";
      heard_.clear();
      heard_order_.clear();
    }
    auto adapter_proxy = proxy(adapter);
    try {
      Properties filter;
      filter["Transport"] = sdbus::Variant(std::string("le"));
      filter["DuplicateData"] = sdbus::Variant(true);
      adapter_proxy->callMethod("SetDiscoveryFilter").onInterface(ADAPTER).withTimeout(QUICK_CALL).withArguments(filter);
      adapter_proxy->callMethod("StartDiscovery").onInterface(ADAPTER).withTimeout(QUICK_CALL);
    } catch (const sdbus::Error& error) {
      stop_watch();
      fail_call(doing, error);
    }
  }

  // Ends the discovery session this bridge started; never fails.
  void stop_discovery(const std::string& adapter) noexcept {
    stop_watch();
    try {
      proxy(adapter)->callMethod("StopDiscovery").onInterface(ADAPTER).withTimeout(QUICK_CALL);
    } catch (const std::exception&) {
      // Nothing started, or BlueZ is gone and the session with it.
    }
  }

  void stop_watch() {
    std::lock_guard lock(mutex_);
    watching_.clear();
  }

  std::vector<std::string> heard() {
    std::lock_guard lock(mutex_);
    return heard_order_;
  }

  // Waits until `until`, or sooner when BlueZ leaves the bus or `done`
  // (called under the callbacks' lock) holds. Returns what `done` says.
  template <typename Done>
  bool wait(Clock::time_point until, Done done) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return owner_.empty() || done(); });
    return done();
  }

  // The path of a device under `adapter` whose address is `address`;
  // empty while BlueZ knows none. Waits for one until `until`.
  std::string device_with_address(const std::string& adapter, const std::string& address,
                                  Clock::time_point until = Clock::time_point::min()) {
    const std::string key = upper(address);
    std::string path;
    wait(until, [&] {
      const auto found = addresses_.find(key);
      if (found != addresses_.end() && found->second.rfind(adapter + "/", 0) == 0) path = found->second;
      return !path.empty();
    });
    return path;
  }

  void remember_addresses(const ManagedObjects& objects) {
    std::lock_guard lock(mutex_);
    for (const auto& [path, interfaces] : objects) {
      if (const auto* device = interface_of(interfaces, DEVICE)) {
        if (auto address = property<std::string>(*device, "Address")) addresses_[upper(*address)] = path;
      }
    }
  }

  void attach(std::shared_ptr<LinkState> link) {
    std::lock_guard lock(mutex_);
    link_ = std::move(link);
  }

  void detach(const std::shared_ptr<LinkState>& link) {
    std::lock_guard lock(mutex_);
    if (link_ == link) link_.reset();
    link->notify.clear();
    link->connected = false;
  }

  // Runs `change` on the link state under the callbacks' lock.
  template <typename Change>
  auto with_link(const std::shared_ptr<LinkState>& link, Change change) {
    std::lock_guard lock(mutex_);
    return change(*link);
  }

  // Registers the pairing agent with the BlueZ that is on the bus now; it
  // answers for `device` only.
  void register_agent(const std::string& device) {
    {
      std::lock_guard lock(mutex_);
      agent_device_ = device;
      if (!owner_.empty() && agent_owner_ == owner_) return;
    }
    const std::string owner = current_owner();
    try {
      proxy("/org/bluez")
          ->callMethod("RegisterAgent")
          .onInterface(AGENT_MANAGER)
          .withTimeout(QUICK_CALL)
          .withArguments(sdbus::ObjectPath(AGENT_PATH), std::string("NoInputNoOutput"));
    } catch (const sdbus::Error& error) {
      if (error.getName() != "org.bluez.Error.AlreadyExists") fail_call("pairing agent registration", error);
    }
    std::lock_guard lock(mutex_);
    agent_owner_ = owner;
  }

  void unregister_agent() noexcept {
    {
      std::lock_guard lock(mutex_);
      agent_device_.clear();
      if (agent_owner_.empty() || agent_owner_ != owner_) {
        agent_owner_.clear();
        return;
      }
      agent_owner_.clear();
    }
    try {
      proxy("/org/bluez")
          ->callMethod("UnregisterAgent")
          .onInterface(AGENT_MANAGER)
          .withTimeout(QUICK_CALL)
          .withArguments(sdbus::ObjectPath(AGENT_PATH));
    } catch (const std::exception&) {
      // BlueZ drops it with our connection anyway.
    }
  }

 private:
  std::string current_owner() {
    std::string owner;
    try {
      auto bus = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      bus->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withTimeout(QUICK_CALL)
          .withArguments(std::string(BLUEZ)).storeResultsTo(owner);
    } catch (const sdbus::Error&) {
      // Not on the bus now; NameOwnerChanged tells when it comes.
    }
    return owner;
  }

  // --- the event-loop thread ---

  // The library's loop throws when the bus connection breaks; on a thread
  // of our own that ends the session instead of the process.
  void run_loop() noexcept {
    try {
      connection_->enterEventLoop();
    } catch (const std::exception&) {
      // The bus is gone: everything on it with it.
    }
    std::lock_guard lock(mutex_);
    broken_ = true;
    owner_.clear();
    if (link_) {
      link_->connected = false;
      link_->notify.clear();
    }
    changed_.notify_all();
  }

  void watch_signals() {
    slots_.push_back(connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='org.bluez'",
        [this](sdbus::Message& message) { guarded([&] { on_owner_changed(message); }); }));
    slots_.push_back(connection_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        [this](sdbus::Message& message) { guarded([&] { on_interfaces_added(message); }); }));
    slots_.push_back(connection_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        [this](sdbus::Message& message) { guarded([&] { on_interfaces_removed(message); }); }));
    slots_.push_back(connection_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        [this](sdbus::Message& message) { guarded([&] { on_properties_changed(message); }); }));
  }

  template <typename Body>
  static void guarded(Body body) noexcept {
    try {
      body();
    } catch (const std::exception&) {
      // A malformed signal is ignored; nothing may escape into the loop.
    }
  }

  bool from_bluez(const sdbus::Message& message) {
    return !owner_.empty() && message.getSender() == owner_;
  }

  void on_owner_changed(sdbus::Message& message) {
    std::string name, old_owner, new_owner;
    message >> name >> old_owner >> new_owner;
    std::lock_guard lock(mutex_);
    owner_ = new_owner;
    addresses_.clear();
    if (link_ && new_owner != old_owner) {
      link_->connected = false;
      link_->notify.clear();
    }
    changed_.notify_all();
  }

  void on_interfaces_added(sdbus::Message& message) {
    sdbus::ObjectPath path;
    Interfaces interfaces;
    message >> path >> interfaces;
    std::lock_guard lock(mutex_);
    if (!from_bluez(message)) return;
    const auto* device = interface_of(interfaces, DEVICE);
    if (device == nullptr) return;
    if (auto address = property<std::string>(*device, "Address")) addresses_[upper(*address)] = path;
    note_heard(path);
    changed_.notify_all();
  }

  void on_interfaces_removed(sdbus::Message& message) {
    sdbus::ObjectPath path;
    std::vector<std::string> interfaces;
    message >> path >> interfaces;
    std::lock_guard lock(mutex_);
    if (!from_bluez(message)) return;
    if (std::find(interfaces.begin(), interfaces.end(), DEVICE) == interfaces.end()) return;
    for (auto it = addresses_.begin(); it != addresses_.end();) {
      it = it->second == path ? addresses_.erase(it) : std::next(it);
    }
    if (link_ && link_->device_path == path) {
      link_->connected = false;
      link_->notify.clear();
      changed_.notify_all();
    }
  }

  void on_properties_changed(sdbus::Message& message) {
    std::string interface;
    Properties changed;
    message >> interface >> changed;
    const std::string path = message.getPath();
    std::shared_ptr<NotificationCallback> callback;
    std::vector<uint8_t> value;
    {
      std::lock_guard lock(mutex_);
      if (!from_bluez(message)) return;
      if (interface == CHARACTERISTIC) {
        if (!link_) return;
        const auto found = link_->notify.find(path);
        if (found == link_->notify.end()) return;
        auto bytes = property<std::vector<uint8_t>>(changed, "Value");
        if (!bytes) return;
        callback = found->second;
        value = std::move(*bytes);
      } else if (interface == DEVICE) {
        for (const auto& [name, _] : changed) {
          if (ADVERTISEMENT_PROPERTIES.count(name) != 0) {
            note_heard(path);
            break;
          }
        }
        if (link_ && link_->device_path == path) {
          if (auto connected = property<bool>(changed, "Connected")) {
            link_->connected = *connected;
            if (*connected) link_->seen_up = true;
            if (!*connected) {
              link_->services_resolved = false;
              link_->dropped = link_->seen_up;
            }
          }
          if (auto resolved = property<bool>(changed, "ServicesResolved")) link_->services_resolved = *resolved;
        }
        changed_.notify_all();
        return;
      } else {
        return;
      }
    }
    // Outside the lock: a host that reads slowly holds only this thread.
    (*callback)(value);
  }

  // Under the lock.
  void note_heard(const std::string& path) {
    if (watching_.empty() || path.rfind(watching_, 0) != 0) return;
    if (path.find('/', watching_.size()) != std::string::npos) return;  // not a device object
    if (heard_.insert(path).second) heard_order_.push_back(path);
  }

  // The agent pairs without input or output: for the device the bridge is
  // pairing with, it accepts "just works" confirmations; it refuses requests
  // for a code it has no way to get, and anything about another device
  // (BlueZ may make it the machine's default agent while it is registered).
  void make_agent() {
    agent_ = sdbus::createObject(*connection_, AGENT_PATH);
    const auto refuse = [](const char* why) { return sdbus::Error("org.bluez.Error.Rejected", why); };
    const auto require_ours = [this, refuse](const sdbus::ObjectPath& device) {
      std::lock_guard lock(mutex_);
      if (agent_device_.empty() || device != agent_device_) throw refuse("Not a device this bridge is pairing with.");
    };
    agent_->registerMethod("Release").onInterface(AGENT).implementedAs([] {});
    agent_->registerMethod("RequestPinCode").onInterface(AGENT).implementedAs(
        [refuse](const sdbus::ObjectPath&) -> std::string { throw refuse("The bridge has no way to enter a code."); });
    agent_->registerMethod("DisplayPinCode").onInterface(AGENT).implementedAs(
        [require_ours](const sdbus::ObjectPath& device, const std::string&) { require_ours(device); });
    agent_->registerMethod("RequestPasskey").onInterface(AGENT).implementedAs(
        [refuse](const sdbus::ObjectPath&) -> uint32_t { throw refuse("The bridge has no way to enter a code."); });
    agent_->registerMethod("DisplayPasskey").onInterface(AGENT).implementedAs(
        [](const sdbus::ObjectPath&, uint32_t, uint16_t) {});
    agent_->registerMethod("RequestConfirmation").onInterface(AGENT).implementedAs(
        [require_ours](const sdbus::ObjectPath& device, uint32_t) { require_ours(device); });
    agent_->registerMethod("RequestAuthorization").onInterface(AGENT).implementedAs(
        [require_ours](const sdbus::ObjectPath& device) { require_ours(device); });
    agent_->registerMethod("AuthorizeService").onInterface(AGENT).implementedAs(
        [require_ours](const sdbus::ObjectPath& device, const std::string&) { require_ours(device); });
    agent_->registerMethod("Cancel").onInterface(AGENT).implementedAs([] {});
    agent_->finishRegistration();
  }

  std::unique_ptr<sdbus::IConnection> connection_;
  std::vector<sdbus::Slot> slots_;
  std::unique_ptr<sdbus::IObject> agent_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string owner_;        // BlueZ's unique name on the bus, empty while it is away
  std::string agent_owner_;  // the BlueZ our agent is registered with
  std::string agent_device_;  // the device path the agent answers for
  std::map<std::string, std::string> addresses_;  // upper-case address -> device path
  std::string watching_;     // adapter path + "/" while a discovery collects
  std::set<std::string> heard_;
  std::vector<std::string> heard_order_;
  std::shared_ptr<LinkState> link_;
  bool broken_ = false;
  std::thread loop_;  // last: it starts once everything above is in place
};

AdvertisedDevice advertised(const std::string& path, const Properties& device) {
  AdvertisedDevice result;
  result.handle.key = path;
  result.handle.address = property<std::string>(device, "Address").value_or("");
  result.name = property<std::string>(device, "Name");
  // BlueZ's alias falls back to the address when the device has no name;
  // only an alias of its own counts as a name.
  if (auto alias = property<std::string>(device, "Alias")) {
    std::string dashed = result.handle.address;
    std::replace(dashed.begin(), dashed.end(), ':', '-');
    if (*alias != dashed && *alias != result.handle.address) result.local_name = std::move(alias);
  }
  // 127 is the controller's "not available" (HCI); BlueZ passes it on.
  if (auto rssi = property<int16_t>(device, "RSSI"); rssi && *rssi != RSSI_NOT_AVAILABLE) result.rssi = *rssi;
  if (auto uuids = property<std::vector<std::string>>(device, "UUIDs")) result.service_uuids = std::move(*uuids);
  if (auto data = property<std::map<uint16_t, sdbus::Variant>>(device, "ManufacturerData")) {
    for (const auto& [company, _] : *data) result.manufacturer_ids.push_back(company);
  }
  return result;
}

class BluezClient final : public BleClient {
 public:
  BluezClient(std::shared_ptr<BluezSession> session, ConnectTarget target, std::chrono::milliseconds timeout,
              bool pair)
      : session_(std::move(session)), target_(std::move(target)), timeout_(timeout), pair_(pair) {}

  ~BluezClient() override {
    if (link_) session_->detach(link_);
  }

  void connect() override {
    const auto deadline = Clock::now() + timeout_;
    const auto objects = session_->managed_objects("connect");
    const std::string adapter = BluezSession::adapter_path(objects);
    session_->remember_addresses(objects);
    const std::string path = locate(objects, adapter, deadline);

    link_ = std::make_shared<LinkState>();
    link_->device_path = path;
    session_->attach(link_);
    auto device = session_->proxy(path);
    try {
      const bool paired = property_of<bool>(*device, DEVICE, "Paired").value_or(false);
      if (pair_ && !paired) {
        session_->register_agent(path);
        pairing_ = true;
        device->callMethod("Pair").onInterface(DEVICE).withTimeout(remaining(deadline));
        pairing_ = false;
      }
      // Pairing over LE leaves the link up. Connect() on a link that is up
      // would go on to the device's classic side, if it has one.
      if (!property_of<bool>(*device, DEVICE, "Connected").value_or(false)) {
        device->callMethod("Connect").onInterface(DEVICE).withTimeout(remaining(deadline));
      }
    } catch (const sdbus::Error& error) {
      cancel(*device);
      if (timed_out(error) || Clock::now() >= deadline) connect_timeout();
      session_->fail_call("connect to " + target_name(), error);
    }

    const bool resolved_now = property_of<bool>(*device, DEVICE, "ServicesResolved").value_or(false);
    const bool resolved =
        resolved_now || (session_->wait(deadline, [&] { return link_->services_resolved || link_->dropped; }) &&
                         session_->with_link(link_, [](LinkState& l) { return l.services_resolved; }));
    if (!session_->bluez_present()) {
      fail("BLE connect to " + target_name() + " failed: BlueZ is not available on the system bus.", "not available");
    }
    if (!resolved && session_->with_link(link_, [](LinkState& l) { return l.dropped; })) {
      cancel(*device);
      fail("BLE connect to " + target_name() + " failed: the device dropped the link before its services were known.",
           "dropped");
    }
    if (!resolved) {
      cancel(*device);
      connect_timeout();
    }
    session_->with_link(link_, [](LinkState& l) {
      l.connected = true;
      l.services_resolved = true;
      return 0;
    });
  }

  bool is_connected() override {
    return link_ && session_->bluez_present() && session_->with_link(link_, [](LinkState& l) { return l.connected; });
  }

  std::vector<ServiceInfo> services() override {
    const auto objects = session_->managed_objects("service discovery");
    std::map<std::string, std::pair<int, ServiceInfo>> by_path;
    for (const auto& [path, interfaces] : objects) {
      const auto* service = interface_of(interfaces, SERVICE);
      if (service == nullptr || property<sdbus::ObjectPath>(*service, "Device").value_or(sdbus::ObjectPath()) !=
                                    link_->device_path)
        continue;
      ServiceInfo info;
      info.uuid = property<std::string>(*service, "UUID").value_or("");
      info.handle = handle_of(path, *service);
      by_path[path] = {info.handle, std::move(info)};
    }
    characteristics_.clear();
    std::vector<std::pair<int, std::string>> order;
    for (const auto& [path, interfaces] : objects) {
      const auto* characteristic = interface_of(interfaces, CHARACTERISTIC);
      if (characteristic == nullptr) continue;
      const auto owner = by_path.find(property<sdbus::ObjectPath>(*characteristic, "Service").value_or(sdbus::ObjectPath()));
      if (owner == by_path.end()) continue;
      CharacteristicInfo info;
      info.uuid = property<std::string>(*characteristic, "UUID").value_or("");
      info.handle = handle_of(path, *characteristic);
      info.properties = property<std::vector<std::string>>(*characteristic, "Flags").value_or(std::vector<std::string>{});
      if (auto mtu = property<uint16_t>(*characteristic, "MTU"); mtu && *mtu > 3) info.maximum_write_size = *mtu - 3;
      order.emplace_back(info.handle, path);
      owner->second.second.characteristics.push_back(std::move(info));
    }
    std::sort(order.begin(), order.end());
    for (const auto& [handle, path] : order) {
      const auto uuid = upper(std::string(objects.at(sdbus::ObjectPath(path)).at(CHARACTERISTIC).at("UUID").get<std::string>()));
      characteristics_.emplace(uuid, path);  // the first in handle order wins
    }
    std::vector<ServiceInfo> services;
    for (auto& [path, entry] : by_path) services.push_back(std::move(entry.second));
    std::sort(services.begin(), services.end(), [](const auto& a, const auto& b) { return a.handle < b.handle; });
    for (auto& service : services) {
      std::sort(service.characteristics.begin(), service.characteristics.end(),
                [](const auto& a, const auto& b) { return a.handle < b.handle; });
    }
    return services;
  }

  void start_notify(const std::string& uuid, NotificationCallback callback) override {
    const std::string path = characteristic_path(uuid);
    auto shared = std::make_shared<NotificationCallback>(std::move(callback));
    session_->with_link(link_, [&](LinkState& l) {
      l.notify[path] = shared;
      return 0;
    });
    try {
      session_->proxy(path)->callMethod("StartNotify").onInterface(CHARACTERISTIC).withTimeout(QUICK_CALL);
    } catch (const sdbus::Error& error) {
      session_->with_link(link_, [&](LinkState& l) { return l.notify.erase(path); });
      session_->fail_call("notification subscription", error);
    }
  }

  void stop_notify(const std::string& uuid) override {
    const std::string path = characteristic_path(uuid);
    session_->with_link(link_, [&](LinkState& l) { return l.notify.erase(path); });
    try {
      session_->proxy(path)->callMethod("StopNotify").onInterface(CHARACTERISTIC).withTimeout(QUICK_CALL);
    } catch (const sdbus::Error& error) {
      session_->fail_call("notification unsubscription", error);
    }
  }

  void write(const std::string& uuid, std::span<const uint8_t> bytes, bool with_response) override {
    const std::string path = characteristic_path(uuid);
    Properties options;
    options["type"] = sdbus::Variant(std::string(with_response ? "request" : "command"));
    try {
      session_->proxy(path)
          ->callMethod("WriteValue")
          .onInterface(CHARACTERISTIC)
          .withTimeout(QUICK_CALL)
          .withArguments(std::vector<uint8_t>(bytes.begin(), bytes.end()), options);
    } catch (const sdbus::Error& error) {
      session_->fail_call("write", error);
    }
  }

  void disconnect(bool await_link) override {
    if (!link_) return;
    auto link = std::move(link_);
    const bool was_up = session_->with_link(link, [](LinkState& l) { return l.connected; });
    session_->detach(link);  // no callback of this link runs from here on
    if (pairing_registered()) session_->unregister_agent();
    // A link that never came up was cancelled by its connect; one that BlueZ
    // reported down, or a BlueZ that left the bus, leaves nothing to drop.
    if (!was_up || !session_->bluez_present()) return;
    try {
      // BlueZ answers once the link is down, which takes the peer's time.
      if (await_link) {
        session_->proxy(link->device_path)->callMethod("Disconnect").onInterface(DEVICE).withTimeout(QUICK_CALL);
      } else {
        session_->proxy(link->device_path)->callMethod("Disconnect").onInterface(DEVICE).dontExpectReply();
      }
    } catch (const sdbus::Error& error) {
      // A device BlueZ has already forgotten or dropped is not connected.
      if (error.getName() == "org.freedesktop.DBus.Error.UnknownObject" ||
          error.getName() == "org.bluez.Error.NotConnected")
        return;
      session_->fail_call("disconnect", error);
    }
  }

 private:
  static std::chrono::microseconds remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::microseconds(1000));
  }

  static bool timed_out(const sdbus::Error& error) {
    return error.getName() == "org.freedesktop.DBus.Error.Timeout" ||
           error.getName() == "org.freedesktop.DBus.Error.NoReply" ||
           error.getName() == "org.freedesktop.DBus.Error.TimedOut";
  }

  bool pairing_registered() const { return pair_; }

  std::string target_name() const {
    return target_.address.empty() && target_.device ? target_.device->key : target_.address;
  }

  [[noreturn]] void connect_timeout() {
    fail("BLE connect to " + target_name() + " failed: timeout after " + seconds_text(timeout_) + " seconds.",
         "timeout");
  }

  template <typename T>
  std::optional<T> property_of(sdbus::IProxy& proxy, const std::string& interface, const std::string& name) {
    try {
      sdbus::Variant value;
      proxy.callMethod("Get").onInterface(PROPERTIES).withTimeout(QUICK_CALL).withArguments(interface, name)
          .storeResultsTo(value);
      if (value.containsValueOfType<T>()) return value.get<T>();
    } catch (const sdbus::Error& error) {
      if (error.getName() != "org.freedesktop.DBus.Error.InvalidArgs") session_->fail_call("connect", error);
    }
    return std::nullopt;
  }

  // Gives up a connect that is still under way in BlueZ.
  void cancel(sdbus::IProxy& device) noexcept {
    try {
      if (pairing_) device.callMethod("CancelPairing").onInterface(DEVICE).withTimeout(QUICK_CALL);
    } catch (const std::exception&) {
    }
    try {
      device.callMethod("Disconnect").onInterface(DEVICE).withTimeout(QUICK_CALL);
    } catch (const std::exception&) {
    }
    pairing_ = false;
  }

  // The device object to connect: the one discovery reported while BlueZ
  // still knows it, else one with the target's address; when BlueZ knows
  // none, a discovery listens for it until the deadline.
  std::string locate(const ManagedObjects& objects, const std::string& adapter, Clock::time_point deadline) {
    if (target_.device) {
      const auto found = objects.find(sdbus::ObjectPath(target_.device->key));
      if (found != objects.end() && interface_of(found->second, DEVICE) != nullptr) return target_.device->key;
    }
    if (target_.address.empty()) {
      fail("BLE device " + target_name() + " was not found.", "not found");
    }
    if (auto path = session_->device_with_address(adapter, target_.address); !path.empty()) return path;

    session_->start_discovery(adapter, "discovery for connect");
    const std::string path = session_->device_with_address(adapter, target_.address, deadline);
    session_->stop_discovery(adapter);
    if (!session_->bluez_present()) {
      fail("BLE connect to " + target_name() + " failed: BlueZ is not available on the system bus.", "not available");
    }
    if (path.empty()) {
      fail("BLE device " + target_name() + " was not found within " + seconds_text(timeout_) + " seconds.",
           "not found");
    }
    return path;
  }

  std::string characteristic_path(const std::string& uuid) {
    if (characteristics_.empty()) services();
    const auto found = characteristics_.find(upper(uuid));
    if (found == characteristics_.end()) {
      fail("BLE characteristic " + uuid + " was not found on the device.", "not found");
    }
    return found->second;
  }

  std::shared_ptr<BluezSession> session_;
  ConnectTarget target_;
  std::chrono::milliseconds timeout_;
  bool pair_;
  bool pairing_ = false;
  std::shared_ptr<LinkState> link_;
  std::map<std::string, std::string> characteristics_;  // upper-case UUID -> path
};

class BluezPlatform final : public BlePlatform {
 public:
  std::vector<AdvertisedDevice> discover(std::chrono::milliseconds duration) override {
    auto& session = this->session();
    const std::string adapter = BluezSession::adapter_path(session.managed_objects("scan"));
    session.start_discovery(adapter, "scan");
    std::vector<AdvertisedDevice> devices;
    try {
      session.wait(Clock::now() + duration, [] { return false; });
      if (!session.bluez_present()) {
        fail("BLE scan failed: BlueZ left the system bus during the scan (not available).", "not available");
      }
      // Read while discovery runs: BlueZ forgets the signal strength once it stops.
      const auto objects = session.managed_objects("scan");
      for (const auto& path : session.heard()) {
        const auto found = objects.find(sdbus::ObjectPath(path));
        if (found == objects.end()) continue;
        if (const auto* device = interface_of(found->second, DEVICE)) devices.push_back(advertised(path, *device));
      }
    } catch (...) {
      session.stop_discovery(adapter);
      throw;
    }
    session.stop_discovery(adapter);
    return devices;
  }

  std::unique_ptr<BleClient> make_client(const ConnectTarget& target, std::chrono::milliseconds timeout,
                                         bool pair) override {
    return std::make_unique<BluezClient>(session_shared(), target, timeout, pair);
  }

 private:
  BluezSession& session() { return *session_shared(); }
  std::shared_ptr<BluezSession> session_shared() {
    if (!session_ || session_->broken()) session_ = std::make_shared<BluezSession>();
    return session_;
  }

  std::shared_ptr<BluezSession> session_;
};

}  // namespace

std::unique_ptr<BlePlatform> make_bluez_platform() { return std::make_unique<BluezPlatform>(); }

}  // namespace brisolt::ble

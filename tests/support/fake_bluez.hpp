#pragma once

// A BlueZ without radio or bus, for unit tests of the BlueZ units: FakeBluez
// keeps the state bluetoothd would (adapters powered or not, devices in
// range or known, links, GATT objects, notifications, the registered
// agent) and answers the calls the bridge makes through FakeBus, the fake
// of the D-Bus seam. Its signals reach the bridge in order on a thread of
// the bus's own, as the system bus's would. AcquireNotify hands over one end
// of a socket pair, whose other end the fake writes the values into, as
// bluetoothd does.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ble/bluez/bus.hpp"

namespace brisolt::ble::bluez::testing {

// Declared ahead because FakeBluez keeps pointers to its buses; the members that call into one are
// defined after FakeBus, where its type is complete.
class FakeBus;

// How a device answers Connect().
enum class ConnectBehaviour {
  Resolves,             // link up, then ServicesResolved
  NeverResolves,        // link up, services never known
  DropsBeforeResolved,  // link up, then down at once
  DropsAfterResolved,   // link up, services known, then down at once
  // link_up() treats this one like Resolves; the drop happens in get_property() when
  // ServicesResolved is read.
  DropsAfterRead,       // link up, services known; down right after BlueZ said so to a property read
  Hangs,                // no answer until the call's time-out
};

struct FakeCharacteristic {
  std::string uuid;
  int handle = 0;
  std::vector<std::string> flags;
  std::optional<uint16_t> mtu;
  bool notifying = false;  // through StartNotify
  // BlueZ's end of the socket AcquireNotify handed over; -1 when none.
  int notify_socket = -1;
  // A value the device sends the moment it is asked to start, or to stop
  // (one already on its way), notifying.
  std::optional<std::vector<uint8_t>> sends_on_start, sends_on_stop;
  std::vector<std::pair<std::vector<uint8_t>, std::string>> writes;  // value, "request" or "command"
};

struct FakeService {
  std::string uuid;
  int handle = 0;
  std::vector<FakeCharacteristic> characteristics;
};

struct FakeDevice {
  std::string adapter;  // "hci1"
  std::string address;
  std::optional<std::string> name;
  std::optional<std::string> alias;
  std::optional<int16_t> rssi;
  std::vector<std::string> uuids;
  std::vector<uint16_t> manufacturer_ids;
  std::vector<FakeService> services;
  bool in_range = true;  // advertises, so a discovery hears it
  bool known = false;    // BlueZ has a device object for it
  bool paired = false;
  bool connected = false;
  bool services_resolved = false;
  std::optional<std::string> pairing_asks;  // the agent method Pair() calls ("RequestConfirmation", ...)
  ConnectBehaviour on_connect = ConnectBehaviour::Resolves;
  ConnectBehaviour on_pair = ConnectBehaviour::Resolves;  // Pair() brings the link up like Connect()

  // For adapter "hci1" and address "AA:BB:CC:DD:EE:FF" this gives
  // "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_FF".
  std::string path() const {
    std::string tail = address;
    std::replace(tail.begin(), tail.end(), ':', '_');
    return "/org/bluez/" + adapter + "/dev_" + tail;
  }
};

class FakeBluez {
 public:
  FakeBluez() = default;
  ~FakeBluez() {
    for (auto& device : devices_) close_sockets(*device);
  }
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  // --- the world, set up and changed by the test

  void add_adapter(const std::string& name, bool powered) {
    std::lock_guard lock(mutex_);
    // Adding the same name again just changes its power state; no signal is sent.
    adapters_[name] = powered;
  }

  // The reference stays valid when more devices are added, since each has its own allocation.
  // Changes made through it bypass mutex_, so they belong before the bridge starts using the
  // device.
  FakeDevice& add_device(FakeDevice device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::make_unique<FakeDevice>(std::move(device)));
    return *devices_.back();
  }

  // The heart-rate-like GATT table the lab's peripheral serves.
  static std::vector<FakeService> heart_rate_services() {
    FakeService generic{"00001801-0000-1000-8000-00805f9b34fb", 0x0001, {}};
    FakeService heart{"0000180d-0000-1000-8000-00805f9b34fb", 0x000a, {}};
    const auto characteristic = [](std::string uuid, int handle, std::vector<std::string> flags) {
      FakeCharacteristic c;
      c.uuid = std::move(uuid);
      c.handle = handle;
      c.flags = std::move(flags);
      c.mtu = 185;
      return c;
    };
    heart.characteristics.push_back(characteristic("00002a37-0000-1000-8000-00805f9b34fb", 0x000b, {"notify"}));
    heart.characteristics.push_back(characteristic("00002a38-0000-1000-8000-00805f9b34fb", 0x000e, {"read"}));
    heart.characteristics.push_back(
        characteristic("0000ffe1-0000-1000-8000-00805f9b34fb", 0x0010, {"write", "write-without-response"}));
    return {generic, heart};
  }

  // A D-Bus error by name (and with its text) for the next call of
  // `method` ("Connect", "Get:Connected", "StartDiscovery", ...).
  void fail_next(const std::string& method, const std::string& error_name,
                 const std::string& text = "injected by the test") {
    std::lock_guard lock(mutex_);
    failures_[method] = {error_name, text};
  }
  // Every call of `method` after `count` more succeed fails so.
  void fail_after(const std::string& method, int count, const std::string& error_name) {
    std::lock_guard lock(mutex_);
    failures_after_[method] = {count, error_name};
  }

  // The device sends a notification of `uuid`'s value (when subscribed):
  // into the acquired socket, else as a property change. A full socket
  // drops the value, as bluetoothd's non-blocking end does, unless `room`
  // gives the reader that long to make room: a link paces its values so.
  bool notify(const std::string& address, const std::string& uuid, std::vector<uint8_t> value,
              std::chrono::milliseconds room = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    FakeDevice* device = find(address);
    if (device == nullptr || !device->connected) return false;
    for (auto& service : device->services) {
      for (auto& characteristic : service.characteristics) {
        if (characteristic.uuid != uuid) continue;
        if (acquired(characteristic)) {
          const int fd = characteristic.notify_socket;
          ssize_t sent = ::send(fd, value.data(), value.size(), MSG_NOSIGNAL);
          pollfd writable{fd, POLLOUT, 0};
          if (sent < 0 && errno == EAGAIN && room.count() > 0 &&
              ::poll(&writable, 1, static_cast<int>(room.count())) > 0) {
            sent = ::send(fd, value.data(), value.size(), MSG_NOSIGNAL);
          }
          return sent == static_cast<ssize_t>(value.size());
        }
        if (!characteristic.notifying) continue;
        emit_value(characteristic_path(*device, service, characteristic), std::move(value));
        return true;
      }
    }
    return false;
  }

  // Whether a client holds `uuid`'s notification socket (BlueZ's
  // NotifyAcquired); a socket the client has closed is let go first.
  bool notify_acquired(const std::string& address, const std::string& uuid) {
    std::lock_guard lock(mutex_);
    FakeCharacteristic* characteristic = find_characteristic(address, uuid);
    return characteristic != nullptr && acquired(*characteristic);
  }
  // BlueZ closes its end of `uuid`'s notification socket, the link staying up.
  void close_notify_socket(const std::string& address, const std::string& uuid) {
    std::lock_guard lock(mutex_);
    if (FakeCharacteristic* characteristic = find_characteristic(address, uuid)) close_socket(*characteristic);
  }

  // The device drops the link.
  void drop_link(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (FakeDevice* device = find(address)) link_down(*device);
  }

  // BlueZ removes the device object (as Adapter1.RemoveDevice does), its
  // link first.
  void remove_device(const std::string& address) {
    std::lock_guard lock(mutex_);
    FakeDevice* device = find(address);
    if (device == nullptr || !device->known) return;
    link_down(*device);
    device->known = false;
    emit([path = device->path()](BusWatcher& w, const std::string& sender) {
      w.interfaces_removed(sender, path, {DEVICE});
    });
  }

  // A device whose Connect() left its services unknown resolves them now.
  void resolve_services(const std::string& address) {
    // Does nothing unless the link is up; meant for a device left by NeverResolves.
    std::lock_guard lock(mutex_);
    FakeDevice* device = find(address);
    if (device == nullptr || !device->connected) return;
    device->services_resolved = true;
    emit_device(*device, "ServicesResolved", true);
  }

  // bluetoothd stops (its devices' links and objects go with it) or starts.
  void stop_daemon() {
    std::lock_guard lock(mutex_);
    for (auto& device : devices_) {
      close_sockets(*device);  // with the process that held them
      device->connected = false;
      device->services_resolved = false;
      device->known = false;
    }
    const std::string old_owner = owner_;
    owner_.clear();
    agent_registered_ = false;
    emit([old_owner](BusWatcher& w, const std::string&) { w.owner_changed(old_owner, ""); });
    hung_.notify_all();
  }
  void start_daemon() {
    std::lock_guard lock(mutex_);
    owner_ = ":1." + std::to_string(++generation_);
    const std::string owner = owner_;
    emit([owner](BusWatcher& w, const std::string&) { w.owner_changed("", owner); });
  }

  // BlueZ asks the registered agent about `device_path`; the D-Bus error
  // name it answered with, or "" when it accepted.
  std::string ask_agent(const std::string& method, const std::string& device_path);

  // --- what the test looks at

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  size_t count(const std::string& method) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(
        calls_.begin(), calls_.end(), [&](const std::string& call) { return call.rfind(method + " ", 0) == 0; }));
  }
  bool agent_registered() {
    std::lock_guard lock(mutex_);
    return agent_registered_;
  }
  bool discovering() {
    std::lock_guard lock(mutex_);
    return !discovering_.empty();
  }
  FakeDevice snapshot(const std::string& address) {
    std::lock_guard lock(mutex_);
    return *find(address);
  }

  // --- the fake bus's side

  void attach(FakeBus* bus) {
    std::lock_guard lock(mutex_);
    buses_.insert(bus);
  }
  // Waits for an emit() in progress; once it returns, no further signal can be posted to this bus.
  void detach(FakeBus* bus) {
    std::lock_guard lock(mutex_);
    buses_.erase(bus);
  }
  std::string owner() {
    std::lock_guard lock(mutex_);
    return owner_;
  }
  // Whether the bus would start bluetoothd when asked for it.
  bool activatable = false;

  void call(const std::string& path, const std::string& interface, const std::string& method,
            const Arguments& arguments, std::chrono::microseconds timeout);
  AcquiredSocket acquire(const std::string& path, const std::string& method);
  sdbus::Variant get_property(const std::string& path, const std::string& name, std::chrono::microseconds timeout);
  ManagedObjects managed_objects();

 private:
  using Signal = std::function<void(BusWatcher&, const std::string& sender)>;

  void emit(Signal signal);  // under the lock
  // Signals carry plain data and make their values on the bus's thread:
  // sd-bus messages (inside every sdbus::Variant) are not to be shared
  // between threads.
  void emit_properties(const std::string& path, const std::string& interface, std::function<Properties()> make) {
    emit([path, interface, make](BusWatcher& w, const std::string& sender) {
      w.properties_changed(sender, path, interface, make());
    });
  }
  void emit_device(const FakeDevice& device, const std::string& name, bool value) {
    emit_properties(device.path(), DEVICE, [name, value] { return Properties{{name, sdbus::Variant(value)}}; });
  }
  // A value goes only to the buses that follow its characteristic, as the
  // bus daemon routes it by the bridge's match.
  void emit_value(const std::string& path, std::vector<uint8_t> value);  // under the lock

  FakeDevice* find(const std::string& address) {
    for (auto& device : devices_) {
      if (device->address == address) return device.get();
    }
    return nullptr;
  }
  FakeCharacteristic* find_characteristic(const std::string& address, const std::string& uuid) {
    FakeDevice* device = find(address);
    if (device == nullptr) return nullptr;
    for (auto& service : device->services) {
      for (auto& characteristic : service.characteristics) {
        if (characteristic.uuid == uuid) return &characteristic;
      }
    }
    return nullptr;
  }

  // Under the lock: whether the socket is still held, letting go of one
  // whose other end was closed (bluetoothd watches for that hang-up).
  static bool acquired(FakeCharacteristic& characteristic) {
    if (characteristic.notify_socket < 0) return false;
    pollfd end{characteristic.notify_socket, POLLOUT, 0};
    if (::poll(&end, 1, 0) == 1 && (end.revents & (POLLHUP | POLLERR)) != 0) close_socket(characteristic);
    return characteristic.notify_socket >= 0;
  }
  static void close_socket(FakeCharacteristic& characteristic) {
    if (characteristic.notify_socket < 0) return;
    ::close(characteristic.notify_socket);
    characteristic.notify_socket = -1;
  }
  static void close_sockets(FakeDevice& device) {
    for (auto& service : device.services) {
      for (auto& characteristic : service.characteristics) close_socket(characteristic);
    }
  }
  FakeDevice* at(const std::string& path) {
    for (auto& device : devices_) {
      if (device->known && device->path() == path) return device.get();
    }
    return nullptr;
  }
  struct CharacteristicAt {
    FakeDevice* device = nullptr;
    FakeCharacteristic* characteristic = nullptr;
  };
  CharacteristicAt characteristic_at(const std::string& path) {
    for (auto& device : devices_) {
      if (!device->known || !device->services_resolved) continue;
      for (auto& service : device->services) {
        for (auto& characteristic : service.characteristics) {
          if (characteristic_path(*device, service, characteristic) == path) return {device.get(), &characteristic};
        }
      }
    }
    return {};
  }
  static std::string hex4(int handle) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", handle);
    return text;
  }
  static std::string service_path(const FakeDevice& device, const FakeService& service) {
    return device.path() + "/service" + hex4(service.handle);
  }
  static std::string characteristic_path(const FakeDevice& device, const FakeService& service,
                                         const FakeCharacteristic& characteristic) {
    return service_path(device, service) + "/char" + hex4(characteristic.handle);
  }

  // Needs no lock and no FakeBluez, so a signal can run it on a copied device. Optional values
  // that are not set leave their property out.
  static Interfaces device_interfaces(const FakeDevice& device) {
    Properties properties;
    properties["Address"] = sdbus::Variant(device.address);
    if (device.name) properties["Name"] = sdbus::Variant(*device.name);
    std::string dashed = device.address;
    std::replace(dashed.begin(), dashed.end(), ':', '-');
    // Falls back from the alias to the name and then to the address with dashes, such as
    // "AA-BB-CC-DD-EE-FF", so an Alias is present for a device without any name.
    properties["Alias"] = sdbus::Variant(device.alias.value_or(device.name.value_or(dashed)));
    if (device.rssi) properties["RSSI"] = sdbus::Variant(*device.rssi);
    properties["UUIDs"] = sdbus::Variant(device.uuids);
    if (!device.manufacturer_ids.empty()) {
      std::map<uint16_t, sdbus::Variant> data;
      // Only the ids come from the device; the data bytes are the same for each.
      for (const auto company : device.manufacturer_ids) data[company] = sdbus::Variant(std::vector<uint8_t>{1, 2});
      properties["ManufacturerData"] = sdbus::Variant(data);
    }
    properties["Paired"] = sdbus::Variant(device.paired);
    properties["Connected"] = sdbus::Variant(device.connected);
    properties["ServicesResolved"] = sdbus::Variant(device.services_resolved);
    properties["Adapter"] = sdbus::Variant(sdbus::ObjectPath("/org/bluez/" + device.adapter));
    return {{DEVICE, properties}};
  }

  // A discovery on `adapter` hears the devices in range.
  void advertise(const std::string& adapter) {
    for (auto& device : devices_) {
      if (device->adapter != adapter || !device->in_range || device->connected) continue;
      if (!device->known) {
        device->known = true;
        // The copy fixes what the signal reports at this moment and spares the bus's thread from
        // reading the device without the lock.
        emit([copy = *device](BusWatcher& w, const std::string& sender) {
          w.interfaces_added(sender, copy.path(), device_interfaces(copy));
        });
      } else {
        emit_properties(device->path(), DEVICE, [copy = *device] {
          auto properties = device_interfaces(copy)[DEVICE];
          Properties changed;
          // A known device is reported by a property change holding only these two, if it has
          // them, not by a new object.
          for (const char* name : {"ManufacturerData", "RSSI"}) {
            if (properties.count(name) != 0) changed[name] = properties[name];
          }
          // A device with neither still has to produce a change, or the watcher would get no sign
          // that it was heard.
          if (changed.empty()) changed["AdvertisingFlags"] = sdbus::Variant(std::vector<uint8_t>{0x06});
          return changed;
        });
      }
    }
  }

  // Under the lock: brings the link up as `behaviour` says; false when the
  // call hangs.
  bool link_up(FakeDevice& device, ConnectBehaviour behaviour) {
    if (behaviour == ConnectBehaviour::Hangs) return false;
    device.connected = true;
    emit_device(device, "Connected", true);
    if (behaviour == ConnectBehaviour::DropsBeforeResolved) {
      link_down(device);
      return true;
    }
    if (behaviour == ConnectBehaviour::NeverResolves) return true;
    device.services_resolved = true;
    emit_device(device, "ServicesResolved", true);
    if (behaviour == ConnectBehaviour::DropsAfterResolved) link_down(device);
    return true;
  }
  void link_down(FakeDevice& device) {
    if (!device.connected) return;
    device.connected = false;
    device.services_resolved = false;
    // The characteristics go with the link, their sockets closed.
    for (auto& service : device.services) {
      for (auto& characteristic : service.characteristics) {
        characteristic.notifying = false;
        close_socket(characteristic);
      }
    }
    emit_device(device, "ServicesResolved", false);
    emit_device(device, "Connected", false);
  }

  // Blocks a call that gets no answer until its time-out (or bluetoothd stops).
  [[noreturn]] void hang(std::unique_lock<std::mutex>& lock, std::chrono::microseconds timeout) {
    // Comparing with the owner at entry also catches a daemon that stopped and started again
    // before this thread woke, since the new name differs.
    const std::string owner = owner_;
    // The wait releases mutex_, so other calls and the test can go on meanwhile. Time-out and
    // stopped daemon both end in the same NoReply error.
    hung_.wait_for(lock, timeout, [&] { return owner_ != owner; });
    throw sdbus::Error("org.freedesktop.DBus.Error.NoReply", "Did not receive a reply.");
  }

  void check(const std::string& method) {
    if (owner_.empty()) {
      throw sdbus::Error("org.freedesktop.DBus.Error.ServiceUnknown",
                         "The name org.bluez was not provided by any .service files");
    }
    if (const auto found = failures_.find(method); found != failures_.end()) {
      const auto [name, text] = found->second;
      failures_.erase(found);
      throw sdbus::Error(name, text);
    }
    if (const auto found = failures_after_.find(method); found != failures_after_.end()) {
      if (found->second.first-- <= 0) throw sdbus::Error(found->second.second, "injected by the test");
    }
  }

  std::mutex mutex_;
  std::condition_variable hung_;
  std::map<std::string, bool> adapters_;  // name -> powered
  std::vector<std::unique_ptr<FakeDevice>> devices_;
  std::set<std::string> discovering_;                                    // adapter names
  std::map<std::string, std::pair<std::string, std::string>> failures_;  // method -> error name, text
  std::map<std::string, std::pair<int, std::string>> failures_after_;
  std::vector<std::string> calls_;  // "Method path"
  std::string owner_ = ":1.1";
  int generation_ = 1;
  bool agent_registered_ = false;
  std::string agent_owner_;
  std::set<FakeBus*> buses_;
};

// The D-Bus seam over a FakeBluez. Signals queue up and a thread of the
// bus's own delivers them in order; lose() ends the bus as a broken
// connection would.
class FakeBus final : public Bus {
 public:
  // Attaches at once, so signals queue up from here on, though nothing is delivered before
  // start().
  explicit FakeBus(std::shared_ptr<FakeBluez> bluez) : bluez_(std::move(bluez)) { bluez_->attach(this); }
  ~FakeBus() override {
    // Detached before the thread stops, so no signal arrives while the bus is being torn down, and
    // outside mutex_, which keeps the lock order.
    bluez_->detach(this);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    // deliver() empties the queue before it returns, so the watcher must outlive the bus.
    if (thread_.joinable()) thread_.join();
  }

  void watch(BusWatcher& watcher) override { watcher_ = &watcher; }
  std::unique_ptr<ValueWatch> watch_values(const std::string& path) override {
    check_bus();
    struct Watch final : ValueWatch {
      FakeBus* bus;
      std::string path;
      Watch(FakeBus* b, std::string p) : bus(b), path(std::move(p)) {}
      ~Watch() override {
        std::lock_guard lock(bus->mutex_);
        bus->watched_.erase(bus->watched_.find(path));
      }
    };
    std::lock_guard lock(mutex_);
    watched_.insert(path);
    return std::make_unique<Watch>(this, path);
  }
  void export_agent(const std::string& path, AgentHandler& handler) override {
    agent_path_ = path;
    agent_ = &handler;
  }
  void start() override {
    thread_ = std::thread([this] { deliver(); });
  }

  void call(const std::string& path, const std::string& interface, const std::string& method,
            const Arguments& arguments, std::chrono::microseconds timeout) override {
    check_bus();
    bluez_->call(path, interface, method, arguments, timeout);
    if (signals_first) flush();
  }
  AcquiredSocket acquire(const std::string& path, const std::string&, const std::string& method, const Arguments&,
                         std::chrono::microseconds) override {
    check_bus();
    const auto socket = bluez_->acquire(path, method);
    if (signals_first) flush();
    return socket;
  }
  void send(const std::string& path, const std::string& interface, const std::string& method,
            const Arguments& arguments) override {
    check_bus();
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(method + " " + path);
    }
    try {
      bluez_->call(path, interface, method, arguments, QUICK_CALL);
    } catch (const sdbus::Error&) {
      // Nobody waits for the answer.
    }
  }
  sdbus::Variant get_property(const std::string& path, const std::string&, const std::string& name,
                              std::chrono::microseconds timeout) override {
    check_bus();
    auto value = bluez_->get_property(path, name, timeout);
    if (signals_first) flush();
    return value;
  }
  ManagedObjects managed_objects(std::chrono::microseconds) override {
    check_bus();
    return bluez_->managed_objects();
  }
  std::string bluez_owner() override { return bluez_->owner(); }
  bool bluez_activatable() override { return bluez_->activatable; }

  // Every call answers only once the signals BlueZ sent before its answer
  // have been delivered (otherwise they may come later, as on a real bus).
  bool signals_first = false;

  // The calls sent without asking for an answer, "Method path", in order.
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // The connection to the bus breaks.
  void lose() {
    {
      std::lock_guard lock(mutex_);
      // Setting the flag and queueing bus_lost() under one lock makes it the last signal: earlier
      // ones are still delivered, and post() drops later ones.
      lost_ = true;
      queue_.push_back([](BusWatcher& w, const std::string&) { w.bus_lost(); });
    }
    queued_.notify_all();
  }

  // Waits until every signal queued so far has been delivered.
  void flush() {
    std::unique_lock lock(mutex_);
    // delivering_ is needed because a signal leaves the queue before it runs; an empty queue alone
    // does not mean it has finished. With signals queued, this returns only if start() was called.
    drained_.wait(lock, [&] { return queue_.empty() && !delivering_; });
  }

  AgentHandler* agent() { return agent_; }

  // The characteristics whose values this bus follows, once per watch.
  std::multiset<std::string> watched_values() {
    std::lock_guard lock(mutex_);
    return watched_;
  }
  // FakeBluez's side: a value of `path`, for a bus that follows it.
  void post_value(const std::string& path, std::function<void(BusWatcher&, const std::string&)> signal,
                  const std::string& sender) {
    {
      std::lock_guard lock(mutex_);
      if (watched_.count(path) == 0) return;
    }
    post(std::move(signal), sender);
  }
  const std::string& agent_path() const { return agent_path_; }

  // FakeBluez's side: a signal from `sender`.
  void post(std::function<void(BusWatcher&, const std::string&)> signal, const std::string& sender) {
    {
      std::lock_guard lock(mutex_);
      if (lost_) return;
      // The sender is bound when the signal is posted, so a signal queued before a daemon restart
      // still carries the old owner. The empty name that deliver() passes is ignored.
      queue_.push_back([signal = std::move(signal), sender](BusWatcher& w, const std::string&) { signal(w, sender); });
    }
    queued_.notify_all();
  }

 private:
  void check_bus() {
    std::lock_guard lock(mutex_);
    if (lost_) throw sdbus::Error("org.freedesktop.DBus.Error.Disconnected", "Connection is closed");
  }

  // A single thread takes one signal at a time, which keeps them in the order they were posted.
  void deliver() {
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue after the wait can only mean stopping_, so pending signals are delivered
      // before the thread ends.
      if (queue_.empty()) return;
      auto signal = std::move(queue_.front());
      queue_.pop_front();
      delivering_ = true;
      // Released while the handler runs, so the handler can call the bus again and FakeBluez can
      // post without waiting for it.
      lock.unlock();
      signal(*watcher_, "");
      lock.lock();
      delivering_ = false;
      if (queue_.empty()) drained_.notify_all();
    }
  }

  std::shared_ptr<FakeBluez> bluez_;
  BusWatcher* watcher_ = nullptr;
  AgentHandler* agent_ = nullptr;
  std::string agent_path_;
  std::mutex mutex_;
  std::condition_variable queued_, drained_;
  std::deque<std::function<void(BusWatcher&, const std::string&)>> queue_;
  bool delivering_ = false;
  bool stopping_ = false;
  bool lost_ = false;
  std::vector<std::string> sent_;
  std::multiset<std::string> watched_;
  std::thread thread_;
};

inline void FakeBluez::emit(Signal signal) {
  // Each bus gets its own copy, with the owner of this moment as sender.
  for (FakeBus* bus : buses_) bus->post(signal, owner_);
}

inline void FakeBluez::emit_value(const std::string& path, std::vector<uint8_t> value) {
  for (FakeBus* bus : buses_) {
    bus->post_value(
        path,
        [path, value](BusWatcher& w, const std::string& sender) {
          auto bytes = value;
          w.value_changed(sender, path, bytes);
        },
        owner_);
  }
}

inline std::string FakeBluez::ask_agent(const std::string& method, const std::string& device_path) {
  AgentHandler* agent = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!agent_registered_) return "org.bluez.Error.Failed";
    // If several buses have an agent, the last one in the set answers.
    for (FakeBus* bus : buses_) {
      if (bus->agent() != nullptr) agent = bus->agent();
    }
  }
  if (agent == nullptr) return "org.bluez.Error.Failed";
  try {
    // Called after the lock is released, so the handler may call back into the fake. Returning
    // normally counts as acceptance; a D-Bus error is the refusal.
    agent->answer(method, device_path);
    return "";
  } catch (const sdbus::Error& error) {
    return error.getName();
  }
}

inline void FakeBluez::call(const std::string& path, const std::string& interface, const std::string& method,
                            const Arguments& arguments, std::chrono::microseconds timeout) {
  std::unique_lock lock(mutex_);
  calls_.push_back(method + " " + path);
  check(method);
  if (interface == ADAPTER) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    const auto adapter = adapters_.find(name);
    if (adapter == adapters_.end()) throw sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "no adapter");
    if (!adapter->second) throw sdbus::Error("org.bluez.Error.NotReady", "Resource Not Ready");
    if (method == "StartDiscovery") {
      discovering_.insert(name);
      advertise(name);
    } else if (method == "StopDiscovery") {
      if (discovering_.erase(name) == 0) throw sdbus::Error("org.bluez.Error.Failed", "No discovery started");
    }
    return;
  }
  if (interface == AGENT_MANAGER) {
    if (method == "RegisterAgent") {
      if (agent_registered_) throw sdbus::Error("org.bluez.Error.AlreadyExists", "Already Exists");
      agent_registered_ = true;
    } else if (method == "UnregisterAgent") {
      if (!agent_registered_) throw sdbus::Error("org.bluez.Error.DoesNotExist", "Does Not Exist");
      agent_registered_ = false;
    }
    return;
  }
  if (interface == CHARACTERISTIC) {
    const auto found = characteristic_at(path);
    if (found.characteristic == nullptr) {
      throw sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "Method \"" + method + "\" doesn't exist");
    }
    const auto send = [&](const std::vector<uint8_t>& value) { emit_value(path, value); };
    if (method == "StartNotify") {
      if (acquired(*found.characteristic)) throw sdbus::Error("org.bluez.Error.NotPermitted", "Notify acquired");
      found.characteristic->notifying = true;
      if (found.characteristic->sends_on_start) send(*found.characteristic->sends_on_start);
    }
    if (method == "StopNotify") {
      if (found.characteristic->sends_on_stop) send(*found.characteristic->sends_on_stop);
      found.characteristic->notifying = false;
    }
    if (method == "WriteValue") {
      const auto& options = std::get<Properties>(arguments.at(1));
      found.characteristic->writes.emplace_back(std::get<std::vector<uint8_t>>(arguments.at(0)),
                                                options.at("type").get<std::string>());
    }
    return;
  }
  FakeDevice* device = at(path);
  if (device == nullptr) throw sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "Unknown object " + path);
  if (method == "Pair") {
    if (device->paired) throw sdbus::Error("org.bluez.Error.AlreadyExists", "Already Exists");
    if (device->pairing_asks) {
      const std::string asked = *device->pairing_asks;
      lock.unlock();
      const std::string answer = ask_agent(asked, path);
      lock.lock();
      if (!answer.empty()) throw sdbus::Error("org.bluez.Error.AuthenticationRejected", "Authentication Rejected");
    }
    if (!link_up(*device, device->on_pair)) hang(lock, timeout);
    device->paired = true;
    emit_device(*device, "Paired", true);
  } else if (method == "Connect") {
    if (!link_up(*device, device->on_connect)) hang(lock, timeout);
  } else if (method == "Disconnect") {
    if (!device->connected) throw sdbus::Error("org.bluez.Error.NotConnected", "Not Connected");
    link_down(*device);
  }
}

// As bluetoothd answers it, its refusals in its order.
inline AcquiredSocket FakeBluez::acquire(const std::string& path, const std::string& method) {
  std::lock_guard lock(mutex_);
  calls_.push_back(method + " " + path);
  check(method);
  const auto found = characteristic_at(path);
  if (found.characteristic == nullptr) {
    throw sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "Method \"" + method + "\" doesn't exist");
  }
  FakeCharacteristic& characteristic = *found.characteristic;
  if (!found.device->connected) throw sdbus::Error("org.bluez.Error.Failed", "Not connected");
  if (acquired(characteristic)) throw sdbus::Error("org.bluez.Error.NotPermitted", "Notify acquired");
  if (characteristic.notifying) throw sdbus::Error("org.bluez.Error.InProgress", "In Progress");
  const auto& flags = characteristic.flags;
  if (std::find(flags.begin(), flags.end(), "notify") == flags.end()) {
    throw sdbus::Error("org.bluez.Error.NotSupported", "Operation is not supported");
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    throw sdbus::Error("org.bluez.Error.Failed", "socketpair failed");
  }
  characteristic.notify_socket = ends[0];
  if (characteristic.sends_on_start) {
    const auto& value = *characteristic.sends_on_start;
    (void)::send(ends[0], value.data(), value.size(), MSG_NOSIGNAL);
  }
  return {ends[1], characteristic.mtu.value_or(23)};
}

inline sdbus::Variant FakeBluez::get_property(const std::string& path, const std::string& name,
                                              std::chrono::microseconds) {
  std::lock_guard lock(mutex_);
  calls_.push_back("Get:" + name + " " + path);
  check("Get:" + name);
  FakeDevice* device = at(path);
  if (device == nullptr) throw sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "Unknown object " + path);
  if (name == "Paired") return sdbus::Variant(device->paired);
  if (name == "Connected") return sdbus::Variant(device->connected);
  if (name == "ServicesResolved") {
    // Read before the drop, so the caller is told true while the signals of the lost link are
    // already queued.
    const bool resolved = device->services_resolved;
    if (resolved && device->on_connect == ConnectBehaviour::DropsAfterRead) link_down(*device);
    return sdbus::Variant(resolved);
  }
  // Only the three properties above can be read singly; the others appear through
  // managed_objects() and signals.
  throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "No such property '" + name + "'");
}

inline ManagedObjects FakeBluez::managed_objects() {
  std::lock_guard lock(mutex_);
  calls_.push_back("GetManagedObjects /");
  check("GetManagedObjects");
  ManagedObjects objects;
  // Listed even with no adapter present.
  objects["/org/bluez"] = {{AGENT_MANAGER, {}}};
  for (const auto& [name, powered] : adapters_) {
    Properties adapter;
    adapter["Powered"] = sdbus::Variant(powered);
    adapter["Discovering"] = sdbus::Variant(discovering_.count(name) != 0);
    objects["/org/bluez/" + name] = {{ADAPTER, adapter}};
  }
  for (const auto& device : devices_) {
    if (!device->known) continue;
    objects[device->path()] = device_interfaces(*device);
    // The GATT objects are listed under the same condition that characteristic_at() uses, so each
    // listed characteristic can also be called.
    if (!device->services_resolved) continue;
    for (const auto& service : device->services) {
      Properties s;
      s["UUID"] = sdbus::Variant(service.uuid);
      s["Device"] = sdbus::Variant(sdbus::ObjectPath(device->path()));
      s["Primary"] = sdbus::Variant(true);
      objects[service_path(*device, service)] = {{SERVICE, s}};
      for (const auto& characteristic : service.characteristics) {
        Properties c;
        c["UUID"] = sdbus::Variant(characteristic.uuid);
        c["Service"] = sdbus::Variant(sdbus::ObjectPath(service_path(*device, service)));
        c["Flags"] = sdbus::Variant(characteristic.flags);
        if (characteristic.mtu) c["MTU"] = sdbus::Variant(*characteristic.mtu);
        objects[characteristic_path(*device, service, characteristic)] = {{CHARACTERISTIC, c}};
      }
    }
  }
  return objects;
}

}  // namespace brisolt::ble::bluez::testing

#pragma once

// A BLE layer without radio, for tests: discovery returns what the test
// scripted, clients record what the channel asked of them, and the test
// fires notifications through the callbacks the channel subscribed, or
// hands out notification sockets (fake_notification_sockets.hpp on POSIX).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ble/ble_platform.hpp"

namespace brisolt::ble {

// What one fake client saw and how it behaves; outlives the client so that
// a test can look at it after the channel dropped it.
struct FakeLink {
  ConnectTarget target;
  std::chrono::milliseconds timeout{0};
  bool pair = false;
  std::optional<std::string> connect_failure;     // thrown by connect()
  std::optional<std::string> disconnect_failure;  // thrown by disconnect()
  std::optional<std::string> notify_failure;      // thrown by start_notify() and stop_notify()
  std::vector<ServiceInfo> services;
  bool connected = false;
  bool disconnected = false;
  bool awaited_disconnect = false;   // the last disconnect waited for the link to go down
  std::vector<std::string> stopped;  // stop_notify UUIDs
  // What acquire_notify() answers, by UUID as asked; without it the layer
  // has no sockets.
  std::function<std::optional<NotificationSocket>(const std::string& uuid)> grant_socket;
  std::vector<std::string> acquired;  // acquire_notify UUIDs
  struct Write {
    std::string uuid;
    std::vector<uint8_t> bytes;
    bool with_response;
  };
  std::vector<Write> writes;

  std::mutex mutex;
  std::map<std::string, NotificationCallback> subscriptions;
  // disconnect() lets the callbacks go under `mutex`, as a layer may;
  // `releasing` is true while it does.
  bool releases_callbacks = false;
  std::atomic<bool> releasing{false};

  // Delivers one notification as the layer's thread would.
  bool notify(const std::string& uuid, std::vector<uint8_t> value) {
    NotificationCallback callback;
    {
      std::lock_guard lock(mutex);
      const auto found = subscriptions.find(uuid);
      if (found == subscriptions.end()) return false;
      callback = found->second;
    }
    callback(value);
    return true;
  }
};

class FakeBleClient final : public BleClient {
 public:
  explicit FakeBleClient(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}

  void connect() override {
    if (link_->connect_failure) throw std::runtime_error(*link_->connect_failure);
    link_->connected = true;
  }
  bool is_connected() override { return link_->connected; }
  std::vector<ServiceInfo> services() override { return link_->services; }
  void start_notify(const std::string& uuid, NotificationCallback callback) override {
    if (link_->notify_failure) throw std::runtime_error(*link_->notify_failure);
    std::lock_guard lock(link_->mutex);
    link_->subscriptions[uuid] = std::move(callback);
  }
  std::optional<NotificationSocket> acquire_notify(const std::string& uuid) override {
    link_->acquired.push_back(uuid);
    if (link_->notify_failure) throw std::runtime_error(*link_->notify_failure);
    return link_->grant_socket ? link_->grant_socket(uuid) : std::nullopt;
  }
  void stop_notify(const std::string& uuid) override {
    link_->stopped.push_back(uuid);
    if (link_->notify_failure) throw std::runtime_error(*link_->notify_failure);
    std::lock_guard lock(link_->mutex);
    link_->subscriptions.erase(uuid);
  }
  void write(const std::string& uuid, std::span<const uint8_t> bytes, bool with_response) override {
    if (uuid.empty()) throw std::runtime_error("BLE characteristic  was not found on the device.");
    link_->writes.push_back({uuid, {bytes.begin(), bytes.end()}, with_response});
  }
  void disconnect(bool await_link) override {
    link_->disconnected = true;
    link_->awaited_disconnect = await_link;
    link_->connected = false;
    // Unless told otherwise, callbacks are kept: the channel's stop signal
    // must be what silences a late notification.
    if (link_->releases_callbacks) {
      std::lock_guard lock(link_->mutex);
      link_->releasing = true;
      link_->subscriptions.clear();
      link_->releasing = false;
    }
    if (link_->disconnect_failure) throw std::runtime_error(*link_->disconnect_failure);
  }

 private:
  std::shared_ptr<FakeLink> link_;
};

class FakeBlePlatform final : public BlePlatform {
 public:
  // What the next discoveries return; a failure text makes them throw.
  std::vector<AdvertisedDevice> devices;
  std::optional<std::string> discover_failure;
  std::vector<std::chrono::milliseconds> discover_durations;

  // Settings for the next client made; every client made is kept here.
  std::optional<std::string> next_connect_failure;
  std::vector<ServiceInfo> next_services;
  std::function<std::optional<NotificationSocket>(const std::string& uuid)> next_grant_socket;
  std::vector<std::shared_ptr<FakeLink>> links;

  // What unavailable() answers (the adapter's state, as a status sees it).
  std::optional<std::string> unavailable_reason;

  std::optional<std::string> unavailable() override { return unavailable_reason; }

  std::vector<AdvertisedDevice> discover(std::chrono::milliseconds duration) override {
    discover_durations.push_back(duration);
    if (discover_failure) throw std::runtime_error(*discover_failure);
    return devices;
  }

  std::unique_ptr<BleClient> make_client(const ConnectTarget& target, std::chrono::milliseconds timeout,
                                         bool pair) override {
    auto link = std::make_shared<FakeLink>();
    link->target = target;
    link->timeout = timeout;
    link->pair = pair;
    link->connect_failure = next_connect_failure;
    link->services = next_services;
    link->grant_socket = next_grant_socket;
    links.push_back(link);
    return std::make_unique<FakeBleClient>(link);
  }
};

}  // namespace brisolt::ble

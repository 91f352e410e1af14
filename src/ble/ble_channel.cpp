#include "ble/ble_channel.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ble/ble_support.hpp"
#include "ble/ble_text.hpp"
#include "host_link/protocol/event_lines.hpp"
#include "host_link/protocol/failure.hpp"
#include "host_link/protocol/fields.hpp"
#include "host_link/protocol/status.hpp"
#include "host_link/transport/event_relay.hpp"

namespace brisolt::ble {

using host_link::refuse;
using host_link::Reply;
using host_link::Request;

namespace {

std::chrono::milliseconds to_millis(double seconds) {
  // Adding 0.5 before the truncating cast rounds to the nearest millisecond: 1.2346 s gives 1235.1
  // and so 1235 ms. This works for non-negative values only; the callers pass seconds already
  // clamped to 1 or more.
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0 + 0.5));
}

// An empty name counts as a missing one, so the host never gets an empty "name".
std::string device_name(const AdvertisedDevice& device) {
  if (device.name && !device.name->empty()) return *device.name;
  if (device.local_name && !device.local_name->empty()) return *device.local_name;
  return std::string(UNNAMED_DEVICE);
}

Reply device_record(const std::string& id, const AdvertisedDevice& device) {
  Reply record = Reply::object();
  record["id"] = id;
  record["name"] = device_name(device);
  // An unknown RSSI goes out as null; the -999 that scan_ble sorts by stays out of the record.
  record["rssi"] = device.rssi ? Reply(*device.rssi) : Reply(nullptr);
  Reply uuids = Reply::array();
  for (const auto& uuid : device.service_uuids) uuids.push_back(uuid);
  record["serviceUuids"] = std::move(uuids);
  Reply keys = Reply::array();
  for (const auto company : device.manufacturer_ids) keys.push_back(std::to_string(company));
  record["manufacturerDataKeys"] = std::move(keys);
  return record;
}

Reply service_map(const std::vector<ServiceInfo>& services) {
  Reply list = Reply::array();
  for (const auto& service : services) {
    Reply characteristics = Reply::array();
    for (const auto& characteristic : service.characteristics) {
      Reply record = Reply::object();
      record["uuid"] = characteristic.uuid;
      record["handle"] = characteristic.handle;
      Reply properties = Reply::array();
      for (const auto& property : characteristic.properties) properties.push_back(property);
      record["properties"] = std::move(properties);
      record["maximumWriteSize"] =
          characteristic.maximum_write_size ? Reply(*characteristic.maximum_write_size) : Reply(nullptr);
      characteristics.push_back(std::move(record));
    }
    Reply record = Reply::object();
    record["uuid"] = service.uuid;
    record["handle"] = service.handle;
    record["characteristics"] = std::move(characteristics);
    list.push_back(std::move(record));
  }
  return list;
}

// Hands one BLE data event per notification to the link's relay, which
// writes them in order on a thread of its own: the layer's thread never
// waits on a host that does not read, and once the link is being dropped,
// nothing more is written.
NotificationCallback notification_handler(std::shared_ptr<host_link::EventRelay> events) {
  // The callback shares ownership of the relay, so one that runs after release_client has cleared
  // link_events_ still reaches a live, stopped relay.
  return [events = std::move(events)](std::span<const uint8_t> value) {
    std::string line;
    host_link::encode_data_event(line, "ble", value);
    events->push(std::move(line));
  };
}

}  // namespace

BleChannel::BleChannel(std::optional<std::string> import_error, host_link::LineSink& out)
    : BleChannel(std::move(import_error), out, make_system_ble_platform()) {}

BleChannel::BleChannel(std::optional<std::string> import_error, host_link::LineSink& out,
                       std::unique_ptr<BlePlatform> platform)
    : import_error_(std::move(import_error)), out_(out), platform_(std::move(platform)) {}

BleChannel::~BleChannel() {
  try {
    release_client(false);
  } catch (const std::exception&) {
    // Shutting down: the link is gone either way.
  }
}

void BleChannel::register_actions(host_link::ActionTable& table) {
  table.set("scan_ble", [this](const Request& r) { return scan_ble(r); });
  table.set("connect_ble", [this](const Request& r) { return connect_ble(r); });
  table.set("start_notify", [this](const Request& r) { return start_notify(r); });
  table.set("stop_notify", [this](const Request& r) { return stop_notify(r); });
  table.set("write_ble", [this](const Request& r) { return write_ble(r); });
  table.set("disconnect_ble", [this](const Request& r) { return disconnect_ble(r); });
}

void BleChannel::report_status(Reply& status, const host_link::OsIdentity&) const {
  // A support error found at start wins; the platform is asked for its present state only when
  // there is none.
  status["ble"] = host_link::support_block(import_error_ ? import_error_ : platform_->unavailable());
}

// Only scanning and connecting check this: the other actions need no support or need a client,
// which exists only after a connect got past this check.
void BleChannel::require_support() const {
  if (import_error_) refuse(BLE_SUPPORT_MISSING);
}

BleClient& BleChannel::connected_client() {
  if (!ble_client_ || !ble_client_->is_connected() || socket_lost()) refuse(NOT_CONNECTED);
  return *ble_client_;
}

bool BleChannel::socket_lost() const {
  return socket_lost_ || std::any_of(socket_readers_.begin(), socket_readers_.end(),
                                     [](const auto& entry) { return entry.second->lost(); });
}

void BleChannel::release_client(bool await_link) {
  // Declared first, so destroyed last: the relay outlives the client, whose
  // callbacks let it go first, and its last reference goes on this thread
  // (or with a callback that was still running), not wherever the layer
  // lets the callbacks go.
  const auto events = std::move(link_events_);
  if (events) events->stop();
  // The readers are stopped and their sockets closed here, on this thread,
  // under no lock; for BlueZ the closed socket ends the subscription.
  socket_readers_.clear();
  socket_lost_ = false;
  if (!ble_client_) return;
  const auto client = std::move(ble_client_);
  client->disconnect(await_link);
}

void BleChannel::close() noexcept {
  try {
    release_client(false);
  } catch (...) {
  }
}

Reply BleChannel::scan_ble(const Request& request) {
  require_support();
  const double seconds = host_link::clamp_value(
      host_link::field_number(request, "timeoutSeconds", SCAN_DEFAULT_SECONDS), SCAN_MIN_SECONDS, SCAN_MAX_SECONDS);
  const auto heard = platform_->discover(to_millis(seconds));

  std::map<std::string, DeviceHandle> devices;
  std::vector<std::pair<int, Reply>> records;
  records.reserve(heard.size());
  for (const auto& device : heard) {
    const std::string id = device.handle.address.empty() ? device.handle.key : device.handle.address;
    devices.insert_or_assign(id, device.handle);
    records.emplace_back(device.rssi.value_or(RSSI_WHEN_UNKNOWN), device_record(id, device));
  }
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ble_devices_ = std::move(devices);

  Reply list = Reply::array();
  for (auto& record : records) list.push_back(std::move(record.second));
  Reply result = Reply::object();
  result["devices"] = std::move(list);
  return result;
}

Reply BleChannel::connect_ble(const Request& request) {
  require_support();
  // The old link goes before the request is checked, so a connect refused for its deviceId also
  // ends the previous connection.
  release_client();

  const std::string device_id = host_link::field_text(request, "deviceId", "");
  const size_t length = host_link::code_point_count(device_id);
  if (length == 0 || length > DEVICE_ID_LIMIT) refuse(DEVICE_ID_REQUIRED);

  ConnectTarget target;
  // A scanned id brings its full handle, key included, even when the address is empty. Any other
  // text is passed on as an address, so a connect without an earlier scan is possible.
  if (const auto cached = ble_devices_.find(device_id); cached != ble_devices_.end()) {
    target.device = cached->second;
    target.address = cached->second.address;
  } else {
    target.address = device_id;
  }
  const double seconds =
      host_link::clamp_value(host_link::field_number(request, "timeoutSeconds", CONNECT_DEFAULT_SECONDS),
                             CONNECT_MIN_SECONDS, CONNECT_MAX_SECONDS);
  const bool pair = host_link::field_flag(request, "pair", false);

  // The client is kept even when its connect fails; the next connect or
  // disconnect releases it.
  auto events = std::make_shared<host_link::EventRelay>(out_);
  // If this throws, both slots stay empty. Once it succeeds, moving the relay into its slot cannot
  // fail, so a client always has its relay, even when connect() then throws; start_notify relies
  // on that.
  ble_client_ = platform_->make_client(target, to_millis(seconds), pair);
  link_events_ = std::move(events);
  ble_client_->connect();

  Reply result = Reply::object();
  result["connected"] = ble_client_->is_connected();
  result["services"] = service_map(ble_client_->services());
  return result;
}

Reply BleChannel::start_notify(const Request& request) {
  BleClient& client = connected_client();
  const std::string uuid = host_link::field_text(request, "characteristicUuid", "");
  const size_t length = host_link::code_point_count(uuid);
  if (length == 0 || length > NOTIFY_UUID_LIMIT) refuse(NOTIFY_UUID_REQUIRED);
  // A characteristic read through a socket already stays so; otherwise the
  // socket first, and the layer's callbacks where it grants none.
  const std::string key = full_uuid(uuid);
  if (socket_readers_.count(key) == 0) {
    if (auto socket = client.acquire_notify(uuid)) {
      socket_readers_.emplace(key, read_notifications(*socket, out_));
    } else {
      client.start_notify(uuid, notification_handler(link_events_));
    }
  }
  Reply result = Reply::object();
  result["notifying"] = true;
  result["characteristicUuid"] = uuid;
  return result;
}

Reply BleChannel::stop_notify(const Request& request) {
  std::string uuid;
  try {
    uuid = host_link::field_text(request, "characteristicUuid", "");
    if (const auto found = socket_readers_.find(full_uuid(uuid)); !uuid.empty() && found != socket_readers_.end()) {
      // What the socket holds is written before the answer; closing it
      // then ends the subscription.
      const auto reader = std::move(found->second);
      socket_readers_.erase(found);
      reader->finish();
      socket_lost_ = socket_lost_ || reader->lost();
    } else if (ble_client_ && !uuid.empty() && ble_client_->is_connected()) {
      ble_client_->stop_notify(uuid);
    }
  } catch (const std::exception&) {
    // Unsubscribing is best effort: the subscription ends with the link anyway.
  }
  // What came before the unsubscribe is written before its answer.
  if (link_events_) link_events_->drain();
  Reply result = Reply::object();
  result["notifying"] = false;
  return result;
}

Reply BleChannel::write_ble(const Request& request) {
  BleClient& client = connected_client();
  const std::string uuid = host_link::field_text(request, "characteristicUuid", "");
  const auto bytes = host_link::field_base64(request, "data");
  // The limit applies to the decoded bytes, not to the base64 text: 4096 bytes pass, 4097 are
  // refused.
  if (bytes.empty() || bytes.size() > BLE_WRITE_LIMIT) refuse(WRITE_BOUND);
  const bool with_response = host_link::field_flag(request, "response", false);
  client.write(uuid, bytes, with_response);
  Reply result = Reply::object();
  result["written"] = bytes.size();
  return result;
}

Reply BleChannel::disconnect_ble(const Request&) {
  // Waits for the link to go down, unlike close(). Without a client it does nothing and the answer
  // is the same; a failure to disconnect reaches the caller, with the slot already empty.
  release_client();
  Reply result = Reply::object();
  result["disconnected"] = true;
  return result;
}

}  // namespace brisolt::ble

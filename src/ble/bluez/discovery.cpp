/*
 * Keeps what BlueZ's object signals and listings tell about devices, and turns a device's
 * properties into a scan record. DeviceCache holds two separate things: an address index, kept
 * whether or not a scan runs, and a list of heard devices, which grows only between collect and
 * stop_collecting. Listings feed the index alone, added objects feed both, and property changes
 * feed the heard list alone.
 */
#include "ble/bluez/discovery.hpp"

#include <algorithm>
#include <cctype>

namespace brisolt::ble::bluez {

namespace {

constexpr int16_t RSSI_NOT_AVAILABLE = 127;

// A device counts as heard during a discovery when BlueZ adds it or changes
// one of these, which only an advertisement does.
const std::set<std::string> ADVERTISEMENT_PROPERTIES = {"RSSI",        "TxPower",         "ManufacturerData",
                                                        "ServiceData", "AdvertisingData", "AdvertisingFlags"};

// The lambda takes unsigned char because toupper is undefined for negative char values.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

// Does not mark anything as heard: an object in a listing may be left over from long ago, with the
// device no longer in range.
void DeviceCache::remember(const ManagedObjects& objects) {
  for (const auto& [path, interfaces] : objects) {
    if (const auto* device = interface_of(interfaces, DEVICE)) {
      if (auto address = property<std::string>(*device, "Address")) addresses_[upper(*address)] = path;
    }
  }
}

void DeviceCache::added(const std::string& path, const Properties& device) {
  if (auto address = property<std::string>(device, "Address")) addresses_[upper(*address)] = path;
  note_heard(path);
}

// The index is keyed by address, so removal by path has to walk it. The heard list keeps the path,
// and its readers must expect the object to be gone.
void DeviceCache::removed(const std::string& path) {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    it = it->second == path ? addresses_.erase(it) : std::next(it);
  }
}

void DeviceCache::changed(const std::string& path, const Properties& changed) {
  for (const auto& [name, _] : changed) {
    if (ADVERTISEMENT_PROPERTIES.count(name) != 0) {
      note_heard(path);
      return;
    }
  }
}

void DeviceCache::forget() { addresses_.clear(); }

// The slash after the adapter path keeps .../hci1 from matching a device under .../hci10.
std::string DeviceCache::path_of(const std::string& adapter, const std::string& address) const {
  const auto found = addresses_.find(upper(address));
  if (found != addresses_.end() && found->second.rfind(adapter + "/", 0) == 0) return found->second;
  return "";
}

// Clears the previous results here and not in stop_collecting, so heard() stays readable after a
// collection ends.
void DeviceCache::collect(const std::string& adapter) {
  collecting_ = adapter + "/";
  heard_.clear();
  heard_order_.clear();
}

void DeviceCache::note_heard(const std::string& path) {
  if (collecting_.empty() || path.rfind(collecting_, 0) != 0) return;
  // A further slash after the adapter prefix means a child object: .../hci0/dev_X passes,
  // .../hci0/dev_X/service000a does not.
  if (path.find('/', collecting_.size()) != std::string::npos) return;  // not a device object
  // The set rejects repeats, while the vector keeps the order of first hearing.
  if (heard_.insert(path).second) heard_order_.push_back(path);
}

AdvertisedDevice advertised(const std::string& path, const Properties& device) {
  AdvertisedDevice result;
  result.handle.key = path;
  result.handle.address = property<std::string>(device, "Address").value_or("");
  result.name = property<std::string>(device, "Name");
  // BlueZ's alias falls back to the address when the device has no name;
  // only an alias of its own counts as a name.
  if (auto alias = property<std::string>(device, "Alias")) {
    // BlueZ writes the fallback alias with dashes, so address AA:BB:CC:DD:EE:FF is compared as
    // AA-BB-CC-DD-EE-FF as well as in its plain form.
    std::string dashed = result.handle.address;
    std::replace(dashed.begin(), dashed.end(), ':', '-');
    if (*alias != dashed && *alias != result.handle.address) result.local_name = std::move(alias);
  }
  // 127 is the controller's "not available" (HCI); BlueZ passes it on.
  if (auto rssi = property<int16_t>(device, "RSSI"); rssi && *rssi != RSSI_NOT_AVAILABLE) result.rssi = *rssi;
  if (auto uuids = property<std::vector<std::string>>(device, "UUIDs")) result.service_uuids = std::move(*uuids);
  if (auto data = property<std::map<uint16_t, sdbus::Variant>>(device, "ManufacturerData")) {
    // Only the company identifiers, which are the map's keys, go into the record; the payloads are
    // dropped.
    for (const auto& [company, _] : *data) result.manufacturer_ids.push_back(company);
  }
  return result;
}

}  // namespace brisolt::ble::bluez

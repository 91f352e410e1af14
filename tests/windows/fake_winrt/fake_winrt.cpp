// brisolt_fake_winrt.dll: a Windows Runtime for Bluetooth LE with scripted
// peripherals, for running the Windows BLE layer under Wine (which has no
// Bluetooth). Wine's RoGetActivationFactory loads it for the classes the
// `register` script beside this file lists in the prefix's registry, and
// calls DllGetActivationFactory with the class name.
//
// Classes: Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher
// (activatable), Windows.Devices.Bluetooth.BluetoothAdapter,
// Windows.Devices.Bluetooth.BluetoothLEDevice and
// Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession (statics),
// with the objects they hand out; the interfaces are those of
// src/ble/winrt/ble_winrt.idl. Methods the BLE layer does not call return
// E_NOTIMPL.
//
// Threads: every asynchronous operation completes on a thread of the
// system's thread pool, as the runtime's do, never inside the call that made
// it; a handler already set when it completes is called there, one set
// afterwards is called at once by put_Completed. Events (Received, Stopped,
// ValueChanged, ConnectionStatusChanged, PairingRequested) are raised on the
// pool's threads or the fake's own with no lock held.
// Watcher.Stop and Device.Close (and a CCCD write of None) wait for the
// thread that raises Received or ValueChanged, so none is raised after they
// return (unless they are called from that very handler, when the thread
// ends as soon as the handler returns).
//
// SCRIPT: the JSON file named by BRISOLT_FAKE_WINRT_SCRIPT, read at the first
// activation. A path starting with '/' is a Unix path and is opened as Z:path.
// Without it: an adapter, radio on, no devices. A script that does not parse
// makes every activation fail with E_FAIL (and says why in the log).
//   {
//     "adapter": {"low_energy": true, "radio": "on"},
//         null: no adapter (GetDefaultAsync completes with null, and the
//         watcher aborts with RadioNotAvailable);
//         "radio": "on" | "off" (the watcher aborts with RadioNotAvailable)
//         | "denied" (GetRadioAsync fails with E_ACCESSDENIED; scanning works);
//         optional "address": "00:11:22:33:44:55" (the adapter's address).
//     "advertisements": [   raised in order after Start, each delay_ms after
//                           the one before (the first after Start)
//       {"address": "AA:BB:CC:DD:EE:01", "delay_ms": 20, "local_name": "OBD Dongle",
//        "rssi": -60, "service_uuids": ["0000fff0-0000-1000-8000-00805f9b34fb"],
//        "manufacturer_ids": [76, 301], "type": "connectable"}
//         rssi absent: -127; local_name absent: empty; manufacturer_ids: the
//         company ids, with empty data; optional "manufacturer_data":
//         [{"id": 76, "data": "0215"}] (hex) adds entries with data;
//         type: "connectable" (default) | "connectable_directed" |
//         "scannable" | "non_connectable" | "scan_response" | "extended".
//     ],
//     "devices": [
//       {"address": "AA:BB:CC:DD:EE:01", "name": "OBD Dongle",
//        "connect": "ok" | "never" (the services operation stays pending
//                   until cancelled) | "unreachable" (services result
//                   Unreachable, no services),
//        "max_pdu": 247 (default 23), "pairing": "accept" | "refuse",
//        "paired": false (true: already paired),
//        "services": [{"uuid": "...", "handle": 16,
//                      "characteristics": [{"uuid": "...", "handle": 18,
//                          "properties": 26 (GattCharacteristicProperties bits),
//                          "write_status": "success" | "protocol_error" (byte 3)
//                                          | "unreachable" | "access_denied"}]}],
//        "notify": {"characteristic": "...", "count": 1000, "interval_us": 1000, "size": 20},
//            raised once the CCCD of that characteristic is written Notify or
//            Indicate: count values of size bytes (at least 4): a 4-byte
//            little-endian sequence number from 0, then 0xAB bytes; each after
//            interval_us (0: as fast as possible). Writing the CCCD None
//            stops them; written Notify again, they start over from 0.
//        "lose_link_after": 500,   optional: after that many notifications the
//            link drops (ConnectionStatus Disconnected, ConnectionStatusChanged
//            raised, no more notifications; writes then fail Unreachable
//            until the services are fetched again).
//        "lose_link_on_status_read": true}   optional: the link drops just as
//            the client reads ConnectionStatus Connected for the first time
//            (not counting reads from a ConnectionStatusChanged handler):
//            the read gives Connected, but before it returns the status is
//            Disconnected and ConnectionStatusChanged has been raised on a
//            thread of the fake and handled ("link lost" logged).
//     ]
//   }
// UUIDs may be given in full or as 4 hex digits of the Bluetooth base UUID.
// A device becomes Connected (ConnectionStatusChanged raised) when its
// services are fetched with connect "ok".
//
// LOG: when BRISOLT_FAKE_WINRT_LOG names a file (same Z: rule), one line per
// event, appended and flushed at once. Addresses are upper case with colons,
// UUIDs lower case in full, bytes lower-case hex. The lines:
//   script error <message>
//   watcher start active|passive|none
//   watcher aborted radio_not_available
//   watcher stop
//   adapter default present|none
//   radio on|off|denied
//   device <address> from_address           (known address)
//   device <address> unknown                (not in the script: null result)
//   services cached|uncached <address>
//   connected <address>
//   characteristics cached|uncached <service uuid>
//   session <address> from_device_id
//   session <address> unknown               (not in the script: null result)
//   session maintain 0|1
//   cccd <uuid> none|notify|indicate
//   notify start <uuid>
//   notify end <uuid> <count sent>
//   link lost <address>
//   write <uuid> with_response|without_response <hex>
//   pair confirm_only accepted|not_accepted
//   pair result paired|authentication_failure|rejected_by_handler|already_paired
//   close device <address>
//   close session
//   close service <uuid>
//   cancel services <address>
//     (and cancel <what> for any operation cancelled while pending, <what>
//     being its log name: services <address>, characteristics <uuid>,
//     pair <address>, write <uuid>, cccd <uuid>, ...)

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "com_support.hpp"

namespace fake_winrt {
namespace {

namespace wdb = ABI::Windows::Devices::Bluetooth;
namespace wdba = ABI::Windows::Devices::Bluetooth::Advertisement;
namespace gatt = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace wde = ABI::Windows::Devices::Enumeration;
namespace wdr = ABI::Windows::Devices::Radios;

// ---------------------------------------------------------------------------
// Text helpers

std::string windows_path(const std::string& path) { return !path.empty() && path[0] == '/' ? "Z:" + path : path; }

// A variable of the process's environment ("" when unset); read through
// Win32, so that it sees what the program set as well as what Wine passed.
std::string environment(const char* name) {
  // The buffer has room for the longest value Win32 allows, terminator included. It lies on the
  // stack, which costs 32 KB of the calling thread's stack for the length of the call.
  char value[32768];
  // On success the call returns the length without the terminator. It returns 0 for an unset or
  // empty variable, and the size it needs when the buffer is too small. The test below therefore
  // accepts results from 1 to 32767 and turns anything else into an empty string, which callers
  // treat as unset.
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

std::string address_text(uint64_t address) {
  // Six pairs of hex digits and five colons make 17 characters, plus the terminator. Each shift
  // brings one byte to the bottom and the mask keeps that byte alone: 0xAABBCCDDEE01 shifted by 40
  // gives 0xAA, the first pair. Bits above the 48 of an address fall away.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", unsigned(address >> 40) & 0xff,
                unsigned(address >> 32) & 0xff, unsigned(address >> 24) & 0xff, unsigned(address >> 16) & 0xff,
                unsigned(address >> 8) & 0xff, unsigned(address) & 0xff);
  return text;
}

std::optional<uint64_t> parse_address(const std::string& text) {
  unsigned b[6];
  // Catches a character left over after the sixth number. In "AA:BB:CC:DD:EE:0G" the last %2x
  // stops after the 0, %c takes the G, and the count becomes 7 instead of 6, so the text is
  // refused although its length is 17.
  char end;
  if (text.size() != 17 ||
      std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &end) != 6) {
    return std::nullopt;
  }
  uint64_t address = 0;
  // Shifts the bytes in from the left, so the first pair ends up most significant.
  // "AA:BB:CC:DD:EE:01" gives 0xAABBCCDDEE01, which address_text() turns back into the same text.
  for (unsigned byte : b) address = address << 8 | byte;
  return address;
}

std::string guid_text(const GUID& g) {
  // 36 characters and the terminator. The first three groups are printed as numbers, while the
  // eight bytes of Data4 are printed in memory order, two in the fourth group and six in the last.
  char text[37];
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", (unsigned long)g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

GUID parse_guid(const std::string& text) {
  std::string full = text;
  // The short form fills the low half of the first group: "fff0" becomes
  // "0000fff0-0000-1000-8000-00805f9b34fb". Any other length goes on unchanged and must then be 36
  // characters.
  if (text.size() == 4) full = "0000" + text + "-0000-1000-8000-00805f9b34fb";
  unsigned long d1;
  unsigned d2, d3, d4[8];
  char end;
  // Eleven conversions are the three leading groups and the eight bytes of Data4. A twelfth would
  // mean that %c found something after them. The exception ends in loaded(), which makes the
  // script as a whole invalid; there is no partly loaded script.
  if (full.size() != 36 || std::sscanf(full.c_str(), "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &d4[0],
                                       &d4[1], &d4[2], &d4[3], &d4[4], &d4[5], &d4[6], &d4[7], &end) != 11) {
    throw std::runtime_error("bad UUID: " + text);
  }
  // The numbers are scanned into wider variables because the scanf formats write unsigned and
  // unsigned long. They are narrowed here; the field widths in the format (8, 4 and 2 digits) keep
  // each value within its member.
  GUID g{static_cast<unsigned long>(d1), static_cast<unsigned short>(d2), static_cast<unsigned short>(d3), {}};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(d4[i]);
  return g;
}

std::string hex_text(const std::vector<BYTE>& bytes) {
  std::string text;
  char pair[3];
  for (BYTE b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

std::vector<BYTE> parse_hex(const std::string& text) {
  // Two digits make one byte, so an odd length cannot be split. "0215" gives the bytes 0x02 and
  // 0x15, and an empty text gives no bytes. std::stoul throws when a pair does not start with a
  // number, and loaded() catches that like the error thrown here.
  if (text.size() % 2) throw std::runtime_error("bad hex: " + text);
  std::vector<BYTE> bytes;
  for (size_t i = 0; i < text.size(); i += 2)
    bytes.push_back(static_cast<BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The device id Windows gives a BLE device: the adapter's address, then the
// device's, lower case.
std::string device_id_text(uint64_t adapter, uint64_t device) {
  // With the default adapter address and the device AA:BB:CC:DD:EE:01 the id is
  // "bluetoothle#bluetoothle00:11:22:33:44:55-aa:bb:cc:dd:ee:01". The device's address must stay
  // the last 17 characters, because address_of_device_id() finds it by position.
  std::string id = "BluetoothLE#BluetoothLE" + address_text(adapter) + "-" + address_text(device);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

std::optional<uint64_t> address_of_device_id(const std::string& id) {
  // An id shorter than an address would make the subtraction below wrap around. The adapter's part
  // of the id is not compared: the last 17 characters alone decide which device is meant, and
  // parse_address() takes their lower case.
  if (id.size() < 17) return std::nullopt;
  return parse_address(id.substr(id.size() - 17));
}

// ---------------------------------------------------------------------------
// The script

struct AdvertisementScript {
  // The defaults here are those of a key missing from the script. Objects handed to the client
  // keep references to these records instead of copies, so a record must stay where it is once the
  // script is loaded.
  uint64_t address = 0;
  int delay_ms = 0;
  std::string local_name;
  INT16 rssi = -127;
  std::vector<GUID> service_uuids;
  // Company id and data, in the order in which they are reported. A vector of pairs instead of a
  // map lets the same id occur more than once.
  std::vector<std::pair<UINT16, std::vector<BYTE>>> manufacturer;
  wdba::BluetoothLEAdvertisementType type = wdba::BluetoothLEAdvertisementType_ConnectableUndirected;
};

struct CharacteristicScript {
  GUID uuid{};
  UINT16 handle = 0;
  UINT32 properties = 0;
  // The answer to writes while the link is up. Without a link, Characteristic::write_status()
  // answers Unreachable whatever stands here.
  gatt::GattCommunicationStatus write_status = gatt::GattCommunicationStatus_Success;
};

struct ServiceScript {
  GUID uuid{};
  UINT16 handle = 0;
  std::vector<CharacteristicScript> characteristics;
};

struct NotifyScript {
  GUID characteristic{};
  int count = 0;
  int interval_us = 0;
  // At least 4, which parse_script() enforces, because Device::notify() writes a 4-byte sequence
  // number into each value without checking the size again.
  int size = 4;
};

struct DeviceScript {
  uint64_t address = 0;
  std::string name;
  // One of "ok", "never" and "unreachable"; parse_script() refuses other words, so the code that
  // reads this compares against the words it needs and has no branch for an unknown one.
  std::string connect = "ok";
  UINT16 max_pdu = 23;
  std::string pairing = "accept";
  bool paired = false;
  std::vector<ServiceScript> services;
  std::optional<NotifyScript> notify;
  // Negative means that the link is not dropped by counting.
  int lose_link_after = -1;
  bool lose_link_on_status_read = false;
};

struct Script {
  bool adapter = true;
  bool low_energy = true;
  std::string radio = "on";
  uint64_t adapter_address = 0x001122334455;
  std::vector<AdvertisementScript> advertisements;
  std::vector<DeviceScript> devices;

  // A linear search; if an address is listed twice, the first entry wins. The pointer leads into
  // the script itself and stays valid because the loaded script is a constant static, so Device,
  // Session and the pairing objects can keep a reference to the entry.
  const DeviceScript* device(uint64_t address) const {
    for (const auto& d : devices)
      if (d.address == address) return &d;
    return nullptr;
  }
};

// at() throws when the key is missing and get() when it is not a string, so a missing, mistyped or
// malformed address fails the script in the same way.
uint64_t required_address(const nlohmann::json& j) {
  const auto text = j.at("address").get<std::string>();
  const auto address = parse_address(text);
  if (!address) throw std::runtime_error("bad address: " + text);
  return *address;
}

// Turns the JSON into records in one pass. Missing optional keys take defaults; a missing required
// key, a wrong type or an unknown word throws. The result is returned at the end only, so the
// caller gets either a complete script or an exception.
Script parse_script(const nlohmann::json& j) {
  Script s;
  if (j.contains("adapter")) {
    const auto& a = j["adapter"];
    // An explicit null differs from a missing key: null takes the adapter away, while leaving out
    // "adapter" keeps the default one with its radio on.
    if (a.is_null()) {
      s.adapter = false;
    } else {
      s.low_energy = a.value("low_energy", true);
      s.radio = a.value("radio", "on");
      if (s.radio != "on" && s.radio != "off" && s.radio != "denied") throw std::runtime_error("bad radio: " + s.radio);
      if (a.contains("address")) s.adapter_address = required_address(a);
    }
  }
  // A missing list becomes an empty array and the loop does nothing. value() returns a copy of the
  // list, so the records must take over what they need by value, as they do here.
  for (const auto& a : j.value("advertisements", nlohmann::json::array())) {
    AdvertisementScript ad;
    ad.address = required_address(a);
    ad.delay_ms = a.value("delay_ms", 0);
    ad.local_name = a.value("local_name", "");
    ad.rssi = static_cast<INT16>(a.value("rssi", -127));
    for (const auto& u : a.value("service_uuids", nlohmann::json::array()))
      ad.service_uuids.push_back(parse_guid(u.get<std::string>()));
    // Plain ids come first, entries with data after them, whatever their order in the file. The
    // ids [76, 301] together with data "0215" for 76 give three entries: 76 empty, 301 empty, then
    // 76 with two bytes.
    for (const auto& id : a.value("manufacturer_ids", nlohmann::json::array()))
      ad.manufacturer.emplace_back(id.get<UINT16>(), std::vector<BYTE>{});
    for (const auto& m : a.value("manufacturer_data", nlohmann::json::array()))
      ad.manufacturer.emplace_back(m.at("id").get<UINT16>(), parse_hex(m.value("data", std::string())));
    static const std::map<std::string, wdba::BluetoothLEAdvertisementType> types = {
        {"connectable", wdba::BluetoothLEAdvertisementType_ConnectableUndirected},
        {"connectable_directed", wdba::BluetoothLEAdvertisementType_ConnectableDirected},
        {"scannable", wdba::BluetoothLEAdvertisementType_ScannableUndirected},
        {"non_connectable", wdba::BluetoothLEAdvertisementType_NonConnectableUndirected},
        {"scan_response", wdba::BluetoothLEAdvertisementType_ScanResponse},
        {"extended", wdba::BluetoothLEAdvertisementType_Extended}};
    // The words are looked up in a table, so a misspelt type ends in an exception instead of
    // quietly becoming the default.
    const auto type = types.find(a.value("type", "connectable"));
    if (type == types.end()) throw std::runtime_error("bad advertisement type");
    ad.type = type->second;
    s.advertisements.push_back(std::move(ad));
  }
  for (const auto& d : j.value("devices", nlohmann::json::array())) {
    DeviceScript dev;
    dev.address = required_address(d);
    dev.name = d.value("name", "");
    dev.connect = d.value("connect", "ok");
    if (dev.connect != "ok" && dev.connect != "never" && dev.connect != "unreachable")
      throw std::runtime_error("bad connect: " + dev.connect);
    // value() returns the type of its default, so the typed constant makes the result a UINT16 as
    // the field needs. The handles below use the same form.
    dev.max_pdu = d.value("max_pdu", UINT16{23});
    dev.pairing = d.value("pairing", "accept");
    if (dev.pairing != "accept" && dev.pairing != "refuse") throw std::runtime_error("bad pairing: " + dev.pairing);
    dev.paired = d.value("paired", false);
    for (const auto& sj : d.value("services", nlohmann::json::array())) {
      ServiceScript service;
      service.uuid = parse_guid(sj.at("uuid").get<std::string>());
      service.handle = sj.value("handle", UINT16{0});
      for (const auto& cj : sj.value("characteristics", nlohmann::json::array())) {
        CharacteristicScript c;
        c.uuid = parse_guid(cj.at("uuid").get<std::string>());
        c.handle = cj.value("handle", UINT16{0});
        // The bits are taken as they stand and passed on by get_CharacteristicProperties(). They
        // do not restrict the fake: a write or a CCCD change is answered without looking at them.
        c.properties = cj.value("properties", 0u);
        static const std::map<std::string, gatt::GattCommunicationStatus> statuses = {
            {"success", gatt::GattCommunicationStatus_Success},
            {"protocol_error", gatt::GattCommunicationStatus_ProtocolError},
            {"unreachable", gatt::GattCommunicationStatus_Unreachable},
            {"access_denied", gatt::GattCommunicationStatus_AccessDenied}};
        const auto status = statuses.find(cj.value("write_status", "success"));
        if (status == statuses.end()) throw std::runtime_error("bad write_status");
        c.write_status = status->second;
        service.characteristics.push_back(c);
      }
      dev.services.push_back(std::move(service));
    }
    if (d.contains("notify")) {
      const auto& n = d["notify"];
      NotifyScript notify;
      notify.characteristic = parse_guid(n.at("characteristic").get<std::string>());
      notify.count = n.value("count", 0);
      notify.interval_us = n.value("interval_us", 0);
      // Raises a smaller size to the 4 bytes of the sequence number: "size": 2 gives values of 4
      // bytes, "size": 20 stays 20. Without this the loop in Device::notify() that stores the
      // number would write past the end of the value.
      notify.size = std::max(4, n.value("size", 4));
      dev.notify = notify;
    }
    dev.lose_link_after = d.value("lose_link_after", -1);
    dev.lose_link_on_status_read = d.value("lose_link_on_status_read", false);
    s.devices.push_back(std::move(dev));
  }
  return s;
}

struct Loaded {
  // When ok is false the script still holds its defaults, because parse_script() threw before the
  // assignment. DllGetActivationFactory must therefore look at ok, and not at the script, to see
  // the failure.
  Script script;
  bool ok = true;
};

const Loaded& loaded() {
  // A function-local static is set up once, even when several threads arrive together; the others
  // wait until it is done. Later changes to the variable or the file have no effect in this
  // process. The initialiser may call log_line(), which does not come back here.
  static const Loaded result = [] {
    Loaded l;
    const std::string path = environment("BRISOLT_FAKE_WINRT_SCRIPT");
    if (path.empty()) return l;
    try {
      std::ifstream in(windows_path(path));
      if (!in) throw std::runtime_error("cannot open " + path);
      l.script = parse_script(nlohmann::json::parse(in));
    } catch (const std::exception& e) {
      l.ok = false;
      log_line(std::string("script error ") + e.what());
      std::fprintf(stderr, "brisolt_fake_winrt: script error: %s\n", e.what());
    }
    return l;
  }();
  return result;
}

// Gives the script without the ok flag. The objects that call this exist only after
// DllGetActivationFactory has checked the flag.
const Script& script() { return loaded().script; }

// Which devices are paired: the script's, then those paired since.
std::mutex paired_mutex;
// Keyed by address and shared by the whole process, so a pairing made through one Device object is
// seen by others for the same address and lasts after that object is gone. Nothing removes an
// entry. Both the reader and CustomPairing::pair() take paired_mutex.
std::set<uint64_t> paired_now;
bool is_paired(const DeviceScript& d) {
  std::lock_guard lock(paired_mutex);
  return d.paired || paired_now.count(d.address);
}

// ---------------------------------------------------------------------------
// Advertisement watcher

using ReceivedHandler =
    wf::ITypedEventHandler<wdba::BluetoothLEAdvertisementWatcher*, wdba::BluetoothLEAdvertisementReceivedEventArgs*>;
using StoppedHandler = wf::ITypedEventHandler<wdba::BluetoothLEAdvertisementWatcher*,
                                              wdba::BluetoothLEAdvertisementWatcherStoppedEventArgs*>;
using GuidVector = wfc::IVector<GUID>;
using ManufacturerVector = wfc::IVector<wdba::BluetoothLEManufacturerData*>;

class ManufacturerData final : public Object<wdba::IBluetoothLEManufacturerData> {
 public:
  ManufacturerData(UINT16 id, std::vector<BYTE> data) : id_(id), data_(std::move(data)) {}
  HRESULT STDMETHODCALLTYPE get_CompanyId(UINT16* value) override { return put_out(value, id_); }
  HRESULT STDMETHODCALLTYPE put_CompanyId(UINT16) override { return E_NOTIMPL; }
  // Makes a new buffer with a copy of the bytes on each call, so a client that changes the length
  // of its buffer does not affect the next one. copy_to() gives the caller a reference of its own
  // before the temporary pointer drops the first.
  HRESULT STDMETHODCALLTYPE get_Data(wss::IBuffer** value) override { return make<ByteBuffer>(data_).copy_to(value); }

 private:
  UINT16 id_;
  std::vector<BYTE> data_;
};

class Advertisement final : public Object<wdba::IBluetoothLEAdvertisement> {
 public:
  explicit Advertisement(const AdvertisementScript& ad) : ad_(ad) {}
  HRESULT STDMETHODCALLTYPE get_Flags(wf::IReference<wdba::BluetoothLEAdvertisementFlags>** value) override {
    // A null reference with S_OK says that the advertisement carried no flags; it is not an error.
    return put_out(value, nullptr);
  }
  HRESULT STDMETHODCALLTYPE put_Flags(wf::IReference<wdba::BluetoothLEAdvertisementFlags>*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_LocalName(HSTRING* value) override {
    if (!value) return E_POINTER;
    *value = make_hstring(ad_.local_name);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_LocalName(HSTRING) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ServiceUuids(IInspectable** value) override {
    if (!value) return E_POINTER;
    *value = make<VectorOf<GuidVector>>(ad_.service_uuids).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ManufacturerData(ManufacturerVector** value) override {
    if (!value) return E_POINTER;
    // Holds the first reference to each new item while the list is built. The vector object adds
    // references of its own in Items, so when keep goes at the end of the call the items live on
    // through the list alone. With raw pointers only, the first references would leak.
    std::vector<Ptr<ManufacturerData>> keep;
    std::vector<wdba::IBluetoothLEManufacturerData*> items;
    for (const auto& [id, data] : ad_.manufacturer) {
      keep.push_back(make<ManufacturerData>(id, data));
      items.push_back(keep.back().get());
    }
    *value = make<VectorOf<ManufacturerVector>>(items).detach();
    return S_OK;
  }

 private:
  // Refers to the script's record, which outlives the object, so a client may keep the
  // advertisement after the Received handler has returned.
  const AdvertisementScript& ad_;
};

class ReceivedArgs final : public Object<wdba::IBluetoothLEAdvertisementReceivedEventArgs> {
 public:
  explicit ReceivedArgs(const AdvertisementScript& ad) : ad_(ad) {}
  HRESULT STDMETHODCALLTYPE get_RawSignalStrengthInDBm(INT16* value) override { return put_out(value, ad_.rssi); }
  HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override { return put_out(value, ad_.address); }
  HRESULT STDMETHODCALLTYPE get_AdvertisementType(wdba::BluetoothLEAdvertisementType* value) override {
    return put_out(value, ad_.type);
  }
  HRESULT STDMETHODCALLTYPE get_Timestamp(wdba::DateTime*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Advertisement(wdba::IBluetoothLEAdvertisement** value) override {
    // Each call makes another Advertisement over the same record; two calls give different objects
    // with equal contents.
    return make<Advertisement>(ad_).copy_to(value);
  }

 private:
  const AdvertisementScript& ad_;
};

class StoppedArgs final : public Object<wdba::IBluetoothLEAdvertisementWatcherStoppedEventArgs> {
 public:
  explicit StoppedArgs(wdb::BluetoothError error) : error_(error) {}
  HRESULT STDMETHODCALLTYPE get_Error(wdb::BluetoothError* value) override { return put_out(value, error_); }

 private:
  wdb::BluetoothError error_;
};

// A scan is one thread that walks through the script's advertisements. The status goes from
// Created to Started, then through Stopping to Stopped, or straight to Aborted when there is no
// radio. mutex_ guards the status, the mode, stop_ and thread_; the two events have locks of their
// own, so handlers can call back into the watcher while an event is raised.
class Watcher final : public Object<wdba::IBluetoothLEAdvertisementWatcher> {
 public:
  // (widl declares these TimeSpan and the Timestamps' DateTime as structs of
  // the interface's namespace, incomplete: nobody can call them.)
  HRESULT STDMETHODCALLTYPE get_MinSamplingInterval(wdba::TimeSpan*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_MaxSamplingInterval(wdba::TimeSpan*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_MinOutOfRangeTimeout(wdba::TimeSpan*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_MaxOutOfRangeTimeout(wdba::TimeSpan*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Status(wdba::BluetoothLEAdvertisementWatcherStatus* value) override {
    if (!value) return E_POINTER;
    std::lock_guard lock(mutex_);
    *value = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ScanningMode(wdba::BluetoothLEScanningMode* value) override {
    if (!value) return E_POINTER;
    std::lock_guard lock(mutex_);
    *value = mode_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ScanningMode(wdba::BluetoothLEScanningMode value) override {
    std::lock_guard lock(mutex_);
    // Stored and used for the log line of the next Start(). It does not change which
    // advertisements are reported, nor a scan already going.
    mode_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SignalStrengthFilter(wdb::IBluetoothSignalStrengthFilter**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_SignalStrengthFilter(wdb::IBluetoothSignalStrengthFilter*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_AdvertisementFilter(wdba::IBluetoothLEAdvertisementFilter**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_AdvertisementFilter(wdba::IBluetoothLEAdvertisementFilter*) override {
    return E_NOTIMPL;
  }

  // The status is checked and changed under one lock, so two calls at once start one thread. A
  // second Start() during a scan succeeds without a log line. A stopped or aborted watcher can be
  // started again and goes through the advertisements from the first one.
  HRESULT STDMETHODCALLTYPE Start() override {
    {
      std::lock_guard lock(mutex_);
      if (status_ == wdba::BluetoothLEAdvertisementWatcherStatus_Started) return S_OK;
      static const char* const modes[] = {"passive", "active", "none"};
      // The mode's number is the index into the table: passive is 0, active 1 and none 2. The test
      // keeps a number beyond these from reading past the table and logs a question mark instead.
      log_line(std::string("watcher start ") + (mode_ <= 2 ? modes[mode_] : "?"));
      if (!script().adapter || script().radio == "off") {
        // No radio: Start succeeds, the watcher aborts at once.
        status_ = wdba::BluetoothLEAdvertisementWatcherStatus_Aborted;
        log_line("watcher aborted radio_not_available");
        // Posted to the pool because mutex_ is held here. A handler called directly that reads the
        // status would wait for this very lock. It also means that Start() can return before the
        // handler has run.
        raise_stopped(wdb::BluetoothError_RadioNotAvailable);
        return S_OK;
      }
      status_ = wdba::BluetoothLEAdvertisementWatcherStatus_Started;
      // Must be cleared before the thread starts, since an earlier run leaves it true and run()
      // would return at its first wait.
      stop_ = false;
      thread_ = std::thread([this] { run(); });
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Stop() override {
    // Ending the run comes first, so the last Received handler has returned before the log line is
    // written and Stopped is raised (unless this call comes from that handler). Stopping a watcher
    // that is not running succeeds without a log line and without an event.
    if (!end_run()) return S_OK;
    log_line("watcher stop");
    {
      std::lock_guard lock(mutex_);
      status_ = wdba::BluetoothLEAdvertisementWatcherStatus_Stopped;
    }
    raise_stopped(wdb::BluetoothError_Success);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE add_Received(ReceivedHandler* handler, EventRegistrationToken* token) override {
    return received_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_Received(EventRegistrationToken token) override { return received_.remove(token); }
  HRESULT STDMETHODCALLTYPE add_Stopped(StoppedHandler* handler, EventRegistrationToken* token) override {
    return stopped_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_Stopped(EventRegistrationToken token) override { return stopped_.remove(token); }

 private:
  ~Watcher() override { end_run(); }

  // Ends the run (if one is going) and waits for its thread, unless called
  // from it. False when no run was going.
  bool end_run() {
    // Takes the thread out of the member while the lock is held and joins it after the lock is
    // released. run() needs mutex_ to see stop_, so joining with the lock held would never end.
    // Moving the thread also leaves thread_ empty for a later Start().
    std::thread running;
    {
      std::lock_guard lock(mutex_);
      if (status_ != wdba::BluetoothLEAdvertisementWatcherStatus_Started) return false;
      // Of several callers at once, the first finds Started and changes it here; the others then
      // get false and neither join nor raise Stopped a second time.
      status_ = wdba::BluetoothLEAdvertisementWatcherStatus_Stopping;
      stop_ = true;
      running = std::move(thread_);
    }
    // Wakes run() from its delay, so a long delay_ms does not hold up Stop(). stop_ was set under
    // the same mutex the wait uses, so the wake-up cannot fall between the thread's test and its
    // sleep.
    wake_.notify_all();
    // Stopped from its own Received handler: the thread ends when it returns.
    if (running.get_id() == std::this_thread::get_id()) {
      running.detach();
    } else if (running.joinable()) {
      running.join();
    }
    return true;
  }

  // Raises Stopped on a pool thread, holding the watcher.
  void raise_stopped(wdb::BluetoothError error) {
    Ptr<wdba::IBluetoothLEAdvertisementWatcher> self(this);
    // The job captures self as well as this: self keeps the watcher alive until the handlers have
    // returned, even when the client drops its last reference right after Stop() or Start().
    run_on_pool([this, self, error] {
      auto args = make<StoppedArgs>(error);
      stopped_.fire(self.get(), args.get());
    });
  }

  // Delays add up, since each counts from the end of the handlers for the advertisement before:
  // delays of 20 and 30 ms raise the first about 20 ms and the second about 50 ms after the start,
  // plus the time spent in handlers.
  void run() {
    for (const auto& ad : script().advertisements) {
      {
        std::unique_lock lock(mutex_);
        // With the predicate the wait ends on stop_ or at the end of the delay, and spurious
        // wake-ups are absorbed. stop_ is tested again below because the return for a finished
        // delay is the normal case. The lock ends with the block, before handlers run.
        wake_.wait_for(lock, std::chrono::milliseconds(ad.delay_ms), [this] { return stop_; });
        if (stop_) return;
      }
      auto args = make<ReceivedArgs>(ad);
      received_.fire(static_cast<wdba::IBluetoothLEAdvertisementWatcher*>(this), args.get());
    }
    // After the last advertisement the thread stays parked until end_run() sets stop_. The status
    // remains Started meanwhile and nothing more is raised, as in a scan with no device in range.
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return stop_; });
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  wdba::BluetoothLEAdvertisementWatcherStatus status_ = wdba::BluetoothLEAdvertisementWatcherStatus_Created;
  wdba::BluetoothLEScanningMode mode_ = wdba::BluetoothLEScanningMode_Passive;
  bool stop_ = false;
  std::thread thread_;
  Event<ReceivedHandler> received_;
  Event<StoppedHandler> stopped_;
};

// ---------------------------------------------------------------------------
// Adapter and radio

class Radio final : public Object<wdr::IRadio> {
 public:
  explicit Radio(wdr::RadioState state) : state_(state) {}
  HRESULT STDMETHODCALLTYPE SetStateAsync(wdr::RadioState, wf::IAsyncOperation<wdr::RadioAccessStatus>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_StateChanged(wf::ITypedEventHandler<wdr::Radio*, IInspectable*>*,
                                             EventRegistrationToken* token) override {
    // The state is fixed when the object is made, so there is no change to report. The handler is
    // not kept; the caller still gets a token that it can pass to remove_StateChanged().
    if (token) token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_State(wdr::RadioState* value) override { return put_out(value, state_); }

 private:
  wdr::RadioState state_;
};

// Has no state of its own: the answers come from the script, so two adapters obtained separately
// agree.
class Adapter final : public Object<wdb::IBluetoothAdapter> {
 public:
  HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) override {
    if (!value) return E_POINTER;
    *value = make_hstring("\\\\?\\SWD#BTHLE#" + address_text(script().adapter_address));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
    if (!value) return E_POINTER;
    *value = script().adapter_address;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsClassicSupported(boolean* value) override { return answer(value, false); }
  HRESULT STDMETHODCALLTYPE get_IsLowEnergySupported(boolean* value) override {
    return answer(value, script().low_energy);
  }
  HRESULT STDMETHODCALLTYPE get_IsPeripheralRoleSupported(boolean* value) override { return answer(value, false); }
  HRESULT STDMETHODCALLTYPE get_IsCentralRoleSupported(boolean* value) override {
    return answer(value, script().low_energy);
  }
  HRESULT STDMETHODCALLTYPE get_IsAdvertisementOffloadSupported(boolean* value) override {
    return answer(value, false);
  }
  HRESULT STDMETHODCALLTYPE GetRadioAsync(wf::IAsyncOperation<wdr::Radio*>** operation) override {
    if (!operation) return E_POINTER;
    auto op = start_operation("radio", operation);
    // The job holds op by value. This keeps the operation alive until it is completed even if the
    // client releases its pointer at once. The same pattern is used for the other operations here.
    run_on_pool([op] {
      const std::string& radio = script().radio;
      log_line("radio " + radio);
      if (radio == "denied") {
        // A denied radio is reported through the operation, which ends in Error; the call that
        // made it still returns S_OK. The client therefore has to look at the operation's result
        // and not just at the call.
        op->fail(E_ACCESSDENIED);
      } else {
        // The temporary pointer keeps the new Radio alive until the end of the statement.
        // complete() adds the operation's own reference before that, so the raw pointer passed in
        // is not left dangling.
        op->complete(make<Radio>(radio == "on" ? wdr::RadioState_On : wdr::RadioState_Off).get());
      }
    });
    return S_OK;
  }

 private:
  static HRESULT answer(boolean* value, bool answer) {
    if (!value) return E_POINTER;
    *value = answer;
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
// Device, its GATT database and pairing

class Device;

class BluetoothDeviceId final : public Object<wdb::IBluetoothDeviceId> {
 public:
  explicit BluetoothDeviceId(std::string id) : id_(std::move(id)) {}
  HRESULT STDMETHODCALLTYPE get_Id(HSTRING* value) override {
    if (!value) return E_POINTER;
    *value = make_hstring(id_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsClassicDevice(boolean* value) override { return put_out(value, false); }
  HRESULT STDMETHODCALLTYPE get_IsLowEnergyDevice(boolean* value) override { return put_out(value, true); }

 private:
  std::string id_;
};

class ValueChangedArgs final : public Object<gatt::IGattValueChangedEventArgs> {
 public:
  // The buffer is made once and handed to each handler that asks, so handlers of one event share
  // the same bytes. Device::notify() makes new arguments for each value, so values do not
  // overwrite one another.
  explicit ValueChangedArgs(std::vector<BYTE> value) : value_(make<ByteBuffer>(std::move(value))) {}
  HRESULT STDMETHODCALLTYPE get_CharacteristicValue(wss::IBuffer** value) override { return value_.copy_to(value); }
  HRESULT STDMETHODCALLTYPE get_Timestamp(gatt::DateTime*) override { return E_NOTIMPL; }

 private:
  Ptr<ByteBuffer> value_;
};

class WriteResult final : public Object<gatt::IGattWriteResult> {
 public:
  explicit WriteResult(gatt::GattCommunicationStatus status) : status_(status) {}
  HRESULT STDMETHODCALLTYPE get_Status(gatt::GattCommunicationStatus* value) override {
    return put_out(value, status_);
  }
  HRESULT STDMETHODCALLTYPE get_ProtocolError(wf::IReference<BYTE>** value) override {
    if (!value) return E_POINTER;
    *value = nullptr;
    // The protocol error a refused write carries: 3, Write Not Permitted.
    if (status_ == gatt::GattCommunicationStatus_ProtocolError) *value = make<ByteReference>(BYTE{3}).detach();
    return S_OK;
  }

 private:
  gatt::GattCommunicationStatus status_;
};

using ValueChangedHandler = wf::ITypedEventHandler<gatt::GattCharacteristic*, gatt::GattValueChangedEventArgs*>;
using ConnectionHandler = wf::ITypedEventHandler<wdb::BluetoothLEDevice*, IInspectable*>;

// Holds a strong reference to its device, so the device lives as long as one of its
// characteristics does. The device refers back only through its notification thread, so the circle
// is broken when that thread ends. Handlers belong to this object and not to the UUID:
// ValueChanged is raised on the object whose CCCD was written, so a handler on another object for
// the same characteristic is not called.
class Characteristic final : public Object<gatt::IGattCharacteristic, gatt::IGattCharacteristic3> {
 public:
  Characteristic(Device* device, const CharacteristicScript& c);
  ~Characteristic() override;

  // Called by Device::notify() on the notification thread with no lock of the device held, so a
  // handler may write, turn the notifications off or close the device from inside the call.
  void raise_value_changed(gatt::IGattValueChangedEventArgs* args) {
    value_changed_.fire(static_cast<gatt::IGattCharacteristic*>(this), args);
  }
  const CharacteristicScript& script_entry() const { return c_; }

  HRESULT STDMETHODCALLTYPE GetDescriptors(GUID, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(gatt::GattCharacteristicProperties* value) override {
    if (!value) return E_POINTER;
    *value = static_cast<gatt::GattCharacteristicProperties>(c_.properties);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ProtectionLevel(gatt::GattProtectionLevel*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ProtectionLevel(gatt::GattProtectionLevel) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_UserDescription(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) override { return put_out(value, c_.uuid); }
  HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16* value) override { return put_out(value, c_.handle); }
  HRESULT STDMETHODCALLTYPE get_PresentationFormats(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadValueAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadValueWithCacheModeAsync(wdb::BluetoothCacheMode, IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE WriteValueAsync(wss::IBuffer* value,
                                            wf::IAsyncOperation<gatt::GattCommunicationStatus>** op) override {
    // The short forms without options ask for a response, and the log then says with_response.
    return WriteValueWithOptionAsync(value, gatt::GattWriteOption_WriteWithResponse, op);
  }
  HRESULT STDMETHODCALLTYPE WriteValueWithOptionAsync(wss::IBuffer* value, gatt::GattWriteOption option,
                                                      wf::IAsyncOperation<gatt::GattCommunicationStatus>** op) override;
  HRESULT STDMETHODCALLTYPE ReadClientCharacteristicConfigurationDescriptorAsync(IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
      gatt::GattClientCharacteristicConfigurationDescriptorValue value,
      wf::IAsyncOperation<gatt::GattCommunicationStatus>** op) override;
  HRESULT STDMETHODCALLTYPE add_ValueChanged(ValueChangedHandler* handler, EventRegistrationToken* token) override {
    return value_changed_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ValueChanged(EventRegistrationToken token) override {
    return value_changed_.remove(token);
  }

  HRESULT STDMETHODCALLTYPE GetDescriptorsAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDescriptorsWithCacheModeAsync(wdb::BluetoothCacheMode, IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDescriptorsForUuidAsync(GUID, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDescriptorsForUuidWithCacheModeAsync(GUID, wdb::BluetoothCacheMode,
                                                                    IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE WriteValueWithResultAsync(wss::IBuffer* value,
                                                      wf::IAsyncOperation<gatt::GattWriteResult*>** op) override {
    return WriteValueWithResultAndOptionAsync(value, gatt::GattWriteOption_WriteWithResponse, op);
  }
  HRESULT STDMETHODCALLTYPE WriteValueWithResultAndOptionAsync(
      wss::IBuffer* value, gatt::GattWriteOption option, wf::IAsyncOperation<gatt::GattWriteResult*>** op) override;
  HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
      gatt::GattClientCharacteristicConfigurationDescriptorValue,
      wf::IAsyncOperation<gatt::GattWriteResult*>**) override {
    return E_NOTIMPL;
  }

 private:
  // Logs the write and answers the status the link and the script give.
  HRESULT write_status(wss::IBuffer* value, gatt::GattWriteOption option, gatt::GattCommunicationStatus& status);

  Ptr<Device> device_;
  const CharacteristicScript& c_;
  Event<ValueChangedHandler> value_changed_;
};

// A GATT result: a status, no protocol error, and the items of a view.
template <class Interface, class View, class Item>
class GattResult : public Object<Interface> {
 public:
  // The view adds references to the items, so the caller may drop its own after this. A failed
  // request passes an empty list, and the client gets an empty view instead of a null pointer.
  GattResult(gatt::GattCommunicationStatus status, std::vector<Item*> items)
      : status_(status), items_(make<VectorView<View>>(std::move(items))) {}
  HRESULT STDMETHODCALLTYPE get_Status(gatt::GattCommunicationStatus* value) override {
    return put_out(value, status_);
  }
  HRESULT STDMETHODCALLTYPE get_ProtocolError(wf::IReference<BYTE>** value) override { return put_out(value, nullptr); }

 protected:
  gatt::GattCommunicationStatus status_;
  Ptr<VectorView<View>> items_;
};

class CharacteristicsResult final
    : public GattResult<gatt::IGattCharacteristicsResult, wfc::IVectorView<gatt::GattCharacteristic*>,
                        gatt::IGattCharacteristic> {
 public:
  using GattResult::GattResult;
  HRESULT STDMETHODCALLTYPE get_Characteristics(wfc::IVectorView<gatt::GattCharacteristic*>** value) override {
    return items_.copy_to(value);
  }
};

// One service of one fetch: each fetch of the services makes new objects over the same script
// entries. It holds the device, so a client can let go of the device pointer and still ask the
// service for characteristics.
class Service final : public Object<gatt::IGattDeviceService, gatt::IGattDeviceService3, wf::IClosable> {
 public:
  Service(Device* device, const ServiceScript& s);
  ~Service() override;

  HRESULT STDMETHODCALLTYPE GetCharacteristics(GUID, wfc::IVectorView<gatt::GattCharacteristic*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIncludedServices(GUID, wfc::IVectorView<gatt::GattDeviceService*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) override;
  HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) override { return put_out(value, s_.uuid); }
  HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16* value) override { return put_out(value, s_.handle); }
  HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(wde::IDeviceAccessInformation**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Session(gatt::IGattSession**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_SharingMode(gatt::GattSharingMode*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RequestAccessAsync(wf::IAsyncOperation<wde::DeviceAccessStatus>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenAsync(gatt::GattSharingMode, wf::IAsyncOperation<gatt::GattOpenStatus>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  GetCharacteristicsAsync(wf::IAsyncOperation<gatt::GattCharacteristicsResult*>** operation) override {
    return GetCharacteristicsWithCacheModeAsync(wdb::BluetoothCacheMode_Cached, operation);
  }
  HRESULT STDMETHODCALLTYPE GetCharacteristicsWithCacheModeAsync(
      wdb::BluetoothCacheMode mode, wf::IAsyncOperation<gatt::GattCharacteristicsResult*>** operation) override;
  HRESULT STDMETHODCALLTYPE Close() override {
    // Closing a service leaves a line in the log and changes nothing else: the link, the
    // notifications and the characteristics already handed out go on.
    log_line("close service " + guid_text(s_.uuid));
    return S_OK;
  }

 private:
  Ptr<Device> device_;
  const ServiceScript& s_;
};

class ServicesResult final : public GattResult<gatt::IGattDeviceServicesResult,
                                               wfc::IVectorView<gatt::GattDeviceService*>, gatt::IGattDeviceService> {
 public:
  using GattResult::GattResult;
  HRESULT STDMETHODCALLTYPE get_Services(wfc::IVectorView<gatt::GattDeviceService*>** value) override {
    return items_.copy_to(value);
  }
};

class PairingRequestedArgs final : public Object<wde::IDevicePairingRequestedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_DeviceInformation(wde::IDeviceInformation**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_PairingKind(wde::DevicePairingKinds* value) override {
    if (!value) return E_POINTER;
    *value = wde::DevicePairingKinds_ConfirmOnly;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Pin(HSTRING* value) override { return put_out(value, nullptr); }
  HRESULT STDMETHODCALLTYPE Accept() override {
    accepted_ = true;
    return S_OK;
  }
  bool accepted() const { return accepted_; }

 private:
  // Atomic, so a handler may accept from another thread, provided it does so before it returns;
  // CustomPairing::pair() reads the value right after the event has been raised.
  std::atomic<bool> accepted_{false};
};

class PairingResult final : public Object<wde::IDevicePairingResult> {
 public:
  explicit PairingResult(wde::DevicePairingResultStatus status) : status_(status) {}
  HRESULT STDMETHODCALLTYPE get_Status(wde::DevicePairingResultStatus* value) override {
    return put_out(value, status_);
  }
  HRESULT STDMETHODCALLTYPE get_ProtectionLevelUsed(wde::DevicePairingProtectionLevel* value) override {
    if (!value) return E_POINTER;
    *value = wde::DevicePairingProtectionLevel_Encryption;
    return S_OK;
  }

 private:
  wde::DevicePairingResultStatus status_;
};

using PairingHandler =
    wf::ITypedEventHandler<wde::DeviceInformationCustomPairing*, wde::DevicePairingRequestedEventArgs*>;

// Runs the pairing on a pool thread: it raises PairingRequested, waits for the handlers by calling
// them directly, and completes the operation with the outcome. Handlers must be added to this
// object before PairAsync(); without one nothing accepts, and the result is RejectedByHandler.
class CustomPairing final : public Object<wde::IDeviceInformationCustomPairing> {
 public:
  explicit CustomPairing(const DeviceScript& d) : d_(d) {}
  HRESULT STDMETHODCALLTYPE PairAsync(wde::DevicePairingKinds kinds,
                                      wf::IAsyncOperation<wde::DevicePairingResult*>** result) override {
    if (!result) return E_POINTER;
    auto op = start_operation("pair " + address_text(d_.address), result);
    // The job needs this object for its handlers, so it takes a reference; the client may release
    // the pairing while the operation is pending.
    Ptr<CustomPairing> self(this);
    run_on_pool([self, op, kinds] { self->pair(op.get(), kinds); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  PairWithProtectionLevelAsync(wde::DevicePairingKinds kinds, wde::DevicePairingProtectionLevel,
                               wf::IAsyncOperation<wde::DevicePairingResult*>** result) override {
    return PairAsync(kinds, result);
  }
  HRESULT STDMETHODCALLTYPE PairWithProtectionLevelAndSettingsAsync(
      wde::DevicePairingKinds, wde::DevicePairingProtectionLevel, wde::IDevicePairingSettings*,
      wf::IAsyncOperation<wde::DevicePairingResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_PairingRequested(PairingHandler* handler, EventRegistrationToken* token) override {
    return requested_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_PairingRequested(EventRegistrationToken token) override {
    return requested_.remove(token);
  }

 private:
  // The ceremony: the device asks for a plain confirmation, the handler
  // accepts it or not, the device then pairs or refuses as scripted.
  void pair(Async<wf::IAsyncOperation<wde::DevicePairingResult*>>* op, wde::DevicePairingKinds) {
    wde::DevicePairingResultStatus status;
    const char* text;
    // A device already paired gets its answer without a PairingRequested event and without a "pair
    // confirm_only" line. The log then has just "pair result already_paired".
    if (is_paired(d_)) {
      status = wde::DevicePairingResultStatus_AlreadyPaired;
      text = "already_paired";
    } else {
      auto args = make<PairingRequestedArgs>();
      requested_.fire(static_cast<wde::IDeviceInformationCustomPairing*>(this), args.get());
      // fire() returns after the handlers have run, so their decision is final here. An Accept()
      // called later, after the handler returned, has no effect on this pairing.
      const bool accepted = args->accepted();
      log_line(std::string("pair confirm_only ") + (accepted ? "accepted" : "not_accepted"));
      if (!accepted) {
        status = wde::DevicePairingResultStatus_RejectedByHandler;
        text = "rejected_by_handler";
      } else if (d_.pairing == "refuse") {
        status = wde::DevicePairingResultStatus_AuthenticationFailure;
        text = "authentication_failure";
      } else {
        status = wde::DevicePairingResultStatus_Paired;
        text = "paired";
        // The device is recorded as paired before the operation completes, so a completion handler
        // that reads get_IsPaired() already sees true. The lock ends with this block and is not
        // held while the client's handler runs.
        std::lock_guard lock(paired_mutex);
        paired_now.insert(d_.address);
      }
    }
    log_line(std::string("pair result ") + text);
    op->complete(make<PairingResult>(status).get());
  }

  const DeviceScript& d_;
  Event<PairingHandler> requested_;
};

class Pairing final : public Object<wde::IDeviceInformationPairing, wde::IDeviceInformationPairing2> {
 public:
  // The custom pairing is made once and given out by each get_Custom(). A client may therefore add
  // its handler through one call and start the pairing through another and still reach the same
  // list of handlers.
  explicit Pairing(const DeviceScript& d) : d_(d), custom_(make<CustomPairing>(d)) {}
  HRESULT STDMETHODCALLTYPE get_IsPaired(boolean* value) override {
    if (!value) return E_POINTER;
    *value = is_paired(d_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanPair(boolean* value) override { return put_out(value, true); }
  HRESULT STDMETHODCALLTYPE PairAsync(wf::IAsyncOperation<wde::DevicePairingResult*>**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PairWithProtectionLevelAsync(wde::DevicePairingProtectionLevel,
                                                         wf::IAsyncOperation<wde::DevicePairingResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ProtectionLevel(wde::DevicePairingProtectionLevel* value) override {
    if (!value) return E_POINTER;
    *value = wde::DevicePairingProtectionLevel_Encryption;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Custom(wde::IDeviceInformationCustomPairing** value) override {
    return custom_.copy_to(value);
  }

 private:
  const DeviceScript& d_;
  Ptr<CustomPairing> custom_;
};

// Depends on the script entry and the id alone and holds no Device. It stays usable after the
// device has been closed or released.
class DeviceInformation final : public Object<wde::IDeviceInformation, wde::IDeviceInformation2> {
 public:
  DeviceInformation(const DeviceScript& d, std::string id) : d_(d), id_(std::move(id)), pairing_(make<Pairing>(d)) {}
  HRESULT STDMETHODCALLTYPE get_Id(HSTRING* value) override {
    if (!value) return E_POINTER;
    *value = make_hstring(id_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) override {
    if (!value) return E_POINTER;
    *value = make_hstring(d_.name);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsEnabled(boolean* value) override { return put_out(value, true); }
  HRESULT STDMETHODCALLTYPE get_IsDefault(boolean* value) override { return put_out(value, false); }
  HRESULT STDMETHODCALLTYPE get_EnclosureLocation(wde::IEnclosureLocation**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Properties(wfc::IMapView<HSTRING, IInspectable*>**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Update(wde::IDeviceInformationUpdate*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetThumbnailAsync(wf::IAsyncOperation<wde::DeviceThumbnail*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetGlyphThumbnailAsync(wf::IAsyncOperation<wde::DeviceThumbnail*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Kind(wde::DeviceInformationKind* value) override {
    if (!value) return E_POINTER;
    *value = wde::DeviceInformationKind_AssociationEndpoint;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Pairing(wde::IDeviceInformationPairing** value) override {
    return pairing_.copy_to(value);
  }

 private:
  const DeviceScript& d_;
  std::string id_;
  Ptr<Pairing> pairing_;
};

// A BLE device. Each FromBluetoothAddressAsync makes a new one; its link
// state is its own. The notification thread holds the characteristic it
// raises ValueChanged on (and, through it, the device).
class Device final : public Object<wdb::IBluetoothLEDevice, wdb::IBluetoothLEDevice2, wdb::IBluetoothLEDevice3,
                                   wdb::IBluetoothLEDevice4, wf::IClosable> {
 public:
  // The id joins the adapter's and the device's addresses. It goes to the client and comes back
  // through SessionFactory::FromDeviceIdAsync(), which recovers the device's address from it. Both
  // texts are constant, so they are read without the lock.
  explicit Device(const DeviceScript& d)
      : d_(d), id_(device_id_text(script().adapter_address, d.address)), address_(address_text(d.address)) {}

  const std::string& id() const { return id_; }
  const std::string& address() const { return address_; }

  // Whether the link is up: the services were fetched, the device was
  // neither closed nor lost its link since.
  bool connected() {
    // The answer holds for this moment; the link may drop as soon as the lock is released. Callers
    // sample it once and use that value for the whole request. Nothing sets closed_ back to false,
    // so a closed device stays unconnected.
    std::lock_guard lock(mutex_);
    return !closed_ && status_ == wdb::BluetoothConnectionStatus_Connected;
  }

  // Starts the scripted notifications of a characteristic once its CCCD is
  // written Notify or Indicate (a run already going goes on).
  void start_notifications(Characteristic* c) {
    // Other characteristics accept the CCCD write too, but have nothing scripted and stay silent.
    if (!d_.notify || !IsEqualGUID(d_.notify->characteristic, c->script_entry().uuid)) return;
    std::thread finished;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || notifying_) return;
      // A run that came to its end by itself leaves a thread that is over but not yet joined. It
      // must be moved out before the next line of this block assigns a new one, since assigning to
      // a joinable std::thread ends the program.
      finished = std::move(notifier_);
      notifying_ = true;
      notify_stop_ = false;
      // The new thread owns a reference to the characteristic, and through it to this device, so
      // neither can go away while values are being raised. The reference is dropped on the
      // notification thread when the run ends.
      notifier_ = std::thread([this, keep = Ptr<Characteristic>(c)] { notify(keep.get()); });
      notifier_id_ = notifier_.get_id();
    }
    // The old thread has already cleared notifying_, so this join is short. It happens outside the
    // lock so that other calls on the device are not held up by it.
    if (finished.joinable()) finished.join();
  }

  // Stops the notifications and waits for their thread (unless called on
  // it): none is raised after this returns.
  void stop_notifications() {
    std::thread running;
    {
      std::lock_guard lock(mutex_);
      notify_stop_ = true;
      // From a ValueChanged handler the call runs on the notification thread, which cannot join
      // itself. The thread then stays in notifier_, sees notify_stop_ after the handler returns,
      // and is joined later by start_notifications() or by the destructor. In other cases it is
      // moved out here and joined after the lock is released, because notify() needs mutex_ to
      // finish.
      if (notifier_id_ != std::this_thread::get_id()) running = std::move(notifier_);
    }
    wake_.notify_all();
    if (running.joinable()) running.join();
  }

  HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) override {
    if (!value) return E_POINTER;
    *value = make_hstring(id_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) override {
    if (!value) return E_POINTER;
    *value = make_hstring(d_.name);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_GattServices(wfc::IVectorView<gatt::GattDeviceService*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ConnectionStatus(wdb::BluetoothConnectionStatus* value) override {
    if (!value) return E_POINTER;
    bool lose_link = false;
    {
      // The value is taken before the scripted loss changes the status, so the client is told
      // Connected while the device is already Disconnected. The test and the change share one
      // lock, and lost_on_status_read_ is set with them, so the loss happens once per Device
      // object even with several readers.
      std::lock_guard lock(mutex_);
      *value = status_;
      if (d_.lose_link_on_status_read && !lost_on_status_read_ && !raising_status_changed &&
          status_ == wdb::BluetoothConnectionStatus_Connected) {
        lost_on_status_read_ = lose_link = true;
        status_ = wdb::BluetoothConnectionStatus_Disconnected;
      }
    }
    if (lose_link) {
      log_line("link lost " + address_);
      Ptr<Device> self(this);
      // Runs the handlers on another thread and waits for them, so the change has been handled
      // completely before the client gets its now outdated answer. The mutex is free by then,
      // since a handler that reads the status needs it.
      std::thread([self] { self->raise_status_changed(); }).join();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override { return put_out(value, d_.address); }
  HRESULT STDMETHODCALLTYPE GetGattService(GUID, gatt::IGattDeviceService**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NameChanged(ConnectionHandler*, EventRegistrationToken* token) override {
    // The name in the script does not change, so there is nothing to raise. The handler is not
    // kept, and the token is a placeholder that remove_NameChanged() accepts.
    if (token) token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NameChanged(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_GattServicesChanged(ConnectionHandler*, EventRegistrationToken* token) override {
    if (token) token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_GattServicesChanged(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(ConnectionHandler* handler,
                                                        EventRegistrationToken* token) override {
    return connection_changed_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ConnectionStatusChanged(EventRegistrationToken token) override {
    return connection_changed_.remove(token);
  }

  HRESULT STDMETHODCALLTYPE get_DeviceInformation(wde::IDeviceInformation** value) override {
    return make<DeviceInformation>(d_, id_).copy_to(value);
  }

  HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(wde::IDeviceAccessInformation**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RequestAccessAsync(wf::IAsyncOperation<wde::DeviceAccessStatus>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  GetGattServicesAsync(wf::IAsyncOperation<gatt::GattDeviceServicesResult*>** operation) override {
    return GetGattServicesWithCacheModeAsync(wdb::BluetoothCacheMode_Cached, operation);
  }
  HRESULT STDMETHODCALLTYPE GetGattServicesWithCacheModeAsync(
      wdb::BluetoothCacheMode mode, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>** operation) override {
    if (!operation) return E_POINTER;
    // Logged before the operation exists, so the "services" line comes ahead of "connected" and of
    // a cancel line for the same request.
    log_line(std::string("services ") + (mode == wdb::BluetoothCacheMode_Uncached ? "uncached " : "cached ") +
             address_);
    auto op = start_operation("services " + address_, operation);
    // No job is posted, so only the client's reference keeps the operation once this returns. Its
    // status stays Started until Cancel(), which logs "cancel services" with the address and calls
    // the completion handler with Canceled.
    if (d_.connect == "never") return S_OK;  // pending until cancelled
    Ptr<Device> self(this);
    run_on_pool([self, op] { self->fetch_services(op.get()); });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_BluetoothDeviceId(wdb::IBluetoothDeviceId** value) override {
    return make<BluetoothDeviceId>(id_).copy_to(value);
  }

  HRESULT STDMETHODCALLTYPE Close() override {
    {
      // closed_ is set before the notifications are stopped, so a start_notifications() that
      // arrives in between refuses to begin a new run. A second Close() does nothing and logs
      // nothing. The status becomes Disconnected without ConnectionStatusChanged: the client
      // closed the device itself.
      std::lock_guard lock(mutex_);
      if (closed_) return S_OK;
      closed_ = true;
      status_ = wdb::BluetoothConnectionStatus_Disconnected;
    }
    // Waits for the run, so its "notify end" line is written before "close device", unless the
    // call comes from the notification thread. It is called without the lock, which it takes
    // itself.
    stop_notifications();
    log_line("close device " + address_);
    return S_OK;
  }

 private:
  ~Device() override {
    // A run in progress holds a reference to the device through its characteristic, so by now the
    // thread has left notify() or did not exist. It must still be joined or detached, because
    // destroying a joinable std::thread ends the program.
    std::thread running;
    {
      std::lock_guard lock(mutex_);
      notify_stop_ = true;
      running = std::move(notifier_);
    }
    wake_.notify_all();
    // The last reference may go on the notification thread itself.
    if (running.joinable()) {
      if (running.get_id() == std::this_thread::get_id()) {
        running.detach();
      } else {
        running.join();
      }
    }
  }

  // Runs on a pool thread. It decides under the lock whether the link comes up, then builds the
  // services, raises the change and completes the operation, all without the lock, since both of
  // the last two call into the client.
  void fetch_services(Async<wf::IAsyncOperation<gatt::GattDeviceServicesResult*>>* op) {
    std::vector<Ptr<Service>> keep;
    std::vector<gatt::IGattDeviceService*> items;
    gatt::GattCommunicationStatus status = gatt::GattCommunicationStatus_Unreachable;
    bool now_connected = false;
    {
      std::lock_guard lock(mutex_);
      if (!closed_ && d_.connect == "ok") {
        status = gatt::GattCommunicationStatus_Success;
        // True only on the change from Disconnected to Connected. Fetching the services again on a
        // live link gives new Service objects, but no second "connected" line and no second event.
        // After a lost link the next fetch connects again and does raise it.
        now_connected = status_ != wdb::BluetoothConnectionStatus_Connected;
        status_ = wdb::BluetoothConnectionStatus_Connected;
      }
    }
    if (status == gatt::GattCommunicationStatus_Success) {
      for (const auto& s : d_.services) {
        keep.push_back(make<Service>(this, s));
        items.push_back(keep.back().get());
      }
    }
    if (now_connected) {
      log_line("connected " + address_);
      // Comes before complete(), so ConnectionStatusChanged handlers have finished by the time the
      // client sees the services. If the operation was cancelled in the meantime, complete()
      // returns false and the result is dropped, but the device stays connected.
      raise_status_changed();
    }
    op->complete(make<ServicesResult>(status, items).get());
  }

  // Set on a thread of the fake while it raises ConnectionStatusChanged: the
  // status reads of the handlers are not the client's own.
  static inline thread_local bool raising_status_changed = false;

  void raise_status_changed() {
    // The flag is per thread, so it marks the reads made by handlers directly on this thread and
    // leaves a read that the client makes elsewhere at the same time unaffected. The handlers get
    // a null argument and have to ask the sender for the new status.
    raising_status_changed = true;
    connection_changed_.fire(static_cast<wdb::IBluetoothLEDevice*>(this), nullptr);
    raising_status_changed = false;
  }

  // The body of the notification thread: one run from sequence number 0 until the scripted count,
  // a stop or the scripted loss of the link. mutex_ is taken briefly for the flags and is free
  // while handlers run.
  void notify(Characteristic* c) {
    const NotifyScript& n = *d_.notify;
    const std::string uuid = guid_text(n.characteristic);
    log_line("notify start " + uuid);
    int sent = 0;
    bool lost = false;
    // Paced against the start, not the previous one: a sleep that oversleeps
    // (Wine's timers round up) does not slow the rate down.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < n.count; ++i) {
      {
        std::unique_lock lock(mutex_);
        if (n.interval_us > 0) {
          // Value i is due at the start plus (i + 1) intervals. With an interval of 1000 us the
          // first is due after 1 ms and the third after 3 ms. A value that is late does not move
          // the next one's time, so the thread catches up by not waiting. The 64-bit factor keeps
          // long runs from overflowing an int.
          wake_.wait_until(lock, started + std::chrono::microseconds(int64_t{n.interval_us} * (i + 1)),
                           [this] { return notify_stop_; });
        }
        // Tested for an interval of 0 too, where nothing waits; otherwise a run at full speed
        // could not be stopped before its count is reached.
        if (notify_stop_) break;
      }
      std::vector<BYTE> value(static_cast<size_t>(n.size), 0xAB);
      // Lowest byte first: sequence number 258 is 0x102 and gives the bytes 02 01 00 00. The
      // remaining bytes keep the filling, so a receiver can tell lost, repeated and reordered
      // values from the number and damaged ones from the rest.
      for (int b = 0; b < 4; ++b) value[b] = static_cast<BYTE>(static_cast<uint32_t>(i) >> (8 * b));
      auto args = make<ValueChangedArgs>(std::move(value));
      c->raise_value_changed(args.get());
      ++sent;
      // Counts values already handed to the handlers: with 500, the last one raised carries
      // sequence number 499, and "notify end" reports 500.
      if (d_.lose_link_after >= 0 && sent >= d_.lose_link_after) {
        std::lock_guard lock(mutex_);
        // If a handler, or another thread, stopped the notifications or closed the device during
        // that last value, the run just ends: the client gave up the notifications first, so no
        // loss is reported.
        if (!closed_ && !notify_stop_) {
          lost = true;
          status_ = wdb::BluetoothConnectionStatus_Disconnected;
        }
        break;
      }
    }
    log_line("notify end " + uuid + " " + std::to_string(sent));
    if (lost) {
      log_line("link lost " + address_);
      // Raised after the loop, when no more values can follow in this run, and without the lock,
      // because handlers will ask for the status. The status was already changed under the lock,
      // so they read Disconnected.
      raise_status_changed();
    }
    std::lock_guard lock(mutex_);
    // Cleared as the last step, so the run counts as going until its log lines are written and its
    // handlers have returned. From here on start_notifications() may replace the thread.
    notifying_ = false;
  }

  const DeviceScript& d_;
  const std::string id_;
  const std::string address_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_ together with the flags below. It is changed by fetch_services(),
  // get_ConnectionStatus(), notify() and Close(), which run on different threads.
  wdb::BluetoothConnectionStatus status_ = wdb::BluetoothConnectionStatus_Disconnected;
  bool closed_ = false;
  bool notifying_ = false;
  bool notify_stop_ = false;
  bool lost_on_status_read_ = false;
  std::thread notifier_;
  // Kept apart from notifier_ because stop_notifications() may move the thread object out. A
  // handler that stops the notifications once more must still be able to recognise its own thread
  // by this id.
  std::thread::id notifier_id_;
  Event<ConnectionHandler> connection_changed_;
};

Characteristic::Characteristic(Device* device, const CharacteristicScript& c) : device_(device), c_(c) {}
// Defined down here because releasing the device pointer needs the complete Device, which is
// merely declared where Characteristic is defined. The same goes for the constructor, which adds a
// reference, and for the pair in Service.
Characteristic::~Characteristic() = default;

HRESULT Characteristic::write_status(wss::IBuffer* value, gatt::GattWriteOption option,
                                     gatt::GattCommunicationStatus& status) {
  // The bytes are copied during the call, so the client may reuse or release its buffer as soon as
  // the call returns. A buffer that cannot be read gives an error code and no log line.
  std::vector<BYTE> bytes;
  if (HRESULT hr = read_buffer(value, bytes); FAILED(hr)) return hr;
  // Logged before the link is looked at: the line shows what the client asked for, including
  // writes that are then answered Unreachable.
  log_line("write " + guid_text(c_.uuid) +
           (option == gatt::GattWriteOption_WriteWithoutResponse ? " without_response " : " with_response ") +
           hex_text(bytes));
  // The status is settled when the write is made, not when the operation completes. A link that
  // drops in between does not change the answer, and a write made after the loss gets Unreachable
  // even if the script says "success".
  status = device_->connected() ? c_.write_status : gatt::GattCommunicationStatus_Unreachable;
  return S_OK;
}

HRESULT Characteristic::WriteValueWithResultAndOptionAsync(wss::IBuffer* value, gatt::GattWriteOption option,
                                                           wf::IAsyncOperation<gatt::GattWriteResult*>** operation) {
  if (!operation) return E_POINTER;
  gatt::GattCommunicationStatus status;
  // Read before the operation is made, so on failure the client gets the error from the call
  // itself and no operation is left pending.
  if (HRESULT hr = write_status(value, option, status); FAILED(hr)) return hr;
  auto op = start_operation("write " + guid_text(c_.uuid), operation);
  // The outcome travels inside a WriteResult, so a refused write still completes the operation
  // normally; the failure shows in get_Status() and get_ProtocolError(), not in the operation's
  // error code.
  run_on_pool([op, status] { op->complete(make<WriteResult>(status).get()); });
  return S_OK;
}

HRESULT Characteristic::WriteValueWithOptionAsync(wss::IBuffer* value, gatt::GattWriteOption option,
                                                  wf::IAsyncOperation<gatt::GattCommunicationStatus>** operation) {
  if (!operation) return E_POINTER;
  gatt::GattCommunicationStatus status;
  if (HRESULT hr = write_status(value, option, status); FAILED(hr)) return hr;
  auto op = start_operation("write " + guid_text(c_.uuid), operation);
  // This form has the plain status as its result, so a protocol error arrives without the byte
  // that explains it.
  run_on_pool([op, status] { op->complete(status); });
  return S_OK;
}

HRESULT Characteristic::WriteClientCharacteristicConfigurationDescriptorAsync(
    gatt::GattClientCharacteristicConfigurationDescriptorValue value,
    wf::IAsyncOperation<gatt::GattCommunicationStatus>** operation) {
  if (!operation) return E_POINTER;
  static const char* const names[] = {"none", "notify", "indicate"};
  const std::string uuid = guid_text(c_.uuid);
  log_line("cccd " + uuid + " " + (value <= 2 ? names[value] : "?"));
  auto op = start_operation("cccd " + uuid, operation);
  // Sampled once and used for both the stop below and the job, so the status reported and the
  // action taken agree even if the link changes before the job runs.
  const bool connected = device_->connected();
  if (connected && value == gatt::GattClientCharacteristicConfigurationDescriptorValue_None) {
    // Done inside the call and not in the job: when the client gets its operation back, the
    // notification thread has ended and no further value is raised. Called from a ValueChanged
    // handler, it does not wait.
    device_->stop_notifications();
  }
  Ptr<Characteristic> self(this);
  run_on_pool([self, op, value, connected] {
    op->complete(connected ? gatt::GattCommunicationStatus_Success : gatt::GattCommunicationStatus_Unreachable);
    if (connected && value != gatt::GattClientCharacteristicConfigurationDescriptorValue_None) {
      // Comes after complete(), so a completion handler that was already set has returned before
      // the first value is raised. The job holds the characteristic through self until the
      // notification thread has its own reference.
      self->device_->start_notifications(self.get());
    }
  });
  return S_OK;
}

Service::Service(Device* device, const ServiceScript& s) : device_(device), s_(s) {}
Service::~Service() = default;

HRESULT Service::get_DeviceId(HSTRING* value) {
  if (!value) return E_POINTER;
  *value = make_hstring(device_->id());
  return S_OK;
}

HRESULT Service::GetCharacteristicsWithCacheModeAsync(
    wdb::BluetoothCacheMode mode, wf::IAsyncOperation<gatt::GattCharacteristicsResult*>** operation) {
  if (!operation) return E_POINTER;
  const std::string uuid = guid_text(s_.uuid);
  log_line(std::string("characteristics ") + (mode == wdb::BluetoothCacheMode_Uncached ? "uncached " : "cached ") +
           uuid);
  auto op = start_operation("characteristics " + uuid, operation);
  Ptr<Service> self(this);
  run_on_pool([self, op] {
    std::vector<Ptr<Characteristic>> keep;
    std::vector<gatt::IGattCharacteristic*> items;
    gatt::GattCommunicationStatus status = gatt::GattCommunicationStatus_Unreachable;
    // Looked at in the job, not in the call, so a link lost or a device closed in between gives
    // Unreachable and an empty list. The new characteristics start without handlers, whatever was
    // registered on those of an earlier fetch.
    if (self->device_->connected()) {
      status = gatt::GattCommunicationStatus_Success;
      for (const auto& c : self->s_.characteristics) {
        keep.push_back(make<Characteristic>(self->device_.get(), c));
        items.push_back(keep.back().get());
      }
    }
    op->complete(make<CharacteristicsResult>(status, items).get());
  });
  return S_OK;
}

// ---------------------------------------------------------------------------
// GATT session

class Session final : public Object<gatt::IGattSession, wf::IClosable> {
 public:
  Session(const DeviceScript& d, std::string id) : d_(d), id_(std::move(id)) {}
  HRESULT STDMETHODCALLTYPE get_DeviceId(wdb::IBluetoothDeviceId** value) override {
    return make<BluetoothDeviceId>(id_).copy_to(value);
  }
  HRESULT STDMETHODCALLTYPE get_CanMaintainConnection(boolean* value) override { return put_out(value, true); }
  HRESULT STDMETHODCALLTYPE put_MaintainConnection(boolean value) override {
    // Remembered for get_MaintainConnection() and logged; the link itself does not react. In this
    // fake it comes up when the services are fetched.
    maintain_ = value;
    log_line(std::string("session maintain ") + (value ? "1" : "0"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_MaintainConnection(boolean* value) override { return put_out(value, maintain_); }
  HRESULT STDMETHODCALLTYPE get_MaxPduSize(UINT16* value) override { return put_out(value, d_.max_pdu); }
  HRESULT STDMETHODCALLTYPE Close() override {
    log_line("close session");
    return S_OK;
  }

 private:
  const DeviceScript& d_;
  std::string id_;
  std::atomic<bool> maintain_{false};
};

// ---------------------------------------------------------------------------
// Activation factories

class WatcherFactory final : public Object<IActivationFactory> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    if (!instance) return E_POINTER;
    *instance = make<Watcher>().detach();
    return S_OK;
  }
};

class AdapterFactory final : public Object<IActivationFactory, wdb::IBluetoothAdapterStatics> {
 public:
  // The class has static methods and no constructor, so there is nothing to activate. Clients ask
  // this factory for the statics interface through QueryInterface. The device and session
  // factories work the same way.
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeviceSelector(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING, wf::IAsyncOperation<wdb::BluetoothAdapter*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAsync(wf::IAsyncOperation<wdb::BluetoothAdapter*>** operation) override {
    if (!operation) return E_POINTER;
    auto op = start_operation("adapter", operation);
    run_on_pool([op] {
      log_line(std::string("adapter default ") + (script().adapter ? "present" : "none"));
      // Without an adapter the operation completes successfully with a null result, so the client
      // has to test the pointer as well as the status. The temporary Adapter lives until the end
      // of the statement, by which time the operation holds its own reference.
      op->complete(script().adapter ? make<Adapter>().get() : nullptr);
    });
    return S_OK;
  }
};

// The device of an address, or null, completing an operation.
void complete_with_device(Async<wf::IAsyncOperation<wdb::BluetoothLEDevice*>>* op, std::optional<uint64_t> address) {
  // Three cases lead to two outcomes: no address could be read from an id (logged as a question
  // mark), the address is not in the script, or it is. The first two complete with null, which is
  // a successful operation without a device.
  const DeviceScript* d = address ? script().device(*address) : nullptr;
  log_line("device " + (address ? address_text(*address) : std::string("?")) + (d ? " from_address" : " unknown"));
  // Makes a new Device each time, unconnected and without handlers. Two lookups of one address
  // share the script entry and the pairing, but not the link.
  op->complete(d ? make<Device>(*d).get() : nullptr);
}

class DeviceFactory final : public Object<IActivationFactory, wdb::IBluetoothLEDeviceStatics> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING id, wf::IAsyncOperation<wdb::BluetoothLEDevice*>** operation) override {
    if (!operation) return E_POINTER;
    auto op = start_operation("device", operation);
    // The id is read before the call returns, because the string belongs to the client, which may
    // free it before the pool runs the job.
    const auto address = address_of_device_id(from_hstring(id));
    run_on_pool([op, address] { complete_with_device(op.get(), address); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  FromBluetoothAddressAsync(UINT64 address, wf::IAsyncOperation<wdb::BluetoothLEDevice*>** operation) override {
    if (!operation) return E_POINTER;
    auto op = start_operation("device " + address_text(address), operation);
    run_on_pool([op, address] { complete_with_device(op.get(), address); });
    return S_OK;
  }
};

class SessionFactory final : public Object<IActivationFactory, gatt::IGattSessionStatics> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FromDeviceIdAsync(wdb::IBluetoothDeviceId* device_id,
                                              wf::IAsyncOperation<gatt::GattSession*>** operation) override {
    if (!device_id || !operation) return E_POINTER;
    HSTRING text = nullptr;
    // The id object is the client's, so its text is fetched during the call; an error from it is
    // passed on and no operation is made. The string returned is owned here and freed once it has
    // been copied.
    if (HRESULT hr = device_id->get_Id(&text); FAILED(hr)) return hr;
    const std::string id = from_hstring(text);
    WindowsDeleteString(text);
    auto op = start_operation("session", operation);
    run_on_pool([op, id] {
      const auto address = address_of_device_id(id);
      const DeviceScript* d = address ? script().device(*address) : nullptr;
      // When no address can be read from the id, the id itself is logged, so the log shows what
      // the client passed.
      log_line("session " + (address ? address_text(*address) : id) + (d ? " from_device_id" : " unknown"));
      op->complete(d ? make<Session>(*d, id).get() : nullptr);
    });
    return S_OK;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Support shared with com_support.hpp

void log_line(const std::string& line) {
  static std::mutex mutex;
  // Opened at the first line logged and kept open for the life of the process. Without the
  // variable, or when the file cannot be opened, the pointer stays null and logging does nothing.
  // Lines are added to what the file already holds.
  static FILE* file = [] {
    const std::string path = environment("BRISOLT_FAKE_WINRT_LOG");
    // Binary: the lines end with a line feed alone, as the tests on Linux read them.
    return path.empty() ? nullptr : std::fopen(windows_path(path).c_str(), "ab");
  }();
  if (!file) return;
  // The lock covers both the write and the flush, so lines from different threads do not mix. It
  // is a lock of its own and calls nothing in the fake, so log_line() may be used with other locks
  // held, as Watcher::Start() does.
  std::lock_guard lock(mutex);
  std::fprintf(file, "%s\n", line.c_str());
  std::fflush(file);
}

HSTRING make_hstring(const std::string& text) {
  if (text.empty()) return nullptr;
  // Each char becomes one UTF-16 unit, which is right for ASCII text. Null stands for the empty
  // string in an HSTRING, so the caller sees an empty text both for an empty input and when the
  // string could not be made.
  std::wstring wide(text.begin(), text.end());
  HSTRING result = nullptr;
  if (FAILED(WindowsCreateString(wide.c_str(), static_cast<UINT32>(wide.size()), &result))) return nullptr;
  return result;
}

std::string from_hstring(HSTRING text) {
  UINT32 length = 0;
  // A null HSTRING gives length 0 and so an empty result. The buffer belongs to the HSTRING and is
  // not freed here. Units outside ASCII become question marks, one for each unit.
  const wchar_t* raw = WindowsGetStringRawBuffer(text, &length);
  std::string result;
  for (UINT32 i = 0; i < length; ++i) result += static_cast<char>(raw[i] < 0x80 ? raw[i] : '?');
  return result;
}

// The system's pool rather than a detached std::thread per job: MinGW's
// thread library recycles the record of a thread detached after its job has
// returned while that thread is still ending, and the thread ending then
// clears the record of the next one started, whose job is lost (seen under
// load: an operation never completed, or a crash in the new thread). A
// thread that detaches itself while it runs, as the watcher's and the
// notifier's may, is not exposed: its record goes when it ends.
void run_on_pool(std::function<void()> job) {
  // The job goes on the heap because it outlives this call. Ownership passes to the callback only
  // once the pool has accepted it, hence release() at the end, after the submission: releasing
  // earlier would leak the job if the pool refused it.
  auto owned = std::make_unique<std::function<void()>>(std::move(job));
  const auto run = [](PTP_CALLBACK_INSTANCE, void* context) {
    // Takes ownership first, so the job and the references it captured are freed when it has run.
    const std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(context));
    (*job)();
  };
  if (!TrySubmitThreadpoolCallback(run, owned.get(), nullptr)) {
    std::fprintf(stderr, "brisolt_fake_winrt: the thread pool took no job (error %lu)\n", GetLastError());
    // A job that is not run would leave its operation pending for good and the client waiting;
    // ending the process makes the failure visible at once.
    std::abort();
  }
  owned.release();
}

HRESULT read_buffer(wss::IBuffer* buffer, std::vector<BYTE>& bytes) {
  if (!buffer) return E_INVALIDARG;
  UINT32 length = 0;
  // Works for a buffer of the client's own making as well as for a ByteBuffer, since it uses
  // nothing but the two interfaces. Length, not capacity, decides how many bytes are copied.
  if (HRESULT hr = buffer->get_Length(&length); FAILED(hr)) return hr;
  IBufferByteAccess* access = nullptr;
  if (HRESULT hr = buffer->QueryInterface(__uuidof(IBufferByteAccess), reinterpret_cast<void**>(&access)); FAILED(hr)) {
    return hr;
  }
  BYTE* data = nullptr;
  HRESULT hr = access->Buffer(&data);
  if (SUCCEEDED(hr)) bytes.assign(data, data + length);
  // Released on success and failure alike, after the copy, because the pointer to the bytes is
  // borrowed from the buffer. On failure the output vector keeps what it held before.
  access->Release();
  return hr;
}

}  // namespace fake_winrt

// ---------------------------------------------------------------------------
// The DLL's exports

extern "C" __declspec(dllexport) HRESULT WINAPI
    DllGetActivationFactory(HSTRING class_id, IActivationFactory** factory) {
  using namespace fake_winrt;
  if (!factory) return E_POINTER;
  *factory = nullptr;
  // The first call reads the script. After a failed load each activation is refused, so a test
  // with a broken script fails at the start instead of running against the default adapter without
  // devices.
  if (!loaded().ok) return E_FAIL;
  // The name is compared in full and with its case. Each call makes a new factory whose first
  // reference goes to the caller; factories have no state, so it makes no difference which one is
  // used.
  const std::string name = from_hstring(class_id);
  if (name == "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher") {
    *factory = make<WatcherFactory>().detach();
  } else if (name == "Windows.Devices.Bluetooth.BluetoothAdapter") {
    *factory = make<AdapterFactory>().detach();
  } else if (name == "Windows.Devices.Bluetooth.BluetoothLEDevice") {
    *factory = make<DeviceFactory>().detach();
  } else if (name == "Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession") {
    *factory = make<SessionFactory>().detach();
  } else {
    // The out-parameter was set to null at the start, so the caller does not find a stray pointer
    // beside the error code.
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return S_OK;
}

// Never unloaded: operations and events run on threads of the DLL.
extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }

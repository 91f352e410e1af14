/*
 * Lists a Windows machine's serial ports from two sources: the devices present in SetupAPI's ports
 * class, with their USB details, and the registry's SERIALCOMM map, which gives names only.
 * list_system_ports() hands both to merge_port_lists(), SetupAPI's first. The text helpers share
 * one pattern: ask for the size, check it, read into a zero-filled buffer and pass the result
 * through non_empty(), so missing or empty text becomes none. A source that cannot be opened
 * yields an empty list, not an error.
 */
#include "serial/port_enumeration_win32.hpp"

#include <windows.h>
// After windows.h:
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <devguid.h>
#include <devpropdef.h>
#include <setupapi.h>

#include "host_link/system/win32_text.hpp"
#include "serial/port_records.hpp"
#include "serial/windows_port_names.hpp"

namespace brisolt::serial {

namespace {

using host_link::to_utf8;

// The description the bus driver read from the device itself (a USB
// device's product string), Windows 8 and later.
const DEVPROPKEY BUS_REPORTED_DEVICE_DESC = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};

// The buffers read below end in one or more nulls, which a wstring would keep as part of the text;
// they are cut off here, and a text of nulls alone counts as none.
std::optional<std::string> non_empty(std::wstring text) {
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  if (text.empty()) return std::nullopt;
  return to_utf8(text);
}

std::optional<std::string> registry_text(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  DWORD type = 0;
  // The first call has no buffer and fails, but leaves the needed byte count here; it stays 0 when
  // the property is missing.
  DWORD size = 0;
  ::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
  if (size == 0 || size > 65536) return std::nullopt;
  // The division rounds down, so one character is added: 11 bytes get 5 + 1 characters, which is
  // 12 bytes, and the second call stays within the buffer.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(text.data()), size,
                                           nullptr) ||
      type != REG_SZ)
    return std::nullopt;
  return non_empty(std::move(text));
}

std::optional<std::string> property_text(HDEVINFO set, SP_DEVINFO_DATA& device, const DEVPROPKEY& key) {
  DEVPROPTYPE type = 0;
  DWORD size = 0;
  ::SetupDiGetDevicePropertyW(set, &device, &key, &type, nullptr, 0, &size, 0);
  if (size == 0 || size > 65536) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::SetupDiGetDevicePropertyW(set, &device, &key, &type, reinterpret_cast<BYTE*>(text.data()), size, nullptr, 0) ||
      type != DEVPROP_TYPE_STRING)
    return std::nullopt;
  return non_empty(std::move(text));
}

std::optional<std::string> instance_id(HDEVINFO set, SP_DEVINFO_DATA& device) {
  DWORD size = 0;
  ::SetupDiGetDeviceInstanceIdW(set, &device, nullptr, 0, &size);
  if (size == 0 || size > 32768) return std::nullopt;
  // This size is in characters, not bytes, so it is used undivided.
  std::wstring text(size, L'\0');
  if (!::SetupDiGetDeviceInstanceIdW(set, &device, text.data(), size, nullptr)) return std::nullopt;
  return non_empty(std::move(text));
}

// A REG_SZ value of an open key; none when missing or of another type.
std::optional<std::string> value_text(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ || size == 0 ||
      size > 65536)
    return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  // Here size still holds the first call's byte count, so a value that has grown in between fails
  // with ERROR_MORE_DATA instead of overrunning the buffer.
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  return non_empty(std::move(text));
}

// The port name ("COM3") from the device's hardware key.
std::optional<std::string> port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
  const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  // SetupDiOpenDevRegKey reports failure with this value, not with null.
  if (key == INVALID_HANDLE_VALUE) return std::nullopt;
  auto name = value_text(key, L"PortName");
  ::RegCloseKey(key);
  return name;
}

std::vector<PortInfo> setupapi_ports() {
  std::vector<PortInfo> ports;
  const HDEVINFO set = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return ports;
  SP_DEVINFO_DATA device{};
  // SetupAPI rejects the structure unless its size is filled in before the call.
  device.cbSize = sizeof device;
  for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    const auto name = port_name(set, device);
    // The ports class also holds the printer ports.
    if (!name || (name->size() >= 3 && same_device_name(name->substr(0, 3), "LPT"))) continue;
    PortInfo port;
    port.device = *name;
    port.name = *name;
    const auto id = instance_id(set, device);
    const InstanceIds ids = id ? parse_instance_id(*id) : InstanceIds{};
    port.vid = ids.vid;
    port.pid = ids.pid;
    port.serial_number = ids.serial_number;
    port.manufacturer = registry_text(set, device, SPDRP_MFG);
    port.product = property_text(set, device, BUS_REPORTED_DEVICE_DESC);
    // Only a device with both ids gets the USB form; another gets its raw instance id, or the port
    // name when even that is missing.
    if (ids.vid && ids.pid)
      port.hwid =
          usb_hwid(*ids.vid, *ids.pid, ids.serial_number, registry_text(set, device, SPDRP_LOCATION_INFORMATION));
    else
      port.hwid = id.value_or(*name);
    // The friendly name wins, then the device description, then the port name, so the description
    // is never left unset.
    port.description = registry_text(set, device, SPDRP_FRIENDLYNAME)
                           .value_or(registry_text(set, device, SPDRP_DEVICEDESC).value_or(*name));
    ports.push_back(std::move(port));
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return ports;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> serialcomm_entries() {
  std::vector<std::pair<std::string, std::string>> entries;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return entries;
  for (DWORD index = 0;; ++index) {
    wchar_t name[512];
    // Set anew for each entry: RegEnumValueW takes the capacity in characters here and overwrites
    // it with the length of the name, without its null.
    DWORD name_size = 512;
    wchar_t data[256];
    // One character is held back for the null written below: of 512 bytes the call may fill 510,
    // so the index is at most 255, the last element.
    DWORD data_size = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc =
        ::RegEnumValueW(key, index, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
    data[data_size / sizeof(wchar_t)] = L'\0';
    std::wstring port(data);
    if (auto text = non_empty(std::move(port)))
      entries.emplace_back(to_utf8(std::wstring_view(name, name_size)), *text);
  }
  ::RegCloseKey(key);
  return entries;
}

// The Windows serial layer is part of the system: nothing to probe.
std::optional<std::string> probe_serial_support() { return std::nullopt; }

std::vector<PortInfo> list_system_ports() { return merge_port_lists(setupapi_ports(), serialcomm_entries()); }

}  // namespace brisolt::serial

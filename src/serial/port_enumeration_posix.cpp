/*
 * Lists serial ports by describing tty directories in sysfs. Candidates come from libudev, or from
 * a direct walk of class/tty when libudev fails. Both ways end in describe(), which rejects ttys
 * that are not ports and fills in USB details, so the same rules apply to either listing. The
 * scanner keeps only its two root paths between calls.
 */
#include "serial/port_enumeration_posix.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <libudev.h>

#include "host_link/system/small_file.hpp"
#include "serial/port_records.hpp"

namespace brisolt::serial {

namespace fs = std::filesystem;

namespace {

// A sysfs attribute without surrounding blanks; none when the file is
// missing or unreadable.
std::optional<std::string> read_attribute(const fs::path& file) { return host_link::read_trimmed_file(file); }

// DEVNAME from the tty's uevent file.
std::optional<std::string> device_name(const fs::path& tty_dir) {
  const auto content = host_link::read_small_file(tty_dir / "uevent", 65536);
  return content ? uevent_device_name(*content) : std::nullopt;
}

// The caller's prefix ends in a slash, so neither "/sys/devices" itself nor a sibling such as
// "/sys/devices2/x" counts as below "/sys/devices/".
bool is_below(const fs::path& dir, const std::string& prefix) {
  const std::string& text = dir.native();
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

SysfsPortScanner::SysfsPortScanner(fs::path sys_root, fs::path dev_root)
    : sys_root_(std::move(sys_root)), dev_root_(std::move(dev_root)) {
  // describe() compares canonical device paths with this root, so a root reached through a symlink
  // must be resolved too, or the climb to the USB device would never start. A root that cannot be
  // resolved stays as given.
  std::error_code ec;
  if (auto canonical = fs::canonical(sys_root_, ec); !ec) sys_root_ = std::move(canonical);
}

std::vector<PortInfo> SysfsPortScanner::list() const {
  std::vector<fs::path> tty_dirs;
  std::error_code ec;
  // A missing or unreadable directory gives an empty list, and an error midway keeps the entries
  // found so far.
  for (fs::directory_iterator it(sys_root_ / "class" / "tty", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code resolve_error;
    auto dir = fs::canonical(it->path(), resolve_error);
    if (!resolve_error) tty_dirs.push_back(std::move(dir));
  }
  // Directory order is unspecified. Comparing the path text puts ttyS10 before ttyS2.
  std::sort(tty_dirs.begin(), tty_dirs.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  std::vector<PortInfo> ports;
  for (const auto& dir : tty_dirs) {
    if (auto port = describe(dir)) ports.push_back(std::move(*port));
  }
  return ports;
}

std::optional<PortInfo> SysfsPortScanner::describe(const fs::path& tty_dir) const {
  std::error_code ec;
  const fs::path device_dir = fs::canonical(tty_dir / "device", ec);
  if (ec) return std::nullopt;  // no device behind it: virtual console, pty, /dev/tty
  if (const auto type = read_attribute(tty_dir / "type"); type && *type == "0") return std::nullopt;

  PortInfo port;
  port.name = tty_dir.filename().string();
  port.device = (dev_root_ / device_name(tty_dir).value_or(port.name)).string();

  // Up from the port's device to the USB device, remembering the interface.
  const std::string devices_prefix = (sys_root_ / "devices").native() + "/";
  fs::path below = device_dir;
  // below trails dir by one level, also after continue. From 1-2/1-2:1.0/ttyUSB0 the climb stops
  // at 1-2, which has idVendor, with below at 1-2:1.0, the interface.
  for (fs::path dir = device_dir; is_below(dir, devices_prefix); below = dir, dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor", ec)) continue;
    port.vid = parse_hex16(read_attribute(dir / "idVendor"));
    port.pid = parse_hex16(read_attribute(dir / "idProduct"));
    port.serial_number = read_attribute(dir / "serial");
    port.manufacturer = read_attribute(dir / "manufacturer");
    port.product = read_attribute(dir / "product");
    if (port.vid && port.pid) port.hwid = usb_hwid(*port.vid, *port.pid, port.serial_number, below.filename().string());
    break;
  }
  // Reached with an empty hwid when no USB ancestor was found or either id was missing.
  if (port.hwid.empty()) port.hwid = device_dir.filename().string();
  port.description = port.product.value_or(port.name);
  return port;
}

std::vector<PortInfo> list_udev_ports() {
  // Declared before the enumerator, so the context is released after it.
  const std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), &udev_unref);
  if (!context) throw std::runtime_error("Serial port enumeration is unavailable.");
  const std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> enumerate(udev_enumerate_new(context.get()),
                                                                                   &udev_enumerate_unref);
  if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0)
    throw std::runtime_error("Serial port enumeration is unavailable.");

  const SysfsPortScanner scanner;
  std::vector<PortInfo> ports;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    if (auto port = scanner.describe(udev_list_entry_get_name(entry))) ports.push_back(std::move(*port));
  }
  return ports;
}

std::optional<std::string> probe_serial_support() {
  udev* context = udev_new();
  if (context == nullptr) {
    return "Serial support is not installed: the device enumeration library could not be initialised. "
           "Install libudev (apt install libudev1) and make /sys readable.";
  }
  udev_unref(context);
  return std::nullopt;
}

// Only an exception leads to the direct walk; an empty libudev listing is returned as it is.
std::vector<PortInfo> list_system_ports() {
  try {
    return list_udev_ports();
  } catch (const std::runtime_error&) {
    return SysfsPortScanner().list();
  }
}

}  // namespace brisolt::serial

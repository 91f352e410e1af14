/*
 * Answers the host's serial requests on at most one open port. register_actions() binds each
 * action name to a method; connecting opens a port through the platform and gives it to a reader,
 * which sends its events to the line sink while writes go straight to the port. Connecting,
 * disconnecting, closing and destruction share release() as the one way to let go of both.
 */
#include "serial/serial_channel.hpp"

#include <algorithm>
#include <stdexcept>

#include "host_link/protocol/failure.hpp"
#include "host_link/protocol/fields.hpp"
#include "host_link/protocol/status.hpp"

namespace brisolt::serial {

using host_link::refuse;
using host_link::Reply;
using host_link::Request;

namespace {

// A missing value becomes null, so a record has the same keys for every port.
Reply optional_value(const std::optional<std::string>& text) { return text ? Reply(*text) : Reply(nullptr); }
Reply optional_value(const std::optional<int>& number) { return number ? Reply(*number) : Reply(nullptr); }

Reply port_record(const PortInfo& port) {
  Reply record = Reply::object();
  record["device"] = port.device;
  record["name"] = port.name;
  record["description"] = port.description;
  record["hwid"] = port.hwid;
  record["vid"] = optional_value(port.vid);
  record["pid"] = optional_value(port.pid);
  record["serialNumber"] = optional_value(port.serial_number);
  record["manufacturer"] = optional_value(port.manufacturer);
  record["product"] = optional_value(port.product);
  return record;
}

// Only exact matches pass: 9601 is refused, not rounded. The check takes the full 64-bit number,
// before connect_serial() narrows it to int.
bool allowlisted_rate(int64_t rate) {
  return std::find(std::begin(SERIAL_BAUD_RATES), std::end(SERIAL_BAUD_RATES), rate) != std::end(SERIAL_BAUD_RATES);
}

}  // namespace

SerialChannel::SerialChannel(std::optional<std::string> import_error, host_link::LineSink& out)
    : SerialChannel(std::move(import_error), out, make_system_serial_platform()) {}

SerialChannel::SerialChannel(std::optional<std::string> import_error, host_link::LineSink& out,
                             std::unique_ptr<SerialPlatform> platform)
    : import_error_(std::move(import_error)), out_(out), platform_(std::move(platform)) {}

SerialChannel::~SerialChannel() { release(); }

void SerialChannel::register_actions(host_link::ActionTable& table) {
  // The handlers capture this, so the table must not call them once the channel is destroyed.
  table.set("list_serial", [this](const Request& r) { return list_serial(r); });
  table.set("connect_serial", [this](const Request& r) { return connect_serial(r); });
  table.set("write_serial", [this](const Request& r) { return write_serial(r); });
  table.set("disconnect_serial", [this](const Request& r) { return disconnect_serial(r); });
}

void SerialChannel::report_status(Reply& status, const host_link::OsIdentity&) const {
  status["serial"] = host_link::support_block(import_error_);
}

void SerialChannel::require_support() const {
  if (import_error_) throw std::runtime_error(*import_error_);
}

// Both members are emptied before the reader is stopped, so a repeated call finds null pointers
// and does nothing.
void SerialChannel::release() noexcept {
  auto reader = std::move(serial_reader_task_);
  auto port = std::move(serial_port_);
  reader.reset();  // stop and join first
  port.reset();    // then close
}

Reply SerialChannel::list_serial(const Request&) {
  require_support();
  Reply ports = Reply::array();
  for (const auto& port : platform_->list_ports()) ports.push_back(port_record(port));
  Reply result = Reply::object();
  result["ports"] = std::move(ports);
  return result;
}

Reply SerialChannel::connect_serial(const Request& request) {
  require_support();
  // The old port goes before the new request is checked: a refused port or rate still leaves the
  // channel disconnected. It also lets the same port be opened again, as the system's ports are
  // opened for one holder only.
  release();

  const std::string port = host_link::field_text(request, "port", "");
  // The limit counts code points, not bytes: 512 two-byte characters, 1024 bytes, still pass.
  const size_t length = host_link::code_point_count(port);
  if (length == 0 || length > SERIAL_PORT_LIMIT) refuse(PORT_REQUIRED);
  const int64_t baudrate = host_link::field_integer(request, "baudrate", SERIAL_DEFAULT_BAUD);
  if (!allowlisted_rate(baudrate)) refuse(BAUD_REFUSED);

  // Only a port whose reader runs is stored; on any failure the locals
  // close the port again (the reader, declared last, goes first).
  auto opened = platform_->open(port, static_cast<int>(baudrate));
  auto reader = std::make_unique<SerialReader>(*opened, out_);
  // Moving the pointer changes the owner, not the address of the port the reader was given.
  serial_port_ = std::move(opened);
  serial_reader_task_ = std::move(reader);

  Reply result = Reply::object();
  result["connected"] = true;
  result["port"] = port;
  result["baudrate"] = baudrate;
  return result;
}

Reply SerialChannel::write_serial(const Request& request) {
  // No support check is needed here, since a port is stored only after connect_serial() has passed
  // it.
  if (!serial_port_) refuse(NO_ADAPTER);
  const auto bytes = host_link::field_base64(request, "data", SERIAL_WRITE_LIMIT, WRITE_BOUND);
  if (bytes.empty() || bytes.size() > SERIAL_WRITE_LIMIT) refuse(WRITE_BOUND);
  // Holds up the request thread until the bytes have left or the write fails. An exception passes
  // through with the port still stored, so a later write can be tried without connecting again.
  const size_t written = serial_port_->write(bytes);
  Reply result = Reply::object();
  result["written"] = written;
  return result;
}

Reply SerialChannel::disconnect_serial(const Request&) {
  // Succeeds with no port open too, so the host may repeat it.
  release();
  Reply result = Reply::object();
  result["disconnected"] = true;
  return result;
}

}  // namespace brisolt::serial

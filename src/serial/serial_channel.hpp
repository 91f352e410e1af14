#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/channel.hpp"
#include "host_link/protocol/json_line.hpp"
#include "host_link/transport/line_sink.hpp"
#include "serial/port_enumeration.hpp"  // probe_serial_support(), whose answer a channel is made with
#include "serial/port_failures.hpp"     // BAUD_REFUSED, which the ports refuse a rate with too
#include "serial/serial_platform.hpp"
#include "serial/serial_reader.hpp"

namespace brisolt::serial {

inline constexpr std::string_view PORT_REQUIRED = "A bounded serial port is required.";
inline constexpr std::string_view NO_ADAPTER = "No serial adapter is connected.";
inline constexpr std::string_view WRITE_BOUND = "Serial write is empty or exceeds 4096 bytes.";

inline constexpr int64_t SERIAL_BAUD_RATES[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
inline constexpr int64_t SERIAL_DEFAULT_BAUD = 38400;
inline constexpr size_t SERIAL_PORT_LIMIT = 512;    // code points
inline constexpr size_t SERIAL_WRITE_LIMIT = 4096;  // bytes

// One serial port at a time with its reader. Only the request thread calls
// the actions; the reader writes its events through `out`.
class SerialChannel final : public host_link::Channel {
 public:
  // Runs on the system's serial ports.
  SerialChannel(std::optional<std::string> import_error, host_link::LineSink& out);
  SerialChannel(std::optional<std::string> import_error, host_link::LineSink& out,
                std::unique_ptr<SerialPlatform> platform);
  // Stops the reader and closes the port.
  ~SerialChannel();
  SerialChannel(const SerialChannel&) = delete;
  SerialChannel& operator=(const SerialChannel&) = delete;

  // Adds list_serial, connect_serial, write_serial and disconnect_serial.
  void register_actions(host_link::ActionTable& table) override;
  // "serial": usable or not, with the text saying why not.
  void report_status(host_link::Reply& status, const host_link::OsIdentity& os) const override;
  void close() noexcept override { release(); }

  host_link::Reply list_serial(const host_link::Request& request);
  host_link::Reply connect_serial(const host_link::Request& request);
  host_link::Reply write_serial(const host_link::Request& request);
  host_link::Reply disconnect_serial(const host_link::Request& request);

 private:
  void require_support() const;
  // Stops the reader, then closes the port: the reader never polls a
  // closed (and possibly reused) descriptor.
  void release() noexcept;

  std::optional<std::string> import_error_;
  host_link::LineSink& out_;
  std::unique_ptr<SerialPlatform> platform_;
  // The reader is declared after the port so that it is destroyed first.
  std::unique_ptr<SerialPort> serial_port_;
  std::unique_ptr<SerialReader> serial_reader_task_;
};

}  // namespace brisolt::serial

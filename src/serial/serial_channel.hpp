#pragma once

#include <optional>
#include <string>

#include "host_link/action_table.hpp"
#include "host_link/line_sink.hpp"

namespace brisolt::serial {

// None when the port enumeration can be initialised; otherwise the text
// telling the user how to install the serial support.
std::optional<std::string> probe_serial_support();

class SerialChannel {
 public:
  SerialChannel(std::optional<std::string> import_error, host_link::LineSink& out);
  // Adds list_serial, connect_serial, write_serial and disconnect_serial.
  void register_actions(host_link::ActionTable& table);

 private:
  std::optional<std::string> import_error_;
  host_link::LineSink& out_;
};

}  // namespace brisolt::serial

/*
 * Writes a reply as one line; dump() escapes line feeds inside strings.
 */
#include "host_link/protocol/json_line.hpp"

namespace brisolt::host_link {

std::string encode_line(const Reply& value) {
  std::string line = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

}  // namespace brisolt::host_link

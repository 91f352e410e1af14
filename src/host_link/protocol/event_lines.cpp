#include "host_link/protocol/event_lines.hpp"

#include "host_link/protocol/base64.hpp"

namespace brisolt::host_link {

void encode_data_event(std::string& out, std::string_view channel, std::span<const uint8_t> bytes) {
  out.clear();
  out.append(R"({"event":"data","channel":")");
  out.append(channel);  // a fixed lower-case ASCII name chosen by the caller
  out.append(R"(","data":")");
  append_base64(out, bytes);
  out.append("\"}\n");
}

}  // namespace brisolt::host_link

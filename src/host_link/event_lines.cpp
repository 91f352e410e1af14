/*
 * Builds event lines by appending fixed JSON fragments and values to the caller's buffer, without
 * a JSON library and without escaping. Each encoder clears the buffer first, so nothing of the
 * previous event remains, and ends with a line feed. Payload bytes go through base64, whose
 * characters need no escaping in JSON.
 */
#include "host_link/event_lines.hpp"

#include <charconv>

#include "host_link/base64.hpp"

namespace brisolt::host_link {

namespace {

void append_bool(std::string& out, std::string_view key_with_quotes_and_colon, bool value) {
  out.append(key_with_quotes_and_colon);
  out.append(value ? "true" : "false");
}

}  // namespace

void encode_data_event(std::string& out, std::string_view channel, std::span<const uint8_t> bytes) {
  out.clear();
  out.append(R"({"event":"data","channel":")");
  out.append(channel);  // a fixed lower-case ASCII name chosen by the caller
  out.append(R"(","data":")");
  append_base64(out, bytes);
  out.append("\"}\n");
}

void encode_can_frame_event(std::string& out, const CanFrameEvent& frame) {
  out.clear();
  out.append(R"({"event":"can_frame","channel":"can","frame":{"id":)");
  // A uint32_t has at most 10 decimal digits (4294967295), so to_chars always fits and its error
  // code needs no check.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, frame.id).ptr;
  out.append(digits, end);
  append_bool(out, R"(,"extended":)", frame.extended);
  append_bool(out, R"(,"remote":)", frame.remote);
  append_bool(out, R"(,"error":)", frame.error);
  append_bool(out, R"(,"fd":)", frame.fd);
  append_bool(out, R"(,"bitRateSwitch":)", frame.bit_rate_switch);
  append_bool(out, R"(,"errorStateIndicator":)", frame.error_state_indicator);
  out.append(R"(,"data":")");
  append_base64(out, frame.data);
  out.append("\"}}\n");
}

}  // namespace brisolt::host_link

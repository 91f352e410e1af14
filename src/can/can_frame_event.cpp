/*
 * Writes one CAN frame as a single line of JSON, appending literal text and values straight into
 * the caller's string.
 */
#include "can/can_frame_event.hpp"

#include <charconv>
#include <string_view>

#include "host_link/protocol/base64.hpp"

namespace brisolt::can {

namespace {

void append_bool(std::string& out, std::string_view key_with_quotes_and_colon, bool value) {
  out.append(key_with_quotes_and_colon);
  out.append(value ? "true" : "false");
}

}  // namespace

// Earlier contents of the string are discarded, so a caller can reuse one string from frame to
// frame.
void encode_can_frame_event(std::string& out, const CanFrameEvent& frame) {
  out.clear();
  out.append(R"({"event":"can_frame","channel":"can","frame":{"id":)");
  char digits[16];
  // to_chars writes no terminating zero, so the returned pointer marks where the digits end.
  const auto end = std::to_chars(digits, digits + sizeof digits, frame.id).ptr;
  out.append(digits, end);
  append_bool(out, R"(,"extended":)", frame.extended);
  append_bool(out, R"(,"remote":)", frame.remote);
  append_bool(out, R"(,"error":)", frame.error);
  append_bool(out, R"(,"fd":)", frame.fd);
  append_bool(out, R"(,"bitRateSwitch":)", frame.bit_rate_switch);
  append_bool(out, R"(,"errorStateIndicator":)", frame.error_state_indicator);
  out.append(R"(,"data":")");
  // Base64 text contains no quotes or backslashes, so it needs no JSON escaping.
  host_link::append_base64(out, frame.data);
  out.append("\"}}\n");
}

}  // namespace brisolt::can

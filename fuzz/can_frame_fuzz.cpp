// The CAN frame record decoder: any bytes the kernel could hand over give
// either nothing or one event whose fields stay inside the record, and whose
// line parses back as JSON with the same values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "can/can_frame_event.hpp"
#include "can/can_frame_record.hpp"
#include "host_link/protocol/base64.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> record(data, size);
  const auto frame = brisolt::can::decode_can_record(record);
  const bool sized = size == brisolt::can::CLASSIC_RECORD_SIZE || size == brisolt::can::FD_RECORD_SIZE;
  check(frame.has_value() == sized);
  if (!frame) return 0;

  const size_t field = frame->fd ? 64 : 8;
  check(frame->data.size() <= field);
  check(frame->data.data() == data + 8 || frame->data.empty());
  check(frame->id <= (frame->extended ? 0x1FFFFFFFu : 0x7FFu));
  if (!frame->fd) check(!frame->bit_rate_switch && !frame->error_state_indicator);

  std::string line;
  brisolt::can::encode_can_frame_event(line, *frame);
  check(!line.empty() && line.back() == '\n');
  const auto event = nlohmann::ordered_json::parse(line.begin(), line.end() - 1);
  check(event["frame"]["id"] == frame->id && event["frame"]["fd"] == frame->fd);
  const auto bytes = brisolt::host_link::decode_base64_strict(event["frame"]["data"].get<std::string>());
  check(bytes.size() == frame->data.size());
  return 0;
}

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brisolt::host_link {

// Event lines are encoded directly into a caller-owned buffer: the readers
// reuse one buffer per thread, so a steady stream allocates nothing.

// {"event":"data","channel":"<channel>","data":"<base64>"}\n
void encode_data_event(std::string& out, std::string_view channel, std::span<const uint8_t> bytes);

}  // namespace brisolt::host_link

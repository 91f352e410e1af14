#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisolt::host_link {

// Standard alphabet, padded, no line breaks; appended to `out`.
void append_base64(std::string& out, std::span<const uint8_t> bytes);
std::string encode_base64(std::span<const uint8_t> bytes);

// Standard alphabet, padded to a multiple of four, nothing else allowed
// (no white space, no line breaks). Throws std::runtime_error with the
// decoder's message. An empty text decodes to no bytes.
std::vector<uint8_t> decode_base64_strict(std::string_view text);

}  // namespace brisolt::host_link

// Strict Base64: whatever decodes is the canonical text of its bytes, and
// the encoding of any bytes decodes back to them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string_view>

#include "host_link/protocol/base64.hpp"

using namespace brisolt::host_link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto bytes = decode_base64_strict(text);
    // Accepted text must be exactly what the encoder makes of those bytes.
    if (encode_base64(bytes) != text) std::abort();
  } catch (const std::runtime_error&) {
  }
  const auto encoded = encode_base64(std::span<const uint8_t>(data, size));
  const auto decoded = decode_base64_strict(encoded);
  if (decoded.size() != size || !std::equal(decoded.begin(), decoded.end(), data)) std::abort();
  return 0;
}

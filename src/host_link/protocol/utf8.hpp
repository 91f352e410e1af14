#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace brisolt::host_link {

// One code point from the front of `text`, consumed; none (and nothing
// consumed) when the text does not start with a well-formed UTF-8 sequence:
// overlong forms, surrogates and values above U+10FFFF are refused.
std::optional<char32_t> take_code_point(std::string_view& text);

// Code points in a UTF-8 text (continuation bytes count with their lead byte).
size_t code_point_count(std::string_view utf8);

// The first `limit` code points of a UTF-8 text.
std::string_view cut_code_points(std::string_view utf8, size_t limit);

}  // namespace brisolt::host_link

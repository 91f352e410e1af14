#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisolt::host_link {

// `text` without surrounding ASCII white space (blank, tab, CR, LF, FF, VT).
std::string_view trim_ascii(std::string_view text);

// The whole content of a small file (a sysfs attribute); none when it cannot
// be opened or read, or holds more than `limit` bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path, size_t limit = 4096);

// The same with surrounding white space removed.
std::optional<std::string> read_trimmed_file(const std::filesystem::path& path, size_t limit = 4096);

}  // namespace brisolt::host_link

#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace brisolt::host_link {

// The whole content of a small file (a sysfs attribute); none when it cannot
// be opened or read, or holds more than `limit` bytes. POSIX systems only.
std::optional<std::string> read_small_file(const std::filesystem::path& path, size_t limit = 4096);

// The same with surrounding white space removed.
std::optional<std::string> read_trimmed_file(const std::filesystem::path& path, size_t limit = 4096);

}  // namespace brisolt::host_link

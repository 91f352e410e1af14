#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "host_link/protocol/ascii.hpp"
#include "host_link/system/small_file.hpp"

namespace brisolt::host_link {

std::optional<std::string> read_small_file(const std::filesystem::path& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char chunk[512];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // The negative case is tested first, so the cast never sees -1. Exactly `limit` bytes pass:
    // with 4096, one byte more fails.
    if (n < 0 || content.size() + static_cast<size_t>(n) > limit) {
      ok = false;
      break;
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return content;
}

std::optional<std::string> read_trimmed_file(const std::filesystem::path& path, size_t limit) {
  auto content = read_small_file(path, limit);
  // The trimmed view points into the content, so it is copied before the assignment. A blank file
  // gives an empty string, not none.
  if (content) *content = std::string(trim_ascii(*content));
  return content;
}

}  // namespace brisolt::host_link

/*
 * Puts a whole line on a file descriptor under a mutex, looping over partial writes, so that lines
 * written through one object do not interleave.
 */
#include "host_link/line_sink.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace brisolt::host_link {

void FdLineWriter::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      // The signal came before a byte was written, so the same data is tried again.
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("Writing to the host failed: ") + std::strerror(errno) + ".");
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace brisolt::host_link

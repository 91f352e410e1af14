// Start-up and the request loop: one JSON request per input line, one
// response line per request, until standard input ends.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include <poll.h>
#include <unistd.h>

#include "host_link/action_table.hpp"
#include "host_link/failure.hpp"
#include "host_link/json_line.hpp"
#include "host_link/line_sink.hpp"
#include "host_link/request_line.hpp"
#include "native_io_bridge.hpp"

namespace {

using brisolt::host_link::ActionTable;
using brisolt::host_link::Request;

// Reads standard input line by line without a stdio buffer of its own. The
// input is waited for in poll(), together with the output: a host that has
// closed our output is gone, and reading on would keep the channels open
// for nobody. Only a real end of input ends the lines. A line longer than
// the limit is dropped as it arrives, never held.
class LineReader {
 public:
  enum class Got { line, too_long, end };

  LineReader(int fd, size_t limit, int output_fd) : fd_(fd), output_fd_(output_fd), limit_(limit) {}

  // The next line, valid until the next call. A final line without a line
  // feed is a line. Throws std::runtime_error when the input cannot be read.
  Got next(std::string_view& line) {
    for (;;) {
      const auto nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        const bool dropped = discarding_ || nl - start_ > limit_;
        line = std::string_view(buffer_).substr(start_, nl - start_);
        start_ = scanned_ = nl + 1;
        discarding_ = false;
        return dropped ? Got::too_long : Got::line;
      }
      if (discarding_ || buffer_.size() - start_ > limit_) {
        discarding_ = true;
        buffer_.clear();
        start_ = 0;
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (discarding_) {
          discarding_ = false;
          return Got::too_long;
        }
        if (start_ == buffer_.size()) return Got::end;
        line = std::string_view(buffer_).substr(start_);
        start_ = scanned_ = buffer_.size();
        return Got::line;
      }
      fill();
    }
  }

 private:
  void fill() {
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    char chunk[65536];
    for (;;) {
      wait_for_input();
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        return;
      }
      if (n == 0) {
        ended_ = true;
        return;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      fail(errno);
    }
  }

  // Until the input has bytes or has ended. Throws when the output has
  // been closed by its reader (an error or hang-up on it).
  void wait_for_input() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {output_fd_, 0, 0}};
      if (::poll(fds, output_fd_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        fail(errno);
      }
      if (output_fd_ >= 0 && (fds[1].revents & POLLNVAL)) output_fd_ = -1;  // nothing to watch
      if (output_fd_ >= 0 && (fds[1].revents & (POLLERR | POLLHUP)))
        throw std::runtime_error("The host closed the bridge's output.");
      if (fds[0].revents != 0) return;
    }
  }

  [[noreturn]] static void fail(int error) {
    throw std::runtime_error(std::string("Reading the host's requests failed: ") + std::strerror(error) + ".");
  }

  int fd_;
  int output_fd_;
  size_t limit_;
  std::string buffer_;
  size_t start_ = 0;    // where the next line begins
  size_t scanned_ = 0;  // no line feed before this
  bool ended_ = false;
  bool discarding_ = false;
};

}  // namespace

int main() {
  // A host that closes our output must show up as a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);

  const int output_fd = brisolt::host_link::make_output_nonblocking(STDOUT_FILENO);
  brisolt::host_link::FdLineWriter out(output_fd);
  // A host that closed our input and reads nothing cannot hold us for ever.
  out.give_up_when_input_hangs_up(STDIN_FILENO, std::chrono::seconds(1));
  brisolt::NativeIoBridge bridge(brisolt::probe_startup(), out);
  ActionTable table;
  bridge.register_actions(table);

  int status = 0;
  try {
    LineReader reader(STDIN_FILENO, brisolt::host_link::REQUEST_LINE_LIMIT, output_fd);
    std::string_view line;
    for (;;) {
      const auto got = reader.next(line);
      if (got == LineReader::Got::end) break;
      if (got == LineReader::Got::too_long) {
        out.write_line(brisolt::host_link::failure_line("null", brisolt::host_link::LINE_TOO_LONG, "NATIVE_IO_ERROR"));
        continue;
      }
      // A response that cannot be written escapes: the host is gone.
      out.write_line(brisolt::host_link::answer_line(line, table));
    }
  } catch (...) {
    status = 1;
  }
  bridge.close();
  out.flush_pending_now();
  return status;
}

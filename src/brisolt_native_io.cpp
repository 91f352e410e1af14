// Start-up and the request loop: one JSON request per input line, one
// response line per request, until standard input ends.

#include <array>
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

// Reads standard input line by line without a stdio buffer of its own. A
// non-blocking input is waited for in poll(); only a real end of input ends
// it. A line longer than the limit is dropped as it arrives, never held.
class LineReader {
 public:
  enum class Got { line, too_long, end };

  LineReader(int fd, size_t limit) : fd_(fd), limit_(limit) {}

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
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        return;
      }
      if (n == 0) {
        ended_ = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) fail(errno);
        continue;
      }
      fail(errno);
    }
  }

  [[noreturn]] static void fail(int error) {
    throw std::runtime_error(std::string("Reading the host's requests failed: ") + std::strerror(error) + ".");
  }

  int fd_;
  size_t limit_;
  std::string buffer_;
  size_t start_ = 0;    // where the next line begins
  size_t scanned_ = 0;  // no line feed before this
  bool ended_ = false;
  bool discarding_ = false;
};

constexpr std::array<std::string_view, 5> CLOSE_ORDER = {
    "disconnect_ble", "disconnect_serial", "disconnect_can", "disconnect_isotp", "disconnect_j1939"};

// Releases every channel in order; a failure ends the shutdown there.
void close_channels(const ActionTable& table) {
  const Request empty = Request::object();
  for (auto name : CLOSE_ORDER) {
    if (table.has(name)) table.run(name, empty);
  }
}

}  // namespace

int main() {
  // A host that closes our output must show up as a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);

  brisolt::host_link::FdLineWriter out(brisolt::host_link::make_output_nonblocking(STDOUT_FILENO));
  // A host that closed our input and reads nothing cannot hold us for ever.
  out.give_up_when_input_hangs_up(STDIN_FILENO, std::chrono::seconds(1));
  brisolt::NativeIoBridge bridge(brisolt::probe_startup(), out);
  ActionTable table;
  bridge.register_actions(table);

  int status = 0;
  try {
    LineReader reader(STDIN_FILENO, brisolt::host_link::REQUEST_LINE_LIMIT);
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
  try {
    close_channels(table);
  } catch (...) {
    status = 1;
  }
  out.flush_pending_now();
  return status;
}

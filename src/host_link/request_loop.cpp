#include "host_link/request_loop.hpp"

#include <string>
#include <string_view>

#include "host_link/process/termination.hpp"
#include "host_link/protocol/request_line.hpp"

namespace brisolt::host_link {

namespace {

// Cuts the host's input into lines. Only a real end of input ends the
// lines. A line longer than the limit is dropped as it arrives, never held.
class LineReader {
 public:
  enum class Got { line, too_long, end };

  LineReader(HostInput& input, size_t limit) : input_(input), limit_(limit) {}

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
    const size_t n = input_.read(chunk, sizeof chunk);
    if (n == 0)
      ended_ = true;
    else
      buffer_.append(chunk, n);
  }

  HostInput& input_;
  size_t limit_;
  std::string buffer_;
  size_t start_ = 0;    // where the next line begins
  size_t scanned_ = 0;  // no line feed before this
  bool ended_ = false;
  bool discarding_ = false;
};

}  // namespace

int serve_requests(HostInput& input, HostOutput& out, const ActionTable& table) {
  try {
    LineReader reader(input, REQUEST_LINE_LIMIT);
    std::string_view line;
    for (;;) {
      const auto got = reader.next(line);
      if (got == LineReader::Got::end) return 0;
      // A line read ahead is not begun once the bridge is asked to end.
      give_up_if_shutting_down();
      if (got == LineReader::Got::too_long) {
        out.write_line(failure_line("null", LINE_TOO_LONG, "NATIVE_IO_ERROR"));
        continue;
      }
      // A response that cannot be written escapes: the host is gone.
      out.write_line(answer_line(line, table));
    }
  } catch (...) {
    return 1;  // also a request to end from outside, which the caller ends the process by
  }
}

}  // namespace brisolt::host_link

// Start-up and the request loop: one JSON request per input line, one
// response line per request, until standard input ends.

#include <array>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <exception>
#include <string>
#include <string_view>

#include <unistd.h>

#include "host_link/action_table.hpp"
#include "host_link/failure.hpp"
#include "host_link/json_line.hpp"
#include "host_link/line_sink.hpp"
#include "native_io_bridge.hpp"

namespace {

using brisolt::host_link::ActionTable;
using brisolt::host_link::Reply;
using brisolt::host_link::Request;

// Reads standard input line by line without a stdio buffer of its own.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // False at end of input with nothing pending. A final line without a
  // line feed is returned as a line.
  bool next(std::string& line) {
    for (;;) {
      const auto nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (buffer_.empty()) return false;
        line.swap(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return true;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        ended_ = true;  // an unreadable input ends the session like its end
      } else if (n == 0) {
        ended_ = true;
      } else {
        buffer_.append(chunk, static_cast<size_t>(n));
      }
    }
  }

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool ended_ = false;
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

std::string exception_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Native I/O operation failed.";
  }
}

void serve(std::string_view line, const ActionTable& table, brisolt::host_link::LineSink& out) {
  Request id = nullptr;
  std::string reply;
  try {
    Request request = Request::parse(line.begin(), line.end());
    if (!request.is_object()) throw std::runtime_error("Request line must be a JSON object.");
    if (auto it = request.find("id"); it != request.end()) id = *it;
    const auto action = request.find("action");
    if (action == request.end() || !action->is_string())
      throw std::runtime_error(std::string(brisolt::host_link::NOT_ALLOWLISTED));
    Reply response = Reply::object();
    response["id"] = id;
    response["ok"] = true;
    response["result"] = table.run(action->get_ref<const std::string&>(), request);
    out.write_line(brisolt::host_link::encode_line(response));
    return;
  } catch (...) {
    // A failure to write the failure line escapes to main.
    out.write_line(brisolt::host_link::failure_line(id, exception_text(std::current_exception())));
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
    LineReader reader(STDIN_FILENO);
    std::string line;
    while (reader.next(line)) serve(line, table, out);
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

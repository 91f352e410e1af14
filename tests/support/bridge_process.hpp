#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace brisolt::testing {

class Transcript;

// The bridge started as the host starts it: a child process with its
// standard input and output on pipes, standard error captured apart. When
// BRISOLT_TRANSCRIPTS names a folder, the lines it is sent and those read
// from it are recorded there (transcript.hpp).
class BridgeProcess {
 public:
  // What the bridge's standard input is: a pipe, a pipe whose read end is
  // non-blocking, or a stream socket.
  enum class Input { pipe, nonblocking_pipe, socket };

  // `arguments` follow the program's name (a runner such as Wine takes
  // the program it runs as one). `extra_env` ("NAME=value") is added to
  // this process's environment, replacing a variable of the same name.
  explicit BridgeProcess(const std::string& binary, const std::vector<std::string>& extra_env = {},
                         Input input = Input::pipe, const std::vector<std::string>& arguments = {});
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // Writes raw bytes to the bridge's standard input.
  void send_raw(std::string_view bytes);
  // Writes one line (a line feed is appended).
  void send(std::string_view line) { send_raw(std::string(line) + "\n"); }

  // The next output line without its line feed, or nothing when none came
  // within `timeout` or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends a request line and returns the next output line that is not an
  // event (a line that does not start with {"event":).
  std::optional<std::string> request(std::string_view line,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Everything the bridge writes from here until its output ends (or
  // `timeout` passes), after the lines already read: a trailing part without
  // a line feed is a broken line.
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Takes at most `count` bytes off the output, as a host that reads a
  // little at a time; they are kept for read_line() and read_rest(). Returns
  // how many came within `timeout` (0 at the end of the output).
  size_t read_some(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends `number` to the bridge, as a host that stops its child does.
  void signal(int number);

  void close_stdin();
  void close_stdout();
  // Waits for the process to end; returns the raw wait status, or nothing
  // when it did not end in time (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything the bridge wrote to standard error so far (after wait()).
  std::string stderr_text();
  pid_t pid() const { return pid_; }
  // Bytes the bridge has written that the test has not read from the pipe.
  size_t unread_output() const;

  // Lines read but not yet consumed, in order (events skipped by request()).
  std::vector<std::string> take_events();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline, size_t most = 65536);
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string buffer_;
  size_t taken_ = 0;  // bytes of buffer_ already returned as lines
  std::vector<std::string> events_;
  std::string stderr_;
  bool reaped_ = false;
  std::unique_ptr<Transcript> transcript_;
};

}  // namespace brisolt::testing

/*
 * Starts the bridge binary as a child process with posix_spawnp and talks to it over its three
 * standard streams. fill() moves bytes from the output descriptor into buffer_; read_line(),
 * read_rest() and read_some() work on that buffer, with taken_ marking the part already handed
 * out. request() builds on send() and read_line() and sets event lines aside for take_events().
 * Timeouts become deadlines on the steady clock, so repeated reads share one limit. Once wait()
 * has reaped the child, reaped_ keeps signal() and the destructor from touching its pid again.
 */
#include "bridge_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "transcript.hpp"

extern char** environ;

namespace brisolt::testing {

namespace {

void pipe_or_throw(int fds[2]) {
  // Close-on-exec keeps the test's own ends out of the child: a bridge that inherited the write
  // end of its own input would never see that input end. The dup2 actions give it 0, 1 and 2
  // without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

BridgeProcess::BridgeProcess(const std::string& binary, const std::vector<std::string>& extra_env, Input input,
                             const std::vector<std::string>& arguments) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (input == Input::socket) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair failed");
    in[0] = pair[0];  // the bridge's end
    in[1] = pair[1];
  } else {
    pipe_or_throw(in);
    // The flag belongs to the open file description, so the child's duplicate on descriptor 0 has
    // it too, while the test's write end stays blocking.
    if (input == Input::nonblocking_pipe) ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
  }
  pipe_or_throw(out);
  pipe_or_throw(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> env_text;
  const auto replaced = [&](std::string_view entry) {
    for (const auto& e : extra_env) {
      const size_t name = e.find('=');
      // The '=' is part of the comparison, so "PATH=x" replaces "PATH=/bin" but not "PATHS=y".
      if (name != std::string::npos && entry.substr(0, name + 1) == std::string_view(e).substr(0, name + 1))
        return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!replaced(*e)) env_text.emplace_back(*e);
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> envp;
  // These pointers reach into env_text, which must not change from here until the spawn; the same
  // holds for argv and argv_text.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A bridge built for another processor runs under the emulator that the
  // test's environment names (qemu-user for the arm64 build).
  std::string program = binary;
  std::vector<std::string> argv_text{binary};
  if (const char* emulator = std::getenv("BRISOLT_BRIDGE_EMULATOR"); emulator != nullptr && *emulator != '\0') {
    program = emulator;
    // Under an emulator the arguments become emulator, binary, then `arguments`.
    argv_text.insert(argv_text.begin(), program);
  }
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The bridge starts as a host starts it: the signals that stop a child at
  // their default action and unblocked, whatever this test runner inherited
  // (a shell's background job ignores SIGINT).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t stopping;
  sigemptyset(&stopping);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopping, number);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &stopping);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags the spawn would ignore both signal sets.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawnp returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
  }
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  transcript_ = Transcript::open_if_asked(binary, arguments);
}

BridgeProcess::~BridgeProcess() {
  // A reaped pid may already belong to another process, so the kill is only for a child not yet
  // waited for.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  for (int fd : {in_fd_, out_fd_, err_fd_})
    if (fd >= 0) ::close(fd);
}

void BridgeProcess::send_raw(std::string_view bytes) {
  // Recorded before it is written: a test that reads on another thread may
  // have the answer before the write returns.
  if (transcript_) transcript_->sent(bytes);
  // A write may take just part of the bytes, so the loop goes on with the rest. With SIGPIPE
  // ignored, a bridge that is gone shows as an EPIPE failure here.
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to bridge failed: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool BridgeProcess::fill(std::chrono::steady_clock::time_point deadline, size_t most) {
  if (out_fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The cast truncates toward zero, so a deadline missed by less than a millisecond still gives 0
  // and poll looks once without waiting.
  if (left.count() < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::read(out_fd_, chunk, std::min(sizeof chunk, most));
  if (n <= 0) return false;
  if (transcript_) transcript_->received(std::string_view(chunk, static_cast<size_t>(n)));
  // Drops what was handed out before appending: "ab\ncd" with taken_ 3 becomes "cd" with taken_ 0.
  buffer_.erase(0, taken_);
  taken_ = 0;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> BridgeProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto nl = buffer_.find('\n', taken_);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(taken_, nl - taken_);
      taken_ = nl + 1;  // dropped at the next fill: one move per read, not per line
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> BridgeProcess::request(std::string_view line, std::chrono::milliseconds timeout) {
  send(line);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A spent deadline is passed on as 0, and read_line() still returns a complete line that is
    // already in the buffer.
    auto got = read_line(left.count() > 0 ? left : std::chrono::milliseconds(0));
    if (!got) return std::nullopt;
    if (got->rfind("{\"event\":", 0) == 0) {
      events_.push_back(std::move(*got));
      continue;
    }
    return got;
  }
}

std::vector<std::string> BridgeProcess::take_events() {
  std::vector<std::string> out;
  out.swap(events_);
  return out;
}

std::string BridgeProcess::read_rest(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string rest = buffer_.substr(taken_);
  buffer_.clear();
  taken_ = 0;
  return rest;
}

size_t BridgeProcess::read_some(size_t count, std::chrono::milliseconds timeout) {
  const size_t before = buffer_.size() - taken_;
  fill(std::chrono::steady_clock::now() + timeout, count);
  // Compares unread bytes, since fill() also drops the taken ones: with 10 buffered and 4 taken,
  // before is 6; 5 new bytes leave 11 with 0 taken, and the result is 5.
  return buffer_.size() - taken_ - before;
}

void BridgeProcess::signal(int number) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

size_t BridgeProcess::unread_output() const {
  int pending = 0;
  if (out_fd_ < 0 || ::ioctl(out_fd_, FIONREAD, &pending) != 0) return 0;
  return buffer_.size() + static_cast<size_t>(pending);
}

void BridgeProcess::close_stdin() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    if (transcript_) transcript_->input_closed();
  }
  in_fd_ = -1;
}

void BridgeProcess::close_stdout() {
  if (out_fd_ >= 0) ::close(out_fd_);
  // From here fill() returns false at once, so the readers have just what is already buffered.
  out_fd_ = -1;
}

std::optional<int> BridgeProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    // Checked after the look at the child, so one that has already ended is reported even when the
    // time is up.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string BridgeProcess::stderr_text() {
  char chunk[4096];
  for (;;) {
    pollfd p{err_fd_, POLLIN, 0};
    // Polls with no wait, so a running bridge that is silent does not block the test. The text
    // gathers in stderr_, and a later call returns the earlier part as well.
    if (::poll(&p, 1, 0) <= 0) break;
    const ssize_t n = ::read(err_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    stderr_.append(chunk, static_cast<size_t>(n));
  }
  return stderr_;
}

}  // namespace brisolt::testing

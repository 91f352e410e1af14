#include "host_link/transport/fd_line_writer.hpp"

#include "host_link/process/termination.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisolt::host_link {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_write(int error) {
  throw std::runtime_error(std::string("Writing to the host failed: ") + std::strerror(error) + ".");
}

// What one write() hands over: as many whole lines as fit in PIPE_BUF bytes,
// which a pipe takes whole or not at all, so a host that stops reading is
// left no broken line. Only a line longer than that can be taken in part;
// its rest then goes out before any other line.
std::string_view next_piece(std::string_view data) {
  if (data.size() <= PIPE_BUF) return data;
  size_t end = data.rfind('\n', PIPE_BUF - 1);
  if (end == std::string_view::npos) end = data.find('\n');
  return end == std::string_view::npos ? data : data.substr(0, end + 1);
}

}  // namespace

void FdLineWriter::write_line(std::string_view lines) {
  if (write_all(lines, nullptr) == Outcome::stopped) throw ShutdownInProgress();
}

bool FdLineWriter::write_line(std::string_view lines, const StopSignal& stop) {
  return write_all(lines, &stop) == Outcome::written;
}

void FdLineWriter::stop(StopSignal& stop) {
  stop.raise();
  { std::lock_guard lock(mutex_); }  // a writer between its check and its wait sees the flag
  turn_free_.notify_all();
}

void FdLineWriter::finish() noexcept { flush_pending(FINISH_GRACE); }

void FdLineWriter::give_up_when_input_hangs_up(int input_fd, std::chrono::milliseconds grace,
                                               std::function<void()> when_gone) {
  std::lock_guard lock(mutex_);
  input_fd_ = input_fd;
  grace_ = grace;
  when_gone_ = std::move(when_gone);
}

bool FdLineWriter::take_turn(std::unique_lock<std::mutex>& lock, const StopSignal* stop) {
  // Once the bridge is shutting down no new line is begun.
  const auto given_up = [&] { return (stop != nullptr && stop->raised()) || shutdown_requested().raised(); };
  // The turn's holder watches the host; should it find the host gone, it
  // lets every waiter go.
  turn_free_.wait(lock, [&] { return !busy_ || given_up() || host_gone_; });
  if (host_gone_) throw std::runtime_error(host_gone_text(grace_));
  if (given_up()) return false;
  busy_ = true;
  progress_at_ = Clock::now();
  return true;
}

void FdLineWriter::release_turn() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  turn_free_.notify_all();
}

FdLineWriter::Outcome FdLineWriter::write_all(std::string_view lines, const StopSignal* stop) {
  std::string carry;
  {
    std::unique_lock lock(mutex_);
    if (!take_turn(lock, stop)) return Outcome::stopped;
    carry.swap(pending_);
  }
  struct TurnGuard {
    FdLineWriter& writer;
    ~TurnGuard() { writer.release_turn(); }
  } guard{*this};

  // First the rest of a line that a writer gave up on halfway.
  if (!carry.empty()) {
    std::string_view rest = carry;
    if (send(rest, stop) == Outcome::stopped) {
      std::lock_guard lock(mutex_);
      pending_.assign(rest);
      return Outcome::stopped;
    }
  }

  std::string_view rest = lines;
  if (send(rest, stop) == Outcome::written) return Outcome::written;
  // Keep the begun line whole: its rest goes out before anyone else's line.
  const size_t done = lines.size() - rest.size();
  if (done > 0 && lines[done - 1] != '\n') {
    const size_t end = lines.find('\n', done);
    const std::string_view begun = lines.substr(done, end == std::string_view::npos ? end : end - done + 1);
    std::lock_guard lock(mutex_);
    pending_.assign(begun);
  }
  return Outcome::stopped;
}

FdLineWriter::Outcome FdLineWriter::send(std::string_view& data, const StopSignal* stop) {
  const StopSignal& shutdown = shutdown_requested();
  while (!data.empty()) {
    const std::string_view piece = next_piece(data);
    const ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      progress_at_ = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) fail_write(errno);
    if ((stop != nullptr && stop->raised()) || shutdown.raised()) return Outcome::stopped;

    // Room, or the bridge asked to end, or this writer's stop, or the end of
    // the host's input (after which the wait is limited).
    pollfd fds[4] = {{fd_, POLLOUT, 0}, {shutdown.wait_handle(), POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    if (stop != nullptr) fds[2] = {stop->wait_handle(), POLLIN, 0};
    if (input_fd_ >= 0 && !input_gone_) fds[3] = {input_fd_, POLLRDHUP, 0};
    if (::poll(fds, 4, room_wait_limit()) < 0 && errno != EINTR) fail_write(errno);
    if (fds[0].revents & (POLLERR | POLLNVAL)) fail_write(EPIPE);
    if (fds[3].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) note_input_gone();
  }
  return Outcome::written;
}

int FdLineWriter::room_wait_limit() {
  if (!input_gone_) return -1;
  const auto since = std::max(progress_at_, input_gone_at_);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  if (waited >= grace_) declare_host_gone();
  return static_cast<int>((grace_ - waited).count()) + 1;
}

void FdLineWriter::note_input_gone() {
  if (input_gone_) return;
  input_gone_ = true;
  input_gone_at_ = Clock::now();
}

void FdLineWriter::declare_host_gone() {
  std::function<void()> when_gone;
  {
    std::lock_guard lock(mutex_);
    host_gone_ = true;
    when_gone.swap(when_gone_);
  }
  turn_free_.notify_all();
  if (when_gone) when_gone();
  throw std::runtime_error(host_gone_text(grace_));
}

bool FdLineWriter::flush_pending(std::chrono::milliseconds within) {
  std::lock_guard lock(mutex_);
  if (busy_ || host_gone_) return false;
  const auto deadline = Clock::now() + within;
  std::string_view rest = pending_;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd room{fd_, POLLOUT, 0};
    const int ready = ::poll(&room, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (room.revents & (POLLERR | POLLNVAL)) break;
  }
  pending_.assign(rest);
  return pending_.empty();
}

int make_output_nonblocking(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fd;
  if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    // A description of our own: O_NONBLOCK on the inherited one would also
    // change it for whoever shares it (a terminal, a parent's copy).
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      struct stat same {};
      if (::fstat(own, &same) == 0 && same.st_dev == info.st_dev && same.st_ino == info.st_ino) return own;
      ::close(own);
    }
    if (S_ISCHR(info.st_mode)) return fd;
  }
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  return fd;
}

}  // namespace brisolt::host_link

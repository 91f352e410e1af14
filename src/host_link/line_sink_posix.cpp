/*
 * Writes whole protocol lines to a descriptor, one writer at a time. write_all takes the turn,
 * sends what an earlier stopped writer left of its line, then its own lines; send does the writing
 * and waits in poll when there is no room. The mutex guards the turn flag and the leftover but is
 * not held during that wait, so it is the turn that keeps lines from interleaving.
 */
#include "host_link/line_sink.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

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

}  // namespace

void FdLineWriter::write_line(std::string_view lines) { write_all(lines, nullptr); }

bool FdLineWriter::write_line(std::string_view lines, const StopSignal& stop) {
  return write_all(lines, &stop) == Outcome::written;
}

void FdLineWriter::stop(StopSignal& stop) {
  stop.raise();
  { std::lock_guard lock(mutex_); }  // a writer between its check and its wait sees the flag
  turn_free_.notify_all();
}

// send reads both values without the mutex, so set them before any thread writes.
void FdLineWriter::give_up_when_input_hangs_up(int input_fd, std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  input_fd_ = input_fd;
  grace_ = grace;
}

bool FdLineWriter::take_turn(std::unique_lock<std::mutex>& lock, const StopSignal* stop) {
  turn_free_.wait(lock, [&] { return !busy_ || (stop != nullptr && stop->raised()); });
  // Checked again because the wait also ends when the turn is free: a raised stop wins, and busy_
  // is left alone.
  if (stop != nullptr && stop->raised()) return false;
  busy_ = true;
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
    // The swap empties pending_, so the leftover is sent by this writer alone.
    carry.swap(pending_);
  }
  // Gives the turn back on every way out, also when send throws. release_turn locks the mutex
  // itself, so the guard must not be destroyed while this thread holds it; the locks below sit in
  // inner scopes for that reason.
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
  // Nothing is kept if no byte went out or the last one was a line feed. With "ab\ncd\n" and 4
  // bytes written, the last byte sent is 'c', so "d\n" is kept; any lines after it are dropped.
  if (done > 0 && lines[done - 1] != '\n') {
    const size_t end = lines.find('\n', done);
    const std::string_view begun = lines.substr(done, end == std::string_view::npos ? end : end - done + 1);
    std::lock_guard lock(mutex_);
    pending_.assign(begun);
  }
  return Outcome::stopped;
}

FdLineWriter::Outcome FdLineWriter::send(std::string_view& data, const StopSignal* stop) {
  auto last_progress = Clock::now();
  bool input_gone = false;
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      last_progress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) fail_write(errno);
    // Looked at only after a write made no progress, so a stopped writer still finishes its lines
    // while there is room.
    if (stop != nullptr && stop->raised()) return Outcome::stopped;

    pollfd fds[2] = {{fd_, POLLOUT, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    int timeout = -1;
    if (stop != nullptr) {
      fds[1] = {stop->wait_handle(), POLLIN, 0};
      count = 2;
    } else if (input_fd_ >= 0 && !input_gone) {
      fds[1] = {input_fd_, POLLRDHUP, 0};
      count = 2;
    } else if (input_gone) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_progress);
      if (waited >= grace_)
        throw std::runtime_error("Writing to the host failed: the host closed the bridge's input and read no output for " +
                                 std::to_string(grace_.count()) + " ms.");
      // With a grace of 1000 ms and 400 ms waited, poll gets 601 ms; after that one more write is
      // tried before the failure.
      timeout = static_cast<int>((grace_ - waited).count()) + 1;
    }
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) fail_write(errno);
    if (fds[0].revents & (POLLERR | POLLNVAL)) fail_write(EPIPE);
    if (stop == nullptr && count == 2 && (fds[1].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))) {
      input_gone = true;
      // The grace counts from when the host was last seen reading.
    }
  }
  return Outcome::written;
}

// Writes the leftover without waiting and stops at the first write that finds no room. While a
// writer has the turn it returns false, since that writer may be carrying the leftover itself.
bool FdLineWriter::flush_pending_now() {
  std::lock_guard lock(mutex_);
  if (busy_) return false;
  std::string_view rest = pending_;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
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
      // The same device and inode show that the path led to the same pipe or terminal.
      if (::fstat(own, &same) == 0 && same.st_dev == info.st_dev && same.st_ino == info.st_ino) return own;
      ::close(own);
    }
    if (S_ISCHR(info.st_mode)) return fd;
  }
  // A pipe that could not be reopened gets the flag on its inherited description, as a socket
  // does.
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  return fd;
}

}  // namespace brisolt::host_link

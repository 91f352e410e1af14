/*
 * Writes lines to the host's descriptor without ever blocking in write(). A writer takes the turn
 * under mutex_, sends the rest of a line that an earlier writer left in pending_, then its own
 * lines piece by piece, and gives the turn back however it leaves. The mutex is free while the
 * turn's holder writes or polls, so others can queue for the turn or be stopped. Once the host's
 * input has hung up, each wait for room also measures how long the host has taken nothing, and a
 * host silent for the whole grace fails the current writer and all later ones.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_link/process/termination.hpp"
#include "host_link/transport/fd_line_writer.hpp"

namespace brisolt::host_link {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_write(int error) {
  throw std::runtime_error(std::string("Writing to the host failed: ") + std::strerror(error) + ".");
}

// What one write() hands over: as many whole lines as fit in PIPE_BUF bytes,
// which a pipe takes whole or not at all, or one longer line, which it can
// take in part.
std::string_view next_piece(std::string_view data) {
  if (data.size() <= PIPE_BUF) return data;
  // Searching back from index PIPE_BUF - 1 keeps the piece, newline included, within PIPE_BUF: at
  // 4096, lines of 3000 and 2000 bytes go out as two pieces. With no newline there, the first line
  // is a long one and goes alone.
  size_t end = data.rfind('\n', PIPE_BUF - 1);
  if (end == std::string_view::npos) end = data.find('\n');
  return end == std::string_view::npos ? data : data.substr(0, end + 1);
}

}  // namespace

FdLineWriter::FdLineWriter(int fd) : fd_(fd) {
  struct stat info {};
  // Kind::other stays: unread() then answers -1, and no line waits for sure room.
  if (::fstat(fd, &info) != 0) return;
  if (S_ISFIFO(info.st_mode)) kind_ = Kind::pipe;
  if (S_ISSOCK(info.st_mode)) {
    int domain = 0, type = 0;
    socklen_t size = sizeof domain;
    const bool unix_socket = ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
    size = sizeof type;
    const bool stream = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
    kind_ = unix_socket && stream ? Kind::unix_stream : Kind::socket;
  }
}

void FdLineWriter::write_line(std::string_view lines) {
  // Without a stop signal only the bridge's shutdown can give this outcome.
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
  // Tested before the stop flags, so a waiter fails here even when finding the host gone has also
  // raised the shutdown.
  if (host_gone_) throw std::runtime_error(host_gone_text(grace_));
  if (given_up()) return false;
  busy_ = true;
  // Time spent waiting for the turn does not count against the host.
  progress_at_ = Clock::now();
  return true;
}

void FdLineWriter::release_turn() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  // Wakes all waiters: a single wake-up could go to one whose stop is raised, which leaves without
  // taking the turn while the others sleep on.
  turn_free_.notify_all();
}

FdLineWriter::Outcome FdLineWriter::write_all(std::string_view lines, const StopSignal* stop) {
  std::string carry;
  {
    std::unique_lock lock(mutex_);
    if (!take_turn(lock, stop)) return Outcome::stopped;
    carry.swap(pending_);
  }
  // Frees the turn on exceptions from send() too. It locks mutex_ itself, so no lock may be held
  // when it runs.
  struct TurnGuard {
    FdLineWriter& writer;
    ~TurnGuard() { writer.release_turn(); }
  } guard{*this};

  // First the rest of a line that a writer gave up on halfway.
  if (!carry.empty()) {
    std::string_view rest = carry;
    if (send(rest, stop, true) == Outcome::stopped) {
      std::lock_guard lock(mutex_);
      pending_.assign(rest);
      return Outcome::stopped;
    }
  }

  std::string_view rest = lines;
  if (send(rest, stop, false) == Outcome::written) return Outcome::written;
  // Keep the begun line whole: its rest goes out before anyone else's line.
  const size_t done = lines.size() - rest.size();
  // Stopped in mid-line. Of "ab\ncdef\ngh\n" with 5 bytes sent, the last one out is 'd', so "ef\n"
  // is kept and "gh\n", never begun, is dropped.
  if (done > 0 && lines[done - 1] != '\n') {
    const size_t end = lines.find('\n', done);
    const std::string_view begun = lines.substr(done, end == std::string_view::npos ? end : end - done + 1);
    std::lock_guard lock(mutex_);
    pending_.assign(begun);
  }
  return Outcome::stopped;
}

// Advances `data` past what the kernel took, so after `stopped` it holds exactly the unsent rest.
FdLineWriter::Outcome FdLineWriter::send(std::string_view& data, const StopSignal* stop, bool begun) {
  const StopSignal& shutdown = shutdown_requested();
  auto look = DRAIN_LOOK;
  long unread_at_drain_look = -1;
  while (!data.empty()) {
    const std::string_view piece = next_piece(data);
    // A piece is either whole lines that fit one atomic write or one longer line.
    const bool drain_first = !begun && piece.size() > PIPE_BUF && !surely_takes(piece.size());
    if (!drain_first) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n > 0) {
        // A long line taken in part must go on without waiting for sure room; the wait applies
        // again from the next line start.
        begun = piece[static_cast<size_t>(n) - 1] != '\n';
        data.remove_prefix(static_cast<size_t>(n));
        note_written();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) fail_write(errno);
    }
    // Reached only when there is no room or a long line may not begin yet; pieces the kernel takes
    // at once go out even after a stop.
    if ((stop != nullptr && stop->raised()) || shutdown.raised()) return Outcome::stopped;

    // Room (or, for a long line, the host's reading everything before it),
    // or the bridge asked to end, or this writer's stop, or the end of the
    // host's input (after which the wait is limited).
    pollfd fds[4] = {{fd_, static_cast<short>(drain_first ? 0 : POLLOUT), 0},
                     {shutdown.wait_handle(), POLLIN, 0},
                     {-1, 0, 0},
                     {-1, 0, 0}};
    if (stop != nullptr) fds[2] = {stop->wait_handle(), POLLIN, 0};
    // Dropped once the hang-up is noted, because it would stay ready and turn the wait into a busy
    // loop.
    if (input_fd_ >= 0 && !input_gone_) fds[3] = {input_fd_, POLLRDHUP, 0};
    int limit = room_wait_limit();
    if (drain_first) limit = limit < 0 ? static_cast<int>(look.count()) : std::min<int>(limit, look.count());
    if (::poll(fds, 4, limit) < 0 && errno != EINTR) fail_write(errno);
    if (fds[0].revents & (POLLERR | POLLNVAL)) fail_write(EPIPE);
    if (fds[3].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) note_input_gone();
    look_for_progress();
    if (drain_first) {
      const long now = unread();
      // With a host that reads nothing the waits run 1, 1, 2, 4 and so on up to 64 ms; any change
      // in the unread count starts again at 1.
      look = now == unread_at_drain_look ? std::min(look * 2, DRAIN_LOOK_MAX) : DRAIN_LOOK;
      unread_at_drain_look = now;
    }
  }
  return Outcome::written;
}

long FdLineWriter::unread() const {
  int bytes = 0;
  if (kind_ == Kind::pipe && ::ioctl(fd_, FIONREAD, &bytes) == 0) return bytes;
  if ((kind_ == Kind::unix_stream || kind_ == Kind::socket) && ::ioctl(fd_, SIOCOUTQ, &bytes) == 0) return bytes;
  return -1;
}

bool FdLineWriter::surely_takes(size_t size) const {
  if (kind_ == Kind::unix_stream && size <= UNIX_STREAM_WHOLE) return true;
  const long left = unread();
  if (left <= 0) return true;  // empty, or the system cannot tell: nothing to wait for
  if (kind_ != Kind::pipe) return false;
  const long page = ::sysconf(_SC_PAGESIZE);
  const int capacity = ::fcntl(fd_, F_GETPIPE_SZ);
  if (page <= 0 || capacity <= 0) return false;
  // With 4096-byte pages and 16 slots, 10000 unread bytes count as 2*2+2 = 6 slots, so a
  // 20000-byte line (5 slots) may begin. At 24000 unread it is 12+5 = 17, and the line waits.
  const long in_use = 2 * (left / page) + 2;
  const long needed = (static_cast<long>(size) + page - 1) / page;
  return in_use + needed <= capacity / page;
}

void FdLineWriter::note_written() {
  progress_at_ = Clock::now();
  // The new bytes belong in the baseline. With 5000 unread at the last look, 1000 written and 800
  // read, 5200 would look like no progress against 5000, but shows it against 6000.
  if (input_gone_) unread_at_look_ = unread();
}

bool FdLineWriter::took_since(long& unread_at_look) const {
  const long now = unread();
  // An unknown count (-1) on either side is no evidence of reading.
  const bool took = now >= 0 && unread_at_look >= 0 && now < unread_at_look;
  unread_at_look = now;
  return took;
}

void FdLineWriter::look_for_progress() {
  if (input_gone_ && took_since(unread_at_look_)) progress_at_ = Clock::now();
}

int FdLineWriter::room_wait_limit() {
  if (!input_gone_) return -1;
  // Silence from before the input ended is not held against the host.
  const auto since = std::max(progress_at_, input_gone_at_);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  if (waited >= grace_) declare_host_gone();
  // The extra millisecond makes up for `waited` being rounded down. With a grace of 1000 ms, 950
  // waited gives 51 and 300 waited gives 100, the look period.
  return static_cast<int>(std::min(grace_ - waited + std::chrono::milliseconds(1), PROGRESS_LOOK).count());
}

void FdLineWriter::note_input_gone() {
  if (input_gone_) return;
  input_gone_ = true;
  input_gone_at_ = Clock::now();
  unread_at_look_ = unread();
}

void FdLineWriter::declare_host_gone() {
  std::function<void()> when_gone;
  {
    std::lock_guard lock(mutex_);
    host_gone_ = true;
    // Taking the callback out under the lock makes it run once; it is called with mutex_ released,
    // so it may itself use functions that lock it.
    when_gone.swap(when_gone_);
  }
  turn_free_.notify_all();
  if (when_gone) when_gone();
  throw std::runtime_error(host_gone_text(grace_));
}

bool FdLineWriter::finish() noexcept {
  // Held to the end, so no writer can take the turn and put a line in the middle of this rest.
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return true;
  if (busy_ || host_gone_) return false;
  const StopSignal& shutdown = shutdown_requested();
  // The grace is zero if give_up_when_input_hangs_up was not called. Unlike in send(), it applies
  // here even while the host's input is open.
  const auto grace = grace_ > std::chrono::milliseconds::zero() ? grace_ : HOST_GONE_GRACE;
  auto progress_at = Clock::now();
  auto finish_by = Clock::time_point::max();  // set once the bridge is asked to end
  long unread_at_look = unread();
  std::string_view rest = pending_;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      progress_at = Clock::now();
      unread_at_look = unread();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) break;
    const auto now = Clock::now();
    // Set once, when the shutdown is first noticed, so that later rounds do not push the deadline
    // back.
    if (finish_by == Clock::time_point::max() && shutdown.raised()) finish_by = now + FINISH_GRACE;
    if (now >= finish_by || now - progress_at >= grace) break;
    const auto left = std::min(
        {finish_by - now, progress_at + grace - now, std::chrono::duration_cast<Clock::duration>(PROGRESS_LOOK)});
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {-1, 0, 0}};
    if (finish_by == Clock::time_point::max()) fds[1] = {shutdown.wait_handle(), POLLIN, 0};
    // Rounded up, since a remainder under a millisecond would become 0 and make the loop spin.
    const int ready = ::poll(fds, 2, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLERR | POLLNVAL)) break;
    if (took_since(unread_at_look)) progress_at = Clock::now();
  }
  // `rest` views pending_ itself, which is why pending_ stays unchanged until here; what is left
  // can be tried again by a later call.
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
      // Makes sure the path led to the very same pipe or device before it replaces the inherited
      // descriptor.
      if (::fstat(own, &same) == 0 && same.st_dev == info.st_dev && same.st_ino == info.st_ino) return own;
      ::close(own);
    }
    // A device that could not be reopened stays as it was, since its description may be shared.
    if (S_ISCHR(info.st_mode)) return fd;
  }
  // Sockets cannot be opened through /proc, so they, and a pipe whose reopening failed, get the
  // flag on the inherited description.
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  return fd;
}

}  // namespace brisolt::host_link

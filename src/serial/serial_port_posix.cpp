#include "serial/serial_port_posix.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <linux/major.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "host_link/process/termination.hpp"
#include "host_link/protocol/failure.hpp"
#include "serial/port_failures.hpp"

namespace brisolt::serial {

namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int error) { return std::strerror(error); }

[[noreturn]] void fail_write(int error) { serial::fail_write(system_text(error)); }

// Milliseconds until `deadline`, rounded up so that a poll never wakes early.
int millis_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

class TermiosPort final : public SerialPort {
 public:
  TermiosPort(int fd, int baudrate, std::chrono::milliseconds write_timeout)
      : fd_(fd), baudrate_(baudrate), write_timeout_(write_timeout) {}
  // Output a timed-out write left queued is discarded first: the close would
  // otherwise wait for it (up to the driver's closing wait, 30 s by default).
  // The terminal gets back the settings it had before we opened it.
  // Then the port is given up for others: its exclusive mode is ended, and
  // the close drops the lock taken with it.
  ~TermiosPort() override {
    ::tcflush(fd_, TCOFLUSH);
    if (previous_) ::tcsetattr(fd_, TCSANOW, &*previous_);
    if (exclusive_) ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }
  void keep_previous_settings(const termios& settings) { previous_ = settings; }
  void made_exclusive() { exclusive_ = true; }
  TermiosPort(const TermiosPort&) = delete;
  TermiosPort& operator=(const TermiosPort&) = delete;

  std::optional<size_t> read(std::span<uint8_t> buffer, const host_link::StopSignal& stop) override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop.wait_handle(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[1].revents != 0 || stop.raised()) return 0;
      if (fds[0].revents == 0) continue;
      const auto got = read_available(buffer);
      if (!got) return std::nullopt;
      if (*got > 0) return got;
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return std::nullopt;
    }
  }

  // Takes what has already arrived, without waiting: the count (0 when
  // nothing is pending), or none when the terminal is gone.
  std::optional<size_t> read_available(std::span<uint8_t> buffer) {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return std::nullopt;  // a hung-up terminal reads as end of file
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      return std::nullopt;  // EIO, ENXIO and the like: the adapter is gone
    }
  }

  // The time-out bounds how long the adapter may stall: the deadline also
  // grants the time the line itself needs for these bytes at its rate, so a
  // full 4096-byte write at 9600 baud (4.3 s on the wire) can succeed.
  size_t write(std::span<const uint8_t> bytes) override {
    const auto deadline = Clock::now() + write_timeout_ + line_time(bytes.size());
    size_t sent = 0;
    bool hung_up = false;
    while (sent < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) fail_write(errno);
      if (hung_up) fail_write(EIO);  // no room and no way for room to appear
      // Also cut short when the bridge is asked to end.
      pollfd p[2] = {{fd_, POLLOUT, 0}, {host_link::shutdown_requested().wait_handle(), POLLIN, 0}};
      const int r = ::poll(p, 2, millis_until(deadline));
      if (r < 0 && errno != EINTR) fail_write(errno);
      if (r == 0) fail_write_timeout(sent, bytes.size(), write_timeout_);
      host_link::give_up_if_shutting_down();
      hung_up = (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p[0].revents & POLLOUT) == 0;
    }
    drain(deadline, bytes.size());
    return sent;
  }

 private:
  // Waits until the output queue is empty. tcdrain() cannot be bounded, so
  // the queue length is read with TIOCOUTQ and the wait between readings is
  // the time the line needs to send what is queued (10 bits per byte), cut
  // to the deadline. The wait ends early when the adapter hangs up.
  void drain(Clock::time_point deadline, size_t total) {
    for (;;) {
      int queued = 0;
      if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOTTY || errno == EINVAL) return;  // no queue to watch
        fail_write(errno);
      }
      if (queued <= 0) return;
      if (Clock::now() >= deadline)
        fail_write_timeout(total - std::min(total, static_cast<size_t>(queued)), total, write_timeout_);
      const auto line_ms = std::chrono::ceil<std::chrono::milliseconds>(line_time(static_cast<size_t>(queued))).count();
      const int wait_ms = static_cast<int>(std::clamp<long long>(line_ms, 1, std::max(millis_until(deadline), 1)));
      // No events asked of the port: only its hang-up or error wakes this
      // wait, or the bridge being asked to end.
      pollfd p[2] = {{fd_, 0, 0}, {host_link::shutdown_requested().wait_handle(), POLLIN, 0}};
      const int r = ::poll(p, 2, wait_ms);
      if (r < 0 && errno != EINTR) fail_write(errno);
      host_link::give_up_if_shutting_down();
      if (r > 0) fail_write(EIO);
    }
  }

  std::chrono::microseconds line_time(size_t count) const { return serial::line_time(count, baudrate_); }

  int fd_;
  int baudrate_;
  std::chrono::milliseconds write_timeout_;
  std::optional<termios> previous_;
  bool exclusive_ = false;
};

// The path is the host's text: only the system's text may choose the code.
[[noreturn]] void fail_open(const std::string& path, int error) {
  if (error == ENOENT || error == ENODEV || error == ENXIO || error == ENOTDIR)
    throw port_not_found(path, system_text(error));
  throw port_not_opened(path, system_text(error));
}

[[noreturn]] void fail_in_use(const std::string& path) { throw port_in_use(path); }

[[noreturn]] void fail_not_terminal(const std::string& path) {
  throw host_link::ClassifiedFailure("Serial port " + path + " is not a terminal device.", "is not a terminal device");
}

[[noreturn]] void fail_configure(const std::string& path, int error) {
  throw port_not_configured(path, system_text(error));
}

}  // namespace

std::optional<speed_t> baud_constant(int64_t rate) {
  switch (rate) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      return std::nullopt;
  }
}

bool is_terminal_device(dev_t device, const std::filesystem::path& sys_root) {
  // Pseudo-terminal slaves have no sysfs entry.
  const unsigned major_number = major(device);
  if (major_number >= UNIX98_PTY_SLAVE_MAJOR && major_number < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT)
    return true;
  const auto entry =
      sys_root / "dev" / "char" / (std::to_string(major_number) + ":" + std::to_string(minor(device))) / "subsystem";
  std::error_code ec;
  const auto subsystem = std::filesystem::read_symlink(entry, ec);
  return !ec && subsystem.filename() == "tty";
}

struct stat require_terminal_device(const std::string& path, const std::filesystem::path& sys_root) {
  if (path.find('\0') != std::string::npos) fail_open(path.substr(0, path.find('\0')), ENOENT);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) fail_open(path, errno);
  if (!S_ISCHR(info.st_mode) || !is_terminal_device(info.st_rdev, sys_root)) fail_not_terminal(path);
  return info;
}

std::unique_ptr<SerialPort> open_system_port(const std::string& path, int baudrate,
                                             std::chrono::milliseconds write_timeout) {
  const auto speed = baud_constant(baudrate);
  if (!speed) fail_rate_refused();
  // Opening a device can have effects of its own (a watchdog arms itself),
  // so only terminal devices are opened at all.
  const struct stat checked = require_terminal_device(path);

  // O_NONBLOCK also keeps the open from waiting for carrier on modem lines.
  // EBUSY: another program holds the terminal in exclusive mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EBUSY) fail_in_use(path);
  if (fd < 0) fail_open(path, errno);

  // The node may have been replaced between the check and the open.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != checked.st_rdev || !::isatty(fd)) {
    ::close(fd);
    fail_not_terminal(path);
  }

  // One program at a time: the exclusive lock that terminal programs and
  // serial libraries take on the device. A port that another program holds
  // is closed again untouched, before a byte is read or written.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) fail_in_use(path);
    fail_open(path, error);
  }
  // Exclusive mode already on: another program holds the terminal for
  // itself (a privileged bridge gets past its open, so it is asked).
  int held = 0;
  if (::ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0) {
    ::close(fd);
    fail_in_use(path);
  }
  auto port = std::make_unique<TermiosPort>(fd, baudrate, write_timeout);  // closes fd on failure below
  // And the terminal's exclusive mode: no further open of it succeeds
  // (except by a privileged program) while the port is ours.
  if (::ioctl(fd, TIOCEXCL) != 0) fail_configure(path, errno);
  port->made_exclusive();

  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) fail_configure(path, errno);
  port->keep_previous_settings(settings);
  ::cfmakeraw(&settings);
  settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  // Reads never block (O_NONBLOCK); VMIN 1 keeps "nothing yet" (EAGAIN)
  // apart from a hung-up line (end of file).
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (::cfsetispeed(&settings, *speed) != 0 || ::cfsetospeed(&settings, *speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &settings) != 0)
    fail_configure(path, errno);
  ::tcflush(fd, TCIFLUSH);
  return port;
}

}  // namespace brisolt::serial

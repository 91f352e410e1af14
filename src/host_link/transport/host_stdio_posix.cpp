#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "host_link/process/termination.hpp"
#include "host_link/transport/fd_line_writer.hpp"
#include "host_link/transport/host_stdio.hpp"

namespace brisolt::host_link {

namespace {

// Reads standard input without a stdio buffer of its own. The input is
// waited for in poll(), together with the output: a host that has closed our
// output is gone, and reading on would keep the channels open for nobody.
class FdInput final : public HostInput {
 public:
  FdInput(int fd, int output_fd) : fd_(fd), output_fd_(output_fd) {}

  size_t read(char* buffer, size_t size) override {
    for (;;) {
      wait_for_input();
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      fail(errno);
    }
  }

 private:
  // Until the input has bytes or has ended. Throws when the output has
  // been closed by its reader (an error or hang-up on it), and when the
  // bridge is asked to end.
  void wait_for_input() {
    for (;;) {
      give_up_if_shutting_down();
      pollfd fds[3] = {{fd_, POLLIN, 0}, {shutdown_requested().wait_handle(), POLLIN, 0}, {output_fd_, 0, 0}};
      if (::poll(fds, output_fd_ >= 0 ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        fail(errno);
      }
      if (fds[1].revents != 0) continue;                                    // given up on above
      if (output_fd_ >= 0 && (fds[2].revents & POLLNVAL)) output_fd_ = -1;  // nothing to watch
      if (output_fd_ >= 0 && (fds[2].revents & (POLLERR | POLLHUP)))
        throw std::runtime_error("The host closed the bridge's output.");
      if (fds[0].revents != 0) return;
    }
  }

  [[noreturn]] static void fail(int error) {
    throw std::runtime_error(std::string("Reading the host's requests failed: ") + std::strerror(error) + ".");
  }

  int fd_;
  int output_fd_;
};

}  // namespace

HostStdio open_host_stdio() {
  // A host that closes our output must show up as a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const int output_fd = make_output_nonblocking(STDOUT_FILENO);
  auto output = std::make_unique<FdLineWriter>(output_fd);
  // A host found gone cuts the request in progress short, as a signal does,
  // and the bridge releases every channel and ends (status 1).
  output->give_up_when_input_hangs_up(STDIN_FILENO, HOST_GONE_GRACE, request_shutdown);
  HostStdio stdio;
  stdio.input = std::make_unique<FdInput>(STDIN_FILENO, output_fd);
  stdio.output = std::move(output);
  return stdio;
}

}  // namespace brisolt::host_link

/*
 * Builds a reader pass that sleeps in poll() on the channel's descriptor and the stop signal
 * together, so either one wakes it.
 */
#include <cerrno>

#include <poll.h>

#include "host_link/transport/reader_thread.hpp"

namespace brisolt::host_link {

ReaderThread::Pass ReaderThread::on_fd(int fd, short events, FdHandler handler) {
  return [fd, events, handler = std::move(handler)](const StopSignal& stop, const Emit& emit) {
    pollfd fds[2] = {{fd, events, 0}, {stop.wait_handle(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // Stop is looked at first, so data that arrives together with it is not handled.
      if (fds[1].revents != 0 || stop.raised()) return false;
      if (fds[0].revents != 0) return handler(fds[0].revents, emit);
    }
  };
}

}  // namespace brisolt::host_link

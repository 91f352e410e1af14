/*
 * Runs a handler on its own thread whenever the descriptor has events, until the handler declines,
 * something fails or a stop is raised. One poll call watches both the descriptor and the stop
 * signal.
 */
#include "host_link/reader_thread.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include <poll.h>

namespace brisolt::host_link {

ReaderThread::ReaderThread(int fd, short events, LineSink& out, Handler handler)
    : fd_(fd), events_(events), out_(out), handler_(std::move(handler)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("A reader thread could not start: ") + e.what() + ".");
  }
}

ReaderThread::~ReaderThread() { stop(); }

void ReaderThread::stop() {
  // Makes a second call, such as the destructor's after an explicit stop, do nothing.
  if (!thread_.joinable()) return;
  // Must precede the join: poll has no timeout, so an idle thread would otherwise never return.
  out_.stop(stop_);
  thread_.join();
}

bool ReaderThread::ended() const { return ended_.load(); }

void ReaderThread::run() {
  const Emit emit = [this](std::string_view lines) { return out_.write_line(lines, stop_); };
  pollfd fds[2] = {{fd_, events_, 0}, {stop_.fd(), POLLIN, 0}};
  try {
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Tested before the channel, so events arriving together with a stop are not handled.
      if (fds[1].revents != 0 || stop_.raised()) break;
      if (fds[0].revents == 0) continue;
      if (!handler_(fds[0].revents, emit)) break;
    }
  } catch (...) {
    // The channel or the host's output failed; the request thread sees
    // either when it next uses them.
  }
  ended_.store(true);
}

}  // namespace brisolt::host_link

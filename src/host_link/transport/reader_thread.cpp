#include "host_link/transport/reader_thread.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

namespace brisolt::host_link {

ReaderThread::ReaderThread(LineSink& out, Pass pass) : out_(out), pass_(std::move(pass)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("A reader thread could not start: ") + e.what() + ".");
  }
}

ReaderThread::~ReaderThread() { stop(); }

void ReaderThread::stop() {
  if (!thread_.joinable()) return;
  out_.stop(stop_);
  thread_.join();
}

bool ReaderThread::ended() const { return ended_.load(); }

void ReaderThread::run() {
  const Emit emit = [this](std::string_view lines) { return out_.write_line(lines, stop_); };
  try {
    while (!stop_.raised() && pass_(stop_, emit)) {
    }
  } catch (...) {
    // The channel or the host's output failed; the request thread sees
    // either when it next uses them.
  }
  ended_.store(true);
}

}  // namespace brisolt::host_link

#pragma once

#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace brisolt::bench {

// A pipe whose read end another thread empties as fast as it can, as the
// host does with the bridge's standard output. `pipe_size` (bytes) enlarges
// the pipe; 0 keeps the system's default.
class DrainedPipe {
 public:
  explicit DrainedPipe(int pipe_size = 0) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe_size > 0) ::fcntl(fds_[1], F_SETPIPE_SZ, pipe_size);
    drainer_ = std::thread([this] {
      std::vector<char> sink(1 << 16);
      while (::read(fds_[0], sink.data(), sink.size()) > 0) {
      }
    });
  }
  ~DrainedPipe() {
    ::close(fds_[1]);
    drainer_.join();
    ::close(fds_[0]);
  }
  DrainedPipe(const DrainedPipe&) = delete;
  DrainedPipe& operator=(const DrainedPipe&) = delete;
  int write_fd() const { return fds_[1]; }

 private:
  int fds_[2]{};
  std::thread drainer_;
};

}  // namespace brisolt::bench

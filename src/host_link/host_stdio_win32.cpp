#include "host_link/host_stdio_win32.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <windows.h>

#include "host_link/win32_error.hpp"

namespace brisolt::host_link {

namespace {

using Clock = std::chrono::steady_clock;

// As much output as a Linux pipe holds: writers wait for the host beyond it.
constexpr size_t OUTPUT_QUEUE_LIMIT = 64 * 1024;
// How long a host that has closed our input may leave our output unread.
constexpr std::chrono::milliseconds INPUT_GONE_GRACE{1000};
// How often a request-thread write that is waiting for room looks whether
// the host has closed our input.
constexpr std::chrono::milliseconds INPUT_CHECK_PERIOD{250};

// Reads standard input with ReadFile: raw bytes, whatever the handle is.
// Windows cannot wait on an anonymous pipe together with our output, so a
// closed output is noticed at the next line written, not while waiting here.
class HandleInput final : public HostInput {
 public:
  explicit HandleInput(HANDLE handle) : handle_(handle) {}

  size_t read(char* buffer, size_t size) override {
    if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) return 0;
    DWORD got = 0;
    if (::ReadFile(handle_, buffer, static_cast<DWORD>(size), &got, nullptr)) return got;  // 0: the end
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    throw std::runtime_error("Reading the host's requests failed: " + win32_error_text(error) + ".");
  }

 private:

  HANDLE handle_;
};

// True once the host has closed the write end of our input pipe.
bool input_closed(HANDLE input) {
  if (::GetFileType(input) != FILE_TYPE_PIPE) return false;
  DWORD available = 0;
  if (::PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) return false;
  return ::GetLastError() == ERROR_BROKEN_PIPE;
}

// Writes standard output on a thread of its own, from a queue of whole
// lines. WriteFile on an anonymous pipe cannot be given up on halfway, so no
// writer ever calls it: a writer only queues its lines, waiting for room when
// the host is slow to read, and a background writer gives up on that wait as
// soon as its stop signal is raised. A line in the queue is written whole,
// so the output never holds a broken line.
class HandleOutput final : public HostOutput {
 public:
  HandleOutput(HANDLE output, HANDLE input) : output_(output), input_(input) {
    thread_ = std::thread([this] { run(); });
  }
  // At exit the output thread may still be blocked on a host that does not
  // read; the process ends it.
  ~HandleOutput() override {
    if (thread_.joinable()) thread_.detach();
  }

  void write_line(std::string_view lines) override { queue(lines, nullptr); }

  bool write_line(std::string_view lines, const StopSignal& stop) override { return queue(lines, &stop); }

  void stop(StopSignal& stop) override {
    stop.raise();
    { std::lock_guard lock(mutex_); }  // a writer between its check and its wait sees the flag
    changed_.notify_all();
  }

  void finish() noexcept override {
    std::unique_lock lock(mutex_);
    uint64_t seen = progress_;
    auto last_progress = Clock::now();
    while (queued_ > 0 && !failed_) {
      changed_.wait_for(lock, INPUT_CHECK_PERIOD);
      if (progress_ != seen) {
        seen = progress_;
        last_progress = Clock::now();
      } else if (Clock::now() - last_progress >= INPUT_GONE_GRACE) {
        return;  // the host reads nothing more
      }
    }
  }

 private:
  bool queue(std::string_view lines, const StopSignal* stop) {
    std::unique_lock lock(mutex_);
    uint64_t seen = progress_;
    auto last_progress = Clock::now();
    for (;;) {
      if (failed_) throw std::runtime_error(failure_);
      if (stop != nullptr && stop->raised()) return false;
      if (queued_ == 0 || queued_ + lines.size() <= OUTPUT_QUEUE_LIMIT) break;
      if (stop != nullptr) {
        changed_.wait(lock);
        continue;
      }
      changed_.wait_for(lock, INPUT_CHECK_PERIOD);
      if (progress_ != seen) {
        seen = progress_;
        last_progress = Clock::now();
      } else if (Clock::now() - last_progress >= INPUT_GONE_GRACE && input_closed(input_)) {
        throw std::runtime_error("Writing to the host failed: the host closed the bridge's input and read no output for " +
                                 std::to_string(INPUT_GONE_GRACE.count()) + " ms.");
      }
    }
    lines_.emplace_back(lines);
    queued_ += lines.size();
    changed_.notify_all();
    return true;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !lines_.empty(); });
      const std::string& front = lines_.front();
      lock.unlock();
      const DWORD error = write_all(front);
      lock.lock();
      if (error != ERROR_SUCCESS) {
        failed_ = true;
        failure_ = "Writing to the host failed: " + win32_error_text(error) + ".";
        lines_.clear();
        queued_ = 0;
        changed_.notify_all();
        return;
      }
      queued_ -= front.size();
      lines_.pop_front();
      ++progress_;
      changed_.notify_all();
    }
  }

  DWORD write_all(std::string_view data) {
    while (!data.empty()) {
      DWORD written = 0;
      if (!::WriteFile(output_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) return ::GetLastError();
      data.remove_prefix(written);
    }
    return ERROR_SUCCESS;
  }

  HANDLE output_;
  HANDLE input_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;  // the front one is being written
  size_t queued_ = 0;              // bytes in lines_
  uint64_t progress_ = 0;          // lines written so far
  bool failed_ = false;
  std::string failure_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<HostInput> make_handle_input(void* input) { return std::make_unique<HandleInput>(input); }

std::unique_ptr<HostOutput> make_handle_output(void* output, void* input) {
  return std::make_unique<HandleOutput>(output, input);
}

HostStdio open_host_stdio() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HostStdio stdio;
  stdio.input = make_handle_input(input);
  stdio.output = make_handle_output(output, input);
  return stdio;
}

}  // namespace brisolt::host_link

#include "host_link/transport/host_stdio_win32.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <windows.h>

#include "host_link/process/termination.hpp"
#include "host_link/system/unjoined_thread.hpp"
#include "host_link/system/win32_error.hpp"

namespace brisolt::host_link {

namespace {

using Clock = std::chrono::steady_clock;

// As much output as a Linux pipe holds: writers wait for the host beyond it.
constexpr size_t OUTPUT_QUEUE_LIMIT = 64 * 1024;
// Input read ahead of the request loop, at most (beyond one request line).
constexpr size_t INPUT_READ_AHEAD = 64 * 1024;
// How often a write that is waiting on the host looks whether the host has
// closed our input.
constexpr std::chrono::milliseconds INPUT_CHECK_PERIOD{250};

// A read that succeeds with no bytes. On a pipe it is a zero-byte write of
// the other end, not the end: a pipe ends with ERROR_BROKEN_PIPE once every
// writer has closed it. On a disk file, a console (Ctrl-Z), NUL or a socket
// it is the end, so that an empty input ends the bridge with status 0.
bool empty_read_ends_input(InputHandle::Kind kind) { return kind != InputHandle::Kind::pipe; }

class SystemInputHandle final : public InputHandle {
 public:
  explicit SystemInputHandle(HANDLE handle) : handle_(handle) {}

  Kind kind() override {
    switch (::GetFileType(handle_)) {
      case FILE_TYPE_DISK:
        return Kind::file;
      case FILE_TYPE_CHAR:
        return Kind::character;
      case FILE_TYPE_PIPE: {
        // A socket is of this type too; only a pipe has pipe information.
        DWORD flags = 0;
        return ::GetNamedPipeInfo(handle_, &flags, nullptr, nullptr, nullptr) ? Kind::pipe : Kind::socket;
      }
      default:
        return Kind::unknown;
    }
  }

  Read read(char* buffer, size_t size) override {
    DWORD got = 0;
    if (!::ReadFile(handle_, buffer, static_cast<DWORD>(size), &got, nullptr)) return {0, ::GetLastError()};
    return {got, ERROR_SUCCESS};
  }

 private:
  HANDLE handle_;
};

// Reads standard input with ReadFile (raw bytes, whatever the handle is) on
// a thread of its own, a little ahead of the request loop, so that the end
// of input is known even while the request thread waits on its output:
// Windows has no wait for "this pipe was closed" beside a blocking write.
// Nor can it wait on an anonymous pipe together with our output, so a
// closed output is noticed when the bridge next writes, not while it waits
// for requests.
class HandleInput final : public HostInput {
 public:
  explicit HandleInput(std::unique_ptr<InputHandle> handle)
      : state_(std::make_shared<State>()), waker_(state_->mutex, state_->changed) {
    if (!handle) {
      state_->ended = true;
      return;
    }
    start_unjoined_thread(
        [state = state_, handle = std::shared_ptr<InputHandle>(std::move(handle))] { run(*state, *handle); });
  }
  ~HandleInput() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->changed.notify_all();
  }

  size_t read(char* buffer, size_t size) override {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    const StopSignal& shutdown = shutdown_requested();
    s.changed.wait(lock, [&] { return !s.bytes.empty() || s.ended || !s.failure.empty() || shutdown.raised(); });
    if (shutdown.raised()) throw ShutdownInProgress();
    if (s.bytes.empty()) {
      if (!s.failure.empty()) throw std::runtime_error(s.failure);
      return 0;
    }
    const size_t n = std::min(size, s.bytes.size());
    s.bytes.copy(buffer, n);
    s.bytes.erase(0, n);
    s.changed.notify_all();
    return n;
  }

  // When the host closed our input (or reading it failed), once it has.
  std::function<std::optional<Clock::time_point>()> ended_check() const {
    return [state = state_]() -> std::optional<Clock::time_point> {
      std::lock_guard lock(state->mutex);
      if (!state->ended && state->failure.empty()) return std::nullopt;
      return state->ended_at;
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string bytes;  // read, not yet taken
    bool ended = false;
    std::string failure;
    Clock::time_point ended_at{};  // when it ended or failed
    bool closed = false;           // the reading side is gone
  };

  static void run(State& s, InputHandle& handle) {
    const bool empty_read_ends = empty_read_ends_input(handle.kind());
    std::vector<char> chunk(INPUT_READ_AHEAD);
    for (;;) {
      {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return s.bytes.size() < INPUT_READ_AHEAD || s.closed; });
        if (s.closed) return;
      }
      const InputHandle::Read got = handle.read(chunk.data(), chunk.size());
      const bool ok = got.error == ERROR_SUCCESS;
      if (ok && got.bytes == 0 && !empty_read_ends) continue;
      std::lock_guard lock(s.mutex);
      if (ok && got.bytes > 0) {
        s.bytes.append(chunk.data(), got.bytes);
      } else if (ok || got.error == ERROR_BROKEN_PIPE || got.error == ERROR_HANDLE_EOF) {
        s.ended = true;
      } else {
        s.failure = "Reading the host's requests failed: " + win32_error_text(got.error) + ".";
      }
      if (s.ended || !s.failure.empty()) s.ended_at = Clock::now();
      s.changed.notify_all();
      if (s.ended || !s.failure.empty()) return;
    }
  }

  std::shared_ptr<State> state_;
  ShutdownWaker waker_;
};

// Writes standard output on a thread of its own, from a queue of whole
// lines. WriteFile on an anonymous pipe cannot be given up on halfway, so no
// writer ever calls it: a writer only queues its lines, waiting for room when
// the host is slow to read, and a background writer gives up on that wait as
// soon as its stop signal is raised. A line in the queue is written whole,
// so the output never holds a broken line.
class HandleOutput final : public HostOutput {
 public:
  HandleOutput(HANDLE output, std::function<std::optional<Clock::time_point>()> input_ended,
               std::function<void()> when_gone)
      : state_(std::make_shared<State>()),
        input_ended_(std::move(input_ended)),
        when_gone_(std::move(when_gone)),
        waker_(state_->mutex, state_->changed) {
    state_->output = output;
    start_unjoined_thread([state = state_] { run(*state); });
  }
  // The output thread may still be blocked on a host that does not read: it
  // keeps the state it shares alive and ends after its write.
  ~HandleOutput() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->changed.notify_all();
  }

  void write_line(std::string_view lines) override { queue(lines, nullptr); }

  bool write_line(std::string_view lines, const StopSignal& stop) override { return queue(lines, &stop); }

  void stop(StopSignal& stop) override {
    stop.raise();
    { std::lock_guard lock(state_->mutex); }  // a writer between its check and its wait sees the flag
    state_->changed.notify_all();
  }

  bool finish() noexcept override {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    uint64_t seen = s.progress;
    auto last_progress = Clock::now();
    const auto finish_by = Clock::now() + FINISH_GRACE;
    while (s.queued > 0 && !s.failed) {
      if (shutdown_requested().raised() && Clock::now() >= finish_by) return false;
      s.changed.wait_for(lock, INPUT_CHECK_PERIOD);
      if (s.progress != seen) {
        seen = s.progress;
        last_progress = Clock::now();
      } else if (Clock::now() - last_progress >= HOST_GONE_GRACE) {
        return false;  // the host reads nothing more
      }
    }
    return s.queued == 0;
  }

 private:
  struct State {
    HANDLE output = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;  // the front one is being written
    size_t queued = 0;              // bytes in lines
    uint64_t progress = 0;          // lines written so far
    uint64_t queued_lines = 0;      // lines queued so far
    bool failed = false;
    std::string failure;
    bool closed = false;  // the writer side is gone: write nothing more
  };

  // What one writer has seen of the output thread's progress: since this
  // write began or the host's last read, whichever is later.
  struct Watch {
    uint64_t seen_progress;
    Clock::time_point last_progress;
  };

  // A background writer (with `stop`) only queues its lines. The request
  // thread also waits until its lines have been handed to the system, so
  // that a closed output fails the response that finds it.
  bool queue(std::string_view lines, const StopSignal* stop) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    Watch watch{s.progress, Clock::now()};
    const StopSignal& shutdown = shutdown_requested();
    for (;;) {
      if (s.failed) throw std::runtime_error(s.failure);
      // Once the bridge is asked to end, no new line is queued.
      if (shutdown.raised()) {
        if (stop == nullptr) throw ShutdownInProgress();
        return false;
      }
      if (stop != nullptr && stop->raised()) return false;
      if (s.queued == 0 || s.queued + lines.size() <= OUTPUT_QUEUE_LIMIT) break;
      wait_on_host(lock, watch);
    }
    s.lines.emplace_back(lines);
    s.queued += lines.size();
    const uint64_t ticket = ++s.queued_lines;
    s.changed.notify_all();
    if (stop != nullptr) return true;
    while (s.progress < ticket) {
      if (s.failed) throw std::runtime_error(s.failure);
      if (shutdown.raised()) throw ShutdownInProgress();
      wait_on_host(lock, watch);
    }
    return true;
  }

  // One wait of a writer for the output thread. A host found gone
  // (host_stdio.hpp) fails the output: this writer throws, and so does every
  // other one, waiting or not.
  void wait_on_host(std::unique_lock<std::mutex>& lock, Watch& watch) {
    State& s = *state_;
    if (s.progress != watch.seen_progress) {
      watch.seen_progress = s.progress;
      watch.last_progress = Clock::now();
    }
    s.changed.wait_for(lock, INPUT_CHECK_PERIOD);
    if (s.failed) throw std::runtime_error(s.failure);
    if (s.progress != watch.seen_progress) {
      watch.seen_progress = s.progress;
      watch.last_progress = Clock::now();
      return;
    }
    if (Clock::now() - watch.last_progress < HOST_GONE_GRACE) return;
    lock.unlock();
    const std::optional<Clock::time_point> input_ended_at = input_ended_();
    lock.lock();
    if (s.failed) throw std::runtime_error(s.failure);
    if (!input_ended_at || Clock::now() - std::max(watch.last_progress, *input_ended_at) < HOST_GONE_GRACE) return;
    if (s.progress == watch.seen_progress) {
      s.failed = true;
      s.failure = host_gone_text(HOST_GONE_GRACE);
      s.changed.notify_all();
      const std::string failure = s.failure;
      if (when_gone_) {
        lock.unlock();
        when_gone_();
        lock.lock();
      }
      throw std::runtime_error(failure);
    }
  }

  static void run(State& s) {
    std::unique_lock lock(s.mutex);
    for (;;) {
      s.changed.wait(lock, [&] { return !s.lines.empty() || s.closed; });
      if (s.closed) return;
      const std::string& front = s.lines.front();
      lock.unlock();
      const DWORD error = write_all(s.output, front);
      lock.lock();
      if (error != ERROR_SUCCESS) {
        s.failed = true;
        s.failure = "Writing to the host failed: " + win32_error_text(error) + ".";
        s.lines.clear();
        s.queued = 0;
        s.changed.notify_all();
        return;
      }
      s.queued -= front.size();
      s.lines.pop_front();
      ++s.progress;
      s.changed.notify_all();
    }
  }

  static DWORD write_all(HANDLE output, std::string_view data) {
    while (!data.empty()) {
      DWORD written = 0;
      if (!::WriteFile(output, data.data(), static_cast<DWORD>(data.size()), &written, nullptr))
        return ::GetLastError();
      data.remove_prefix(written);
    }
    return ERROR_SUCCESS;
  }

  std::shared_ptr<State> state_;
  std::function<std::optional<Clock::time_point>()> input_ended_;
  std::function<void()> when_gone_;  // runs once, when the host is found gone
  ShutdownWaker waker_;
};

}  // namespace

HostStdio make_handle_stdio(void* input, void* output, std::function<void()> when_gone) {
  std::unique_ptr<InputHandle> handle;
  if (input != nullptr && input != INVALID_HANDLE_VALUE) handle = std::make_unique<SystemInputHandle>(input);
  return make_handle_stdio(std::move(handle), output, std::move(when_gone));
}

HostStdio make_handle_stdio(std::unique_ptr<InputHandle> input, void* output, std::function<void()> when_gone) {
  auto handle_input = std::make_unique<HandleInput>(std::move(input));
  auto ended = handle_input->ended_check();
  HostStdio stdio;
  stdio.input = std::move(handle_input);
  stdio.output = std::make_unique<HandleOutput>(output, std::move(ended), std::move(when_gone));
  return stdio;
}

HostStdio open_host_stdio() {
  // A host found gone cuts the request in progress short, as a console
  // control event does, and the bridge ends with status 1.
  return make_handle_stdio(::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE), request_shutdown);
}

}  // namespace brisolt::host_link

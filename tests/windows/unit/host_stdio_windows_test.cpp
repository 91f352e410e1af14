// The Windows sides of the host's input and output, over pipes of the
// test's own: lines arrive whole and in order, a background writer waiting
// on a host that does not read gives up when stopped, a closed output is a
// failure, and the input ends when the host closes it. The input's end on
// each kind of handle, over the system's handles where Wine has them and
// over scripted ones for what Wine cannot show (it drops a zero-byte write
// to a pipe).

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include "fake_input_handle.hpp"
#include "host_link/process/stop_signal.hpp"
#include "host_link/system/unjoined_thread.hpp"
#include "host_link/transport/host_stdio_win32.hpp"

namespace brisolt::host_link {
namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  Pipe() { EXPECT_TRUE(::CreatePipe(&read_, &write_, nullptr, 4096)); }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_ != nullptr) ::CloseHandle(read_);
    read_ = nullptr;
  }
  void close_write() {
    if (write_ != nullptr) ::CloseHandle(write_);
    write_ = nullptr;
  }
  // Reads until `count` bytes have come or the pipe ends.
  std::string read(size_t count) {
    std::string got;
    char chunk[4096];
    while (got.size() < count) {
      DWORD n = 0;
      if (!::ReadFile(read_, chunk, static_cast<DWORD>(std::min(sizeof chunk, count - got.size())), &n, nullptr) ||
          n == 0)
        break;
      got.append(chunk, n);
    }
    return got;
  }
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
};

std::string numbered_line(int i, size_t width = 100) {
  std::string line = "{\"n\":" + std::to_string(i) + ",\"pad\":\"";
  line.append(width, 'x');
  return line + "\"}\n";
}

TEST(HandleOutput, LinesOfEveryWriterArriveWholeAndInOrder) {
  Pipe output;
  Pipe input;
  HostStdio stdio = make_handle_stdio(input.read_, output.write_);
  auto& out = stdio.output;
  constexpr int COUNT = 2000;
  std::string expected_main, expected_background;
  for (int i = 0; i < COUNT; ++i) {
    expected_main += numbered_line(i);
    expected_background += numbered_line(-i, 37);
  }
  std::thread background([&] {
    StopSignal stop;
    for (int i = 0; i < COUNT; ++i) ASSERT_TRUE(out->write_line(numbered_line(-i, 37), stop));
  });
  std::thread reader_side([&] {
    for (int i = 0; i < COUNT; ++i) out->write_line(numbered_line(i));
  });
  const std::string got = output.read(expected_main.size() + expected_background.size());
  background.join();
  reader_side.join();
  // Each writer's lines keep their order, and no line is broken by another.
  std::string main_lines, background_lines;
  size_t start = 0;
  while (start < got.size()) {
    const size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = got.substr(start, end - start + 1);
    (line.size() < 80 ? background_lines : main_lines) += line;  // the background's lines are the short ones
    start = end + 1;
  }
  EXPECT_EQ(main_lines, expected_main);
  EXPECT_EQ(background_lines, expected_background);
  out->finish();
}

TEST(HandleOutput, ABackgroundWriterWaitingOnAHostThatDoesNotReadGivesUpWhenStopped) {
  Pipe output;
  Pipe input;
  HostStdio stdio = make_handle_stdio(input.read_, output.write_);
  auto& out = stdio.output;
  StopSignal stop;
  std::promise<bool> gave_up;
  std::thread writer([&] {
    // Far more than the pipe and the queue hold: the writer ends up waiting.
    for (int i = 0; i < 10'000; ++i) {
      if (!out->write_line(numbered_line(i, 1000), stop)) {
        gave_up.set_value(true);
        return;
      }
    }
    gave_up.set_value(false);
  });
  std::this_thread::sleep_for(500ms);
  out->stop(stop);
  auto result = gave_up.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "the writer still waits on the host";
  EXPECT_TRUE(result.get());
  writer.join();
}

TEST(HandleOutput, AnOutputClosedByTheHostFailsTheNextWrites) {
  Pipe output;
  Pipe input;
  HostStdio stdio = make_handle_stdio(input.read_, output.write_);
  auto& out = stdio.output;
  output.close_read();
  // The first line may be taken before the failure is known; the next ones fail.
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) {
          out->write_line(numbered_line(i));
          std::this_thread::sleep_for(10ms);
        }
      },
      std::runtime_error);
  StopSignal stop;
  EXPECT_THROW(out->write_line(numbered_line(0), stop), std::runtime_error);
  out->finish();
}

TEST(HandleStdio, AResponseTheHostLeavesUnreadAfterClosingTheInputFails) {
  Pipe output;
  Pipe input;
  HostStdio stdio = make_handle_stdio(input.read_, output.write_);
  input.close_write();
  char buffer[16];
  EXPECT_EQ(stdio.input->read(buffer, sizeof buffer), 0u);
  // Far more than the pipe and the queue hold, and nobody reads.
  EXPECT_THROW(
      {
        for (int i = 0; i < 10'000; ++i) stdio.output->write_line(numbered_line(i, 1000));
      },
      std::runtime_error);
}

// A background writer waiting for room is let go as the request thread is
// once the host has closed the input and reads nothing; the bridge is told
// once, and every later write fails at once.
TEST(HandleStdio, EveryWriterIsLetGoWhenTheHostClosedTheInputAndReadsNothing) {
  Pipe output;
  Pipe input;
  int found_gone = 0;
  HostStdio stdio = make_handle_stdio(input.read_, output.write_, [&] { ++found_gone; });
  StopSignal stop;
  auto events = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10'000; ++i)
      if (!stdio.output->write_line(numbered_line(i, 1000), stop)) return;
  });
  ASSERT_EQ(events.wait_for(2s), std::future_status::timeout) << "input is still open: keep waiting";
  input.close_write();
  // The host read nothing for two seconds, but the grace counts from the end
  // of its input.
  EXPECT_EQ(events.wait_for(500ms), std::future_status::timeout) << "let go before the grace after the end of input";
  ASSERT_EQ(events.wait_for(20s), std::future_status::ready) << "the writer still waits on a host that is gone";
  EXPECT_THROW(events.get(), std::runtime_error);
  EXPECT_EQ(found_gone, 1);
  EXPECT_THROW(stdio.output->write_line(numbered_line(0)), std::runtime_error);
  EXPECT_EQ(found_gone, 1);
}

TEST(HandleInput, ReadsRawBytesAndEndsWhenTheHostClosesIt) {
  Pipe input;
  HostStdio stdio = make_handle_stdio(input.read_, nullptr);
  auto& in = stdio.input;
  const std::string sent("{\"id\":1}\r\n\x00\xff", 12);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(input.write_, sent.data(), static_cast<DWORD>(sent.size()), &written, nullptr));
  input.close_write();
  std::string got;
  char buffer[64];
  for (;;) {
    const size_t n = in->read(buffer, sizeof buffer);
    if (n == 0) break;
    got.append(buffer, n);
  }
  EXPECT_EQ(got, sent);
}

// What an input gave before its end or its failure.
struct InputOutcome {
  std::string bytes;
  std::optional<std::string> failure;
};

InputOutcome read_to_end(HostInput& in) {
  InputOutcome outcome;
  char buffer[64];
  try {
    for (;;) {
      const size_t n = in.read(buffer, sizeof buffer);
      if (n == 0) break;
      outcome.bytes.append(buffer, n);
    }
  } catch (const std::runtime_error& error) {
    outcome.failure = error.what();
  }
  return outcome;
}

// A read that succeeds with no bytes ends the input on every kind of handle
// but a pipe, where it is the host's zero-byte write and only a broken pipe
// is the end.
TEST(HandleInput, AZeroByteReadEndsTheInputOnEveryHandleButAPipe) {
  using Kind = InputHandle::Kind;
  constexpr uint32_t SUCCESS = 0;
  struct Case {
    const char* what;
    Kind kind;
    std::vector<testing::ScriptedRead> script;
    std::string bytes;  // what the input gives before its end
    size_t reads;       // how many reads the reader makes
  };
  const std::vector<Case> cases = {
      {"pipe: zero-byte writes between requests",
       Kind::pipe,
       {{"{\"id\":1}\n", SUCCESS}, {"", SUCCESS}, {"", SUCCESS}, {"{\"id\":2}\n", SUCCESS}, {"", ERROR_BROKEN_PIPE}},
       "{\"id\":1}\n{\"id\":2}\n",
       5},
      {"pipe: only a zero-byte write", Kind::pipe, {{"", SUCCESS}, {"", ERROR_BROKEN_PIPE}}, "", 2},
      {"disk file",
       Kind::file,
       {{"{\"id\":1}\n", SUCCESS}, {"", SUCCESS}, {"{\"id\":2}\n", SUCCESS}},
       "{\"id\":1}\n",
       2},
      {"empty disk file", Kind::file, {{"", SUCCESS}, {"{\"id\":2}\n", SUCCESS}}, "", 1},
      {"disk file ending with ERROR_HANDLE_EOF", Kind::file, {{"x", SUCCESS}, {"", ERROR_HANDLE_EOF}}, "x", 2},
      {"console: Ctrl-Z",
       Kind::character,
       {{"{\"id\":1}\r\n", SUCCESS}, {"", SUCCESS}, {"more", SUCCESS}},
       "{\"id\":1}\r\n",
       2},
      {"socket shut down by the host", Kind::socket, {{"x", SUCCESS}, {"", SUCCESS}, {"more", SUCCESS}}, "x", 2},
      {"handle of unknown kind", Kind::unknown, {{"", SUCCESS}, {"more", SUCCESS}}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reads = std::make_shared<std::atomic<size_t>>(0);
    HostStdio stdio =
        make_handle_stdio(std::make_unique<testing::ScriptedInputHandle>(c.kind, c.script, reads), nullptr);
    const InputOutcome outcome = read_to_end(*stdio.input);
    EXPECT_EQ(outcome.bytes, c.bytes);
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_EQ(reads->load(), c.reads);
  }
}

TEST(HandleInput, AFailedReadFailsTheInputAfterWhatCameBefore) {
  auto reads = std::make_shared<std::atomic<size_t>>(0);
  HostStdio stdio =
      make_handle_stdio(std::make_unique<testing::ScriptedInputHandle>(
                            InputHandle::Kind::pipe,
                            std::vector<testing::ScriptedRead>{{"x", 0}, {"", 0}, {"", ERROR_ACCESS_DENIED}}, reads),
                        nullptr);
  const InputOutcome outcome = read_to_end(*stdio.input);
  EXPECT_EQ(outcome.bytes, "x");
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->rfind("Reading the host's requests failed: ", 0), 0u) << *outcome.failure;
  EXPECT_EQ(reads->load(), 3u);
}

// The system's handles of each kind the host may give as the input.
class InputSource {
 public:
  virtual ~InputSource() = default;
  virtual HANDLE handle() = 0;
};

class PipeSource final : public InputSource {
 public:
  // Sends `parts` with a zero-byte write between each two, then closes.
  explicit PipeSource(const std::vector<std::string>& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
      DWORD written = 0;
      if (i > 0) {
        EXPECT_TRUE(::WriteFile(pipe_.write_, "", 0, &written, nullptr));
      }
      EXPECT_TRUE(::WriteFile(pipe_.write_, parts[i].data(), static_cast<DWORD>(parts[i].size()), &written, nullptr));
    }
    pipe_.close_write();
  }
  HANDLE handle() override { return pipe_.read_; }

 private:
  Pipe pipe_;
};

class FileSource final : public InputSource {
 public:
  explicit FileSource(const std::string& contents) {
    wchar_t dir[MAX_PATH], path[MAX_PATH];
    EXPECT_NE(::GetTempPathW(MAX_PATH, dir), 0u);
    EXPECT_NE(::GetTempFileNameW(dir, L"bri", 0, path), 0u);
    handle_ = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(handle_, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr));
    EXPECT_EQ(::SetFilePointer(handle_, 0, nullptr, FILE_BEGIN), 0u);
  }
  ~FileSource() override { ::CloseHandle(handle_); }
  HANDLE handle() override { return handle_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

class NulSource final : public InputSource {
 public:
  NulSource()
      : handle_(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  ~NulSource() override { ::CloseHandle(handle_); }
  HANDLE handle() override { return handle_; }

 private:
  HANDLE handle_;
};

// The bridge's end of a TCP connection over loopback whose other end sent
// `contents` and shut down its sending side: every read from then on gives
// no bytes.
class SocketSource final : public InputSource {
 public:
  explicit SocketSource(const std::string& contents) {
    WSADATA data;
    EXPECT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    // Without WSA_FLAG_OVERLAPPED: ReadFile without an OVERLAPPED waits on it.
    const SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    bridge_ = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    EXPECT_EQ(::connect(bridge_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    host_ = ::accept(listener, nullptr, nullptr);
    ::closesocket(listener);
    EXPECT_EQ(::send(host_, contents.data(), static_cast<int>(contents.size()), 0), static_cast<int>(contents.size()));
    EXPECT_EQ(::shutdown(host_, SD_SEND), 0);
  }
  ~SocketSource() override {
    ::closesocket(bridge_);
    ::closesocket(host_);
    ::WSACleanup();
  }
  HANDLE handle() override { return reinterpret_cast<HANDLE>(bridge_); }

 private:
  SOCKET bridge_ = INVALID_SOCKET;
  SOCKET host_ = INVALID_SOCKET;
};

TEST(HandleInput, EachKindOfHandleGivesItsBytesAndEnds) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<InputSource>()> make;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      // Wine drops the zero-byte writes; Windows delivers them as reads of no bytes.
      {"pipe with zero-byte writes",
       [] {
         return std::make_unique<PipeSource>(std::vector<std::string>{"{\"id\":1}\n", "{\"id\":2}\n", "x"});
       },
       "{\"id\":1}\n{\"id\":2}\nx"},
      {"disk file", [] { return std::make_unique<FileSource>("{\"id\":1}\r\n{\"id\":2}"); },
       "{\"id\":1}\r\n{\"id\":2}"},
      {"empty disk file", [] { return std::make_unique<FileSource>(""); }, ""},
      {"NUL", [] { return std::make_unique<NulSource>(); }, ""},
      {"socket shut down by the host", [] { return std::make_unique<SocketSource>("{\"id\":1}\n"); }, "{\"id\":1}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = c.make();
    HostStdio stdio = make_handle_stdio(source->handle(), nullptr);
    // A reader that never sees the end would keep this test waiting for good:
    // it is given 20 s, and what it holds is left to it.
    auto outcome = std::make_shared<std::promise<InputOutcome>>();
    auto result = outcome->get_future();
    start_unjoined_thread([outcome, in = stdio.input.get()] { outcome->set_value(read_to_end(*in)); });
    if (result.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the input has not ended";
      (void)stdio.input.release();
      (void)source.release();  // never closed under the reader
      continue;
    }
    const InputOutcome got = result.get();
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.failure, std::nullopt);
  }
}

}  // namespace
}  // namespace brisolt::host_link

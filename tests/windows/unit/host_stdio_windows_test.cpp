// The Windows sides of the host's input and output, over pipes of the
// test's own: lines arrive whole and in order, a background writer waiting
// on a host that does not read gives up when stopped, a closed output is a
// failure, and the input ends when the host closes it.

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include "host_link/transport/host_stdio_win32.hpp"
#include "host_link/process/stop_signal.hpp"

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
      if (!::ReadFile(read_, chunk, static_cast<DWORD>(std::min(sizeof chunk, count - got.size())), &n, nullptr) || n == 0)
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

}  // namespace
}  // namespace brisolt::host_link

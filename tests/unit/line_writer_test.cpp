// The line writer against a real pipe that the test keeps full: background
// writers give up on their stop signal without breaking a line, and the
// request thread is let go once the host has closed our input.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "host_link/transport/fd_line_writer.hpp"
#include "host_link/process/termination.hpp"
#include "emulation.hpp"

namespace brisolt::host_link {
namespace {

using namespace std::chrono_literals;

constexpr size_t PAGE = 4096;

class FullPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    // Whole lines of one page each: a write of at most a page is all or nothing.
    const std::string filler = std::string(PAGE - 1, 'f') + "\n";
    while (::write(fds_[1], filler.data(), filler.size()) == static_cast<ssize_t>(filler.size())) ++fillers_;
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Everything in the pipe, waiting up to `quiet` for more after each read.
  std::string drain(std::chrono::milliseconds quiet = 200ms) {
    std::string all;
    char chunk[65536];
    for (;;) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return all;
      const ssize_t n = ::read(fds_[0], chunk, sizeof chunk);
      if (n <= 0) return all;
      all.append(chunk, static_cast<size_t>(n));
    }
  }
  void read_exactly(size_t count) {
    std::string buffer(count, '\0');
    size_t got = 0;
    while (got < count) got += static_cast<size_t>(::read(fds_[0], buffer.data() + got, count - got));
  }

  int fds_[2] = {-1, -1};
  size_t fillers_ = 0;
};

TEST_F(FullPipeTest, StoppedWriterLeavesItsBegunLineForTheNextWriter) {
  FdLineWriter writer(fds_[1]);
  StopSignal stop;
  const std::string big = std::string(3 * PAGE, 'b') + "\n" + "second-line-never-begun\n";
  auto background = std::async(std::launch::async, [&] { return writer.write_line(big, stop); });
  ASSERT_EQ(background.wait_for(100ms), std::future_status::timeout) << "wrote into a full pipe";
  read_exactly(PAGE);  // room for one page of the big line, no more
  std::this_thread::sleep_for(50ms);
  writer.stop(stop);
  ASSERT_EQ(background.wait_for(2s), std::future_status::ready) << "stop did not end the wait";
  EXPECT_FALSE(background.get());

  auto next = std::async(std::launch::async, [&] { writer.write_line("next\n"); });
  const std::string rest = drain();
  ASSERT_EQ(next.wait_for(2s), std::future_status::ready);
  const std::string expected_tail = std::string(3 * PAGE, 'b') + "\n" + "next\n";
  ASSERT_GE(rest.size(), expected_tail.size());
  EXPECT_EQ(rest.substr(rest.size() - expected_tail.size()), expected_tail)
      << "the begun line must be completed before anything else, and the unbegun one dropped";
  EXPECT_EQ(rest.size(), (fillers_ - 1) * PAGE + expected_tail.size());
}

TEST_F(FullPipeTest, BatchOfShortLinesNeverLeavesABrokenLine) {
  FdLineWriter writer(fds_[1]);
  StopSignal stop;
  std::string batch;
  for (int i = 0; batch.size() < 3 * PAGE; ++i) batch += "{\"n\":" + std::to_string(1000 + i) + ",\"pad\":\"" + std::string(90, 'p') + "\"}\n";
  auto background = std::async(std::launch::async, [&] { return writer.write_line(batch, stop); });
  read_exactly(PAGE);  // room for part of the batch, ending anywhere in a line
  std::this_thread::sleep_for(50ms);
  writer.stop(stop);
  ASSERT_EQ(background.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(background.get());
  const std::string rest = drain();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), '\n') << "a line of the batch was begun and left broken";
  EXPECT_NE(rest.find("{\"n\":1000,"), std::string::npos) << "the room was not used";
}

TEST_F(FullPipeTest, ShutdownEndsEveryWaitingWriterAndNoLineIsBegunAfterIt) {
  BRISOLT_THREADSAFE_DEATH_TEST();
  // The request to end is process-wide and stays raised: in a child of its own.
  EXPECT_EXIT(
      {
        FdLineWriter writer(fds_[1]);
        StopSignal stop;
        auto background = std::async(std::launch::async, [&] { return writer.write_line("event\n", stop); });
        auto answer = std::async(std::launch::async, [&] { writer.write_line("answer\n"); });
        std::this_thread::sleep_for(100ms);
        request_shutdown();
        if (background.wait_for(2s) != std::future_status::ready || background.get()) ::_exit(3);
        if (answer.wait_for(2s) != std::future_status::ready) ::_exit(4);
        try {
          answer.get();
          ::_exit(5);
        } catch (const ShutdownInProgress&) {
        }
        read_exactly(PAGE);  // room again: still nothing new is begun
        try {
          writer.write_line("late\n");
          ::_exit(6);
        } catch (const ShutdownInProgress&) {
        }
        const std::string written = drain();
        for (const char* line : {"event", "answer", "late"})
          if (written.find(line) != std::string::npos) ::_exit(7);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FullPipeTest, WriterWaitingForItsTurnGivesUpOnItsOwnSignal) {
  FdLineWriter writer(fds_[1]);
  StopSignal first_stop, second_stop;
  auto first = std::async(std::launch::async, [&] { return writer.write_line("first\n", first_stop); });
  std::this_thread::sleep_for(50ms);
  auto second = std::async(std::launch::async, [&] { return writer.write_line("second\n", second_stop); });
  std::this_thread::sleep_for(50ms);
  writer.stop(second_stop);
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready) << "a writer waiting for its turn was not woken";
  EXPECT_FALSE(second.get());
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  writer.stop(first_stop);
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_EQ(drain().find("second"), std::string::npos);
}

TEST_F(FullPipeTest, RaisedSignalWritesNothing) {
  FdLineWriter writer(fds_[1]);
  StopSignal stop;
  writer.stop(stop);
  EXPECT_FALSE(writer.write_line("late\n", stop));
  EXPECT_EQ(drain().find("late"), std::string::npos);
}

TEST_F(FullPipeTest, RequestThreadIsLetGoWhenTheHostClosedInputAndReadsNothing) {
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  FdLineWriter writer(fds_[1]);
  writer.give_up_when_input_hangs_up(input[0], 150ms);
  auto answer = std::async(std::launch::async, [&] { writer.write_line("answer\n"); });
  ASSERT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "input is still open: keep waiting";
  ::close(input[1]);
  ASSERT_EQ(answer.wait_for(2s), std::future_status::ready);
  EXPECT_THROW(answer.get(), std::runtime_error);
  ::close(input[0]);
}

TEST_F(FullPipeTest, HostThatClosedInputButStillReadsGetsEveryLine) {
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ::close(input[1]);
  FdLineWriter writer(fds_[1]);
  writer.give_up_when_input_hangs_up(input[0], 150ms);
  auto answers = std::async(std::launch::async, [&] {
    for (int i = 0; i < 8; ++i) writer.write_line(std::string(PAGE - 1, 'a') + "\n");
  });
  // A slow reader: a page every 100 ms, well inside the grace each time.
  for (size_t i = 0; i < fillers_ + 8; ++i) {
    std::this_thread::sleep_for(i < 10 ? 100ms : 0ms);
    read_exactly(PAGE);
  }
  ASSERT_EQ(answers.wait_for(2s), std::future_status::ready);
  EXPECT_NO_THROW(answers.get());
  ::close(input[0]);
}

// A host that closed our input and reads nothing lets every writer go,
// wherever it waits: the one holding the turn (a background writer waiting
// for room) and the request thread waiting for its turn behind it.
TEST_F(FullPipeTest, EveryWriterIsLetGoWhenTheHostClosedInputAndReadsNothing) {
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  FdLineWriter writer(fds_[1]);
  std::atomic<int> found_gone{0};
  writer.give_up_when_input_hangs_up(input[0], 150ms, [&] { ++found_gone; });
  StopSignal stop;
  auto event = std::async(std::launch::async, [&] { return writer.write_line("event\n", stop); });
  std::this_thread::sleep_for(100ms);  // the event's writer holds the turn
  auto answer = std::async(std::launch::async, [&] { writer.write_line("answer\n"); });
  ASSERT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "input is still open: keep waiting";
  ASSERT_EQ(event.wait_for(0ms), std::future_status::timeout);
  ::close(input[1]);
  ASSERT_EQ(event.wait_for(2s), std::future_status::ready) << "the turn's holder waits on a host that is gone";
  EXPECT_THROW(event.get(), std::runtime_error);
  ASSERT_EQ(answer.wait_for(2s), std::future_status::ready) << "the request thread waits for its turn for ever";
  EXPECT_THROW(answer.get(), std::runtime_error);
  // From then on every write fails at once, also with room in the pipe.
  read_exactly(PAGE);
  EXPECT_THROW(writer.write_line("late\n"), std::runtime_error);
  EXPECT_THROW(writer.write_line("late\n", stop), std::runtime_error);
  EXPECT_EQ(drain().find("late"), std::string::npos);
  EXPECT_EQ(found_gone.load(), 1) << "the bridge is told once that its host is gone";
  ::close(input[0]);
}

// The grace counts from the end of input, not from when the writer began
// to wait: a host that stopped reading long before closing its input still
// gets the whole grace to read on.
TEST_F(FullPipeTest, GraceCountsFromTheEndOfInput) {
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  FdLineWriter writer(fds_[1]);
  writer.give_up_when_input_hangs_up(input[0], 400ms);
  StopSignal stop;
  auto event = std::async(std::launch::async, [&] { return writer.write_line("event\n", stop); });
  std::this_thread::sleep_for(600ms);  // longer than the grace, with input open
  ::close(input[1]);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(event.wait_for(0ms), std::future_status::timeout) << "given up before the grace from the end of input";
  read_exactly(PAGE);  // the host reads again: the event goes out
  ASSERT_EQ(event.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(event.get());
  EXPECT_NE(drain().find("event\n"), std::string::npos);
  ::close(input[0]);
}

}  // namespace
}  // namespace brisolt::host_link

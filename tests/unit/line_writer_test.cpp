// The line writer against a real pipe that the test keeps full: background
// writers give up on their stop signal without breaking a line, and the
// request thread is let go once the host has closed our input.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "emulation.hpp"
#include "host_link/process/termination.hpp"
#include "host_link/transport/fd_line_writer.hpp"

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

// A line of more than PIPE_BUF bytes is begun only once the host has read
// all before it, so a writer that gives up never leaves it broken.
TEST_F(FullPipeTest, StoppedWriterNeverBeginsALongLineThePipeCannotTakeWhole) {
  FdLineWriter writer(fds_[1]);
  StopSignal stop;
  const std::string big = std::string(3 * PAGE, 'b') + "\n";
  auto background = std::async(std::launch::async, [&] { return writer.write_line(big, stop); });
  read_exactly(PAGE);  // room for a page of the big line, not for all of it
  ASSERT_EQ(background.wait_for(100ms), std::future_status::timeout) << "began a line the pipe cannot take";
  writer.stop(stop);
  ASSERT_EQ(background.wait_for(2s), std::future_status::ready) << "stop did not end the wait";
  EXPECT_FALSE(background.get());

  auto next = std::async(std::launch::async, [&] { writer.write_line("next\n"); });
  const std::string rest = drain();
  ASSERT_EQ(next.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(rest.size(), (fillers_ - 1) * PAGE + 5) << "some of the big line went out";
  EXPECT_EQ(rest.substr(rest.size() - 5), "next\n");
  EXPECT_TRUE(writer.finish()) << "nothing was left broken";
}

// A line longer than the whole pipe cannot wait for room: begun into the
// empty pipe, its rest goes out before anyone else's line.
TEST_F(FullPipeTest, StoppedWriterLeavesALineLongerThanThePipeForTheNextWriter) {
  drain(0ms);
  const size_t pipe_size = static_cast<size_t>(::fcntl(fds_[1], F_GETPIPE_SZ));
  FdLineWriter writer(fds_[1]);
  StopSignal stop;
  const std::string huge = std::string(pipe_size + PAGE, 'h') + "\n";
  auto background = std::async(std::launch::async, [&] { return writer.write_line(huge + "never-begun\n", stop); });
  ASSERT_EQ(background.wait_for(100ms), std::future_status::timeout) << "the pipe took more than it holds";
  writer.stop(stop);
  ASSERT_EQ(background.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(background.get());

  auto next = std::async(std::launch::async, [&] { writer.write_line("next\n"); });
  const std::string rest = drain();
  ASSERT_EQ(next.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(rest, huge + "next\n") << "the begun line must be completed first, and the unbegun one dropped";
}

TEST_F(FullPipeTest, BatchOfShortLinesNeverLeavesABrokenLine) {
  FdLineWriter writer(fds_[1]);
  StopSignal stop;
  std::string batch;
  for (int i = 0; batch.size() < 3 * PAGE; ++i)
    batch += "{\"n\":" + std::to_string(1000 + i) + ",\"pad\":\"" + std::string(90, 'p') + "\"}\n";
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

// A host that reads a little at a time frees none of a full pipe's pages
// for longer than the grace, yet it reads: it is not gone.
TEST_F(FullPipeTest, HostThatClosedInputAndReadsLessThanAPageAtATimeIsNotGone) {
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ::close(input[1]);
  FdLineWriter writer(fds_[1]);
  writer.give_up_when_input_hangs_up(input[0], 150ms);
  auto answer = std::async(std::launch::async, [&] { writer.write_line(std::string(PAGE - 1, 'a') + "\n"); });
  // 256 bytes every 50 ms: a page every 800 ms.
  while (answer.wait_for(50ms) == std::future_status::timeout) read_exactly(256);
  EXPECT_NO_THROW(answer.get());
  ::close(input[0]);
}

// What finish() does with the rest of a begun line: a line longer than the
// pipe, its writer stopped once the pipe was full, and the host's input
// closed. The host then reads `step` bytes every 50 ms from a thread.
class BegunLineAtTheEndTest : public FullPipeTest {
 protected:
  void SetUp() override {
    FullPipeTest::SetUp();
    drain(0ms);
    ASSERT_EQ(::pipe2(input_, O_CLOEXEC), 0);
    writer_ = std::make_unique<FdLineWriter>(fds_[1]);
    writer_->give_up_when_input_hangs_up(input_[0], 150ms);
    const size_t pipe_size = static_cast<size_t>(::fcntl(fds_[1], F_GETPIPE_SZ));
    line_ = std::string(pipe_size + PAGE / 2, 'h') + "\n";
    StopSignal stop;
    auto background = std::async(std::launch::async, [&] { return writer_->write_line(line_, stop); });
    ASSERT_EQ(background.wait_for(100ms), std::future_status::timeout);
    writer_->stop(stop);
    ASSERT_EQ(background.wait_for(2s), std::future_status::ready);
    ASSERT_FALSE(background.get());
    ::close(input_[1]);
  }
  void TearDown() override {
    reading_ = false;
    if (reader_.joinable()) reader_.join();
    ::close(input_[0]);
    FullPipeTest::TearDown();
  }
  void read_slowly(size_t step) {
    reader_ = std::thread([this, step] {
      std::string chunk(step, '\0');
      while (reading_) {
        std::this_thread::sleep_for(50ms);
        const ssize_t n = ::read(fds_[0], chunk.data(), step);
        if (n > 0) got_.append(chunk, 0, static_cast<size_t>(n));
      }
    });
  }
  std::string everything_read() {
    reading_ = false;
    reader_.join();
    return got_ + drain();
  }

  std::unique_ptr<FdLineWriter> writer_;
  int input_[2] = {-1, -1};
  std::string line_;
  std::thread reader_;
  std::atomic<bool> reading_{true};
  std::string got_;
};

TEST_F(BegunLineAtTheEndTest, IsFinishedForAHostThatReadsSlowerThanThePipeFreesPages) {
  read_slowly(512);  // a page every 400 ms, the grace 150 ms and FINISH_GRACE 250 ms
  EXPECT_TRUE(writer_->finish());
  EXPECT_EQ(everything_read(), line_);
}

TEST_F(BegunLineAtTheEndTest, IsGivenUpOnAHostThatReadsNothing) {
  EXPECT_FALSE(writer_->finish()) << "the host did not get the whole line";
}

TEST_F(BegunLineAtTheEndTest, GetsAtMostTheFinishGraceOnceTheBridgeIsAskedToEnd) {
  BRISOLT_THREADSAFE_DEATH_TEST();
  // The request to end is process-wide and stays raised: in a child of its own.
  EXPECT_EXIT(
      {
        read_slowly(512);
        request_shutdown();
        ::_exit(writer_->finish() ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A line longer than PIPE_BUF waits until the output surely has room for all
// of it, then goes out whole. On a pipe that is judged from the bytes the
// host has not read: 8 pages unread may fill every slot that the line
// needs, 4 cannot. A Unix stream socket takes a long line whole once the
// host has read what is before it.
struct LongLineCase {
  const char* name;
  bool socket;
  size_t line_size;
  std::vector<std::string> before;  // written first, left unread
  size_t read_before_it_goes;       // bytes of that the host reads
};

class LongLineTest : public ::testing::TestWithParam<LongLineCase> {};

TEST_P(LongLineTest, WaitsForSureRoomThenGoesOutWhole) {
  const LongLineCase& c = GetParam();
  int pair[2];
  if (c.socket) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  } else {
    ASSERT_EQ(::pipe2(pair, O_CLOEXEC), 0);
  }
  const int host = pair[c.socket ? 1 : 0], bridge = pair[c.socket ? 0 : 1];
  ::fcntl(bridge, F_SETFL, O_NONBLOCK);
  FdLineWriter writer(bridge);
  size_t before = 0;
  for (const auto& line : c.before) {
    writer.write_line(line);
    before += line.size();
  }
  const std::string long_line = std::string(c.line_size - 1, 'l') + "\n";
  StopSignal stop;
  auto background = std::async(std::launch::async, [&] { return writer.write_line(long_line, stop); });
  ASSERT_EQ(background.wait_for(100ms), std::future_status::timeout) << "began without sure room";
  const auto read_exactly = [&](size_t count) {
    std::string got(count, '\0');
    for (size_t have = 0; have < count;) {
      const ssize_t n = ::read(host, got.data() + have, count - have);
      if (n <= 0) return std::string();
      have += static_cast<size_t>(n);
    }
    return got;
  };
  read_exactly(c.read_before_it_goes);
  ASSERT_EQ(background.wait_for(2s), std::future_status::ready) << "sure room, yet the line waits";
  EXPECT_TRUE(background.get());
  read_exactly(before - c.read_before_it_goes);
  EXPECT_EQ(read_exactly(long_line.size()), long_line);
  ::close(pair[0]);
  ::close(pair[1]);
}

INSTANTIATE_TEST_SUITE_P(Outputs, LongLineTest,
                         ::testing::Values(LongLineCase{"Pipe", false, 2 * PAGE + 1,
                                                        std::vector<std::string>(8, std::string(PAGE - 1, 'p') + "\n"),
                                                        4 * PAGE},
                                           LongLineCase{"UnixStreamSocket", true, 2 * PAGE + 1, {"short\n"}, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brisolt::host_link

// The machine's own socket layer: the socket time-out's conversion, and the
// bounded close against a release that really waits in the kernel. A TCP socket with SO_LINGER whose peer reads
// nothing waits in its release, interruptibly, for its data to be taken,
// as an ISO-TP socket waits for its transfer and a J1939 socket for the
// echo of its last frame; this needs no CAN stack.

#include "can/socket_api.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisolt::can {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// How the sending end of a stalled connection holds its data: with its send
// buffer full, so that it takes no more (as an ISO-TP socket with a
// transfer running), or with room to spare (as a J1939 socket, writable
// while its last frame still awaits its echo).
enum class Stall { unwritable, writable };

// A loopback TCP connection whose sending end holds unsent data its peer
// never reads, and lingers `linger` seconds on close.
struct StalledConnection {
  int sender = -1;
  int receiver = -1;

  explicit StalledConnection(int linger, Stall stall = Stall::unwritable) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small fixed receive buffer on the peer (the accepted socket takes
    // the listener's), so that its window closes soon.
    const int small = 4096;
    check(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("listener failed");
    sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small send buffer fills soon; a large one keeps room beside what
    // the peer's closed window holds back.
    const int send_buffer = stall == Stall::unwritable ? small : 1 << 20;
    check(::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer));
    check(::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address));
    receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (receiver < 0) throw std::runtime_error("accept failed");
    check(::fcntl(sender, F_SETFL, O_NONBLOCK));
    const std::vector<char> chunk(65536, 'x');
    if (stall == Stall::unwritable) {
      // Fill the peer's receive buffer and the send buffer, until the
      // sender stays unwritable.
      for (;;) {
        while (::send(sender, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw std::runtime_error("filling failed");
        pollfd writable{sender, POLLOUT, 0};
        if (::poll(&writable, 1, 200) == 0) break;
      }
    } else {
      // More than the peer's window takes: the rest stays unsent, and the
      // sender stays writable.
      if (::send(sender, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) throw std::runtime_error("sending failed");
      std::this_thread::sleep_for(200ms);  // the peer's window closes
      int unsent = 0;
      pollfd writable{sender, POLLOUT, 0};
      if (::ioctl(sender, SIOCOUTQ, &unsent) != 0 || unsent == 0 || ::poll(&writable, 1, 0) != 1)
        throw std::runtime_error("the sender is not writable with data held back");
    }
    const ::linger wait{1, linger};
    check(::setsockopt(sender, SOL_SOCKET, SO_LINGER, &wait, sizeof wait));
  }
  ~StalledConnection() {
    if (sender >= 0) ::close(sender);
    ::close(receiver);
  }

  static void check(int rc) {
    if (rc != 0) throw std::runtime_error(std::string("socket set-up failed: ") + std::strerror(errno));
  }
};

// Whether the socket takes data or not, a release that waits on its peer is
// cut short.
TEST(SystemSocketApi, BoundedCloseCutsAWaitingReleaseShort) {
  auto& api = system_socket_api();
  struct Case {
    const char* name;
    Stall stall;
  };
  for (const auto& c : {Case{"unwritable", Stall::unwritable}, Case{"writable", Stall::writable}}) {
    SCOPED_TRACE(c.name);
    // A plain close of the same kind of socket waits for the whole linger.
    double plain = 0;
    {
      StalledConnection connection(1, c.stall);
      const auto started = Clock::now();
      EXPECT_EQ(api.close(connection.sender), 0);
      connection.sender = -1;
      plain = ms_since(started);
    }
    EXPECT_GT(plain, 900) << "the plain close waited in the kernel, which the bounded close must cut short";

    StalledConnection connection(20, c.stall);
    const auto started = Clock::now();
    EXPECT_EQ(api.close_bounded(connection.sender, 100ms), 0);
    const double bounded = ms_since(started);
    // Closed for real: the descriptor is gone.
    EXPECT_EQ(::fcntl(connection.sender, F_GETFD), -1);
    connection.sender = -1;
    std::printf(
        "[socket api] release waiting on a peer, %s sender: plain close (1 s linger) %.0f ms, bounded"
        " close (20 s linger, 100 ms grace) %.0f ms\n",
        c.name, plain, bounded);
    EXPECT_LT(bounded, 10000) << "the bounded close waited for the 20 s linger";
  }
}

TEST(SystemSocketApi, BoundedCloseLeavesNoSignalForTheThreadsNextCalls) {
  auto& api = system_socket_api();
  {
    StalledConnection connection(20);
    EXPECT_EQ(api.close_bounded(connection.sender, 10ms), 0);
    connection.sender = -1;
  }
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    EXPECT_FALSE(sigismember(&pending, signal)) << "signal " << signal << " left pending";
  // Calls that a signal would end early (poll is never restarted) run their
  // full course.
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  pollfd quiet{pipe_ends[0], POLLIN, 0};
  const auto started = Clock::now();
  EXPECT_EQ(::poll(&quiet, 1, 400), 0) << std::strerror(errno);
  EXPECT_GE(ms_since(started), 390);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(SystemSocketApi, BoundedCloseOfAnIdleSocketIsAPlainClose) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const auto started = Clock::now();
  EXPECT_EQ(system_socket_api().close_bounded(pair[0], 5s), 0);
  EXPECT_LT(ms_since(started), 4000) << "a socket that takes data does not wait for the grace";
  EXPECT_EQ(::fcntl(pair[0], F_GETFD), -1);
  // The peer sees the end at once.
  char byte = 0;
  EXPECT_EQ(::read(pair[1], &byte, 1), 0);
  ::close(pair[1]);
}

// ---- socket_time_out

struct TimeOutCase {
  double seconds;
  time_t whole;
  suseconds_t micros;
};

class SocketTimeOut : public ::testing::TestWithParam<TimeOutCase> {};

TEST_P(SocketTimeOut, RoundsUpToTheMicrosecondAndNeverToZero) {
  const timeval value = socket_time_out(GetParam().seconds);
  EXPECT_EQ(value.tv_sec, GetParam().whole) << GetParam().seconds;
  EXPECT_EQ(value.tv_usec, GetParam().micros) << GetParam().seconds;
}

INSTANTIATE_TEST_SUITE_P(Table, SocketTimeOut,
                         ::testing::Values(
                             // What remains of a deadline about to pass: never the zero that means no time-out.
                             TimeOutCase{0.4e-6, 0, 1}, TimeOutCase{1e-9, 0, 1}, TimeOutCase{0, 0, 1},
                             TimeOutCase{-0.5, 0, 1},
                             // A fraction of a microsecond above a whole one counts as the next.
                             TimeOutCase{1.5e-6, 0, 2}, TimeOutCase{1.0000004, 1, 1}, TimeOutCase{0.2499996, 0, 250000},
                             // Whole microseconds stay as they are.
                             TimeOutCase{1e-6, 0, 1}, TimeOutCase{0.1, 0, 100000}, TimeOutCase{0.25, 0, 250000},
                             TimeOutCase{0.999999, 0, 999999}, TimeOutCase{1, 1, 0}, TimeOutCase{1.5, 1, 500000},
                             TimeOutCase{2.5, 2, 500000}, TimeOutCase{9.999999, 9, 999999}, TimeOutCase{10, 10, 0},
                             // Large values: a day, and more than 32 bits of microseconds.
                             TimeOutCase{86400.25, 86400, 250000}, TimeOutCase{5000.000001, 5000, 1},
                             TimeOutCase{1e9, 1000000000, 0}));

}  // namespace
}  // namespace brisolt::can

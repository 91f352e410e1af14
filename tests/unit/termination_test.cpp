// The taker of requests to end, in a child process of its own each time (a
// death test): the signals it takes are blocked for the whole process.

#include "host_link/process/termination.hpp"

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "emulation.hpp"

namespace {

using brisolt::host_link::end_if_terminated;
using brisolt::host_link::listen_for_termination;
using brisolt::host_link::shutdown_requested;
using namespace std::chrono_literals;

// Waits up to `ms` for the shutdown request, as the request loop does.
bool shutdown_comes_within(int ms) {
  pollfd request{shutdown_requested().wait_handle(), POLLIN, 0};
  return ::poll(&request, 1, ms) == 1 && shutdown_requested().raised();
}

class Termination : public ::testing::Test {
 protected:
  // Each child starts from a fresh program: the taker's thread must be the
  // only one to see the signals.
  void SetUp() override { BRISOLT_THREADSAFE_DEATH_TEST(); }
};

TEST_F(Termination, FirstSignalRequestsShutdownAndTheCloseEndsByIt) {
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    EXPECT_EXIT(
        {
          listen_for_termination(10s);
          ::kill(::getpid(), number);
          if (!shutdown_comes_within(5000)) ::_exit(3);
          end_if_terminated();
          ::_exit(4);
        },
        ::testing::KilledBySignal(number), "")
        << "signal " << number;
  }
}

TEST_F(Termination, SecondSignalEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        listen_for_termination(10s);
        ::kill(::getpid(), SIGTERM);
        if (!shutdown_comes_within(5000)) ::_exit(3);
        ::kill(::getpid(), SIGINT);  // while the close would still run
        ::poll(nullptr, 0, 5000);
        ::_exit(4);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(Termination, CloseThatOutlastsTheLimitIsCutShort) {
  EXPECT_EXIT(
      {
        listen_for_termination(200ms);
        ::kill(::getpid(), SIGHUP);
        ::poll(nullptr, 0, 5000);  // a close that never ends
        ::_exit(4);
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

TEST_F(Termination, SignalTheParentIgnoredStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);  // as nohup starts a program
        listen_for_termination(10s);
        ::kill(::getpid(), SIGHUP);
        if (shutdown_comes_within(300)) ::_exit(3);
        end_if_terminated();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

#include <atomic>

#include <windows.h>

#include "host_link/process/termination.hpp"

namespace brisolt::host_link {

namespace {

// A program ended this way exits with CONTROL_C_EXIT (STATUS_CONTROL_C_EXIT),
// as one that Ctrl-C ends does.
constexpr DWORD NO_EVENT = 0xFFFFFFFFU;

std::atomic<DWORD> first_event{NO_EVENT};
std::atomic<DWORD> limit_ms{static_cast<DWORD>(SHUTDOWN_LIMIT.count())};

// The system runs this on a thread of its own, one per event. The request
// thread runs the close and ends the process; this thread ends it itself
// when a second event comes or the close takes longer than its limit. For
// the console being closed the system allows a few seconds, no more.
BOOL WINAPI on_control(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  DWORD none = NO_EVENT;
  if (!first_event.compare_exchange_strong(none, event)) ::ExitProcess(CONTROL_C_EXIT);
  request_shutdown();
  ::Sleep(limit_ms.load());
  ::ExitProcess(CONTROL_C_EXIT);
}

}  // namespace

void listen_for_termination(std::chrono::milliseconds limit) {
  limit_ms.store(static_cast<DWORD>(limit.count()));
  ::SetConsoleCtrlHandler(&on_control, TRUE);
}

void end_if_terminated() {
  if (first_event.load() != NO_EVENT) ::ExitProcess(CONTROL_C_EXIT);
}

}  // namespace brisolt::host_link

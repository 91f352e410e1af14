/*
 * Implements the stop request on a Windows event, so that one raise sets the flag and also ends a
 * wait on the handle.
 */
#include <stdexcept>
#include <string>

#include <windows.h>

#include "host_link/process/stop_signal.hpp"
#include "host_link/system/win32_error.hpp"

namespace brisolt::host_link {

StopSignal::StopSignal() {
  handle_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual reset: stays signalled
  // CreateEventW reports failure as null, not as INVALID_HANDLE_VALUE.
  if (handle_ == nullptr)
    throw std::runtime_error("A stop signal could not be created: " + win32_error_text(::GetLastError()) + ".");
}

StopSignal::~StopSignal() { ::CloseHandle(handle_); }

void StopSignal::raise() noexcept {
  // Stored before SetEvent, so a thread the event wakes already finds raised() true.
  raised_.store(true, std::memory_order_release);
  ::SetEvent(handle_);
}

}  // namespace brisolt::host_link

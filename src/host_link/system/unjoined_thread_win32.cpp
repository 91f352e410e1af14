#include <memory>
#include <stdexcept>
#include <utility>

#include <windows.h>

#include "host_link/system/unjoined_thread.hpp"
#include "host_link/system/win32_error.hpp"

namespace brisolt::host_link {

namespace {

DWORD WINAPI run_job(void* argument) {
  const std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(argument));
  (*job)();
  return 0;
}

}  // namespace

void start_unjoined_thread(std::function<void()> job) {
  auto owned = std::make_unique<std::function<void()>>(std::move(job));
  const HANDLE thread = ::CreateThread(nullptr, 0, run_job, owned.get(), 0, nullptr);
  if (thread == nullptr)
    throw std::runtime_error("Starting a thread failed: " + win32_error_text(::GetLastError()) + ".");
  owned.release();  // the thread's now
  ::CloseHandle(thread);
}

}  // namespace brisolt::host_link

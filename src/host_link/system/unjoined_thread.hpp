#pragma once

#include <functional>

namespace brisolt::host_link {

// Runs `job` on a thread of its own that nobody joins: one that may still
// be blocked on the host (a read of its input, a write to its output) when
// the process ends. Throws std::runtime_error when no thread can be made.
//
// On Windows the thread is the system's own (CreateThread): MinGW's
// std::thread, detached after its job has already returned, hands the
// thread's record on while the thread is still ending, and the next thread
// started then loses its job.
void start_unjoined_thread(std::function<void()> job);

}  // namespace brisolt::host_link

#include <thread>
#include <utility>

#include "host_link/system/unjoined_thread.hpp"

namespace brisolt::host_link {

void start_unjoined_thread(std::function<void()> job) { std::thread(std::move(job)).detach(); }

}  // namespace brisolt::host_link

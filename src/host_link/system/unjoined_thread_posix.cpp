#include "host_link/system/unjoined_thread.hpp"

#include <thread>
#include <utility>

namespace brisolt::host_link {

void start_unjoined_thread(std::function<void()> job) { std::thread(std::move(job)).detach(); }

}  // namespace brisolt::host_link

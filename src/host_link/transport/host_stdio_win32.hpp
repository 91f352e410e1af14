#pragma once

#include <functional>

#include "host_link/transport/host_stdio.hpp"

namespace brisolt::host_link {

// The Windows sides of the host's input and output over any handles (the
// standard ones at start-up, pipes of their own in tests). `when_gone`, if
// given, runs once when a writer finds that the host has closed the input
// and reads nothing.
HostStdio make_handle_stdio(void* input, void* output, std::function<void()> when_gone = {});

}  // namespace brisolt::host_link

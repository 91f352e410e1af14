#pragma once

#include "host_link/host_stdio.hpp"

namespace brisolt::host_link {

// The Windows sides of the host's input and output over any handles (the
// standard ones at start-up, pipes of their own in tests).
HostStdio make_handle_stdio(void* input, void* output);

}  // namespace brisolt::host_link

#pragma once

#include <memory>

#include "host_link/host_stdio.hpp"

namespace brisolt::host_link {

// The Windows sides of the host's input and output over any handles (the
// standard ones at start-up, pipes of their own in tests). `input` is the
// handle the output watches for the host closing the bridge's input.
std::unique_ptr<HostInput> make_handle_input(void* input);
std::unique_ptr<HostOutput> make_handle_output(void* output, void* input);

}  // namespace brisolt::host_link

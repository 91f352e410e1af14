#pragma once

#include "host_link/protocol/action_table.hpp"
#include "host_link/transport/host_stdio.hpp"

namespace brisolt::host_link {

// The request loop: reads one request per line of `input`, runs it to its
// end and writes its response to `out`, one request at a time, until the
// input ends or the bridge is asked to end (then a line already read is not
// begun). Returns the exit status the loop ends with: 0 at the end of
// input, 1 when a failure escaped it (a response that could not be written,
// an input that could not be read, a request to end from outside).
int serve_requests(HostInput& input, HostOutput& out, const ActionTable& table);

}  // namespace brisolt::host_link

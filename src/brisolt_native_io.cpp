// Start-up and the request loop: one JSON request per input line, one
// response line per request, until standard input ends or the bridge is
// asked from outside to end (a signal, a console control event).

#include "host_link/process/termination.hpp"
#include "host_link/protocol/action_table.hpp"
#include "host_link/request_loop.hpp"
#include "host_link/transport/host_stdio.hpp"
#include "native_io_bridge.hpp"

int main() {
  // First, before any thread starts (see listen_for_termination).
  brisolt::host_link::listen_for_termination();
  brisolt::host_link::HostStdio stdio = brisolt::host_link::open_host_stdio();
  brisolt::host_link::HostOutput& out = *stdio.output;
  brisolt::NativeIoBridge bridge(brisolt::probe_startup(), out);
  brisolt::host_link::ActionTable table;
  bridge.register_actions(table);

  int status = brisolt::host_link::serve_requests(*stdio.input, out, table);
  bridge.close();
  // A line left broken is output the host did not get: not a clean end.
  if (!out.finish()) status = 1;
  brisolt::host_link::end_if_terminated();
  return status;
}

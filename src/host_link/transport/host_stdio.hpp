#pragma once

#include <cstddef>
#include <memory>

#include "host_link/transport/line_sink.hpp"

namespace brisolt::host_link {

// The host's end of the bridge: requests come in on standard input, lines go
// out on standard output, both as raw bytes (no text-mode translation).

class HostInput {
 public:
  virtual ~HostInput() = default;
  // Waits for request bytes and reads up to `size` of them; 0 at the end of
  // input. Throws std::runtime_error when the input cannot be read, and
  // where the system lets the wait watch the output too, when the host has
  // closed the bridge's output (a host that is gone).
  virtual size_t read(char* buffer, size_t size) = 0;
};

class HostOutput : public LineSink {
 public:
  // At exit: hands over what is left of the output without waiting long on
  // a host that has stopped reading.
  virtual void finish() noexcept = 0;
};

struct HostStdio {
  std::unique_ptr<HostInput> input;
  std::unique_ptr<HostOutput> output;
};

// Takes over standard input and output for the protocol. A host that closes
// the bridge's output shows up as a failed write (never as a signal), and
// once the host has closed the bridge's input, a response that the host
// does not read within a second fails instead of waiting for ever.
HostStdio open_host_stdio();

}  // namespace brisolt::host_link

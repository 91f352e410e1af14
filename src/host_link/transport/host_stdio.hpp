#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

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
  // At exit: hands over what is left of the output (the rest of a begun
  // line; on Windows also the lines still queued) as long as the host goes
  // on reading, but never HOST_GONE_GRACE without a read, and FINISH_GRACE
  // at most once the bridge is asked to end. False when some of it stayed
  // undelivered: the host did not get all it was sent.
  virtual bool finish() noexcept = 0;
};

// A host that has gone without a word. Once the host has closed the
// bridge's input, output that it leaves unread for HOST_GONE_GRACE (counted
// from the later of the end of input and its last read) fails: the writer
// that finds it throws host_gone_text, and so does every writer after it.
inline constexpr std::chrono::milliseconds HOST_GONE_GRACE{1000};
// How long the end of a bridge asked to end waits for the host to take the
// rest of the output.
inline constexpr std::chrono::milliseconds FINISH_GRACE{250};

inline std::string host_gone_text(std::chrono::milliseconds grace) {
  return "Writing to the host failed: the host closed the bridge's input and read no output for " +
         std::to_string(grace.count()) + " ms.";
}

struct HostStdio {
  std::unique_ptr<HostInput> input;
  std::unique_ptr<HostOutput> output;
};

// Takes over standard input and output for the protocol, one side per
// system (host_stdio_posix.cpp, host_stdio_win32.cpp). A host that closes
// the bridge's output shows up as a failed write (never as a signal); a host
// found gone as above cuts the request in progress short, as a signal does.
HostStdio open_host_stdio();

}  // namespace brisolt::host_link

#pragma once

#include <string_view>

#include "host_link/process/stop_signal.hpp"

namespace brisolt::host_link {

// Where whole protocol lines go. `lines` holds one or more complete lines,
// each ending in a line feed; they are written whole, in order, and never
// interleaved with another caller's lines. Callers may be on any thread.
class LineSink {
 public:
  virtual ~LineSink() = default;

  // For the request thread: waits as long as the host takes to read.
  // Throws std::runtime_error when the output cannot be written, and
  // ShutdownInProgress (writing nothing more) once the bridge is asked to end.
  virtual void write_line(std::string_view lines) = 0;

  // For background threads (channel readers, BLE events): the same, but
  // gives up as soon as `stop` is raised, also while waiting for its turn or
  // for a host that does not read, and once the bridge is asked to end
  // (see termination.hpp). Returns false when it gave up: the lines
  // not yet handed over are dropped, except that a line already begun is
  // completed by the next writer, so the output never holds a broken line.
  // Throws std::runtime_error when the output cannot be written.
  //
  // Both forms fail, wherever they wait (for their turn or for room), once
  // the host has closed the bridge's input and read nothing for the grace
  // the sink was given: such a host is gone, and every writer is let go.
  virtual bool write_line(std::string_view lines, const StopSignal& stop) = 0;

  // Raises `stop` and wakes every writer waiting for its turn, so that the
  // one it belongs to gives up at once.
  virtual void stop(StopSignal& stop) = 0;
};

}  // namespace brisolt::host_link

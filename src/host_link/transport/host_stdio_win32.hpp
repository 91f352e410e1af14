#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "host_link/transport/host_stdio.hpp"

namespace brisolt::host_link {

// What the input reader asks of the handle it reads: one ReadFile at a
// time, and what kind of handle it is (GetFileType). The system's handles
// are behind it in host_stdio_win32.cpp; tests script it.
class InputHandle {
 public:
  enum class Kind {
    pipe,       // an anonymous or named pipe
    socket,     // of the pipe type to GetFileType, but no pipe
    file,       // a disk file
    character,  // a console, NUL, a serial port
    unknown,
  };
  struct Read {
    size_t bytes = 0;    // read into the buffer
    uint32_t error = 0;  // ERROR_SUCCESS, or why ReadFile failed
  };

  virtual ~InputHandle() = default;
  virtual Kind kind() = 0;
  virtual Read read(char* buffer, size_t size) = 0;
};

// The Windows sides of the host's input and output over any handles (the
// standard ones at start-up, pipes of their own in tests). `when_gone`, if
// given, runs once when a writer finds that the host has closed the input
// and reads nothing. No input (null) is an input at its end.
HostStdio make_handle_stdio(void* input, void* output, std::function<void()> when_gone = {});
HostStdio make_handle_stdio(std::unique_ptr<InputHandle> input, void* output, std::function<void()> when_gone = {});

}  // namespace brisolt::host_link

#include "serial/serial_port_win32.hpp"

#include <algorithm>
#include <stdexcept>

#include <windows.h>

#include "host_link/process/termination.hpp"
#include "host_link/protocol/failure.hpp"
#include "host_link/system/win32_error.hpp"
#include "host_link/system/win32_text.hpp"
#include "serial/port_enumeration_win32.hpp"
#include "serial/port_failures.hpp"
#include "serial/windows_port_names.hpp"

namespace brisolt::serial {

namespace {

using host_link::to_wide;
using host_link::win32_error_text;

[[noreturn]] void fail_write(DWORD error) { serial::fail_write(win32_error_text(error)); }

[[noreturn]] void fail_not_found(const std::string& path, const std::string& why) { throw port_not_found(path, why); }

[[noreturn]] void fail_not_communications_device(const std::string& path) {
  throw host_link::ClassifiedFailure("Serial port " + path + " is not a communications device.",
                                     "is not a communications device");
}

[[noreturn]] void fail_configure(const std::string& path, DWORD error) {
  throw port_not_configured(path, win32_error_text(error));
}

// An owned handle.
struct Handle {
  HANDLE value = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE h) : value(h) {}
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE && value != nullptr) ::CloseHandle(value);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

HANDLE new_event() {
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr)
    throw std::runtime_error("Serial port event could not be created: " + win32_error_text(::GetLastError()) + ".");
  return event;
}

class CommPort final : public SerialPort {
 public:
  CommPort(HANDLE port, int baudrate, std::chrono::milliseconds write_timeout)
      : port_(port),
        read_event_(new_event()),
        write_event_(new_event()),
        baudrate_(baudrate),
        write_timeout_(write_timeout) {}

  // Output a timed-out write left queued is discarded first, then the
  // device gets back the settings it had before we opened it.
  ~CommPort() override {
    ::PurgeComm(port_.value, PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT);
    if (previous_) {
      ::SetCommState(port_.value, &previous_->state);
      ::SetCommTimeouts(port_.value, &previous_->timeouts);
    }
  }

  struct Settings {
    DCB state;
    COMMTIMEOUTS timeouts;
  };
  void keep_previous_settings(const Settings& settings) { previous_ = settings; }
  HANDLE handle() const { return port_.value; }

  // One overlapped read of a single byte, which the device completes as
  // soon as a byte is there (no read time-outs are set), waited for together
  // with the stop event; then the bytes queued behind it, which are there
  // already. A stop cancels the read and waits for it to finish, so the
  // buffer is never written after this returns.
  std::optional<size_t> read(std::span<uint8_t> buffer, const host_link::StopSignal& stop) override {
    if (buffer.empty()) return 0;
    const auto first = read_waiting(buffer.data(), 1, stop);
    if (!first || *first == 0) return first;
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(port_.value, &errors, &status)) return 1;  // the next read learns what happened
    const DWORD more = static_cast<DWORD>(std::min<size_t>(status.cbInQue, buffer.size() - 1));
    if (more == 0) return 1;
    const auto rest = read_waiting(buffer.data() + 1, more, stop);
    return 1 + rest.value_or(0);  // a failure now shows again on the next read
  }

  // Reads `size` bytes into `into`, waiting for them and for `stop`
  // together: the count, 0 when stopped, none when the device is gone.
  std::optional<size_t> read_waiting(uint8_t* into, DWORD size, const host_link::StopSignal& stop) {
    if (stop.raised()) return 0;
    OVERLAPPED overlapped{};
    overlapped.hEvent = read_event_.value;
    ::ResetEvent(read_event_.value);
    DWORD got = 0;
    if (::ReadFile(port_.value, into, size, &got, &overlapped)) return got;
    if (::GetLastError() != ERROR_IO_PENDING) return std::nullopt;  // the device is gone
    const HANDLE waits[2] = {read_event_.value, stop.wait_handle()};
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0) ::CancelIoEx(port_.value, &overlapped);
    const bool done = ::GetOverlappedResult(port_.value, &overlapped, &got, TRUE);
    if (woke == WAIT_OBJECT_0 + 1) return 0;
    if (woke != WAIT_OBJECT_0 || !done) return std::nullopt;  // a wait that cannot be made ends the reader too
    return got;
  }

  // One overlapped write, waited for within the time-out: 2 s plus the
  // bytes' time on the wire. Its completion is the device's word that the
  // bytes have left (serial drivers complete a write once the last byte is
  // handed to the hardware). A write that does not complete in time is
  // cancelled, and how much had left is reported.
  size_t write(std::span<const uint8_t> bytes) override {
    const auto limit = write_timeout_ + std::chrono::ceil<std::chrono::milliseconds>(line_time(bytes.size()));
    OVERLAPPED overlapped{};
    overlapped.hEvent = write_event_.value;
    ::ResetEvent(write_event_.value);
    DWORD sent = 0;
    if (!::WriteFile(port_.value, bytes.data(), static_cast<DWORD>(bytes.size()), &sent, &overlapped)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_IO_PENDING) fail_write(error);
      // Also cut short when the bridge is asked to end.
      const HANDLE waits[2] = {write_event_.value, host_link::shutdown_requested().wait_handle()};
      const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(limit.count()));
      if (woke != WAIT_OBJECT_0) {
        ::CancelIoEx(port_.value, &overlapped);
        if (woke == WAIT_OBJECT_0 + 1) {
          ::GetOverlappedResult(port_.value, &overlapped, &sent, TRUE);
          throw host_link::ShutdownInProgress();
        }
        // What had left when the cancel took effect; a write that ended
        // just then counts as done.
        const bool done = ::GetOverlappedResult(port_.value, &overlapped, &sent, TRUE);
        if (!done || sent < bytes.size()) fail_write_timeout(sent, bytes.size(), write_timeout_);
      } else if (!::GetOverlappedResult(port_.value, &overlapped, &sent, TRUE)) {
        fail_write(::GetLastError());
      }
    }
    if (sent < bytes.size()) fail_write_timeout(sent, bytes.size(), write_timeout_);
    return sent;
  }

 private:
  std::chrono::microseconds line_time(size_t count) const { return serial::line_time(count, baudrate_); }

  Handle port_;
  Handle read_event_;
  Handle write_event_;
  int baudrate_;
  std::chrono::milliseconds write_timeout_;
  std::optional<Settings> previous_;
};

bool is_system_port(const std::string& name) {
  for (const auto& [device, port] : serialcomm_entries())
    if (same_device_name(port, name)) return true;
  for (const auto& port : list_system_ports())
    if (same_device_name(port.name, name)) return true;
  return false;
}

bool names_a_dos_device(const std::string& name) {
  wchar_t target[1024];
  return ::QueryDosDeviceW(to_wide(name).c_str(), target, 1024) != 0;
}

// Refuses the host's text unless it names one of the system's serial
// ports, without opening anything; returns the path that opens the port.
// A file path is not even looked up: Windows still maps names such as
// "C:\dir\COM3.txt" to the device COM3, and a look-up opens what it finds.
std::string require_communications_device(const std::string& path) {
  const PortText text = classify_port_text(path);
  switch (text.kind) {
    case PortTextKind::device_name:
      if (is_system_port(text.name)) return device_namespace_path(text.name);
      // NUL, CON, LPT1, PhysicalDrive0: a device, but not a port.
      if (names_a_dos_device(text.name)) fail_not_communications_device(path);
      fail_not_found(path, "no such serial port");
    case PortTextKind::other:
      break;
  }
  fail_not_communications_device(path);
}

}  // namespace

host_link::ClassifiedFailure open_failure(const std::string& path, uint32_t error) {
  const std::string text = win32_error_text(error);
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_UNIT:
      return port_not_found(path, text);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      // Windows opens a port for one program at a time: a port in use is
      // refused as access is on Linux.
      return port_in_use_or_not_allowed(path, text);
    default:
      return port_not_opened(path, text);
  }
}

std::unique_ptr<SerialPort> open_system_port(const std::string& path, int baudrate,
                                             std::chrono::milliseconds write_timeout) {
  if (baudrate <= 0) fail_rate_refused();
  if (path.find('\0') != std::string::npos) fail_not_found(path.substr(0, path.find('\0')), "no such serial port");
  const std::string device = require_communications_device(path);

  const HANDLE handle = ::CreateFileW(to_wide(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw open_failure(path, ::GetLastError());
  auto port = std::make_unique<CommPort>(handle, baudrate, write_timeout);  // closes the handle on failure below

  // The name may have been given to another device between the check and
  // the open.
  CommPort::Settings previous{};
  previous.state.DCBlength = sizeof(DCB);
  if (::GetFileType(handle) != FILE_TYPE_CHAR || !::GetCommState(handle, &previous.state) ||
      !::GetCommTimeouts(handle, &previous.timeouts))
    fail_not_communications_device(path);
  port->keep_previous_settings(previous);

  DCB state = previous.state;
  state.BaudRate = static_cast<DWORD>(baudrate);
  state.ByteSize = 8;
  state.Parity = NOPARITY;
  state.StopBits = ONESTOPBIT;
  state.fBinary = TRUE;
  state.fParity = FALSE;
  state.fOutxCtsFlow = FALSE;
  state.fOutxDsrFlow = FALSE;
  state.fDtrControl = DTR_CONTROL_ENABLE;  // raised, as a terminal's open raises it, but no handshake
  state.fRtsControl = RTS_CONTROL_ENABLE;
  state.fDsrSensitivity = FALSE;
  state.fTXContinueOnXoff = TRUE;
  state.fOutX = FALSE;
  state.fInX = FALSE;
  state.fErrorChar = FALSE;
  state.fNull = FALSE;
  state.fAbortOnError = FALSE;
  if (!::SetCommState(handle, &state)) fail_configure(path, ::GetLastError());

  // No device time-outs: a read waits until its bytes are there and a write
  // until its bytes are out; both wait on their own beside a stop or a
  // deadline. (Wine ignores the interval time-out, so "return as soon as
  // any byte is there" cannot be asked of the device itself.)
  COMMTIMEOUTS timeouts{};
  if (!::SetCommTimeouts(handle, &timeouts)) fail_configure(path, ::GetLastError());
  ::PurgeComm(handle, PURGE_RXCLEAR);
  return port;
}

}  // namespace brisolt::serial

#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace brisolt::lab {

// True inside the guest that run_lab.py boots.
bool in_lab_guest();

// Every lab test fixture starts with this: outside the guest there is no
// kernel to test against, and the test is skipped.
#define BRISOLT_LAB_ONLY()                                                            \
  do {                                                                                \
    if (!::brisolt::lab::in_lab_guest()) GTEST_SKIP() << "runs inside the lab guest"; \
  } while (0)

// False in a guest without Bluetooth (no hci_vhci, no btvirt, no system bus
// or bluetoothd to start), which the runner marks with
// BRISOLT_LAB_BLUETOOTH=0; true otherwise.
bool bluetooth_in_guest();

// Tests (and fixtures) that need the guest's Bluetooth start with this, after
// BRISOLT_LAB_ONLY(): without it they are skipped.
#define BRISOLT_LAB_NEEDS_BLUETOOTH()                                                        \
  do {                                                                                       \
    if (!::brisolt::lab::bluetooth_in_guest()) GTEST_SKIP() << "the guest has no Bluetooth"; \
  } while (0)

inline const std::string BRIDGE_BINARY = BRISOLT_BRIDGE_BINARY;
// The folder of the lab's peers (peers/ in the source tree), whose programs
// the tests start where they stand.
inline const std::string PEERS_DIR = std::string(BRISOLT_LAB_DIR) + "/peers";

// Starts a program found on PATH: its standard input from `input` (from
// /dev/null when -1), its standard output to `output` (to /dev/null when -1)
// and, with `error_too`, its standard error there as well (otherwise the
// test's own). Throws std::runtime_error when it cannot be started.
pid_t spawn_program(const std::vector<std::string>& argv, int input, int output, bool error_too);

// A program started in the background. Destroying it ends the program.
class BackgroundProcess {
 public:
  enum class Log { replace, append };
  // Its standard output and error in a file, which it replaces or appends to.
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& output_path, Log log = Log::replace);
  // Its standard input from `input` and its standard output to `output`
  // (/dev/null for -1), its standard error the test's. The constructor
  // closes both descriptors, which are the program's ends (of a pipe or a
  // terminal), also when the program cannot be started.
  BackgroundProcess(const std::vector<std::string>& argv, int input, int output);
  ~BackgroundProcess() { end(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool running();
  // The exit status once it ended by itself within `limit` (-1 after a
  // signal); nothing otherwise. Waits on the process's descriptor, so that
  // it returns as the program ends.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Sends `signal` (SIGTERM by default, as candump expects) and reaps the
  // program, killing it when it is still there after 5 s.
  void end(int signal = SIGTERM);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

struct CommandResult {
  int status = -1;     // exit status, or -1 when the command did not end normally
  std::string output;  // standard output and error together
};

// Runs a program found on PATH and waits for it (at most 30 seconds).
CommandResult run_command(const std::vector<std::string>& argv);

// Runs a program and fails the current test unless it exits with status 0.
void must_run(const std::vector<std::string>& argv);

// A path in the guest's scratch space ($TMPDIR).
std::string scratch_path(const std::string& name);

// Runs `ip -batch` over the commands; with `must_pass` the test fails
// unless every command works, otherwise failures are ignored (-force).
void ip_batch(const std::vector<std::string>& commands, bool must_pass = true);

// Standard Base64 of bytes (held as a byte vector or as text), and the bytes
// of a strict Base64 text.
std::string base64(std::span<const uint8_t> bytes);
std::string base64(const std::vector<uint8_t>& bytes);
std::string base64(std::string_view bytes);
std::vector<uint8_t> from_base64(std::string_view text);

// The tty of the runner's emulated USB serial adapter, recognised by the USB
// serial number the runner gave it (BRISOLT_LAB_USB_SERIAL); none while it
// is not there.
struct UsbSerialAdapter {
  std::string device;             // /dev/ttyUSBn
  std::filesystem::path usb_dir;  // the USB device in sysfs, the one with idVendor
};
std::optional<UsbSerialAdapter> find_usb_serial_adapter();

// The content of a (sysfs) file with surrounding white space removed.
std::optional<std::string> read_trimmed(const std::filesystem::path& path);

// Waits until `condition` holds, checking every 20 ms; false when it does
// not within `limit`.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What a running process holds: open file descriptors (sockets among
// them) and threads, from /proc/<pid>.
struct ProcessCounts {
  size_t fds = 0;
  size_t sockets = 0;
  size_t threads = 0;
  bool operator==(const ProcessCounts&) const = default;
};
ProcessCounts process_counts(pid_t pid);
std::ostream& operator<<(std::ostream& out, const ProcessCounts& counts);

// setsockopt, throwing std::runtime_error when the kernel refuses it.
void set_option(int fd, int level, int name, const void* value, socklen_t size);

// A socket option, set before a socket is bound.
struct SocketOption {
  int level;
  int name;
  const void* value;
  socklen_t size;
};

// A raw CAN socket on `interface` (with SOCK_CLOEXEC and `flags`, such as
// SOCK_NONBLOCK), its `options` set before the bind, so that no frame comes
// in without them. Throws std::runtime_error when the kernel refuses any of it.
int open_raw_can(const std::string& interface, int flags = 0, std::initializer_list<SocketOption> options = {});

// The sockets the bridge under test holds open, so that a test can tell
// that a failed connect left nothing open or a disconnect closed its
// socket. Found by the bridge's program file in /proc; the test fails when
// not exactly one bridge process runs, since the count would then mix them.
size_t bridge_socket_count();

// A field of /proc/<pid>/status in kB (such as "VmRSS" or "VmHWM"); 0 when missing.
size_t process_memory_kb(pid_t pid, const std::string& field);

// The line channel to the runner on the host (see ControlServer in
// run_lab.py): one command line out, one reply line back.
class LabControl {
 public:
  LabControl();
  ~LabControl();
  LabControl(const LabControl&) = delete;
  LabControl& operator=(const LabControl&) = delete;

  // The reply line; throws when none comes within the limit.
  std::string call(std::string_view command, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Convenience forms that throw unless the runner answers OK / GOT.
  void send_to_guest(std::string_view bytes);
  std::string expect_from_guest(size_t count, std::chrono::milliseconds limit);
  void drain();
  // Sends `cycle` to the guest over and over until unplug_adapter().
  void stream_to_guest(std::string_view cycle);
  // Removes the adapter; returns how many bytes a running stream had sent.
  size_t unplug_adapter();
  void plug_adapter();

 private:
  std::string ok(std::string_view command, std::chrono::milliseconds limit = std::chrono::seconds(20));
  int fd_ = -1;
  std::string buffer_;
};

// A plain close of a kernel socket, as a program that knows nothing of the
// kernel's wait in the socket's release does it: `fd` is closed on a thread
// of its own, which the release holds until it ends. How long the close
// took, and whether it returned by itself within `limit`; after the limit
// SIGUSR2 interrupts the release (it waits interruptibly) until it returns.
struct PlainClose {
  double ms = 0;
  bool by_itself = false;
};
PlainClose plain_close(int fd, std::chrono::milliseconds limit);

std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);

}  // namespace brisolt::lab

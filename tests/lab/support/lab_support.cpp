/*
 * Gives lab tests their tools: starting and ending programs, reading process figures from /proc,
 * opening CAN sockets, and talking to the lab runner over a virtio-serial port. Programs go
 * through spawn_program, which run_command wraps with a captured output and a time limit, and
 * BackgroundProcess with a pid that is reaped once. LabControl sends one command line and waits
 * for one reply line, with binary data as hex in both directions. Most failures of the system are
 * thrown as runtime_error with the errno text, while must_run reports through the test framework.
 */
#include "lab_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <linux/can.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_link/protocol/base64.hpp"

extern char** environ;

namespace brisolt::lab {

// Only the exact value "1" counts; unset or anything else means no.
bool in_lab_guest() {
  const char* flag = std::getenv("BRISOLT_LAB_GUEST");
  return flag != nullptr && std::string_view(flag) == "1";
}

// The other way round from in_lab_guest: unset means yes, and only "0" turns it off.
bool bluetooth_in_guest() {
  const char* flag = std::getenv("BRISOLT_LAB_BLUETOOTH");
  return flag == nullptr || std::string_view(flag) != "0";
}

// A negative input or output becomes /dev/null. The descriptors stay the caller's to close, and
// argv must hold at least the program's name.
pid_t spawn_program(const std::vector<std::string>& argv, int input, int output, bool error_too) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) {
    // The duplicate has no close-on-exec flag, so the program keeps it while an O_CLOEXEC original
    // goes away at exec.
    posix_spawn_file_actions_adddup2(&actions, input, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // Actions run in the order they were added, so 1 already points to its target when 2 is made a
  // copy of it.
  if (error_too) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawnp wants writable strings. The copy owns them and must not change once args points
  // into it.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& output_path, Log log) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (log == Log::append ? O_APPEND : O_TRUNC);
  const int output = ::open(output_path.c_str(), flags, 0644);
  if (output < 0) throw std::runtime_error("cannot open " + output_path + ": " + std::strerror(errno));
  try {
    pid_ = spawn_program(argv, -1, output, true);
  } catch (...) {
    ::close(output);
    throw;
  }
  ::close(output);
}

// Takes over both descriptors and closes them whether or not the start succeeds. A pipe end left
// open here would keep the other side from seeing end of file.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, int input, int output) {
  try {
    pid_ = spawn_program(argv, input, output, false);
  } catch (...) {
    for (const int fd : {input, output})
      if (fd >= 0) ::close(fd);
    throw;
  }
  for (const int fd : {input, output})
    if (fd >= 0) ::close(fd);
}

// Also reaps: the first call after the end stores the status and sets reaped_. From then on the
// pid is not used again, since the kernel may give it to another process.
bool BackgroundProcess::running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  return true;
}

// Nothing when the process still runs after the limit, its exit code when it exited, -1 when a
// signal ended it.
std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds limit) {
  if (running()) {
    // The process's descriptor becomes readable when it ends; it is not
    // reaped yet, so the pid cannot have gone to another process.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (process < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd ended{process, POLLIN, 0};
      // Clamped at 0 because poll takes a negative timeout as endless.
      const int rc = ::poll(&ended, 1, static_cast<int>(std::max<long>(left, 0)));
      // The deadline is fixed, so an interrupted poll goes on with just the time that is left.
      if (rc < 0 && errno == EINTR) continue;
      break;
    }
    ::close(process);
    // Asks again rather than trusting poll's result: this call reaps the process and fills status_
    // for the return below.
    if (running()) return std::nullopt;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void BackgroundProcess::end(int signal) {
  if (!running()) return;
  ::kill(pid_, signal);
  // Five seconds to end on the given signal, then SIGKILL, which a process cannot catch or ignore,
  // so the wait after it needs no limit.
  if (!wait(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }
}

// Standard output and error come back as one text. A program that cannot be started does not
// throw: the reason becomes the output and the status keeps its default.
CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult result;
  int out[2];
  // The write end has to be closed here once the child has it, or read would never report end of
  // file.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = -1;
  try {
    pid = spawn_program(argv, -1, out[1], true);
  } catch (const std::runtime_error& e) {
    ::close(out[1]);
    ::close(out[0]);
    result.output = e.what();
    return result;
  }
  ::close(out[1]);
  // One deadline for the whole command, not for each read, so steady output does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char chunk[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ::kill(pid, SIGKILL);
      result.output += "\n(killed after 30 s)";
      break;
    }
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    // End of file comes when the last holder of the write end closes it, which includes children
    // the command left running.
    if (n <= 0) break;
    result.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void must_run(const std::vector<std::string>& argv) {
  const auto result = run_command(argv);
  std::string line;
  for (const auto& a : argv) line += a + " ";
  // ASSERT_EQ returns from this function only: the test is marked as failed, but the caller goes
  // on with its next statement.
  ASSERT_EQ(result.status, 0) << line << "\n" << result.output;
}

// A file that cannot be opened gives nothing; one that is empty or all blanks gives an empty
// string. Blanks inside the text stay.
std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

ProcessCounts process_counts(pid_t pid) {
  namespace fs = std::filesystem;
  const fs::path process = "/proc/" + std::to_string(pid);
  ProcessCounts counts;
  std::error_code ec;
  // With the error_code, a directory that cannot be opened yields an empty loop instead of an
  // exception, so its counts stay as they were.
  for (const auto& fd : fs::directory_iterator(process / "fd", ec)) {
    ++counts.fds;
    std::error_code link_ec;
    // The links under fd read like "socket:[1234]" for sockets, so the prefix is enough.
    if (fs::read_symlink(fd.path(), link_ec).string().rfind("socket:", 0) == 0) ++counts.sockets;
  }
  for (const auto& task : fs::directory_iterator(process / "task", ec)) {
    (void)task;
    ++counts.threads;
  }
  return counts;
}

void set_option(int fd, int level, int name, const void* value, socklen_t size) {
  if (::setsockopt(fd, level, name, value, size) != 0)
    throw std::runtime_error(std::string("setsockopt: ") + std::strerror(errno));
}

int open_raw_can(const std::string& interface, int flags, std::initializer_list<SocketOption> options) {
  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC | flags, CAN_RAW);
  if (fd < 0) throw std::runtime_error(std::string("raw socket: ") + std::strerror(errno));
  try {
    // Set before bind, so they already hold for the first frame the socket receives.
    for (const auto& option : options) set_option(fd, option.level, option.name, option.value, option.size);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("raw bind on " + interface + ": " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

size_t bridge_socket_count() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path binary = fs::canonical(BRIDGE_BINARY, ec);
  size_t sockets = 0;
  size_t processes = 0;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    // /proc also lists entries that are no processes, and some exe links cannot be read; both set
    // link_ec and are passed over.
    if (fs::read_symlink(process.path() / "exe", link_ec) != binary || link_ec) continue;
    ++processes;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", link_ec)) {
      std::error_code fd_ec;
      if (fs::read_symlink(fd.path(), fd_ec).string().rfind("socket:", 0) == 0) ++sockets;
    }
  }
  // EXPECT does not stop the count: with two bridges the test fails, but the sum of both is still
  // returned.
  EXPECT_EQ(processes, 1u) << "one bridge process expected";
  return sockets;
}

std::ostream& operator<<(std::ostream& out, const ProcessCounts& counts) {
  return out << counts.fds << " fds (" << counts.sockets << " sockets), " << counts.threads << " threads";
}

size_t process_memory_kb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a field from matching a longer name. For "VmRSS:    1234 kB", strtoull skips
    // the blanks and stops at the unit, giving 1234. A field that is not there gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

namespace {
// Does nothing, but has to exist: the default action of SIGUSR2 would end the whole test process,
// and an ignored signal would not interrupt close.
void on_interrupt(int) {}
}  // namespace

// Closes fd on a thread of its own and tells whether close returned within the limit without help.
// The SIGUSR2 handler is set for the whole process and stays in place afterwards.
PlainClose plain_close(int fd, std::chrono::milliseconds limit) {
  // Without SA_RESTART: the signal ends the release's wait and close returns.
  struct sigaction action {};
  action.sa_handler = &on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR2, &action, nullptr);
  std::promise<void> closed;
  const auto returned = closed.get_future();
  const auto started = std::chrono::steady_clock::now();
  // The release runs on the closing thread, on its way back from close.
  std::thread closer([&] {
    ::close(fd);
    closed.set_value();
  });
  PlainClose result;
  result.by_itself = returned.wait_for(limit) == std::future_status::ready;
  // Taken before any signal is sent: with a limit of 100 ms and a close that hangs, by_itself is
  // false and ms is just over 100.
  result.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // A signal that comes before the thread is in the release's wait is lost
  // on it: it is sent again until close has returned.
  while (returned.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    ::pthread_kill(closer.native_handle(), SIGUSR2);
    // Gives close up to 50 ms to return before the next signal.
    returned.wait_for(std::chrono::milliseconds(50));
  }
  closer.join();
  return result;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not become negative indexes: 0xAB gives digits 10 and
  // 11, "ab".
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

std::string from_hex(std::string_view hex) {
  std::string bytes;
  // Takes whole pairs only, so "4142" gives "AB". Writing the bound as i + 1 avoids a subtraction
  // that would wrap on an empty string.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

namespace {

// The virtio-serial port that the runner named, found through sysfs (there
// is no udev in the guest to make the by-name link).
std::string control_port_path() {
  const char* wanted = std::getenv("BRISOLT_LAB_CONTROL");
  if (wanted == nullptr) throw std::runtime_error("BRISOLT_LAB_CONTROL is not set");
  std::error_code ec;
  for (const auto& port : std::filesystem::directory_iterator("/sys/class/virtio-ports", ec)) {
    // A port without a readable name gives nothing, which equals no string, so it is skipped.
    if (read_trimmed(port.path() / "name") == std::string(wanted)) return "/dev/" + port.path().filename().string();
  }
  throw std::runtime_error(std::string("no virtio-serial port named ") + wanted);
}

}  // namespace

LabControl::LabControl() {
  const std::string path = control_port_path();
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
}

LabControl::~LabControl() {
  if (fd_ >= 0) ::close(fd_);
}

// Sends the command with a newline and returns the next full line without its newline. The limit
// covers the wait for the reply, not the write.
std::string LabControl::call(std::string_view command, std::chrono::milliseconds limit) {
  std::string line(command);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("control write failed: ") + std::strerror(errno));
    // A write may take only part of the line; the loop sends the rest.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string reply = buffer_.substr(0, nl);
      // Bytes after the newline stay for the next call: "OK\nGO" returns "OK" and keeps "GO" in
      // buffer_.
      buffer_.erase(0, nl + 1);
      return reply;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
      throw std::runtime_error("no reply from the lab runner to " + std::string(command.substr(0, 40)));
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("control port closed");
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::string LabControl::ok(std::string_view command, std::chrono::milliseconds limit) {
  std::string reply = call(command, limit);
  // Tests the prefix only, so a reply may carry a value after "OK", as unplug_adapter expects.
  if (reply.rfind("OK", 0) != 0)
    throw std::runtime_error("lab runner refused " + std::string(command.substr(0, 40)) + ": " + reply);
  return reply;
}

// As hex, since a raw newline among the bytes would end the command line early.
void LabControl::send_to_guest(std::string_view bytes) { ok("SEND " + to_hex(bytes)); }

// The runner gets the limit itself, and the call waits 10 s longer, so that the runner's own
// answer about a timeout can still arrive.
std::string LabControl::expect_from_guest(size_t count, std::chrono::milliseconds limit) {
  const std::string reply =
      call("EXPECT " + std::to_string(count) + " " + std::to_string(limit.count()), limit + std::chrono::seconds(10));
  if (reply.rfind("GOT", 0) != 0) throw std::runtime_error("lab runner refused EXPECT: " + reply);
  // Skips "GOT" and the blank: "GOT 4142" gives "AB". A bare "GOT" has no blank, so the cut at 3
  // leaves an empty string.
  return from_hex(std::string_view(reply).substr(reply.size() > 3 ? 4 : 3));
}

void LabControl::drain() { ok("DRAIN"); }
void LabControl::stream_to_guest(std::string_view cycle) { ok("STREAM " + to_hex(cycle)); }

size_t LabControl::unplug_adapter() {
  const std::string reply = ok("UNPLUG");
  // "OK 120" gives 120; a bare "OK" has no number and gives 0.
  return reply.size() > 3 ? std::stoul(reply.substr(3)) : 0;
}
void LabControl::plug_adapter() { ok("PLUG"); }

std::string scratch_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + name;
}

// Without must_pass, -force makes ip go on after a command that fails, and the result is dropped.
// The file is named by pid, so each call in a process overwrites the one before.
void ip_batch(const std::vector<std::string>& commands, bool must_pass) {
  const std::string path = scratch_path("lab-" + std::to_string(::getpid()) + ".ip");
  {
    // The block closes the stream, so every command is in the file before ip reads it.
    std::ofstream batch(path, std::ios::trunc);
    for (const auto& command : commands) batch << command << "\n";
  }
  if (must_pass) {
    must_run({"ip", "-batch", path});
  } else {
    run_command({"ip", "-force", "-batch", path});
  }
}

std::string base64(std::span<const uint8_t> bytes) { return host_link::encode_base64(bytes); }

std::string base64(const std::vector<uint8_t>& bytes) { return host_link::encode_base64(bytes); }

std::string base64(std::string_view bytes) {
  // The span only views the characters as bytes; nothing is copied before the encoding.
  return base64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<uint8_t> from_base64(std::string_view text) { return host_link::decode_base64_strict(text); }

std::optional<UsbSerialAdapter> find_usb_serial_adapter() {
  namespace fs = std::filesystem;
  const char* wanted = std::getenv("BRISOLT_LAB_USB_SERIAL");
  if (wanted == nullptr) return std::nullopt;
  std::error_code ec;
  for (const auto& tty : fs::directory_iterator("/sys/class/tty", ec)) {
    const std::string name = tty.path().filename();
    if (name.rfind("ttyUSB", 0) != 0) continue;
    // The device link leads to the port's directory, below that of the USB device. Climbing to the
    // first parent with an idVendor file reaches the device, where the serial number is; at the
    // root the climb ends without a match.
    fs::path dir = fs::canonical(tty.path() / "device", ec);
    if (ec) continue;
    while (dir.has_relative_path() && !fs::exists(dir / "idVendor")) dir = dir.parent_path();
    // The /dev node has to exist too, as the sysfs entry alone cannot be opened as a serial port.
    if (read_trimmed(dir / "serial") == std::string(wanted) && fs::exists("/dev/" + name))
      return UsbSerialAdapter{"/dev/" + name, dir};
  }
  return std::nullopt;
}

}  // namespace brisolt::lab

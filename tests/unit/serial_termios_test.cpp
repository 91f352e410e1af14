// The terminal-interface adapter on pseudo-terminal pairs: the test holds the
// master as the far end of the line.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "host_link/protocol/failure.hpp"
#include "serial/serial_port_posix.hpp"

namespace brisolt::serial {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Opens ports by path on a fresh pseudo-terminal for each test and checks line settings, data
// transfer, time-outs, hang-up, refusals and the restoring of settings. The fixture keeps both
// ends open: bytes cross between the port and master_, while slave_ stands beside the port's own
// descriptor and shows the terminal's settings, which belong to the terminal and not to one
// descriptor. Further tests give paths that are no terminal and compare the failure text and, for
// the check made before opening, the failure code. SetUp must succeed before a test uses path_,
// and a test that closes master_ itself must set it to -1.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // openpty is not told the size of this buffer, so it must be ample for the slave's path.
    char name[256];
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
  }
  void TearDown() override {
    // The hang-up test has already closed the master; closing the same number twice could hit a
    // descriptor opened since.
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }

  // Waits until the port has bytes (or hangs up) and takes them.
  std::optional<size_t> read_when_ready(SerialPort& port, std::span<uint8_t> buffer) {
    // Local and never raised, so a read made here cannot end because of a stop.
    brisolt::host_link::StopSignal stop;
    return port.read(buffer, stop);
  }

  // The descriptor the port holds: the one other than ours open on the pty.
  int port_fd() const {
    // Each entry is a link from a descriptor number to what it has open. The master's link does
    // not name the slave's path, so slave_ is the only one of ours to leave out. The first match
    // is returned, so a test should have just one port open.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      // The overload with an error code does not throw when an entry cannot be read; such an entry
      // is skipped.
      const auto target = std::filesystem::read_symlink(entry.path(), error);
      const int fd = std::stoi(entry.path().filename().string());
      if (!error && target == path_ && fd != slave_) return fd;
    }
    return -1;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// On Linux the B constants are codes and not bit rates, so each case pairs the number given to
// open_system_port with the code that tcgetattr should report.
struct RateCase {
  int rate;
  speed_t constant;
};

class RateTest : public PtyTest, public ::testing::WithParamInterface<RateCase> {
 protected:
  // Whether this system's terminal layer keeps the speed on a terminal at
  // all: qemu-user (which runs the tests of a build for another processor)
  // translates the speeds up to 460800 bit/s only and reads others back as 0.
  static bool speed_kept(int fd, speed_t constant) {
    termios before{};
    if (::tcgetattr(fd, &before) != 0) return false;
    termios t = before;
    ::cfsetospeed(&t, constant);
    ::cfsetispeed(&t, constant);
    termios after{};
    // tcsetattr reports success when it could make at least one of the changes, so the speed is
    // read back and compared.
    const bool kept =
        ::tcsetattr(fd, TCSANOW, &t) == 0 && ::tcgetattr(fd, &after) == 0 && ::cfgetospeed(&after) == constant;
    ::tcsetattr(fd, TCSANOW, &before);
    // The first settings have been put back by now, so the probe does not leave behind the very
    // speed the test looks for.
    return kept;
  }
};

TEST_P(RateTest, SetsRawEightNoneOneWithoutFlowControl) {
  // Must run before the port is opened, since the probe changes the settings of the same terminal.
  if (!speed_kept(slave_, GetParam().constant))
    GTEST_SKIP() << "this system's terminal layer does not keep the speed " << GetParam().rate;
  const auto port = open_system_port(path_, GetParam().rate);
  termios t{};
  ASSERT_EQ(::tcgetattr(slave_, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), GetParam().constant);
  EXPECT_EQ(::cfgetispeed(&t), GetParam().constant);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // With CSTOPB clear there is one stop bit; PARENB clear means no parity, and CRTSCTS clear no
  // hardware flow control.
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  // CLOCAL ignores the modem status lines and CREAD enables the receiver.
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
  // ICANON would hold input back until a line is complete, and ISIG would turn bytes such as 0x03
  // into signals.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  // Output processing could change bytes on their way out, for instance by adding a CR before an
  // LF.
  EXPECT_EQ(t.c_oflag & OPOST, 0u);

  const int fd = port_fd();
  ASSERT_GE(fd, 0);
  // Close-on-exec keeps the port from staying open in a program started by this process.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
}

// The rate names each instance, so a failure at 9600 bit/s shows as a test ending in /9600.
INSTANTIATE_TEST_SUITE_P(Allowlist, RateTest,
                         ::testing::Values(RateCase{9600, B9600}, RateCase{19200, B19200}, RateCase{38400, B38400},
                                           RateCase{57600, B57600}, RateCase{115200, B115200},
                                           RateCase{230400, B230400}, RateCase{460800, B460800},
                                           RateCase{921600, B921600}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

TEST_F(PtyTest, RateOffTheListIsRefusedBeforeOpening) {
  EXPECT_EQ(baud_constant(300), std::nullopt);
  // The path names a terminal that can be opened, so the rate is what causes the throw.
  EXPECT_THROW(open_system_port(path_, 300), std::runtime_error);
}

TEST_F(PtyTest, BytesPassUnchangedBothWays) {
  const auto port = open_system_port(path_, 115200);
  std::vector<uint8_t> buffer(4096);
  {
    brisolt::host_link::StopSignal stop;
    stop.raise();
    // Zero bytes and no value mean different things to the caller: zero is a stop, std::nullopt is
    // the end of the line.
    EXPECT_EQ(port->read(buffer, stop), 0u) << "a stop with nothing pending is not an end";
  }

  // Bytes a cooked terminal would turn or swallow: CR, LF, ^C, ^S, ^Q, DEL, NUL.
  const std::vector<uint8_t> control = {'\r', '\n', 0x03, 0x13, 0x11, 0x7f, 0x00, 0xff};
  ASSERT_EQ(::write(master_, control.data(), control.size()), static_cast<ssize_t>(control.size()));
  std::vector<uint8_t> got;
  // A read may return only part of the eight bytes, so the pieces are gathered until all are
  // there.
  while (got.size() < control.size()) {
    const auto n = read_when_ready(*port, buffer);
    // Fatal, because *n below needs a value.
    ASSERT_TRUE(n.has_value());
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(*n));
  }
  EXPECT_EQ(got, control);

  EXPECT_EQ(port->write(control), control.size());
  std::vector<uint8_t> echoed(control.size());
  size_t have = 0;
  // These are the port's own bytes arriving at the master, not an echo; they too may come in
  // pieces.
  while (have < echoed.size()) {
    const ssize_t n = ::read(master_, echoed.data() + have, echoed.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(echoed, control);
}

TEST_F(PtyTest, OpensThroughASymlinkLikeTheByIdLinks) {
  const fs::path link = fs::temp_directory_path() / ("serial-by-id-" + std::to_string(::getpid()));
  // A link left by an earlier run with the same process id would make create_symlink throw.
  fs::remove(link);
  fs::create_symlink(path_, link);
  EXPECT_NO_THROW(open_system_port(link.string(), 38400));
  fs::remove(link);
}

TEST_F(PtyTest, WriteThatCannotLeaveInTimeFailsWithTimeout) {
  // Nobody reads the master: the pseudo-terminal's buffers fill up.
  const auto port = open_system_port(path_, 921600, std::chrono::milliseconds(100));
  const std::vector<uint8_t> block(4096, 0x55);
  std::string failure;
  // Up to 1000 blocks of 4096 bytes, about 4 MB, go out until one write fails. If none does,
  // failure stays empty and the check below reports it.
  for (int i = 0; i < 1000 && failure.empty(); ++i) {
    try {
      port->write(block);
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  }
  EXPECT_THAT(failure, StartsWith("Serial write timeout: "));
  EXPECT_EQ(host_link::error_code(failure), "NATIVE_IO_TIMEOUT");
}

TEST_F(PtyTest, HangUpReadsAsEndAndWritesReportTheSystemText) {
  const auto port = open_system_port(path_, 38400);
  ::close(master_);
  master_ = -1;
  std::vector<uint8_t> buffer(16);
  // With the master gone the read has no value, unlike the zero of a stopped read.
  EXPECT_EQ(read_when_ready(*port, buffer), std::nullopt);
  const std::vector<uint8_t> byte = {1};
  try {
    port->write(byte);
    ADD_FAILURE() << "write after hang-up succeeded";
  } catch (const std::runtime_error& e) {
    // Linux answers a write to a slave whose master is closed with EIO, and its text must reach
    // the message.
    EXPECT_THAT(e.what(), HasSubstr(std::strerror(EIO)));
  }
}

struct RefusedCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  // May contain a NUL byte, so that case gives its length: nine characters of /dev/null, the NUL
  // and an x make 11. Cut at the NUL it would name the null device, yet the expected failure is
  // "not found".
  std::string path;
  std::string message_start;
};

class RefusedPathTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedPathTest, FailsWithAClearMessage) {
  try {
    open_system_port(GetParam().path, 38400);
    FAIL() << "opened " << GetParam().path;
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith(GetParam().message_start));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RefusedPathTest,
    ::testing::Values(RefusedCase{"NullDevice", "/dev/null", "Serial port /dev/null is not a terminal device."},
                      RefusedCase{"Missing", "/dev/ttyNOPE9", "Serial port not found: /dev/ttyNOPE9"},
                      RefusedCase{"Directory", "/dev", "Serial port /dev is not a terminal device."},
                      RefusedCase{"EmbeddedNul", std::string("/dev/null\0x", 11), "Serial port not found: /dev/null"}),
    [](const auto& info) { return info.param.name; });

TEST(RefusedPath, RegularFileIsNotATerminal) {
  const auto file = fs::temp_directory_path() / ("serial-not-a-tty-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the file exists with its content
  // before the open.
  std::ofstream(file) << "x";
  try {
    open_system_port(file.string(), 38400);
    ADD_FAILURE() << "opened a regular file";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Serial port " + file.string() + " is not a terminal device.");
  }
  fs::remove(file);
}

// ---- the terminal check made before anything is opened

struct TerminalCase {
  std::string name;
  std::string path;      // "<pty>" for the test's pseudo-terminal, "<file>" for a regular file
  std::string expected;  // "" when the path passes, else the failure text
  std::string code;
};

class TerminalCheckTest : public PtyTest, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalCheckTest, OnlyCharacterDevicesOfATtyDriverPass) {
  const auto file = fs::temp_directory_path() / ("serial-check-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  std::string path = GetParam().path;
  // The table is built before any fixture exists, so the real paths can only be put in here.
  if (path == "<pty>") path = path_;
  if (path == "<file>") path = file.string();
  std::string outcome;
  std::string code;
  try {
    require_terminal_device(path);
  } catch (const std::runtime_error& e) {
    outcome = e.what();
    // Taken from the exception itself, so a path containing "permission" or "timeout" still gives
    // DEVICE_NOT_FOUND.
    code = host_link::failure_code(e);
  }
  fs::remove(file);
  std::string expected = GetParam().expected;
  if (const auto at = expected.find("<file>"); at != std::string::npos) expected.replace(at, 6, file.string());
  EXPECT_EQ(outcome, expected);
  EXPECT_EQ(code, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TerminalCheckTest,
    ::testing::Values(
        TerminalCase{"PseudoTerminal", "<pty>", "", ""},
        TerminalCase{"RegularFile", "<file>", "Serial port <file> is not a terminal device.", "NATIVE_IO_ERROR"},
        TerminalCase{"Directory", "/tmp", "Serial port /tmp is not a terminal device.", "NATIVE_IO_ERROR"},
        TerminalCase{"NullDevice", "/dev/null", "Serial port /dev/null is not a terminal device.", "NATIVE_IO_ERROR"},
        TerminalCase{"Missing", "/dev/ttyNOPE9", "Serial port not found: /dev/ttyNOPE9 (No such file or directory).",
                     "DEVICE_NOT_FOUND"},
        // Words of the host's path never choose the code.
        TerminalCase{"MissingWithAKeyword", "/dev/permission-timeout-x",
                     "Serial port not found: /dev/permission-timeout-x (No such file or directory).",
                     "DEVICE_NOT_FOUND"},
        TerminalCase{"NotADirectoryOnTheWay", "/dev/null/x", "Serial port not found: /dev/null/x (Not a directory).",
                     "DEVICE_NOT_FOUND"}),
    [](const auto& info) { return info.param.name; });

TEST(TerminalDevice, ClassifiesByTheDriverOfTheDeviceNumber) {
  struct stat info {};
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  // The null device is a character device too, so the kind of file alone would not tell it from a
  // terminal.
  EXPECT_FALSE(is_terminal_device(info.st_rdev));
  // Without /dev/tty or the sysfs directory this half is passed over.
  if (::stat("/dev/tty", &info) == 0 && fs::exists("/sys/dev/char")) {
    EXPECT_TRUE(is_terminal_device(info.st_rdev));
  }
}

TEST_F(PtyTest, ClosingThePortRestoresTheTerminalsSettings) {
  termios before{};
  ASSERT_EQ(::tcgetattr(slave_, &before), 0);
  // Sets the flags and a speed that the port must change, so that restoring them can be seen.
  before.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(::cfsetispeed(&before, B9600), 0);
  ASSERT_EQ(::cfsetospeed(&before, B9600), 0);
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &before), 0);
  {
    auto port = open_system_port(path_, 115200);
    termios during{};
    ASSERT_EQ(::tcgetattr(slave_, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(::cfgetospeed(&during), static_cast<speed_t>(B115200));
  }
  // Read after the block has destroyed the port; slave_ kept the terminal open meanwhile, so its
  // settings lasted.
  termios after{};
  ASSERT_EQ(::tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
}

}  // namespace
}  // namespace brisolt::serial

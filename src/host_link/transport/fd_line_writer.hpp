#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "host_link/transport/host_stdio.hpp"

namespace brisolt::host_link {

// The host's output on POSIX systems (host_stdio.hpp): writes lines to a
// file descriptor. One writer at a time holds the turn and
// hands its lines to the kernel; there is no user-space buffer to flush.
// The descriptor is used without blocking: a writer waits in poll() for room
// and, on a background thread, for its stop signal.
//
// A line is begun only when it can be finished at once, so that a host that
// stops reading, or a shutdown that gives up on it, never leaves a broken
// line. Lines go out in writes of whole lines of at most PIPE_BUF bytes,
// which a pipe takes whole or not at all. A longer line is begun only when
// the output surely has room for all of it:
// - a pipe: the kernel says how many bytes are unread, not how many of its
//   page slots they hold (a partly read page is not reused), but each write
//   that takes a new slot does so because the slot before could not hold it,
//   so any two slots after the partly read one hold more than a page. With
//   U bytes unread at most 2*floor(U/page)+2 slots are in use; the line
//   waits until the slots it needs are surely free.
// - a Unix stream socket (what Node's child processes get): a write of up
//   to UNIX_STREAM_WHOLE bytes goes into one socket buffer or not at all; a
//   longer line waits until the host has read everything before it.
// - another socket: the line waits until the send queue is empty.
// On a terminal, and for a line longer than the pipe, the line is written as
// the output takes it.
class FdLineWriter final : public HostOutput {
 public:
  // `fd` should be non-blocking (see make_output_nonblocking); a blocking
  // descriptor works but cannot be given up on mid-write.
  explicit FdLineWriter(int fd);

  void write_line(std::string_view lines) override;
  bool write_line(std::string_view lines, const StopSignal& stop) override;
  void stop(StopSignal& stop) override;
  // Hands over the rest of a line that a given-up writer began: while the
  // host goes on reading (never the grace without a read), and at most
  // FINISH_GRACE once the bridge is asked to end. True when nothing is left
  // over.
  bool finish() noexcept override;

  // Once input has ended (`input_fd` hung up), a write that sees the host
  // take nothing for `grace` fails instead of waiting for ever, and so does
  // every write after it and every writer waiting for its turn: a host that
  // closed our input and reads nothing is gone (host_stdio.hpp). `when_gone`,
  // if given, runs once then, on the writer's thread.
  void give_up_when_input_hangs_up(int input_fd, std::chrono::milliseconds grace, std::function<void()> when_gone = {});

  // A line waiting for sure room looks again after DRAIN_LOOK (the kernel
  // wakes a writer for some room, not for enough), twice as long after each
  // look that finds the host has read nothing since, up to DRAIN_LOOK_MAX.
  static constexpr std::chrono::milliseconds DRAIN_LOOK{1};
  static constexpr std::chrono::milliseconds DRAIN_LOOK_MAX{64};
  // Once the host's input has ended, how often a waiting writer looks
  // whether the host took bytes: a host that reads a little at a time frees
  // none of a full pipe's pages for longer than the grace.
  static constexpr std::chrono::milliseconds PROGRESS_LOOK{100};
  // A write to a Unix stream socket of at most this many bytes is one socket
  // buffer (kernels have made them 16 KiB and more for years).
  static constexpr size_t UNIX_STREAM_WHOLE = 8192;

 private:
  enum class Outcome { written, stopped };
  // What the descriptor is, for what its queue can tell.
  enum class Kind { pipe, unix_stream, socket, other };
  Outcome write_all(std::string_view lines, const StopSignal* stop);
  // `begun`: `data` starts in the middle of a line.
  Outcome send(std::string_view& data, const StopSignal* stop, bool begun);
  bool take_turn(std::unique_lock<std::mutex>& lock, const StopSignal* stop);
  void release_turn();
  // Bytes written that the host has not read yet; -1 where the system cannot
  // tell (a terminal, a file).
  long unread() const;
  // Whether a line of `size` bytes, more than PIPE_BUF, surely goes out
  // whole if begun now.
  bool surely_takes(size_t size) const;
  // Whether the host took bytes since `unread_at_look`, which it updates.
  bool took_since(long& unread_at_look) const;
  // After a write, or a look at a host whose input has ended.
  void note_written();
  void look_for_progress();
  // How long a writer waiting for room may wait in poll() now; -1 without
  // a limit. Declares the host gone (and throws) once the grace has passed.
  int room_wait_limit();
  void note_input_gone();
  [[noreturn]] void declare_host_gone();

  int fd_;
  Kind kind_ = Kind::other;
  int input_fd_ = -1;
  std::chrono::milliseconds grace_{0};
  std::function<void()> when_gone_;
  std::mutex mutex_;
  std::condition_variable turn_free_;
  bool busy_ = false;
  bool host_gone_ = false;  // latched: every writer fails from then on
  std::string pending_;     // the rest of a begun line whose writer gave up
  // Kept by the turn's holder: when its write began or the host last took
  // bytes, whichever is later, when the host's input was seen to end, and
  // what it had left unread at the last look since.
  std::chrono::steady_clock::time_point progress_at_{};
  bool input_gone_ = false;
  std::chrono::steady_clock::time_point input_gone_at_{};
  long unread_at_look_ = -1;
};

// Gives standard output a non-blocking file description of its own where it
// is a pipe or a terminal (reopened through /proc, so the host's end is not
// touched) and sets O_NONBLOCK on a socket. Regular files stay as they are.
// Returns the descriptor to write to.
int make_output_nonblocking(int fd);

}  // namespace brisolt::host_link

#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brisolt::testing {

// A record of one bridge's conversation with a test, for the protocol's
// schema check (tests/contract/validate_transcripts.py). When
// BRISOLT_TRANSCRIPTS names a folder (an absolute path), every bridge that
// BridgeProcess starts writes there one JSON-lines file, named by the
// running test ("Suite.Name.jsonl"; a test's second bridge
// "Suite.Name.2.jsonl", and so on). Its first record names the test and the
// program; then one record per line, in the order sent and read:
//
//   {"direction":"in","raw":"{\"id\":1,\"action\":\"status\"}"}
//   {"direction":"out","raw":"{\"id\":1,\"ok\":true,\"result\":{...}}"}
//
// "raw" is the line exactly as sent or read, without its line feed, as
// text: a line that is not JSON is recorded like any other. A line that is
// not UTF-8 is "rawBase64" instead. A line longer than LONGEST keeps only
// its first HEAD bytes in "raw" and gives its length in "cut" (the bridge
// refuses such a request whole). "unterminated" marks a last input line
// that the input's end closed without a line feed (still a request), and
// a last output part that no line feed ended (a broken line).
class Transcript {
 public:
  // One byte over the bridge's own bound of a request line, with room for
  // a carriage return: any line the bridge may accept is recorded whole.
  static constexpr size_t LONGEST = (size_t{1} << 20) + 1;
  static constexpr size_t HEAD = 256;

  // A transcript for the program that BridgeProcess starts, when asked for
  // and the program is the bridge (its own name, or its first argument's
  // for a runner such as Wine, is brisolt_native_io); otherwise none.
  static std::unique_ptr<Transcript> open_if_asked(const std::string& program,
                                                   const std::vector<std::string>& arguments);
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // Bytes written to the bridge's input, and read from its output, in any
  // pieces: lines are cut at their line feeds.
  void sent(std::string_view bytes);
  void received(std::string_view bytes);
  // The input's end: a last line without its line feed is a request.
  void input_closed();

  // The record of one line (without its line feed), as written to the file.
  static std::string record(std::string_view direction, std::string_view line, size_t length, bool unterminated);

 private:
  struct Stream {
    const char* direction;
    std::string pending;  // the line so far, at most LONGEST + 1 bytes of it
    size_t length = 0;    // its whole length
  };
  explicit Transcript(std::FILE* file) : file_(file) {}
  void take(Stream& stream, std::string_view bytes);
  void finish(Stream& stream);

  std::mutex mutex_;  // a test may send from one thread and read on another
  std::FILE* file_;
  Stream in_{"in", {}, 0};
  Stream out_{"out", {}, 0};
};

}  // namespace brisolt::testing

// The test harness's transcripts of a bridge's lines (tests/support/transcript.hpp),
// which the protocol's schema check reads.

#include "transcript.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using brisolt::testing::Transcript;

// Checks how a transcript turns the bytes sent to and received from a bridge into JSON lines,
// first through Transcript::record alone and then through files on disk. The file tests point
// BRISOLT_TRANSCRIPTS at a folder of their own, open a transcript, feed it pieces of lines and
// read back a file named after the running test. The transcript must be destroyed before its file
// is read, because the rest of an unfinished line is written at the end. Renaming a file test
// therefore means changing the file names it expects.
TEST(TranscriptRecord, KeepsTheLineAsTextOrSaysWhyNot) {
  const std::string nul("a\0b", 3);
  const struct {
    const char* direction;
    std::string line;
    // Counts bytes, not characters: the tab case has 3 + 1 + 4 + 3 + 2 = 13, the last two being
    // one accented letter. It is separate from line because a cut line's full length can exceed
    // the text kept; the last case passes 300 * 2^20 = 314572800.
    size_t length;
    bool unterminated;
    std::string record;
  } cases[] = {
      {"in", R"({"id":1})", 8, false, R"({"direction":"in","raw":"{\"id\":1}"})"},
      {"out", "tab\there \\ \xc3\xa9", 13, false,
       R"({"direction":"out","raw":"tab\u0009here \\ )"
       "\xc3\xa9\"}"},
      {"in", nul, 3, false, R"({"direction":"in","raw":"a\u0000b"})"},
      {"in", "", 0, false, R"({"direction":"in","raw":""})"},
      // Not UTF-8 (a lone byte of 0xff, a surrogate, an overlong slash): as Base64.
      {"in", "{\xff}", 3, false, R"({"direction":"in","rawBase64":"e/99"})"},
      {"in", "\xed\xa0\x80", 3, false, R"({"direction":"in","rawBase64":"7aCA"})"},
      {"in", "\xc0\xaf", 2, false, R"({"direction":"in","rawBase64":"wK8="})"},
      {"in", R"({"id":2)", 7, true, R"({"direction":"in","raw":"{\"id\":2","unterminated":true})"},
      {"out", std::string(Transcript::LONGEST + 1, 'x'), 300u << 20, false,
       R"({"direction":"out","raw":")" + std::string(Transcript::HEAD, 'x') + R"(","cut":314572800})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Transcript::record(c.direction, c.line, c.length, c.unterminated), c.record + "\n") << c.record;
}

class TranscriptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("brisolt-transcripts-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    // Copied before the variable is overwritten, since the pointer from getenv may not outlast
    // setenv.
    if (const char* asked = std::getenv("BRISOLT_TRANSCRIPTS")) asked_ = asked;
    ::setenv("BRISOLT_TRANSCRIPTS", folder_.c_str(), 1);
  }
  void TearDown() override {
    // Restores the run's own folder, or the variable's absence, so that later tests in this
    // process record where they were asked to.
    if (asked_)
      ::setenv("BRISOLT_TRANSCRIPTS", asked_->c_str(), 1);
    else
      ::unsetenv("BRISOLT_TRANSCRIPTS");
    fs::remove_all(folder_);
  }
  // A missing file gives an empty string, which then fails the caller's comparison.
  std::string read(const std::string& name) {
    std::ifstream in(folder_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path folder_;
  std::optional<std::string> asked_;  // the run's own folder, if any
};

TEST_F(TranscriptFile, RecordsEachLineInOrderWhateverPiecesItCameIn) {
  {
    auto transcript = Transcript::open_if_asked("/build/src/brisolt_native_io", {});
    ASSERT_TRUE(transcript);
    // Ends the first line and leaves the start of the second waiting for the next piece sent.
    transcript->sent(R"({"id":1})"
                     "\n"
                     R"({"i)");
    transcript->received(R"({"id":1,"ok")");
    // Completes id 2 while the answer to id 1 is still unfinished, so id 2 comes first in the
    // file: lines stand in the order they were completed.
    transcript->sent(R"(d":2})"
                     "\n"
                     R"({"id":3})");
    transcript->received(":false}\n{\"event\"");
    // Writes the pending id 3 as unterminated. The pending output line follows only when the
    // transcript is destroyed at the end of this block.
    transcript->input_closed();
  }
  EXPECT_EQ(read("TranscriptFile.RecordsEachLineInOrderWhateverPiecesItCameIn.jsonl"),
            R"({"test":"TranscriptFile.RecordsEachLineInOrderWhateverPiecesItCameIn",)"
            R"("program":"/build/src/brisolt_native_io","arguments":[]})"
            "\n"
            R"({"direction":"in","raw":"{\"id\":1}"})"
            "\n"
            R"({"direction":"in","raw":"{\"id\":2}"})"
            "\n"
            R"({"direction":"out","raw":"{\"id\":1,\"ok\":false}"})"
            "\n"
            R"({"direction":"in","raw":"{\"id\":3}","unterminated":true})"
            "\n"
            R"({"direction":"out","raw":"{\"event\"","unterminated":true})"
            "\n");
}

TEST_F(TranscriptFile, AVeryLongLineKeepsItsHeadAndItsLength) {
  {
    auto transcript = Transcript::open_if_asked("brisolt_native_io", {});
    ASSERT_TRUE(transcript);
    const std::string block(1 << 20, 'x');
    // Three pieces of 1048576 bytes form one line, so its cut length is 3145728.
    for (int i = 0; i < 3; ++i) transcript->sent(block);
    // The newline ends the long line; the short one after it must be recorded whole again.
    transcript->sent("\n{}\n");
  }
  const std::string text = read("TranscriptFile.AVeryLongLineKeepsItsHeadAndItsLength.jsonl");
  EXPECT_LT(text.size(), 1000u);
  EXPECT_NE(text.find(R"(","cut":3145728})"
                      "\n"
                      R"({"direction":"in","raw":"{}"})"
                      "\n"),
            std::string::npos)
      << text.substr(0, 500);
}

TEST_F(TranscriptFile, OnlyTheBridgeIsRecordedAndEachOfATestsBridgesApart) {
  EXPECT_FALSE(Transcript::open_if_asked("/usr/bin/python3", {"ble_peripheral.py"}));
  auto first = Transcript::open_if_asked("brisolt_native_io", {});
  // Here the program is a wrapper and the bridge is its first argument, which also counts.
  auto second = Transcript::open_if_asked("tests/windows/wine-run", {"/build/windows/src/brisolt_native_io.exe"});
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_TRUE(fs::exists(folder_ / "TranscriptFile.OnlyTheBridgeIsRecordedAndEachOfATestsBridgesApart.jsonl"));
  // The second transcript of the same test gets a number in its name instead of overwriting the
  // first.
  EXPECT_TRUE(fs::exists(folder_ / "TranscriptFile.OnlyTheBridgeIsRecordedAndEachOfATestsBridgesApart.2.jsonl"));
  ::unsetenv("BRISOLT_TRANSCRIPTS");
  // Without the variable even the bridge is not recorded.
  EXPECT_FALSE(Transcript::open_if_asked("brisolt_native_io", {}));
}

}  // namespace

/*
 * Writes a bridge's conversation with a test as JSON lines. open_if_asked decides whether there is
 * a file at all and puts the header in it; afterwards sent and received each feed their own Stream
 * through take, which cuts the bytes at line feeds and passes each finished line to record. Both
 * streams share one FILE and one mutex, so records stay whole and follow the order in which their
 * lines were completed. An input line without its line feed is written only by input_closed, which
 * must therefore come before destruction; the destructor flushes the output stream alone.
 */
#include "transcript.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace brisolt::testing {

namespace {

// The running test as "Suite.Name" (a suite's own set-up as
// "Suite.SetUpTestSuite"), or "global" outside any test.
std::string running_test() {
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (const auto* test = unit->current_test_info(); test != nullptr)
    return std::string(test->test_suite_name()) + "." + test->name();
  // During a suite's set-up GoogleTest has a current suite but no current test, hence the second
  // question.
  if (const auto* suite = unit->current_test_suite(); suite != nullptr)
    return std::string(suite->name()) + ".SetUpTestSuite";
  return "global";
}

// A file name from a test name: parameterised tests carry "/" in theirs.
std::string file_name(const std::string& test) {
  std::string name;
  for (const char c : test) {
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    name += plain ? c : '_';
  }
  return name;
}

// Only the last path component counts, so the folder the bridge was built in does not matter.
bool is_bridge(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return name == "brisolt_native_io" || name == "brisolt_native_io.exe";
}

// Length of the UTF-8 sequence at `text[i]`, or 0 when none starts there
// (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t utf8_sequence(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  size_t size;
  uint32_t point;
  // Leads 0xC0 and 0xC1 could only begin overlong forms and leads above 0xF4 only points beyond
  // U+10FFFF, so these ranges leave them out.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, point = lead & 0x07;
  } else {
    return 0;
  }
  // This also keeps byte(i + k) below inside the text.
  if (i + size > text.size()) return 0;
  for (size_t k = 1; k < size; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    point = (point << 6) | (byte(i + k) & 0x3F);
  }
  // Two-byte forms need no check here, as their smallest lead 0xC2 already gives 0x80.
  if ((size == 3 && point < 0x800) || (size == 4 && point < 0x10000) || point > 0x10FFFF ||
      (point >= 0xD800 && point <= 0xDFFF))
    return 0;
  return size;
}

bool is_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `text` as a JSON string; bytes that are no UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    const size_t n = utf8_sequence(text, i);
    // Only one byte is skipped, so valid text right after a bad byte is kept; a three-byte
    // character cut after its second byte gives two replacements.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the casts a signed char of 0x80 or more would spread its sign into the other bytes'
    // bits.
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += ALPHABET[(v >> shift) & 0x3F];
  }
  // One or two bytes are left: "Ma" gives v = 0x4D6100 and so "TWE=", while a single byte ends in
  // two "=".
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += ALPHABET[(v >> 18) & 0x3F];
    out += ALPHABET[(v >> 12) & 0x3F];
    out += i + 1 < bytes.size() ? ALPHABET[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::unique_ptr<Transcript> Transcript::open_if_asked(const std::string& program,
                                                      const std::vector<std::string>& arguments) {
  const char* folder = std::getenv("BRISOLT_TRANSCRIPTS");
  if (folder == nullptr || *folder == '\0') return nullptr;
  if (!is_bridge(program) && (arguments.empty() || !is_bridge(arguments.front()))) return nullptr;
  std::filesystem::create_directories(folder);
  const std::string test = running_test();
  const std::string stem = std::string(folder) + "/" + file_name(test);
  // O_EXCL: tests of one stage may run in several processes at once.
  int fd = -1;
  // Only an existing file moves on to the next number; any other error throws, or the loop would
  // never end.
  for (int n = 1; fd < 0; ++n) {
    const std::string path = stem + (n == 1 ? "" : "." + std::to_string(n)) + ".jsonl";
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) throw std::runtime_error("cannot write the transcript " + path);
  }
  std::FILE* file = ::fdopen(fd, "w");
  // The descriptor passes to the FILE only on success, so a failure has to close it here.
  if (file == nullptr) {
    ::close(fd);
    throw std::runtime_error("cannot write a transcript in " + std::string(folder));
  }
  // A lab guest writes over 9p: few large writes, not one per line.
  std::setvbuf(file, nullptr, _IOFBF, 1 << 18);
  // The header keeps the test's real name, which file_name may have altered for the path.
  std::string header = "{\"test\":";
  append_json_string(header, test);
  header += ",\"program\":";
  append_json_string(header, program);
  header += ",\"arguments\":[";
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) header += ',';
    append_json_string(header, arguments[i]);
  }
  header += "]}\n";
  std::fputs(header.c_str(), file);
  return std::unique_ptr<Transcript>(new Transcript(file));
}

// fclose flushes the large stdio buffer, so the file is complete only once the transcript is
// destroyed.
Transcript::~Transcript() {
  {
    std::lock_guard lock(mutex_);
    finish(out_);
  }
  std::fclose(file_);
}

// `length` is the line's true length, while `line` may be the shortened copy that take kept; up to
// LONGEST the two agree.
std::string Transcript::record(std::string_view direction, std::string_view line, size_t length, bool unterminated) {
  std::string out = "{\"direction\":";
  append_json_string(out, direction);
  if (length > LONGEST) {
    out += ",\"raw\":";
    // The cut may fall inside a character, whose bytes then appear as U+FFFD; a cut line is not
    // given as base64.
    append_json_string(out, line.substr(0, HEAD));
    out += ",\"cut\":" + std::to_string(length);
  } else if (is_utf8(line)) {
    out += ",\"raw\":";
    append_json_string(out, line);
  } else {
    out += ",\"rawBase64\":\"" + base64(line) + "\"";
  }
  if (unterminated) out += ",\"unterminated\":true";
  out += "}\n";
  return out;
}

// A line may arrive in pieces: "ab" and then "c\nd" records "abc" and leaves "d" pending.
void Transcript::take(Stream& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    stream.length += part.size();
    // Memory stays bounded while `length` goes on counting; the test before the append keeps the
    // unsigned subtraction from wrapping.
    if (stream.pending.size() <= LONGEST) stream.pending.append(part.substr(0, LONGEST + 1 - stream.pending.size()));
    if (nl == std::string_view::npos) return;
    std::fputs(record(stream.direction, stream.pending, stream.length, false).c_str(), file_);
    stream.pending.clear();
    stream.length = 0;
    bytes.remove_prefix(nl + 1);
  }
}

void Transcript::finish(Stream& stream) {
  // Nothing has followed the last line feed, so there is no broken line to report; this also makes
  // a second call harmless.
  if (stream.length == 0) return;
  std::fputs(record(stream.direction, stream.pending, stream.length, true).c_str(), file_);
  stream.pending.clear();
  stream.length = 0;
}

void Transcript::sent(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  take(in_, bytes);
}

void Transcript::received(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  take(out_, bytes);
}

void Transcript::input_closed() {
  std::lock_guard lock(mutex_);
  finish(in_);
}

}  // namespace brisolt::testing

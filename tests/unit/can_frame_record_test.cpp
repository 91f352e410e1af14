// Frame records as the kernel delivers them on a raw CAN socket, turned into
// the "can_frame" event line the host receives.

#include "can/can_frame_record.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "can/can_frame_event.hpp"
#include "host_link/protocol/json_line.hpp"

namespace brisolt::can {
namespace {

// A record of `size` bytes: id word at 0, length byte at 4, flags at 5,
// bytes 6 and 7 set to junk the decoder must not read, then the payload
// field filled with 0xA0, 0xA1, ... so that every byte past the cut shows.
std::vector<uint8_t> record(size_t size, uint32_t id_word, uint8_t length, uint8_t flags = 0) {
  // A size of 0 gives an empty vector, and each guard below then skips its write, so one helper
  // can build whole records, truncated ones and oversized ones.
  std::vector<uint8_t> bytes(size, 0);
  // The id word is copied in the host's own byte order, which is how the kernel hands over the id
  // of a raw CAN record. Copying it byte by byte in a fixed order would break the cases on a
  // machine of the other endianness.
  if (size >= 4) std::memcpy(bytes.data(), &id_word, 4);
  if (size > 4) bytes[4] = length;
  if (size > 5) bytes[5] = flags;
  // Index 7 is the higher of the two, so this one check covers both writes.
  if (size > 7) bytes[6] = bytes[7] = 0xEE;
  // The fill runs to the end of the record whatever the length byte says. A 16-byte record holds
  // 0xA0 to 0xA7 and a 72-byte one 0xA0 to 0xDF. From index 104 on, the sum passes 0xFF and the
  // cast wraps it to 0x00; among the cases only the 2060-byte record gets that far.
  for (size_t i = 8; i < size; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + (i - 8));
  return bytes;
}

// An 8-byte header plus 8 payload bytes. The record's size alone tells the two formats apart: the
// same id word and length give "fd":false at this size and "fd":true at the next.
constexpr size_t CLASSIC = 16;
// The same 8-byte header plus 64 payload bytes.
constexpr size_t FD = 72;

struct RecordCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there: letters, digits and underscores, without spaces or
  // dashes.
  std::string name;
  std::vector<uint8_t> bytes;
  std::string line;  // the whole event line, or "" when the record is dropped
};

// Wraps the inner object in the fixed envelope. The text is pasted in unchanged, so the caller
// must write its keys in the encoder's order and without spaces. The closing newline is part of
// the expected line.
std::string event(const std::string& frame) {
  return R"({"event":"can_frame","channel":"can","frame":)" + frame + "}\n";
}

// Holds no state; it only ties the parameter type to the test below.
class DecodeRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(DecodeRecordTest, GivesTheEventLineOrDropsTheRecord) {
  const auto& bytes = GetParam().bytes;
  const auto frame = decode_can_record(bytes);
  // Stays empty when decoding yields no frame, which is what lets "" stand for a dropped record in
  // the table. A record wrongly accepted shows up as text where none was expected.
  std::string line;
  if (frame) can::encode_can_frame_event(line, *frame);
  EXPECT_EQ(line, GetParam().line);
}

// Base64 of the whole FD payload field (0xA0 to 0xDF).
const std::string FD_PAYLOAD_64 =
    "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr/AwcLDxMXGx8jJysvMzc7P0NHS09TV1tfY2drb3N3e3w==";

// In the id word, 0x80000000 marks extended, 0x40000000 remote and 0x20000000 error. The rest is
// cut to 29 bits for extended frames and 11 for standard ones: 0x1FFFF923 & 0x7FF is 0x123, or
// 291. The length byte is capped at the payload field, so 15 and 255 give 8 bytes and 200 gives
// 64. A remote frame keeps its payload too: length 1 gives "oA==", the byte 0xA0. Sizes 15, 17, 71
// and 73 sit one byte either side of the two accepted sizes, so a check looser than equality
// fails.
INSTANTIATE_TEST_SUITE_P(
    Records, DecodeRecordTest,
    ::testing::Values(RecordCase{"StandardFrame", record(CLASSIC, 0x123, 2),
                                 event(R"({"id":291,"extended":false,"remote":false,"error":false,"fd":false,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":"oKE="})")},
                      RecordCase{"ExtendedFrame", record(CLASSIC, 0x80000123, 2),
                                 event(R"({"id":291,"extended":true,"remote":false,"error":false,"fd":false,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":"oKE="})")},
                      RecordCase{"ExtendedRemoteFrame", record(CLASSIC, 0xC0000123, 0),
                                 event(R"({"id":291,"extended":true,"remote":true,"error":false,"fd":false,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":""})")},
                      RecordCase{"StandardRemoteFrame", record(CLASSIC, 0x400007FF, 1),
                                 event(R"({"id":2047,"extended":false,"remote":true,"error":false,"fd":false,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":"oA=="})")},
                      RecordCase{"ErrorFrame", record(CLASSIC, 0x20000004, 8),
                                 event(R"({"id":4,"extended":false,"remote":false,"error":true,"fd":false,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":"oKGio6Slpqc="})")},
                      // Bits 11 to 28 of a standard frame's word are not part of its id.
                      RecordCase{"StandardFrameWithStrayHighBits", record(CLASSIC, 0x1FFFF923, 2),
                                 event(R"({"id":291,"extended":false,"remote":false,"error":false,"fd":false,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":"oKE="})")},
                      RecordCase{"LargestExtendedId", record(CLASSIC, 0x9FFFFFFF, 1),
                                 event(R"({"id":536870911,"extended":true,"remote":false,"error":false,"fd":false,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":"oA=="})")},
                      RecordCase{"EveryFlagBit", record(CLASSIC, 0xFFFFFFFF, 0),
                                 event(R"({"id":536870911,"extended":true,"remote":true,"error":true,"fd":false,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":""})")},
                      RecordCase{"ClassicLengthAboveEightIsCut", record(CLASSIC, 0x123, 15),
                                 event(R"({"id":291,"extended":false,"remote":false,"error":false,"fd":false,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":"oKGio6Slpqc="})")},
                      RecordCase{"ClassicLength255IsCut", record(CLASSIC, 0x123, 255),
                                 event(R"({"id":291,"extended":false,"remote":false,"error":false,"fd":false,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":"oKGio6Slpqc="})")},
                      // A classic record's byte 5 is padding: never read as FD flags.
                      RecordCase{"ClassicRecordIgnoresTheFlagByte", record(CLASSIC, 0x123, 2, 0x03),
                                 event(R"({"id":291,"extended":false,"remote":false,"error":false,"fd":false,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":"oKE="})")},
                      RecordCase{"FdFlagsNone", record(FD, 0x123, 2, 0x00),
                                 event(R"({"id":291,"extended":false,"remote":false,"error":false,"fd":true,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":"oKE="})")},
                      RecordCase{"FdBitRateSwitch", record(FD, 0x123, 2, 0x01),
                                 event(R"({"id":291,"extended":false,"remote":false,"error":false,"fd":true,)"
                                       R"("bitRateSwitch":true,"errorStateIndicator":false,"data":"oKE="})")},
                      RecordCase{"FdErrorStateIndicator", record(FD, 0x123, 2, 0x02),
                                 event(R"({"id":291,"extended":false,"remote":false,"error":false,"fd":true,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":true,"data":"oKE="})")},
                      RecordCase{"FdBothFlags", record(FD, 0x80000123, 2, 0x03),
                                 event(R"({"id":291,"extended":true,"remote":false,"error":false,"fd":true,)"
                                       R"("bitRateSwitch":true,"errorStateIndicator":true,"data":"oKE="})")},
                      // The kernel marks its FD records with a further flag (0x04).
                      RecordCase{"FdOtherFlagBitsIgnored", record(FD, 0x123, 2, 0xFC),
                                 event(R"({"id":291,"extended":false,"remote":false,"error":false,"fd":true,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":"oKE="})")},
                      RecordCase{
                          "FdTwelveBytes", record(FD, 0x7FF, 12, 0x01),
                          event(R"({"id":2047,"extended":false,"remote":false,"error":false,"fd":true,)"
                                R"("bitRateSwitch":true,"errorStateIndicator":false,"data":"oKGio6Slpqeoqaqr"})")},
                      RecordCase{"FdLength64", record(FD, 0x123, 64),
                                 event(R"({"id":291,"extended":false,"remote":false,"error":false,"fd":true,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":")" +
                                       FD_PAYLOAD_64 + R"("})")},
                      RecordCase{"FdLengthAbove64IsCut", record(FD, 0x123, 200),
                                 event(R"({"id":291,"extended":false,"remote":false,"error":false,"fd":true,)"
                                       R"("bitRateSwitch":false,"errorStateIndicator":false,"data":")" +
                                       FD_PAYLOAD_64 + R"("})")},
                      RecordCase{"EmptyRecordDropped", record(0, 0, 0), ""},
                      RecordCase{"ShortRecordDropped", record(8, 0x123, 2), ""},
                      RecordCase{"FifteenBytesDropped", record(15, 0x123, 2), ""},
                      RecordCase{"SeventeenBytesDropped", record(17, 0x123, 2), ""},
                      RecordCase{"SeventyOneBytesDropped", record(71, 0x123, 2), ""},
                      RecordCase{"SeventyThreeBytesDropped", record(73, 0x123, 2), ""},
                      RecordCase{"CanXlSizedRecordDropped", record(2060, 0x123, 2), ""}),
    [](const auto& info) { return info.param.name; });

// Builds one event twice, through the dedicated encoder and through the general JSON one, and
// requires identical bytes. The table above pins the text itself; this ties it to the format of
// the host link's other lines, so a change to either encoder alone fails here.
TEST(EventLines, CanFrameEventMatchesTheGeneralEncoder) {
  const uint8_t data[] = {0x02, 0x01, 0x0c};
  // The remote, error and error state fields are not set below, so the test also relies on them
  // defaulting to false, as the expected object spells out.
  CanFrameEvent frame;
  // The mask keeps the 29 id bits and leaves this value unchanged. It needs more than 11 bits,
  // hence the extended flag.
  frame.id = 0x18DAF110 & 0x1FFFFFFF;
  frame.extended = true;
  frame.fd = true;
  frame.bit_rate_switch = true;
  // The array is declared before the frame in the same scope, so the bytes outlive it even if the
  // field only refers to them.
  frame.data = data;
  std::string fast;
  encode_can_frame_event(fast, frame);

  host_link::Reply f = host_link::Reply::object();
  f["id"] = frame.id;
  f["extended"] = true;
  f["remote"] = false;
  f["error"] = false;
  f["fd"] = true;
  f["bitRateSwitch"] = true;
  f["errorStateIndicator"] = false;
  // Base64 written by hand for 02 01 0c: the 24 bits split into 0, 32, 4 and 12, giving A, g, E
  // and M. Three bytes need no padding; the table covers the padded forms.
  f["data"] = "AgEM";
  host_link::Reply line = host_link::Reply::object();
  line["event"] = "can_frame";
  line["channel"] = "can";
  line["frame"] = f;
  // Being a plain string comparison, this also covers key order, spacing and the final newline,
  // not just equal JSON values.
  EXPECT_EQ(fast, host_link::encode_line(line));
}

}  // namespace
}  // namespace brisolt::can

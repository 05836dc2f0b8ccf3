// The frame-id SEI reader over access-unit bytes as they arrive from the peer.

#include "m1/viewer/frame_id_sei.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "frame_id_fixtures.h"

namespace m1 {
namespace {

using Bytes = std::vector<uint8_t>;
using test::frame_id_sei;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct SeiCase {
  const char* name;
  Bytes bytes;
  bool hevc;
  uint32_t id;
};

TEST(FrameIdSei, ReadsTheFirstWellFormedMessage) {
  const Bytes slice = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  const Bytes h264 = frame_id_sei("00012abc", false, 3);  // 31 bytes: the shortest message
  const Bytes hevc = frame_id_sei("0000beef", true, 3);   // 32 bytes
  ASSERT_EQ(h264.size(), 31u);
  ASSERT_EQ(hevc.size(), 32u);
  const SeiCase cases[] = {
      {"31 bytes", h264, false, 0x12abc},
      {"30 bytes", Bytes(h264.begin(), h264.end() - 1), false, 0},
      {"30 bytes, the start cut", Bytes(h264.begin() + 1, h264.end()), false, 0},
      {"four-byte start code", frame_id_sei("00000007", false, 4), false, 7},
      {"after a slice", cat({slice, frame_id_sei("0000ABCD", false, 4)}), false, 0xabcd},
      {"upper and lower case", frame_id_sei("0000aBcD", false, 3), false, 0xabcd},
      {"above 65535 whole", frame_id_sei("fedc1234", false, 3), false, 0xfedc1234},
      {"bad hex", frame_id_sei("00g01234", false, 3), false, 0},
      {"bad hex, later valid", cat({frame_id_sei("0000123z", false, 4), frame_id_sei("00000042", false, 4)}), false,
       0x42},
      {"no 0x80",
       [] {
         Bytes b = frame_id_sei("00000042", false, 3);
         b.back() = 0x81;
         return b;
       }(),
       false, 0},
      {"no 0x80, later valid",
       cat({[] {
              Bytes b = frame_id_sei("00000041", false, 3);
              b.back() = 0;
              return b;
            }(),
            frame_id_sei("00000043", false, 3)}),
       false, 0x43},
      {"first of two valid", cat({frame_id_sei("00000001", false, 4), frame_id_sei("00000002", false, 4)}), false, 1},
      {"wrong uuid",
       [] {
         Bytes b = frame_id_sei("00000042", false, 3);
         b[8] ^= 1;
         return b;
       }(),
       false, 0},
      {"wrong size byte",
       [] {
         Bytes b = frame_id_sei("00000042", false, 3);
         b[5] = 23;
         return b;
       }(),
       false, 0},
      {"HEVC 32 bytes", hevc, true, 0xbeef},
      {"HEVC 31 bytes", Bytes(hevc.begin(), hevc.end() - 1), true, 0},
      {"HEVC reader, H.264 message", cat({h264, Bytes(4, 0)}), true, 0},
      {"H.264 reader, HEVC message", hevc, false, 0},
      {"empty", {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_frame_id_sei(c.bytes.data(), c.bytes.size(), c.hevc), c.id);
  }
  EXPECT_EQ(read_frame_id_sei(nullptr, 64, false), 0u);
}

}  // namespace
}  // namespace m1

// Byte layout of events, errors and values, and the decode checks of host-supplied bytes.
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

#include "player_types.h"
#include "store_types.h"
#include "zandrel/ffi/call.h"
#include "zandrel/player/player_error.h"

using zandrel::ffi::Bytes;
using zandrel::ffi::decode;
using zandrel::ffi::DecodeError;
using zandrel::ffi::encode;
namespace pl = zandrel::player;

namespace {

TEST(WireTest, EventsAndErrorsHaveTheirExactBytes) {
  struct Case {
    const char* what;
    pl::PlayerEvent event;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"idle without reason",
       {pl::PlayerEvent::StateChanged{pl::PlaybackState::Idle, std::nullopt}},
       {0, 0, 0, 1, 0, 0, 0, 1, 0}},
      {"end of file", {pl::PlayerEvent::EndOfFile{}}, {0, 0, 0, 7}},
      {"shader parse failure",
       {pl::PlayerEvent::CustomShaderFailed{3, "a", pl::CustomShaderFailureKind::Parse, std::nullopt}},
       {0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 'a', 0, 0, 0, 1, 0}},
      {"buffering 50", {pl::PlayerEvent::BufferingProgress{50.0f}}, {0, 0, 0, 6, 0x42, 0x48, 0, 0}},
      {"video size",
       {pl::PlayerEvent::VideoSizeChanged{1920, 1080, 16.0 / 9.0}},
       {0, 0, 0, 4, 0, 0, 7, 0x80, 0, 0, 4, 0x38, 0x3F, 0xFC, 0x71, 0xC7, 0x1C, 0x71, 0xC7, 0x1C}},
      {"internal error, empty message",
       {pl::PlayerEvent::Error{pl::PlayerError{pl::PlayerError::Internal{""}}}},
       {0, 0, 0, 8, 0, 0, 0, 6, 0, 0, 0, 0}},
      {"tracks",
       {pl::PlayerEvent::TracksChanged{
           {pl::TrackInfo{2, pl::TrackKind::Audio, pl::TrackSource::Embedded, "L", std::nullopt, "aac", true, false}}}},
       {0, 0, 0, 3, 0, 0, 0, 1, 0,   0, 0, 0, 0, 0, 0,   2,   0,   0, 0, 2,
        0, 0, 0, 1, 0, 0, 0, 1, 'L', 0, 0, 0, 0, 3, 'a', 'a', 'c', 1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.event), c.bytes) << c.what;
    EXPECT_EQ(decode<pl::PlayerEvent>(c.bytes), c.event) << c.what;
  }
  EXPECT_EQ(encode(pl::PlayerError{pl::PlayerError::Source{"x"}}), (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 'x'}));
  EXPECT_EQ(encode(zandrel::store::StoreError{zandrel::store::StoreError::Storage{"x"}}),
            (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 'x'}));
  EXPECT_EQ(encode(std::vector<int32_t>{}), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(encode(std::optional<int64_t>{}), (Bytes{0}));
  EXPECT_EQ(encode(pl::MediaSource{"", {}, std::nullopt}), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(WireTest, DisplayFormsOfPlayerErrors) {
  EXPECT_EQ(pl::display(pl::PlayerError{pl::PlayerError::Source{"gone"}}), "source: gone");
  EXPECT_EQ(pl::display(pl::PlayerError{pl::PlayerError::Format{"m"}}), "format: m");
  EXPECT_EQ(pl::display(pl::PlayerError{pl::PlayerError::Decoder{"m"}}), "decoder: m");
  EXPECT_EQ(pl::display(pl::PlayerError{pl::PlayerError::Render{"m"}}), "render: m");
  EXPECT_EQ(pl::display(pl::PlayerError{pl::PlayerError::Audio{"m"}}), "audio: m");
  EXPECT_EQ(pl::display(pl::PlayerError{pl::PlayerError::Internal{"m"}}), "internal: m");
}

std::string decode_error(const Bytes& b) {
  try {
    decode<pl::PlayerEvent>(b);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "decoded";
}

TEST(WireTest, MalformedEventsGiveTheirTexts) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  std::vector<Case> cases = {
      {{0, 0, 0, 15}, "Invalid PlayerEvent enum value: 15"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "Invalid PlayerEvent enum value: -1"},
      {{0, 0, 0, 1, 0, 0, 0, 9, 0}, "Invalid PlaybackState enum value: 9"},
      {{0, 0, 0, 1, 0, 0, 0, 1, 2}, "unexpected tag byte for Option"},
      {{0, 0, 0, 1, 0, 0, 0, 1}, "not enough bytes remaining in buffer (0 < 1)"},
      {{0, 0, 0, 7, 0}, "junk data left in buffer after lifting (count: 1)"},
      {{0, 0}, "not enough bytes remaining in buffer (2 < 4)"},
      {{0, 0, 0, 10, 0, 0, 0, 4, 0, 0, 0, 0}, "Invalid QualityPreset enum value: 4"},
      {{0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 3, 0},
       "Invalid CustomShaderFailureKind enum value: 3"},
      {{0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 0}, "Invalid PlayerError enum value: 7"},
      {{0, 0, 0, 8, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE}, "negative length in buffer: -2"},
      {{0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0xE2, 0x82}, "invalid utf-8 sequence in string"},
      {{0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 3, 0xED, 0xA0, 0x80}, "invalid utf-8 sequence in string"},
      {{0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0xC0, 0x80}, "invalid utf-8 sequence in string"},
      {{0, 0, 0, 3, 0x7F, 0xFF, 0xFF, 0xFF}, "not enough bytes remaining in buffer (0 < 8)"},
      {{0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 4}, "Invalid TrackKind enum value: 4"},
      {{0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0}, "Invalid TrackSource enum value: 0"},
      {{0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0},
       "unexpected byte for Boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.text);
}

TEST(WireTest, OddButValidValues) {
  // A repeated map key keeps the later value; NaN and infinities pass unchanged.
  Bytes map{0, 0, 0, 2, 0, 0, 0, 1, 'k', 0, 0, 0, 1, 'a', 0, 0, 0, 1, 'k', 0, 0, 0, 1, 'b'};
  auto m = decode<std::map<std::string, std::string>>(map);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("k"), "b");
  auto nan = decode<pl::PlayerEvent>(encode(pl::PlayerEvent{pl::PlayerEvent::VideoSizeChanged{0, 0, std::nan("")}}));
  EXPECT_TRUE(std::isnan(std::get<pl::PlayerEvent::VideoSizeChanged>(nan.value).dar));
  pl::MediaInfo info{"p", -1, {{1, "c", 0, std::numeric_limits<int64_t>::max()}}};
  EXPECT_EQ(decode<pl::MediaInfo>(encode(info)), info);
}

TEST(WireTest, TruncationAtEveryLengthFailsCleanly) {
  pl::PlayerEvent ev{
      pl::PlayerEvent::MediaInfoReady{pl::MediaInfo{"movie.mkv", 5000, {{1, "intro", 0, 90}, {2, "", 90, 5000}}}}};
  Bytes full = encode(ev);
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + n);
    EXPECT_NE(decode_error(cut).find("not enough bytes remaining"), std::string::npos) << n;
  }
  EXPECT_EQ(decode<pl::PlayerEvent>(full), ev);
}

// An exported result is written straight into the host's buffer, which grows as it fills:
// at every size it holds exactly the value's bytes, and the buffer-free export releases it.
TEST(WireTest, ALoweredValueFillsABufferOfItsOwnLength) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{900}, size_t{20000}}) {
    std::vector<std::string> list;
    Bytes want = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                  static_cast<uint8_t>(n)};
    for (size_t i = 0; i < n; ++i) {
      list.emplace_back(i % 300, static_cast<char>('a' + i % 26));
      const size_t len = list.back().size();
      want.insert(want.end(), {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
      want.insert(want.end(), list.back().begin(), list.back().end());
    }
    HostbindBuffer b = zandrel::ffi::lower_value(list);
    ASSERT_EQ(b.len, want.size()) << n;
    EXPECT_EQ(b.capacity, b.len) << n;
    EXPECT_TRUE(b.len == 0 || std::equal(want.begin(), want.end(), b.data)) << n;
    EXPECT_EQ(decode<std::vector<std::string>>(b.data, b.len), list);
    zandrel::ffi::buffer_free(b);
  }
}

}  // namespace

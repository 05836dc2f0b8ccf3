// Readers of what the viewer sends (clipboard and display texts, input records) and the pure
// rules beside them: position mapping, key codes, pointer descriptions.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "m1/host/cursor_monitor.h"
#include "m1/host/desktop_input.h"
#include "m1/host/key_map.h"
#include "m1/host/peer_texts.h"
#include "m1/host/text_route.h"

namespace {

using namespace m1::host;

std::string clip(const std::string& seq, const std::string& payload) { return "clip\ttext\t" + seq + "\t" + payload; }

TEST(ClipText, SequenceForms) {
  const std::string a = base64_encode("a");
  const struct {
    std::string seq;
    bool accepted;
  } cases[] = {{"1", true},
               {"007", true},
               {"18446744073709551615", true},
               {"18446744073709551616", false},
               {"0", false},
               {"+1", false},
               {"-1", false},
               {"1a", false},
               {"", false},
               {" 1", false}};
  for (const auto& c : cases) {
    const auto parsed = parse_clip_text(clip(c.seq, a));
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.seq;
    if (parsed) {
      EXPECT_EQ(parsed->text, "a");
    }
  }
  EXPECT_EQ(parse_clip_text(clip("18446744073709551615", a))->seq, UINT64_MAX);
}

TEST(ClipText, PayloadLimitsAndEncoding) {
  const std::string full(65536, 'x');
  const std::string payload = base64_encode(full);
  ASSERT_EQ(payload.size(), 87384u);
  EXPECT_EQ(parse_clip_text(clip("1", payload))->text.size(), 65536u);
  EXPECT_FALSE(parse_clip_text(clip("1", payload + "A")));  // 87385 characters
  EXPECT_FALSE(parse_clip_text(clip("1", base64_encode(full + "x"))));
  const std::string refused[] = {"", "YQ==\n", "YQ=", "Y===", "YQ=a", "=QQQ", "YQ==YQ==", "YW Jj"};
  for (const auto& p : refused) EXPECT_FALSE(parse_clip_text(clip("1", p))) << p;
  EXPECT_FALSE(parse_clip_text("clip\ttext\t1"));  // no payload field
  const std::string bad_text[] = {std::string("a\0b", 3), "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
  for (const auto& t : bad_text) EXPECT_FALSE(parse_clip_text(clip("1", base64_encode(t)))) << t.size();
  EXPECT_EQ(parse_clip_text(clip("1", base64_encode("\xE4\xB8\xAD")))->text, "\xE4\xB8\xAD");
}

TEST(Base64, RoundTripsAndPadding) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(base64_encode(s).size() % 4, 0u);
    if (!s.empty()) {
      EXPECT_EQ(base64_decode(base64_encode(s)), s);
    }
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
}

TEST(DisplayTexts, AcknowledgementsAndRequests) {
  const struct {
    std::string text;
    bool ok;
    uint16_t token;
    uint32_t sequence;
  } acks[] = {{"display\tack\t1\t0", true, 1, 0},
              {"display\tack\t65535\t4294967295", true, 65535, 4294967295u},
              {"display\tack\t0\t5", false, 0, 0},
              {"display\tack\t65536\t5", false, 0, 0},
              {"display\tack\t99999999999\t5", false, 0, 0},
              {"display\tack\t3\t", false, 0, 0},
              {"display\tack\t3", false, 0, 0},
              {"display\tack\t3\t4294967296", false, 0, 0},
              {"display\tack\t\t5", false, 0, 0},
              {"display\tack\t3\t-5", false, 0, 0}};
  for (const auto& c : acks) {
    const auto ack = parse_display_ack(c.text);
    ASSERT_EQ(ack.has_value(), c.ok) << c.text;
    if (ack) {
      EXPECT_EQ(ack->token, c.token);
      EXPECT_EQ(ack->sequence, c.sequence);
    }
  }
  const struct {
    std::string text;
    bool ok;
    bool sync;
    uint32_t id;
  } requests[] = {
      {"display\tselect\t2", true, false, 2},           {"display\tselect_sync\t4294967295", true, true, 4294967295u},
      {"display\tselect\t4294967296", false, false, 0}, {"display\tselect\t+1", false, false, 0},
      {"display\tselect\t 1", false, false, 0},         {"display\tselect\t", false, false, 0},
      {"display\tselect_sync\t", false, false, 0},      {"display\tselect_syn\t1", false, false, 0}};
  for (const auto& c : requests) {
    const auto r = parse_display_request(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->sync, c.sync);
      EXPECT_EQ(r->id, c.id);
    }
  }
}

std::vector<uint8_t> record(uint8_t kind, size_t size, uint16_t magic = 0x494E) {
  std::vector<uint8_t> r(size, 0);
  r[0] = magic & 0xff;
  r[1] = magic >> 8;
  r[2] = kind;
  r[4] = 7;
  return r;
}

TEST(TextRouting, ByFirstFieldAndLength) {
  const struct {
    std::string_view text;
    TextRoute route;
  } cases[] = {{"display", TextRoute::Ignored},       {"display\t", TextRoute::Display},
               {"display\tx", TextRoute::Display},    {"clip", TextRoute::Ignored},
               {"clip\t", TextRoute::Clipboard},      {"clipboard", TextRoute::Ignored},
               {"cursor\tshape", TextRoute::Ignored}, {"", TextRoute::Ignored}};
  for (const auto& c : cases) EXPECT_EQ(route_control_text(c.text), c.route) << c.text;
}

TEST(InputRecords, LengthKindAndMagic) {
  const struct {
    uint8_t kind;
    size_t size;
    uint16_t magic;
    bool ok;
  } cases[] = {{1, 12, 0x494E, true},  {2, 20, 0x494E, true},  {2, 12, 0x494E, false}, {1, 20, 0x494E, false},
               {7, 20, 0x4E49, false}, {7, 16, 0x494E, false}, {14, 20, 0x494E, true}, {99, 20, 0x494E, true}};
  for (const auto& c : cases) {
    const auto r = record(c.kind, c.size, c.magic);
    EXPECT_EQ(parse_input_record(r.data(), r.size()).has_value(), c.ok) << int(c.kind) << "/" << c.size;
  }
  EXPECT_EQ(parse_input_record(record(2, 20).data(), 20)->sequence, 7u);
}

TEST(PositionMapping, ViewerPositionsReachTheCapturedDisplay) {
  const struct {
    uint16_t a;
    int32_t target_low, target_high, desktop_low, desktop_high;
    int32_t mapped;
  } cases[] = {{0, 0, 1920, 0, 1920, 0},
               {65535, 0, 1920, 0, 1920, 65535},
               {32768, 0, 1920, 0, 1920, 32785},
               {0, 1920, 3840, 0, 3840, 32776},
               {65535, 1920, 3840, 0, 3840, 65535},
               {65535, 0, 1920, 0, 3840, 32759},
               {100, 0, 1, 0, 1, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(map_to_virtual_desktop(c.a, c.target_low, c.target_high, c.desktop_low, c.desktop_high), c.mapped)
        << c.a << " over " << c.target_low << ".." << c.target_high;
  // Back to pixels: the mapped value is the centre of the pixel it came from.
  EXPECT_EQ(desktop_pixel(32785, 0, 1920), 960);
  EXPECT_EQ(desktop_pixel(32776, 0, 3840), 1920);
  EXPECT_EQ(desktop_pixel(65535, 0, 3840), 3839);
  EXPECT_EQ(desktop_pixel(0, 0, 3840), 0);
}

TEST(KeyMap, ScanCodesVirtualKeysAndKeysyms) {
  const struct {
    uint16_t vk, scan;
    bool extended;
    uint32_t keycode, keysym;
  } cases[] = {
      {0x41, 0x1E, false, 38, 0},                                       // A by its scan code
      {0x41, 0, false, 38, 0},                                          // A by its virtual key alone
      {0x26, 0x48, true, 111, 0},                                       // Up: extended 48
      {0x26, 0, false, 111, 0},                                         // Up from the virtual key: E048
      {0x68, 0x48, false, 80, 0},                                       // keypad 8 shares Up's code, not extended
      {0xA3, 0x1D, true, 105, 0},                                       // right Ctrl
      {0x5B, 0xE05B, true, 0, 0xffeb},                                  // left Windows key: Super_L by symbol
      {0x5C, 0, false, 0, 0xffec},     {0x14, 0x3A, false, 0, 0xffe5},  // Caps Lock by symbol
      {0x13, 0, false, 127, 0},                                         // Pause (E1 1D)
      {0xFF, 0, false, 0, 0},                                           // nothing known: dropped
  };
  for (const auto& c : cases) {
    const auto t = key_target(c.vk, c.scan, c.extended);
    EXPECT_EQ(t.keycode, c.keycode) << std::hex << c.vk;
    EXPECT_EQ(t.keysym, c.keysym) << std::hex << c.vk;
  }
}

TEST(CursorDescription, StandardNamesHiddenAndCustomImages) {
  const struct {
    const char* name;
    const char* shape;
  } named[] = {{"left_ptr", "arrow"},
               {"default", "arrow"},
               {"xterm", "ibeam"},
               {"text", "ibeam"},
               {"watch", "wait"},
               {"progress", "wait"},
               {"left_ptr_watch", "wait"},
               {"hand2", "hand"},
               {"crosshair", "crosshair"},
               {"sb_h_double_arrow", "resize_ew"},
               {"ns-resize", "resize_ns"},
               {"fleur", "move"},
               {"not-allowed", "not_allowed"},
               {"bottom_left_corner", "resize_nesw"},
               {"nwse-resize", "resize_nwse"}};
  const uint32_t one = 0xff000000;
  for (const auto& n : named)
    EXPECT_EQ(describe_cursor(n.name, 1, 1, 0, 0, &one), std::string("cursor\tshape\t") + n.shape);

  std::vector<uint32_t> clear(32 * 32, 0);
  EXPECT_EQ(describe_cursor("", 32, 32, 0, 0, clear.data()), "cursor\tshape\thidden");
  std::vector<uint32_t> big(64 * 64, 0xff102030);
  EXPECT_EQ(describe_cursor("", 64, 64, 0, 0, big.data()), "cursor\tshape\tarrow");
  EXPECT_EQ(describe_cursor("", 0, 0, 0, 0, nullptr), "cursor\tshape\tarrow");

  // Premultiplied half-transparent red becomes straight red at alpha 128.
  std::vector<uint32_t> image(32 * 32, 0x80800000);
  const std::string text = describe_cursor("", 32, 32, 40, -3, image.data());
  std::vector<std::string> f;
  for (size_t at = 0, next; at <= text.size(); at = next + 1) {
    next = text.find('\t', at);
    if (next == std::string::npos) next = text.size();
    f.push_back(text.substr(at, next - at));
  }
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f[0] + f[1], "cursorcustom");
  EXPECT_EQ(f[2].size(), 16u);
  EXPECT_EQ(f[2].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(f[3] + "," + f[4] + "," + f[5] + "," + f[6], "32,32,31,0");  // hot spot clamped
  EXPECT_EQ(f[7].size(), 5464u);
  EXPECT_EQ(base64_decode(f[7])->substr(0, 4), std::string("\xff\x00\x00\x80", 4));
  EXPECT_EQ(describe_cursor("", 32, 32, 31, 0, image.data()), text);  // same image, same id
  EXPECT_NE(describe_cursor("", 32, 32, 30, 0, image.data()).substr(0, 30), text.substr(0, 30));
}

}  // namespace

// The host's readers of viewer bytes. The first byte picks the reader:
//  - a clipboard text: an accepted one holds 1..65536 bytes of strict UTF-8 without zero bytes,
//    and its payload re-encodes to a text that reads back the same;
//  - a display text through the parsers and a display controller over a capture stand-in;
//  - input records (cut into 12- and 20-byte pieces) into the injector, over a backend that
//    only checks that positions stay on the desktop.
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds and exits.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "m1/host/desktop_input.h"
#include "m1/host/display_controller.h"
#include "m1/host/peer_texts.h"
#include "platform/text.h"

using namespace m1::host;
using velmora::fuzz::check;

namespace {

class Capture final : public DisplaySource {
 public:
  std::vector<DisplayInfo> enumerate_displays() override {
    return {{0, "A", {0, 0, 100, 100}, 100, 100, true, 60}, {3, "B", {100, 0, 200, 100}, 100, 100, false, 0}};
  }
  DisplayInfo current_display() override { return enumerate_displays()[current % 2]; }
  bool request_display_switch(uint32_t id, uint16_t token) override {
    current = id == 3;
    applied = token;
    return token % 3 != 0;
  }
  uint16_t applied_token() override { return applied; }
  uint16_t failed_token() override { return 0; }
  void set_display_pending(bool) override {}
  int current = 0;
  uint16_t applied = 0;
};

class Bounded final : public InputBackend {
 public:
  Rect desktop() override { return {0, 0, 200, 100}; }
  void move(int32_t x, int32_t y) override {
    check(x >= 0 && x < 200 && y >= 0 && y < 100, "position off the desktop");
  }
  void button(unsigned b, bool) override { check(b >= 1 && b <= 7, "button number"); }
  void key(uint32_t keycode, bool) override { check(keycode >= 8 && keycode < 256, "keycode"); }
  uint32_t keycode_for_keysym(uint32_t) override { return 133; }
  void reset_idle() override {}
  void flush() override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    seeds.add(0, "clip\ttext\t1\t" + base64_encode("hello"));
    seeds.add(0, "clip\ttext\t18446744073709551615\tYQ==");
    seeds.add(0, "clip\tsession_seq\t1");
    seeds.add(1, "display\tselect_sync\t3");
    seeds.add(1, "display\tack\t1\t20");
    seeds.add(1, "display\tselect\t0");
    const auto r = encode_input_record(InputRecord{2, 0, 5, 32768, 100, {}});
    seeds.add(2, std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      if (auto clip = parse_clip_text(rest)) {
        check(!clip->text.empty() && clip->text.size() <= kClipMaxBytes, "clipboard text size");
        check(text::isValidUtf8(clip->text) && clip->text.find('\0') == std::string::npos, "clipboard text form");
        auto again = parse_clip_text("clip\ttext\t" + std::to_string(clip->seq) + "\t" + base64_encode(clip->text));
        check(again && again->text == clip->text && again->seq == clip->seq, "clipboard text round trip");
      }
      break;
    }
    case 1: {
      if (auto ack = parse_display_ack(rest)) check(ack->token >= 1, "token 0 accepted");
      static Capture capture;
      static DisplayController controller(
          capture, [](std::string_view) { return true; }, [](bool, auto) {});
      controller.handle_text(rest);
      controller.tick();
      break;
    }
    default: {
      static DesktopInput input(std::make_unique<Bounded>(), [](std::string_view) {});
      for (size_t at = 0; at < rest.size();) {
        const size_t n = std::min<size_t>(rest.size() - at, (rest[at] & 1) ? 20 : 12);
        input.submit(reinterpret_cast<const uint8_t*>(rest.data() + at), n);
        at += n;
      }
      break;
    }
  }
  return 0;
}

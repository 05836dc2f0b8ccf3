// The sharing programs' readers of peer bytes. The first byte picks the reader:
//  - texts (split at zero bytes) into the sink, whose echoed lines must stay single lines, and
//    into the source's reader of the peer's requests;
//  - input records (cut into 12- and 20-byte pieces) into the sink over an injector that only
//    checks what it is asked to inject; everything held is released at the end.
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds and exits.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "m1/peripheral_sink/peripheral_sink.h"
#include "m1/peripheral_source/source_texts.h"

using velmora::fuzz::check;

namespace {

int held = 0;

class Checked final : public m1::host::InputBackend {
 public:
  m1::host::Rect desktop() override { return {0, 0, 100, 100}; }
  void move(int32_t, int32_t) override {}
  void button(unsigned b, bool down) override {
    check(b >= 1 && b <= 7, "button number");
    if (b <= 3) held += down ? 1 : -1;
  }
  void key(uint32_t keycode, bool down) override {
    check(keycode >= 8 && keycode < 256, "keycode");
    held += down ? 1 : -1;
  }
  uint32_t keycode_for_keysym(uint32_t) override { return 133; }
  void reset_idle() override {}
  void flush() override {}
  void move_by(int32_t, int32_t) override {}
};

std::string record(uint8_t kind, uint32_t seq, int16_t a, int16_t b, size_t size) {
  std::string r(size, '\0');
  r[0] = 0x4E;
  r[1] = 0x49;
  r[2] = static_cast<char>(kind);
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<char>(seq >> (8 * i));
  r[8] = static_cast<char>(a & 0xff);
  r[9] = static_cast<char>((a >> 8) & 0xff);
  r[10] = static_cast<char>(b & 0xff);
  r[11] = static_cast<char>((b >> 8) & 0xff);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    seeds.add(0, std::string("peripheral\tstate\t1\t1\t0\0peripheral\treclaim", 41));
    seeds.add(0, std::string("peripheral\tset\t1\t1\t1\0peripheral\terror\tlocked", 43));
    seeds.add(0, "peripheral\trtt\t12\npartial");
    seeds.add(1, record(7, 1, 0x41, 0x1E, 20) + record(12, 2, 5, -5, 12) + record(2, 3, 0, 0, 20) +
                     record(6, 4, -120, 120, 20) + record(11, 5, 0, 0, 20));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  held = 0;
  m1::peripheral::PeripheralSink::Hooks hooks;
  hooks.out = [](std::string_view line) {
    for (unsigned char c : line) check(c >= 0x20 || c == '\t', "a control byte in an echoed line");
  };
  {
    m1::peripheral::PeripheralSink sink(std::make_unique<Checked>(), hooks);
    sink.on_state(1);
    sink.on_text("peripheral\tstate\t1\t1\t0");
    if (data[0] % 2 == 0) {
      size_t at = 0;
      while (at <= rest.size()) {
        size_t end = rest.find('\0', at);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view text = rest.substr(at, end - at);
        sink.on_text(text);
        if (auto request = m1::peripheral::parse_peer_text(text))
          check(request->kind == m1::peripheral::PeerRequest::Reclaim || text.size() >= 16, "short set text");
        at = end + 1;
      }
    } else {
      for (size_t at = 0; at < rest.size();) {
        const size_t n = std::min<size_t>(rest.size() - at, (rest[at] & 1) ? 20 : 12);
        sink.on_record(reinterpret_cast<const uint8_t*>(rest.data() + at), n);
        at += n;
      }
    }
    sink.finish();
  }
  check(held == 0, "something left pressed");
  return 0;
}

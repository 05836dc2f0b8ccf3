// Feeds arbitrary host texts to the cursor text reader; every accepted image cursor is scaled at
// a few DPIs. Nothing may crash, an accepted image must hold exactly its pixels, and a scaled one
// its size with the hotspot inside.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus of texts there and exits.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.h"
#include "m1/host/peer_texts.h"
#include "m1/viewer/remote_cursor.h"

namespace {

std::string custom_text(int w, int h, int hx, int hy, const std::string& id = "1f") {
  std::string rgba(static_cast<size_t>(w * h * 4), '\0');
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<char>(i * 37 + 11);
  return "cursor\tcustom\t" + id + "\t" + std::to_string(w) + "\t" + std::to_string(h) + "\t" + std::to_string(hx) +
         "\t" + std::to_string(hy) + "\t" + m1::host::base64_encode(rgba);
}

void write_seeds(velmora::fuzz::Seeds& seeds) {
  for (const char* name : {"arrow", "ibeam", "hand", "crosshair", "resize_ew", "resize_ns", "not_allowed", "ARROW"})
    seeds.add(std::string("cursor\tshape\t") + name);
  seeds.add(custom_text(1, 1, 0, 0));
  seeds.add(custom_text(2, 3, 1, 2, "ABCDEF0123456789abcd"));
  seeds.add(custom_text(5, 1, 4, 0));
  seeds.add(custom_text(32, 32, 16, 16));
  seeds.add(std::string_view("cursor\tcustom\t1\t1\t1\t0\t0\tAAAA=="));
  seeds.add(std::string_view("cursor\tcustom\tz\t1\t1\t0\t0\tAAAAAA=="));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 17) return 0;
  const auto parsed = m1::viewer::parse_cursor_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const auto* source = std::get_if<m1::viewer::CursorSource>(&*parsed);
  if (source == nullptr) return 0;
  if (source->width < 1 || source->width > 128 || source->height < 1 || source->height > 128)
    velmora::fuzz::fail("an image size outside 1..128 accepted");
  if (source->hotspot_x >= source->width || source->hotspot_y >= source->height || source->hotspot_x < 0 ||
      source->hotspot_y < 0)
    velmora::fuzz::fail("a hotspot outside the image accepted");
  if (source->rgba.size() != static_cast<size_t>(source->width * source->height * 4))
    velmora::fuzz::fail("pixel bytes differ from the image size");
  for (int dpi : {0, 96, 144, 67}) {
    const auto image = m1::viewer::scale_cursor(*source, dpi);
    if (image.width < 1 || image.height < 1 || image.hotspot_x < 0 || image.hotspot_x >= image.width ||
        image.hotspot_y < 0 || image.hotspot_y >= image.height)
      velmora::fuzz::fail("scaled size or hotspot out of range");
    if (image.bgra.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4)
      velmora::fuzz::fail("scaled pixel bytes differ from the scaled size");
    if (m1::viewer::premultiplied_argb(image).size() != image.bgra.size() / 4)
      velmora::fuzz::fail("premultiplied pixels differ in count");
  }
  return 0;
}

// Feeds arbitrary entry texts (peer display names and labels end up in the overlay's lists)
// through the overlay: the painter on every chrome, and the controls with hover, tooltip and
// clicks on an injected clock. Nothing may crash, and every picture must be its surface's size.
//
// Input: one selector byte (DPI and chrome), then entries separated by '\n'; in each entry a
// '\t' separates the title from the glyph.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus there and exits.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "m1/viewer/overlay_painter.h"
#include "m1/viewer/viewer_controls.h"

namespace {

using Item = m1::ViewerToolbarItem;

void write_seeds(velmora::fuzz::Seeds& seeds) {
  seeds.add(
      0, std::string_view("固定展开\t\uE718\n42 ms\n画质与画面\t\uE713\n主屏 · 1920×1080\t\uE7F4\n断开连接\t\uE7E8"));
  seeds.add(1, std::string_view("画质模式\n<b>x</b>\n&amp;\t\uE000\n\xff\xfe\xc3"));
  seeds.add(6, std::string_view("正在连接 Dell…\n正在协商连接\n取消"));
  seeds.add(3, std::string(3000, 'W'));
}

std::vector<Item> entries_of(std::string_view bytes) {
  std::vector<Item> out;
  size_t at = 0;
  while (at <= bytes.size() && out.size() < 24) {
    const size_t end = std::min(bytes.find('\n', at), bytes.size());
    const std::string_view line = bytes.substr(at, end - at);
    const size_t tab = line.find('\t');
    Item item;
    item.command = 1000 + static_cast<int>(out.size());
    item.title = std::string(line.substr(0, tab));
    if (tab != std::string_view::npos) item.glyph = std::string(line.substr(tab + 1));
    item.level = static_cast<int>(out.size() % 5) - 1;
    item.active = out.size() % 3 == 0;
    item.destructive = out.size() % 4 == 1;
    item.enabled = out.size() % 2 == 0;
    out.push_back(std::move(item));
    at = end + 1;
  }
  return out;
}

m1::viewer::CairoOverlayPainter& painter() {
  static m1::viewer::CairoOverlayPainter p;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int dpis[] = {96, 120, 144, 192};
  const int dpi = dpis[data[0] % 4];
  const auto chrome = static_cast<m1::viewer::OverlayChrome>((data[0] >> 2) % 4);
  const std::vector<Item> entries = entries_of(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  m1::viewer::OverlayPaintJob job;
  job.chrome = chrome;
  job.horizontal = chrome == m1::viewer::OverlayChrome::kBar && (data[0] & 0x10);
  job.width = 320;
  job.height = 34 * static_cast<int>(entries.size()) * dpi / 96 + 1;
  job.dpi = dpi;
  job.hovered = static_cast<int>(data[0] >> 5) - 1;
  job.entries = &entries;
  std::vector<uint8_t> pixels;
  if (painter().paint(job, pixels) && pixels.size() != static_cast<size_t>(job.width) * job.height * 4)
    velmora::fuzz::fail("picture of the wrong size");
  painter().text_width(entries.front().title, dpi);

  // The controls with the real painter: every slot hovered long enough for its tooltip, then
  // clicked.
  int64_t now = 0;
  std::vector<int> commands;
  m1::viewer::ViewerControls controls(
      [&commands](int c) { commands.push_back(c); }, [&now] { return now; },
      [](m1::viewer::OverlayScene scene) {
        for (const auto& image : scene)
          if (!image.pixels || image.pixels->size() != static_cast<size_t>(image.width) * image.height * 4)
            velmora::fuzz::fail("scene picture of the wrong size");
      },
      std::make_unique<m1::viewer::CairoOverlayPainter>());
  controls.set_dpi(dpi);
  controls.set_client_size(640, 360);
  controls.set_toolbar(entries);
  controls.set_status(entries);
  controls.toggle_pin();
  const m1::viewer::OverlayRect bar = controls.surface_rect(m1::viewer::ViewerControls::kToolbar);
  for (int x = bar.x + 1; x < bar.x + bar.width; x += 37) {
    controls.pointer_moved(x, bar.y + bar.height / 2, false);
    now += 700;
    controls.on_timer();
    controls.pointer_button(x, bar.y + bar.height / 2, 1, true);
    controls.pointer_button(x, bar.y + bar.height / 2, 1, false);
  }
  for (int c : commands)
    if (c == 0 || c == m1::viewer::ViewerControls::kCmdBusyDots) velmora::fuzz::fail("a command from no entry");
  return 0;
}

// 1080p BGRA -> NV12: our BT.709 limited converter against libyuv's ARGBToNV12 (BT.601, the same
// work), and one OpenH264 encode of the converted picture (camera real-time mode).

#include <benchmark/benchmark.h>
#include <cstdint>
#include <libyuv/convert_from_argb.h>
#include <vector>

#include "m1/desktop/encoder.h"
#include "m1/desktop/nv12.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// A desktop-like picture: gradients, flat panels and text-like stripes.
std::vector<uint8_t> desktop_bgra() {
  std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * kW + x) * 4];
      const bool panel = (x / 300 + y / 200) % 2 == 0;
      const bool text = panel && (y % 16 < 2 || (x % 9 < 2 && y % 16 < 12));
      p[0] = text ? 20 : panel ? 240 : static_cast<uint8_t>(x * 255 / kW);
      p[1] = text ? 20 : panel ? 240 : static_cast<uint8_t>(y * 255 / kH);
      p[2] = text ? 20 : panel ? 235 : 120;
      p[3] = 255;
    }
  return px;
}

void BM_Bt709Nv12(benchmark::State& state) {
  const auto src = desktop_bgra();
  m1::Nv12Buffer out(kW, kH);
  for (auto _ : state) {
    m1::bgra_to_nv12_bt709(src.data(), kW * 4, kW, kH, out.y(), kW, out.uv(), kW);
    benchmark::DoNotOptimize(out.y());
  }
}
BENCHMARK(BM_Bt709Nv12)->Unit(benchmark::kMillisecond);

void BM_LibyuvArgbToNv12Bt601(benchmark::State& state) {
  const auto src = desktop_bgra();
  m1::Nv12Buffer out(kW, kH);
  for (auto _ : state) {
    libyuv::ARGBToNV12(src.data(), kW * 4, out.y(), kW, out.uv(), kW, kW, kH);
    benchmark::DoNotOptimize(out.y());
  }
}
BENCHMARK(BM_LibyuvArgbToNv12Bt601)->Unit(benchmark::kMillisecond);

// Encodes at 1280x720 (what the software backend gets for a 1080p desktop), changing frames.
void BM_OpenH264Encode720p(benchmark::State& state) {
  const auto src = desktop_bgra();
  m1::Nv12Buffer full(kW, kH);
  m1::bgra_to_nv12_bt709(src.data(), kW * 4, kW, kH, full.y(), kW, full.uv(), kW);
  m1::GpuScaler scaler;
  scaler.initialize(kW, kH, 1280, 720);
  const m1::Nv12Image* picture = scaler.scale(full.image(), 0);
  std::vector<uint8_t> moving(picture->y, picture->y + 1280 * 720);
  m1::Nv12Image frame = *picture;
  frame.y = moving.data();
  orvane_m0::SoftwareEncoder encoder;
  encoder.initialize(1280, 720, 30, 3000000);
  uint64_t ts = 0;
  int n = 0;
  for (auto _ : state) {
    // A small change per frame, as typing or a moving window gives.
    for (int y = 0; y < 64; ++y) moving[static_cast<size_t>(300 + y) * 1280 + static_cast<size_t>(n % 1000)] ^= 0x40;
    orvane_m0::EncodedFrame out;
    encoder.encode(frame, ts += 33333, false, out);
    benchmark::DoNotOptimize(out.data.data());
    ++n;
  }
}
BENCHMARK(BM_OpenH264Encode720p)->Unit(benchmark::kMillisecond);

}  // namespace

#include "m1/desktop/hevc_probe.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "m1/desktop/hevc_bitstream.h"
#include "m1/desktop/x11_duplicator.h"
#include "steady_time.h"

namespace m1 {

struct MfProbeSink::State {
  std::mutex mutex;
  std::condition_variable cv;
  MfHevcProbeResult result;
  bool done = false;
};

void MfProbeSink::publish(const MfHevcProbeResult& result) {
  std::lock_guard lock(state_->mutex);
  // A thread that ran late never changes what the caller already took.
  if (ProbeClock::now() < deadline_) state_->result = result;
}

uint32_t hevc_level_for_rate(uint32_t width, uint32_t height, uint32_t fps) {
  const uint64_t r = uint64_t{width} * height * fps;
  if (r <= 133693440) return 123;
  if (r <= 267386880) return 150;
  if (r <= 534773760) return 153;
  return 156;
}

uint32_t hevc_max_bitrate_for_level(uint8_t level_idc, bool high_tier) {
  struct Row {
    uint8_t from;
    uint32_t main, high;
  };
  static constexpr Row kRows[] = {{156, 60000000, 80000000}, {153, 40000000, 80000000}, {150, 25000000, 80000000},
                                  {123, 20000000, 50000000}, {120, 12000000, 30000000}, {93, 10000000, 10000000},
                                  {90, 6000000, 6000000}};
  for (const Row& r : kRows)
    if (level_idc >= r.from) return high_tier ? r.high : r.main;
  return 1500000;
}

uint32_t mf_modes_to_try(const std::vector<DisplayInfo>& displays) {
  uint32_t best = 1;
  for (const DisplayInfo& d : displays) {
    const int64_t w = int64_t{d.right} - d.left, h = int64_t{d.bottom} - d.top;
    const int64_t long_side = std::max(w, h), short_side = std::min(w, h);
    uint32_t n = 4;
    if (long_side <= 1920 && short_side <= 1080)
      n = 1;
    else if (long_side <= 2560 && short_side <= 1440)
      n = 2;
    else if (d.refresh_hz < 119)
      n = 3;
    best = std::max(best, n);
  }
  return best;
}

std::vector<Nv12Buffer> mf_probe_pictures(uint32_t width, uint32_t height, ProbeClock::time_point deadline) {
  std::vector<Nv12Buffer> out;
  const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  for (int32_t offset : {0, 64, 128, 192}) {
    if (ProbeClock::now() >= deadline) return {};
    Nv12Buffer& b = out.emplace_back(w, h);
    std::memset(b.uv(), 128, static_cast<size_t>(w) * (h / 2));
    for (int32_t row = 0; row < h; ++row) {
      uint8_t* line = b.y() + static_cast<size_t>(row) * w;
      if (row % 8 != 0) {
        std::memcpy(line, line - w, static_cast<size_t>(w));
        continue;
      }
      // The bright band moves with the offset; the checkered rest gives motion search work.
      for (int32_t x = 0; x < w; x += 16) {
        uint8_t v = 112;
        if ((x + offset) % w < w / 3)
          v = 210;
        else if ((x / 16 + row / 8) % 3 != 0)
          v = 45;
        std::memset(line + x, v, static_cast<size_t>(std::min(16, w - x)));
      }
    }
  }
  return out;
}

ProbeThreadStarter default_probe_thread_starter() {
  return [](std::function<void()> run) { std::thread(std::move(run)).detach(); };
}

MfHevcProbeResult bounded_mf_probe(ProbeClock::time_point deadline, MfProbeBody body, const ProbeThreadStarter& start) {
  auto state = std::make_shared<MfProbeSink::State>();
  start([state, deadline, body = std::move(body)] {
    MfProbeSink sink(state, deadline);
    try {
      if (body) body(sink);
    } catch (...) {
    }
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
    }
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mutex);
  state->cv.wait_until(lock, deadline, [&] { return state->done; });
  return state->result;
}

bool mf_motion_test(orvane_m0::IEncoder& encoder, const MfHevcMode& mode, const std::vector<Nv12Buffer>& pictures,
                    ProbeClock::time_point deadline, const orvane_m0::MfTransformId& transform,
                    MfHevcModeResult& result, const std::function<int64_t()>& now_us, const char** rejection) {
  const auto now = now_us ? now_us : std::function<int64_t()>(steady_us);
  const char* unused = nullptr;
  const char*& why = rejection ? *rejection : unused;
  auto reject = [&](const char* reason) {
    why = reason;
    return false;
  };
  if (pictures.size() != 4 || mode.fps == 0) return reject("setup");
  const bool fast = mode.fps > 60;
  const uint32_t required = fast ? 16 : 6, max_inputs = fast ? 66 : 36, required_level = fast ? 156 : 153;
  const int64_t started = now();
  std::deque<uint64_t> pending;
  std::optional<uint64_t> previous;
  uint32_t outputs = 0;
  int64_t first_at = 0;
  uint8_t level = 0;
  bool tier = false;
  for (uint32_t j = 0;; ++j) {
    if (ProbeClock::now() >= deadline) return reject("deadline");
    if (j >= max_inputs) return reject("too few outputs");
    const uint64_t ts = 1000000 + uint64_t{j} * 1000000 / mode.fps;
    orvane_m0::EncodedFrame out;
    const bool got = encoder.encode(pictures[j % 4].image(), ts, j == 0, out);
    if (out.input_accepted) pending.push_back(ts);
    if (!got) {
      if (!out.awaiting_input) return reject("encode failed");
      if (pending.size() >= 6) return reject("outputs held back");
      continue;
    }
    if (pending.empty()) return reject("output without input");
    auto it = out.timestamp_us ? std::find(pending.begin(), pending.end(), *out.timestamp_us) : pending.end();
    if (it == pending.end()) it = pending.begin();
    if (previous && *it <= *previous) return reject("out of order");  // B-frames, or repeated
    previous = *it;
    pending.erase(it);
    if (out.coded_width != mode.width || out.coded_height != mode.height) return reject("coded size");
    if (outputs == 0) {
      if (!out.key_frame) return reject("first output not a key frame");
      const HevcStreamInfo info = inspect_hevc_parameter_sets(out.data.data(), out.data.size());
      if (!info.has_vps || !info.has_pps || !info.has_idr) return reject("parameter sets");
      if (info.profile != 1) return reject("profile");
      if (info.level == 0 || info.level > required_level) return reject("level");
      std::optional<HevcSps> sps;
      for (const NalUnit& u : scan_hevc_nal_units(out.data.data(), out.data.size()))
        if (u.type == 33) sps = parse_hevc_sps(out.data.data() + u.payload, u.end - u.payload);
      if (!sps || sps->chroma_format_idc != 1 || sps->bit_depth_luma != 8) return reject("sequence format");
      if (sps->width != mode.width || sps->height != mode.height) return reject("sequence size");
      if (fast && info.level != 156) return reject("level");
      level = info.level;
      tier = info.tier != 0;
      first_at = now();
    }
    if (++outputs == required) {
      const int64_t at = now();
      const int64_t span = at - first_at;
      if (span > int64_t{required - 1} * 1000000 / mode.fps) return reject("slower than real time");
      std::fprintf(stderr, "rtc_mf_hevc_motion width=%u height=%u fps=%u outputs=%u span_us=%lld elapsed_ms=%lld\n",
                   mode.width, mode.height, mode.fps, required, static_cast<long long>(span),
                   static_cast<long long>((at - started) / 1000));
      result = {transform, hevc_max_bitrate_for_level(level, tier), level, tier};
      return true;
    }
  }
}

namespace {

bool test_mode(const std::shared_ptr<orvane_m0::RenderDevice>& device, uint32_t index, MfProbeSink& sink,
               MfHevcProbeResult& working) {
  const EncodeMode& row = kEncodeModeLadder[index];
  const MfHevcMode mode{row.width, row.height, row.fps};
  const auto pictures = mf_probe_pictures(mode.width, mode.height, sink.deadline());
  if (pictures.empty()) return false;
  auto accept = [&](orvane_m0::MfHardwareEncoder& encoder, const orvane_m0::MfTransformId& id) {
    MfHevcModeResult r;
    if (!mf_motion_test(encoder, mode, pictures, sink.deadline(), id, r)) return false;
    working.modes[index] = r;
    working.count = index + 1;
    sink.publish(working);
    return true;
  };
  orvane_m0::MfHardwareEncoder encoder(orvane_m0::MfCodec::kHevc, 1,
                                       hevc_level_for_rate(mode.width, mode.height, mode.fps), false, std::nullopt,
                                       sink.deadline(), accept, device);
  return encoder.initialize(mode.width, mode.height, mode.fps, 8000000);
}

}  // namespace

void mf_probe_body(const std::string& display_name, MfProbeSink& sink) {
  auto device = orvane_m0::RenderDevice::open_for_display(display_name);
  if (!device) return;  // no graphics device behind this display: nothing is probed
  const uint32_t modes = mf_modes_to_try(list_x11_monitors(display_name));
  MfHevcProbeResult working;
  for (uint32_t i = 0; i < modes && ProbeClock::now() < sink.deadline(); ++i)
    if (!test_mode(device, i, sink, working)) break;
}

MfHevcProbeResult probe_mf_hevc(const std::string& display_name, MfProbeBody body, const ProbeThreadStarter& start) {
  const auto started = ProbeClock::now();
  if (!body) body = [display_name](MfProbeSink& sink) { mf_probe_body(display_name, sink); };
  MfHevcProbeResult result;
  try {
    result = bounded_mf_probe(started + std::chrono::nanoseconds(2000000000), std::move(body), start);
  } catch (const std::exception& e) {
    // Without a probe thread the host goes on without HEVC rather than ending.
    std::fprintf(stderr, "rtc_mf_hevc_probe_failed reason=thread_start error=\"%s\"\n", e.what());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ProbeClock::now() - started).count();
  std::fprintf(stdout, "rtc_mf_hevc_probe tiers=%u elapsed_ms=%lld\n", result.count, static_cast<long long>(elapsed));
  std::fflush(stdout);
  return result;
}

}  // namespace m1

#include "m1/desktop/desktop_encoder.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "m1/desktop/display_switch_token.h"
#include "steady_time.h"

namespace m1 {
namespace {

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

constexpr uint32_t kSoftwareMaxBps = 3000000;
constexpr uint32_t kSampleFrames = 90;
constexpr size_t kMaxPending = 5;

RefinementSkipReason refinement_reason_of(const StaticDesktopVideo& sv, uint32_t generation,
                                          const RefinementEstimate& estimate) {
  if (sv.display_pending.load()) return RefinementSkipReason::kDisplayPending;
  if (generation != sv.generation.load()) return RefinementSkipReason::kObsoleteFrame;
  return estimate.reason;
}

// Whether a refinement may be encoded now: only on a backend that can cap its quantiser, between
// frames, within the link's budget, and (tighter rules) once per image. Writes the skip line when
// not.
bool take_refinement(StaticDesktopVideo& sv, const Nv12Frame& buffer, int64_t now_ms, bool backend_can_refine) {
  RefinementEstimate estimate = sv.read_estimate(now_ms, sv.refinement_v2);
  const RefinementSkipReason reason = refinement_reason_of(sv, buffer.generation, estimate);
  if (reason != RefinementSkipReason::kNone) estimate.budget_bytes = 0;
  if (!backend_can_refine || estimate.budget_bytes == 0) {
    sv.log_skip(estimate.budget_bytes != 0 ? RefinementSkipReason::kEncoderBusy : reason, buffer.generation, estimate,
                0);
    return false;
  }
  if (sv.refinement_v2) {
    uint32_t seen = sv.submitted_generation.load();
    while (seen < buffer.generation && !sv.submitted_generation.compare_exchange_weak(seen, buffer.generation)) {
    }
    if (seen >= buffer.generation) {
      sv.log_skip(RefinementSkipReason::kAlreadySubmitted, buffer.generation, RefinementEstimate{0, -1, 0, -1}, 0);
      return false;
    }
  }
  return true;
}

// Frames in the top 24 bits, microseconds from capture to submission in the low 40.
void note_capture_to_submit(StaticDesktopVideo& sv, uint64_t acquire_us) {
  if (!sv.stats_log) return;
  constexpr uint64_t kMicros = (1ULL << 40) - 1;
  const int64_t took = steady_us() - static_cast<int64_t>(acquire_us);
  const uint64_t us = took > 0 ? static_cast<uint64_t>(took) : 0;
  uint64_t word = sv.capture_to_submit.load();
  for (;;) {
    // The frame count wraps within its 24 bits; the time saturates rather than spill into it.
    const uint64_t frames = ((word >> 40) + 1) & 0xFFFFFFu;
    const uint64_t total = std::min(kMicros, (word & kMicros) + std::min(us, kMicros));
    if (sv.capture_to_submit.compare_exchange_weak(word, frames << 40 | total)) return;
  }
}

}  // namespace

EncodePlan plan_h264_encode(uint32_t kind, int32_t input_width, int32_t input_height, const ProfileTarget& snapshot,
                            uint32_t max_fps) {
  uint32_t limit = snapshot.height;
  if (kind == kKindMfMemory || kind == kKindOpenH264) limit = std::min<uint32_t>(limit, 720);
  const VideoSize size = fit_video_size(input_width, input_height, limit);
  EncodePlan plan{static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height),
                  std::min(snapshot.fps, max_fps)};
  if (kind == kKindOpenH264) {
    if (plan.width > 1280) {
      plan.height = std::max<uint32_t>(2, static_cast<uint32_t>(uint64_t{plan.height} * 1280 / plan.width) & ~1u);
      plan.width = 1280;
    }
    plan.fps = std::min<uint32_t>(plan.fps, 30);
  }
  return plan;
}

DesktopEncoder::DesktopEncoder(SdpVideoFormat format, Shared shared, EncoderBackendMaker backends,
                               std::function<int64_t()> now_ms)
    : format_(std::move(format)),
      shared_(std::move(shared)),
      backends_(std::move(backends)),
      now_ms_(now_ms ? std::move(now_ms) : std::function<int64_t()>(steady_ms)) {
  if (!shared_.quality) shared_.quality = std::make_shared<QualityProfile>();
  if (!shared_.static_video) shared_.static_video = std::make_shared<StaticDesktopVideo>();
  if (!shared_.health) shared_.health = std::make_shared<DesktopEncoderHealth>();
  trace_ = std::getenv("M1_WIN_TRACE") != nullptr;
  if (const char* path = std::getenv("M1_H264_SAMPLE"); path && *path) {
    // Never through a link, never into a device or FIFO, readable by the owner only.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, 0600) == 0)
      sample_fd_ = fd;
    else if (fd >= 0)
      ::close(fd);
  }
}

DesktopEncoder::~DesktopEncoder() {
  teardown();
  if (sample_fd_ >= 0) ::close(sample_fd_);
}

int32_t DesktopEncoder::register_callback(EncodedImageCallback callback) {
  callback_ = std::move(callback);
  return kOk;
}

int32_t DesktopEncoder::release() {
  teardown();
  callback_ = nullptr;
  return kOk;
}

void DesktopEncoder::teardown() {
  ++generation_;
  backend_.reset();
  pending_.clear();
  scaler_.reset();
  first_frame_delivered_ = false;
}

void DesktopEncoder::ask_key_frame() {
  shared_.health->key_pending = 1;
  if (!StaticDesktopVideo::refresh_pending(shared_.static_video->refresh_word.load()))
    shared_.static_video->request_refresh();
}

int32_t DesktopEncoder::init_encode(const VideoEncoderSettings& settings) {
  requested_bps_ = settings.start_bitrate_kbps * 1000;
  {
    std::lock_guard lock(shared_.quality->lock);
    auto& q = *shared_.quality;
    if ((q.hold_floor_bps != 0 || q.low_rate_cap) && q.hold_until_ms == 0) q.hold_until_ms = now() + 900;
    // No HEVC here: the caps of an HEVC encoder never apply.
    q.link_caps.active = false;
  }
  max_fps_ = std::clamp<uint32_t>(settings.max_fps, 1, 60);
  input_width_ = settings.width;
  input_height_ = settings.height;
  software_fallback_ = !env_is("M1_WIN_ENCODER", "mf-only");
  // One device for capture and encoding ("shared" mode): H.264 starts at "mf".
  const uint32_t first = env_is("M1_WIN_ENCODER", "software") ? kKindOpenH264 : kKindMf;
  return choose_backend(first) ? kOk : kError;
}

uint32_t DesktopEncoder::target_bitrate(uint32_t p) const {
  ProfileTarget target, snapshot;
  uint32_t floor = 0;
  int64_t until = 0;
  bool low = false;
  {
    std::lock_guard lock(shared_.quality->lock);
    target = shared_.quality->target;
    snapshot = shared_.quality->snapshot_locked();
    floor = shared_.quality->hold_floor_bps;
    until = shared_.quality->hold_until_ms;
    low = shared_.quality->low_rate_cap;
  }
  if (kind_ == kKindOpenH264) p = std::min(p, kSoftwareMaxBps);
  const int64_t t = now();
  uint32_t r = requested_bps_;
  if (floor != 0 && t < until && floor > r) r = floor;
  uint32_t ceiling = target.bitrate_bps;
  if (low && until != 0 && t < until) ceiling = std::min<uint32_t>(ceiling, 1000000);
  r = std::min(std::max<uint32_t>(r, 500000), ceiling);
  uint32_t result = std::min(p, r);
  if (snapshot.lan_mode && snapshot.fps > 60) result = static_cast<uint32_t>(uint64_t{result} * 4 / 5);
  return result;
}

bool DesktopEncoder::choose_backend(uint32_t first_kind) {
  teardown();
  const ProfileTarget snapshot = shared_.quality->snapshot();
  for (uint32_t k = first_kind; k <= kKindOpenH264; ++k) {
    const EncodePlan plan = plan_h264_encode(k, input_width_, input_height_, snapshot, max_fps_);
    encode_width_ = plan.width;
    encode_height_ = plan.height;
    encode_fps_ = plan.fps;
    std::unique_ptr<orvane_m0::IEncoder> backend;
    if (k != kKindOpenH264 || software_fallback_) backend = backends_(k);
    std::unique_ptr<GpuScaler> scaler;
    if (backend &&
        (static_cast<int32_t>(plan.width) != input_width_ || static_cast<int32_t>(plan.height) != input_height_)) {
      scaler = std::make_unique<GpuScaler>();
      if (!scaler->initialize(input_width_, input_height_, static_cast<int32_t>(plan.width),
                              static_cast<int32_t>(plan.height)))
        backend.reset();
    }
    const uint32_t previous_kind = kind_;
    kind_ = k;  // the target rule depends on the kind being tried
    uint32_t cap = snapshot.bitrate_bps;
    if (k == kKindOpenH264) cap = std::min(cap, kSoftwareMaxBps);
    const uint32_t target = target_bitrate(cap);
    if (backend && plan.width >= 2 && backend->initialize(plan.width, plan.height, plan.fps, target)) {
      shared_.quality->encoder_height_hint = k <= kKindMf ? 2160 : k == kKindMfMemory ? 720 : 0;
      backend_ = std::move(backend);
      scaler_ = std::move(scaler);
      applied_bps_ = logged_bps_ = target;
      shared_.health->encode_fps = plan.fps;
      std::fprintf(stderr, "rtc_encoder=%s target_bps=%u width=%u height=%u codec=%s\n", encoder_kind_text(k), target,
                   plan.width, plan.height, "h264");
      std::fprintf(stdout, "rtc_host_encoder backend=%s codec=%s width=%u height=%u fps=%u\n", encoder_kind_text(k),
                   "h264", plan.width, plan.height, plan.fps);
      std::fflush(stdout);
      if (k != kKindAmf) ask_key_frame();
      return true;
    }
    kind_ = previous_kind;
    std::fprintf(stderr, "rtc_encoder_init_failure backend=%s\n", encoder_kind_text(k));
  }
  int32_t healthy = DesktopEncoderHealth::kHealthy;
  shared_.health->failure.compare_exchange_strong(healthy, DesktopEncoderHealth::kInitFailed);
  return false;
}

void DesktopEncoder::set_rates(uint32_t bitrate_bps, double) {
  if (bitrate_bps == 0) return;
  requested_bps_ = bitrate_bps;
  uint32_t p = 0;
  {
    std::lock_guard lock(shared_.quality->lock);
    auto& q = *shared_.quality;
    if (!q.low_rate_cap && q.hold_until_ms != 0 &&
        (now() >= q.hold_until_ms || std::min(q.target.bitrate_bps, q.hold_floor_bps) < bitrate_bps)) {
      q.hold_floor_bps = 0;
      q.hold_until_ms = 0;
    }
    p = q.snapshot_locked().bitrate_bps;
  }
  const uint32_t target = target_bitrate(p);
  const uint32_t k = kind_;
  if (backend_ && ((k != kKindMf && k != kKindMfMemory) || first_frame_delivered_) && target != applied_bps_ &&
      backend_->set_bitrate(target)) {
    applied_bps_ = target;
    if (trace_ && (target > logged_bps_ ? target - logged_bps_ : logged_bps_ - target) > 99999) {
      std::fprintf(stderr, "rtc_encoder_rate applied_bps=%u\n", target);
      logged_bps_ = target;
    }
  }
}

int32_t DesktopEncoder::encode(const VideoFrame& frame, bool key_requested) {
  const int64_t started_us = steady_us();
  StaticDesktopVideo& sv = *shared_.static_video;
  sv.count(StaticDesktopVideo::kEncoderEncode);
  if (!backend_ || !callback_) return kUninitialized;
  const bool size_changed = frame.width != input_width_ || frame.height != input_height_;
  input_width_ = frame.width;
  input_height_ = frame.height;
  const ProfileTarget snapshot = shared_.quality->snapshot();
  const EncodePlan want = plan_h264_encode(kind_, input_width_, input_height_, snapshot, max_fps_);
  if (!size_changed && want == plan()) {
    const uint32_t target =
        target_bitrate(kind_ == kKindOpenH264 ? std::min(snapshot.bitrate_bps, kSoftwareMaxBps) : snapshot.bitrate_bps);
    const uint32_t k = kind_;
    if (target != applied_bps_ && ((k != kKindMf && k != kKindMfMemory) || first_frame_delivered_) &&
        backend_->set_bitrate(target))
      applied_bps_ = target;
  } else if (!choose_backend(kind_)) {
    return kError;
  }
  const auto buffer = std::dynamic_pointer_cast<Nv12Frame>(frame.native);
  if (!buffer || !buffer->image) return kError;
  const uint64_t word = sv.refresh_word.load();
  if (StaticDesktopVideo::epoch_of(buffer->refresh_snapshot) != StaticDesktopVideo::epoch_of(word)) return kNoOutput;

  const bool key = buffer->repeat_kind == kRefinementFrame || buffer->repeat_kind == kKeyRepeatFrame ||
                   StaticDesktopVideo::refresh_pending(buffer->refresh_snapshot) || !first_frame_delivered_ ||
                   buffer->switch_token != last_token_ || key_requested;
  if (buffer->repeat_kind == kRefinementFrame &&
      !take_refinement(sv, *buffer, now(), kind_ == kKindAmf && first_frame_delivered_ && pending_.empty()))
    return kNoOutput;
  Record record;
  record.stamp = buffer->stamp;
  record.rtp_timestamp = static_cast<uint32_t>(static_cast<uint64_t>(frame.timestamp_us) * 9 / 100);
  record.capture_ms = frame.timestamp_us / 1000;
  record.snapshot = buffer->refresh_snapshot;
  record.token = buffer->switch_token;
  record.generation = buffer->generation;
  record.delivered_us = frame.timestamp_us;
  record.encode_start_us = started_us;
  record.repeat_kind = buffer->repeat_kind;

  Nv12Image picture = buffer->picture();
  if (scaler_) {
    const int64_t scale_from = steady_us();
    const CaptureStamp& st = buffer->stamp;
    const Nv12Image* scaled =
        scaler_->scale(picture, st.slot, {st.capture_id, st.base_capture_id, st.changed_top, st.changed_bottom});
    if (!scaled) return runtime_failure();
    picture = *scaled;
    record.scale_us = static_cast<uint32_t>(steady_us() - scale_from);
  }
  sv.count(StaticDesktopVideo::kEncoderSubmit);
  note_capture_to_submit(sv, buffer->stamp.acquire_us);
  orvane_m0::EncodedFrame out;
  backend_->encode(picture, buffer->stamp.acquire_us, key, out);
  if (out.input_accepted) pending_.push_back(record);
  // A picture the rate control skipped stays wanted: an idle desktop brings no newer one, so the
  // capture offers it again at its next slot until one is taken.
  const bool skipped = !out.input_accepted && out.awaiting_input;
  shared_.health->unsent_capture = skipped ? buffer->stamp.capture_id : 0;
  if (trace_ && skipped)
    std::fprintf(stderr, "win_frame_skipped capture_id=%u repeat_kind=%u\n", buffer->stamp.capture_id,
                 buffer->repeat_kind);
  if (!out.data.empty()) return deliver(out);
  if (!out.awaiting_input || pending_.size() > kMaxPending) return runtime_failure();
  if (!first_frame_delivered_) ask_key_frame();
  return kNoOutput;
}

int32_t DesktopEncoder::deliver(orvane_m0::EncodedFrame& out) {
  const uint32_t k = kind_;
  auto it = pending_.end();
  if (k == kKindMf || k == kKindMfMemory) {
    if (pending_.empty()) return runtime_failure();
    it = pending_.begin();
    if (out.timestamp_us)
      for (auto r = pending_.begin(); r != pending_.end(); ++r)
        if (r->stamp.acquire_us == *out.timestamp_us) {
          it = r;
          break;
        }
  } else if (out.timestamp_us) {
    it = std::find_if(pending_.begin(), pending_.end(),
                      [&](const Record& r) { return r.stamp.acquire_us == *out.timestamp_us; });
  }
  if (it == pending_.end()) return runtime_failure();
  StaticDesktopVideo& sv = *shared_.static_video;
  if (StaticDesktopVideo::epoch_of(it->snapshot) != StaticDesktopVideo::epoch_of(sv.refresh_word.load())) {
    pending_.erase(it);
    return kNoOutput;
  }
  if ((!first_frame_delivered_ || it->token != last_token_) && !out.key_frame) {
    // The viewer needs a key frame first (a new stream, or a new display): deltas go.
    pending_.erase(it);
    if (k != kKindAmf) ask_key_frame();
    return kNoOutput;
  }
  const Record record = *it;
  pending_.erase(it);
  if (record.repeat_kind == kRefinementFrame) {
    // The link may have changed while it was encoded: it goes only when it still fits.
    RefinementEstimate estimate = sv.read_estimate(now(), sv.refinement_v2);
    const RefinementSkipReason reason = refinement_reason_of(sv, record.generation, estimate);
    if (reason != RefinementSkipReason::kNone) estimate.budget_bytes = 0;
    if (estimate.budget_bytes < out.data.size()) {
      first_frame_delivered_ = false;
      sv.log_skip(estimate.budget_bytes != 0 ? RefinementSkipReason::kOversized : reason, record.generation, estimate,
                  out.data.size());
      return kNoOutput;
    }
    if (sv.stats_log)
      std::fprintf(stderr,
                   "rtc_static_refinement bytes=%zu budget_bytes=%u generation=%u queue_ms=%.3f bps=%.0f "
                   "sample_age_ms=%lld\n",
                   out.data.size(), estimate.budget_bytes, record.generation, estimate.queue_ms, estimate.bps,
                   static_cast<long long>(estimate.sample_age_ms));
  }
  if (record.token != 0) {
    // Before the slices: an SEI after a picture's first slice begins the next access unit, so a
    // parser on the way (the viewer's h264parse) would hand the token to a later frame, or to
    // none when the screen stays still.
    const auto sei = display_switch_token_sei(record.token);
    out.data.insert(out.data.begin(), sei.begin(), sei.end());
  }
  EncodedImage image;
  image.data = out.data.data();
  image.size = out.data.size();
  image.width = static_cast<int32_t>(out.coded_width ? out.coded_width : encode_width_);
  image.height = static_cast<int32_t>(out.coded_height ? out.coded_height : encode_height_);
  image.key_frame = out.key_frame;
  image.rtp_timestamp = record.rtp_timestamp;
  image.capture_time_ms = record.capture_ms;
  const bool ok = callback_(image);
  const int64_t sent_us = trace_ ? steady_us() : 0;
  if (!ok) shared_.health->unsent_capture = record.stamp.capture_id;
  if (ok) {
    if (out.key_frame && StaticDesktopVideo::connected(record.snapshot)) {
      if (StaticDesktopVideo::refresh_pending(record.snapshot) && sv.clear_refresh(record.snapshot) && sv.stats_log)
        std::fprintf(stderr, "rtc_desktop_keyframe_delivered\n");
      shared_.health->key_delivered = 1;
      shared_.health->key_pending = 0;
    }
    if (!first_frame_delivered_) {
      std::fprintf(stdout, "rtc_host_first_frame backend=%s codec=%s width=%u height=%u bytes=%zu\n",
                   encoder_kind_text(k), "h264", static_cast<unsigned>(image.width),
                   static_cast<unsigned>(image.height), image.size);
      std::fflush(stdout);
    }
    first_frame_delivered_ = true;
    last_token_ = record.token;
  }
  write_sample(out.data);
  if (trace_)
    std::fprintf(stderr,
                 "win_frame capture_id=%u rtp=%u last_present_us=%llu encode_us=%u bytes=%zu accum=%u key=%d "
                 "amf_query_us=%u amf_timer_us=%u accepted=%d capture_to_encode_us=%llu\n",
                 record.stamp.capture_id, record.rtp_timestamp,
                 static_cast<unsigned long long>(record.stamp.present_us), out.encode_us, out.data.size(),
                 record.stamp.accumulated_frames, out.key_frame ? 1 : 0, out.query_us, out.wait_us, ok ? 1 : 0,
                 static_cast<unsigned long long>(steady_us() - record.stamp.acquire_us));
  if (trace_)
    // The same frame's road through the host on the monotonic clock, so that an observer outside
    // can tell where its time went.
    std::fprintf(stderr,
                 "win_frame_times capture_id=%u repeat=%u damage_us=%llu acquire_us=%llu convert_us=%u "
                 "delivered_us=%lld encode_start_us=%lld scale_us=%u encode_us=%u sent_us=%lld\n",
                 record.stamp.capture_id, record.repeat_kind, static_cast<unsigned long long>(record.stamp.present_us),
                 static_cast<unsigned long long>(record.stamp.acquire_us), record.stamp.convert_us,
                 static_cast<long long>(record.delivered_us), static_cast<long long>(record.encode_start_us),
                 record.scale_us, out.encode_us, static_cast<long long>(sent_us));
  return ok ? kOk : kNoOutput;
}

void DesktopEncoder::write_sample(const std::vector<uint8_t>& bytes) {
  if (sample_fd_ < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(sample_fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (++sample_frames_ >= kSampleFrames) {
    ::close(sample_fd_);
    sample_fd_ = -1;
  }
}

int32_t DesktopEncoder::runtime_failure() {
  const uint32_t k = kind_;
  std::fprintf(stderr, "rtc_encoder_runtime_failure backend=%s\n", encoder_kind_text(k));
  if (k < kKindOpenH264) return choose_backend(k + 1) ? kNoOutput : kError;
  int32_t healthy = DesktopEncoderHealth::kHealthy;
  shared_.health->failure.compare_exchange_strong(healthy, DesktopEncoderHealth::kOutputFailed);
  return kError;
}

}  // namespace m1

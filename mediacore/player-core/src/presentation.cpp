// The presenter's tick: device and occlusion, settings and resize, generations and the software
// fallback flush, frames from the video worker, the start gate, frame steps and the render.
#include "zandrel/player_core/presentation/presentation.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zandrel::player_core {

namespace {
namespace presentation_tick {

constexpr auto kGateWait = std::chrono::milliseconds(500);
constexpr auto kStepWait = std::chrono::milliseconds(500);
constexpr int64_t kLaggingMs = 501;
constexpr int64_t kMinDropThresholdUs = 45000;
constexpr int kMaxFramesPerTick = 16;

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}
int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

bool unshowable_dolby_vision(const media::DecodedVideoFrame& f) {
  return f.has_dolby_vision && f.dolby_vision_profile == 5 && !f.has_dolby_vision_rpu;
}

}  // namespace presentation_tick
}  // namespace

using namespace presentation_tick;

void SubtitleRenderSettings::publish(SubtitleSlotSetting primary, SubtitleSlotSetting secondary) {
  std::lock_guard lock(m_);
  if (primary_ == primary && secondary_ == secondary) return;
  primary_ = std::move(primary);
  secondary_ = std::move(secondary);
  version_.fetch_add(1);
}

SubtitleRenderSnapshot SubtitleRenderSettings::snapshot() const {
  std::lock_guard lock(m_);
  return {primary_, secondary_, version_.load()};
}

std::optional<int64_t> PresentedFrameSlot::position_ms(uint64_t current_generation) const {
  auto shown = load();
  if (!shown || !shown->frame || shown->frame->generation != current_generation) return std::nullopt;
  return shown->frame->pts_ms;
}

std::string decode_mode_text(uint8_t frame_map_path) {
  switch (frame_map_path) {
    case 1:
      return "d3d11va-zerocopy";
    case 2:
      return "d3d11va-copy";
    default:
      return "software";
  }
}

Presenter::Presenter(PresenterSetup setup)
    : s_(std::move(setup)), output_width_(s_.output_width), output_height_(s_.output_height) {}

Presenter::~Presenter() = default;

VsyncCallback Presenter::into_callback(std::shared_ptr<Presenter> presenter) {
  return [p = std::move(presenter)](const VsyncTick& t) { p->tick(t); };
}

bool Presenter::offer(WorkerEvent event) {
  return !s_.events.try_send(PresenterMessage{generation_, std::move(event)}).has_value();
}

size_t Presenter::queue_depth() const {
  const size_t cap = lookahead_capacity_;
  return std::clamp<size_t>(cap < 2 ? 0 : cap - 2, 2, 8);
}

void Presenter::release_gate() {
  s_.clock->release_hold();
  s_.gate->released.store(true);
}

void Presenter::reset_renderer_queue() {
  s_.renderer->queue_reset();
  queued_.clear();
  last_queued_pts_.reset();
}

void Presenter::tick(const VsyncTick& tick) {
  if (stopped_) return;
  LiveRenderer& renderer = *s_.renderer;

  if (const int32_t code = renderer.device_lost_code(); code != 0) {
    if (offer(event::DeviceLost{code})) stopped_ = true;
    return;
  }
  if (!renderer.poll_occlusion(redraw_)) return;

  apply_settings();
  apply_resize();

  if (const uint64_t g = s_.generation->current(); g != generation_) adopt_generation(g);
  if (s_.software_decoding->load() && !flushed_for_fallback_) flush_for_fallback();

  int64_t y = s_.clock->now_ms(tick.target);
  s_.stats->presenter_position_ms.store(std::max<int64_t>(y, 0));

  if (last_queued_pts_) refill_renderer_queue(sat_add(*last_queued_pts_, 1));
  receive_frames(tick, y);

  const bool gate_was_released = s_.gate->released.load();
  if (!gate_was_released && !run_start_gate(tick, y)) return;

  if (generation_ == s_.gate->generation && s_.audio_active) s_.gate->video_position_ms.store(y);

  const int64_t depth = static_cast<int64_t>(queue_depth());
  s_.stats->queue_latency_ms.store(
      std::clamp<int64_t>(static_cast<int64_t>(s_.nominal_frame_us) * (depth - 1) / 1000, 16, 100));
  s_.stats->buffered_until_ms.store(!queued_.empty() ? queued_.back().frame->pts_ms : presented_ ? presented_pts_ : y);

  if (serve_step(tick)) return;

  const bool paused = s_.video_paused->load();
  redraw_ |= update_subtitle_overlays(presented_ && paused ? presented_pts_ : y);
  if (!presented_ || redraw_ || !paused) {
    present_at(y, tick, redraw_ || !presented_);
    if (presented_) s_.stats->av_sync_us.store(sat_mul(sat_sub(presented_pts_, y), 1000));
  } else {
    // Paused with the picture shown and nothing to redraw: no render at all.
    report_shader_hooks();
    report_shader_failures();
  }

  if (!gate_was_released && !s_.gate->released.load() &&
      (presented_ || (gate_deadline_ && tick.target >= *gate_deadline_)))
    release_gate();
}

void Presenter::apply_settings() {
  if (s_.render_settings->counter() == settings_counter_seen_) return;
  auto [copy, counter] = s_.render_settings->snapshot();
  settings_counter_seen_ = counter;
  RenderSettings compared = copy;
  if (applied_settings_) {
    compared.compare_split_enabled = applied_settings_->compare_split_enabled;
    compared.compare_split = applied_settings_->compare_split;
  }
  if (!applied_settings_ || !render_settings_equal(compared, *applied_settings_)) {
    s_.renderer->apply_video_params(copy);
    report_shader_hooks();
    report_shader_failures();
  } else {
    s_.renderer->set_compare_split(copy.compare_split_enabled, copy.compare_split);
  }
  // The picture on screen shows the new settings at once, paused too.
  if (applied_settings_) redraw_ = true;
  applied_settings_ = std::move(copy);
}

void Presenter::apply_resize() {
  const uint64_t taken = s_.output_size->exchange(0);
  if (taken == 0) return;
  const auto width = static_cast<int32_t>(static_cast<uint32_t>(taken >> 32));
  const auto height = static_cast<int32_t>(static_cast<uint32_t>(taken));
  // A packed negative or zero side is no size: retrying it would fail on every tick.
  if (width <= 0 || height <= 0) return;
  if (static_cast<uint32_t>(width) == output_width_ && static_cast<uint32_t>(height) == output_height_) return;
  auto resized = s_.renderer->resize_swapchain(width, height);
  if (resized.ok()) {
    output_width_ = static_cast<uint32_t>(width);
    output_height_ = static_cast<uint32_t>(height);
    redraw_ = true;
    return;
  }
  uint64_t empty = 0;
  s_.output_size->compare_exchange_strong(empty, taken);
  offer(event::Error{render_error_text(resized.error())});
}

void Presenter::adopt_generation(uint64_t g) {
  if (!s_.gate->released.load()) release_gate();
  generation_ = g;
  first_frame_generation_ = 0;
  queued_.clear();
  lookahead_.clear();
  last_queued_pts_.reset();
  step_.reset();
  s_.presented_slot->clear();
  presented_ = false;
  s_.renderer->queue_reset();
  lagging_reported_generation_ = 0;
  description_cache_.reset();
  {
    std::lock_guard lock(s_.stats->m);
    s_.stats->dolby_vision_state = kDolbyVisionStateUnknown;
  }
  flushed_for_fallback_ = false;
  fallback_requested_ = false;
  hdr_unsupported_reported_ = false;
  s_.software_decoding->store(false);
}

void Presenter::flush_for_fallback() {
  reset_renderer_queue();
  lookahead_.clear();
  step_.reset();
  s_.presented_slot->clear();
  presented_ = false;
  flushed_for_fallback_ = true;
}

void Presenter::receive_frames(const VsyncTick& tick, int64_t& y) {
  const int64_t drop_threshold_us =
      std::max<int64_t>(sat_mul(2, static_cast<int64_t>(s_.nominal_frame_us)), kMinDropThresholdUs);
  for (int taken = 0; taken < kMaxFramesPerTick && queued_.size() < queue_depth(); ++taken) {
    auto received = s_.frames.try_recv();
    if (!received) break;
    SharedVideoFrame frame = std::move(*received);
    if (!frame || frame->generation != generation_) continue;  // an older generation's: not counted
    if (flushed_for_fallback_ && frame->is_hardware) {
      s_.stats->dropped_frames.fetch_add(1);
      continue;
    }
    if (unshowable_dolby_vision(*frame)) {
      if (frame->is_hardware) {
        if (!fallback_requested_ && offer(event::SoftwareFallbackRequest{frame->pts_ms})) fallback_requested_ = true;
      } else if (!hdr_unsupported_reported_) {
        hdr_unsupported_reported_ = true;
        offer(event::HdrMetadataUnsupported{});
      }
      s_.stats->dropped_frames.fetch_add(1);
      continue;
    }
    if (first_frame_generation_ != generation_) {
      first_frame_generation_ = generation_;
      s_.clock->rebase(std::max<int64_t>(frame->pts_ms, 0));
      y = s_.clock->now_ms(tick.target);
    }
    const int64_t lateness_ms = sat_sub(y, frame->pts_ms);
    if (presented_ && lateness_ms >= kLaggingMs && lagging_reported_generation_ != generation_) {
      lagging_reported_generation_ = generation_;
      offer(event::VideoLagging{y});
    }
    // Before the first picture of a generation nothing is late yet: the clock waits for it.
    if (presented_ && sat_mul(lateness_ms, 1000) > drop_threshold_us) {
      s_.stats->dropped_frames.fetch_add(1);
      continue;
    }
    if (auto error = push_frame_to_renderer(frame)) {
      // Refused by the renderer: not shown, so counted with the drops.
      s_.stats->dropped_frames.fetch_add(1);
      offer(event::Error{render_error_text(*error)});
      continue;
    }
    last_queued_pts_ = frame->pts_ms;
    remember_queued_frame(frame);
  }
}

bool Presenter::run_start_gate(const VsyncTick& tick, int64_t y) {
  StartGate& gate = *s_.gate;
  const bool have_video = !queued_.empty();
  if (have_video && !gate_wait_started_) gate_wait_started_ = s_.now_clock->now();
  const bool audio_active = s_.audio_active ? s_.audio_active() : false;
  if (have_video) {
    int64_t unset = kUnsetTime;
    gate.video_first_ms.compare_exchange_strong(unset, queued_.front().frame->pts_ms);
  }
  const int64_t audio_first = gate.audio_first_ms.load();
  const bool audio_ready = audio_first != kUnsetTime;
  if (!have_video && !audio_ready) return false;
  if (!gate_deadline_) gate_deadline_ = tick.target + kGateWait;

  bool ready = have_video && (!audio_active || gate.audio_ended.load() || audio_ready);
  if (!ready && tick.target >= *gate_deadline_) {
    ready = true;
    if (audio_ready) {
      int64_t unset = kUnsetTime;
      gate.video_first_ms.compare_exchange_strong(unset, audio_first);
    }
  }
  if (!ready) return false;
  if (!gate_ready_seen_) {
    gate_ready_seen_ = true;
    gate_opened_at_ = s_.now_clock->now();
  }
  const int64_t video_first = gate.video_first_ms.load();
  const int64_t start = std::max<int64_t>(video_first != kUnsetTime ? video_first : y, 0);
  s_.clock->rebase(start);
  s_.stats->presenter_position_ms.store(start);
  return true;
}

bool Presenter::serve_step(const VsyncTick& tick) {
  if (!step_) {
    if (auto direction = s_.step_requests.try_recv()) step_ = Step{*direction, tick.target + kStepWait};
  }
  if (!step_) return false;
  if (tick.target >= step_->deadline) {
    step_.reset();
    return false;
  }
  if (!presented_) return false;
  const bool backward = step_->direction == kStepBackward;
  if (SharedVideoFrame target = find_step_target(presented_pts_, step_->direction)) {
    const int64_t p = target->pts_ms;
    if (backward || !last_queued_pts_ || p > *last_queued_pts_) {
      reset_renderer_queue();
      refill_renderer_queue(p);
    }
    redraw_ |= update_subtitle_overlays(p);
    auto result = present_at(p, tick, true);
    if (result && result->presented()) {
      const int64_t position = std::max<int64_t>(result->pts_ms, 0);
      s_.clock->rebase(position);
      s_.stats->presenter_position_ms.store(position);
      s_.stats->av_sync_us.store(0);
      offer(event::StepPresented{result->pts_ms});
      step_.reset();
      return true;
    }
    return false;
  }
  if (backward) {
    const int64_t back_ms = static_cast<int64_t>(3 * s_.nominal_frame_us / 2000);
    offer(event::StepSeek{std::max<int64_t>(0, sat_sub(presented_pts_, back_ms))});
    step_.reset();
    return true;
  }
  return false;  // forward beyond what is buffered: wait for the worker until the deadline
}

std::optional<RenderResult> Presenter::present_at(int64_t position_ms, const VsyncTick& tick, bool force) {
  if (s_.generation->current() != generation_) return std::nullopt;
  LiveRenderer& renderer = *s_.renderer;
  RenderResult result = renderer.render_frame(position_ms, tick.period, force);
  report_shader_hooks();
  report_shader_failures();
  if (result.status == RenderStatus::NothingNew) {
    s_.stats->skipped_present_ticks.fetch_add(1);
    return result;
  }
  if (result.status == RenderStatus::Failed) {
    if (renderer.take_map_failure_flag() && !fallback_requested_ && offer(event::SoftwareFallbackRequest{position_ms}))
      fallback_requested_ = true;
    return std::nullopt;  // the next tick tries again
  }
  gate_opened_at_.reset();
  redraw_ = false;
  s_.stats->rendered_frames.fetch_add(1);
  s_.stats->frame_map_path.store(static_cast<uint8_t>(renderer.frame_map_path()));
  if (s_.generation->current() != generation_) {
    s_.stats->stale_presents.fetch_add(1);
    return std::nullopt;
  }
  SharedVideoFrame shown;
  uint64_t passed_over = 0;
  while (!queued_.empty() && queued_.front().id <= result.frame_id) {
    if (queued_.front().id == result.frame_id)
      shown = std::move(queued_.front().frame);
    else
      ++passed_over;
    queued_.pop_front();
  }
  count_passed_over(passed_over, position_ms, tick);
  if (!shown) {
    if (auto current = s_.presented_slot->load(); current && current->frame_id == result.frame_id)
      shown = current->frame;
  }
  // A picture neither queued in this generation nor on screen in it is an older generation's,
  // shown again by a forced render right after a seek: not the answer to the seek.
  if (!shown) return std::nullopt;
  presented_ = true;
  presented_pts_ = result.pts_ms;
  {
    PresentedDescription description{result.description,
                                     renderer.presented_color_info(),
                                     shown->peak_luminance,
                                     shown->bit_depth,
                                     shown->has_dolby_vision,
                                     shown->dolby_vision_profile,
                                     shown->dolby_vision_compatibility,
                                     renderer.enhancement_activity()};
    if (!description_cache_ || !(*description_cache_ == description)) {
      {
        std::lock_guard lock(s_.stats->m);
        s_.stats->description = description;
      }
      description_cache_ = std::move(description);
    }
    publish_presented_frame(result.frame_id, shown, output_width_, output_height_);
  }
  return result;
}

void Presenter::count_passed_over(uint64_t passed_over, int64_t position_ms, const VsyncTick& tick) {
  // Before a generation's first picture nothing is late yet.
  const bool counting = presented_ && last_present_position_;
  const int64_t since_ms = counting ? sat_sub(position_ms, *last_present_position_) : 0;
  last_present_position_ = position_ms;
  if (!counting || passed_over == 0 || tick.period.count() <= 0) return;
  // A picture lasting at least one refresh at this speed is shown by on-time ticks, so passing it
  // over means its tick came late. Shorter pictures are passed over by design (speed above 1x, a
  // frame rate above the display's); of those, only the ones that missed ticks would have shown.
  const int64_t speed = std::max<int64_t>(s_.clock->speed_percent(), 1);
  const int64_t period_ns = tick.period.count();
  const int64_t picture_ns = sat_mul(static_cast<int64_t>(s_.nominal_frame_us), 100'000) / speed;
  uint64_t dropped = passed_over;
  if (sat_add(picture_ns, period_ns / 32) < period_ns) {
    // The clock's advance since the last picture, in refreshes at this speed.
    const int64_t advance_ns = sat_mul(since_ms, 1'000'000) / speed * 100;
    const int64_t periods = sat_add(advance_ns, period_ns / 2) / period_ns;
    dropped = std::min<uint64_t>(passed_over, static_cast<uint64_t>(std::max<int64_t>(periods - 1, 0)));
  }
  if (dropped > 0) s_.stats->dropped_frames.fetch_add(dropped);
}

void Presenter::report_shader_hooks() {
  const PresentedColorInfo info = s_.renderer->presented_color_info();
  reported_hook_mask_ &= info.disabled_hook_mask;
  const uint32_t fresh = info.disabled_hook_mask & ~reported_hook_mask_;
  for (size_t i = 0; i < kShaderHookCount; ++i) {
    const uint32_t bit = 1u << i;
    if (!(fresh & bit)) continue;
    if (!offer(event::ShaderHookDisabled{info.hook_signatures[i]})) return;
    reported_hook_mask_ |= bit;
  }
}

void Presenter::report_shader_failures() {
  for (auto& failure : s_.renderer->custom_shader_failures()) {
    const uint64_t id = failure.shader_id;
    if (!offer(event::CustomShaderFailed{std::move(failure)})) return;
    s_.renderer->mark_shader_failure_reported(id);
  }
}

}  // namespace zandrel::player_core

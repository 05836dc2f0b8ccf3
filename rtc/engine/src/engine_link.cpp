// The engine's link measurements and link budget.

#include <algorithm>
#include <cstdio>

#include "engine_impl.h"
#include "engine_log.h"
#include "m1/video_codec_settings.h"

using namespace m1;

namespace {

constexpr uint32_t kLowPresetBps = 3000000, kLowPresetFps = 30, kLowPresetHeight = 720;
constexpr uint32_t kLanHoldCeilingBps = 40000000;
constexpr int64_t kFreshMs = 1500;

}  // namespace

void M1Engine::stats_tick() {
  if (shutting_down_) return;
  const int64_t now = now_ms();
  const auto& sv = config_.static_video;
  if (sv && now - quality_.last_static_report_ms >= 1000) {
    quality_.last_static_report_ms = now;
    if (sv->stats_log) {
      const uint64_t packed = sv->capture_to_submit.exchange(0);
      const auto frames = static_cast<uint32_t>(packed >> 40);
      if (frames != 0)
        engine_log.info("rtc_capture_to_submit frames=%u mean_us=%llu", frames,
                        static_cast<unsigned long long>((packed & ((uint64_t{1} << 40) - 1)) / frames));
      uint32_t c[StaticDesktopVideo::kCounterCount];
      for (size_t i = 0; i < StaticDesktopVideo::kCounterCount; ++i) c[i] = sv->counters[i].exchange(0);
      engine_log.info(
          "rtc_static_video enabled=%d sck_complete=%u sck_idle=%u sck_small_dirty=%u dxgi_changed=%u dxgi_idle=%u "
          "capture_emit=%u encoder_encode=%u encoder_submit=%u lan_unique=%u lan_repeat=%u",
          sv->enabled ? 1 : 0, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9]);
    }
  }

  const LinkSnapshot s = measurements_->snapshot();
  const double queue = now - s.queue_sample_ms <= kFreshMs ? s.queue_ms : -1;
  if (host_side_ && !config_.data_only) {
    int32_t route = s.route, transport = s.transport;
    if (route == link_.current_route && transport == kTransportUnknown) transport = link_.current_transport;
    if (route != kRouteUnknown && (route != link_.current_route || transport != link_.current_transport) &&
        s.route_count == link_.route_change_count && s.sample_ms >= link_.settle_until_ms &&
        now - s.sample_ms <= kFreshMs && connection_.disconnected_since_ms == 0)
      update_route(route, transport, "stats");
    if (!lan_.lan_active) adapt_link_budget(s, queue);
    evaluate_link_budget(s, false);
  }

  if (sv && (sv->enabled || lan_.lan_active)) {
    bool healthy;
    if (sv->enabled && !lan_.lan_active &&
        (quality_.weak_profile || link_.bitrate_step < budget::level_bitrate_top(quality_.quality_level)))
      healthy = false;
    else
      healthy = s.loss < 0.006 &&
                (!sv->refinement_v2 || (s.rtt_s > 0 && s.rtt_s < 0.045 && connection_.disconnected_since_ms == 0));
    const bool direct = s.route == kRouteLanDirect && s.route_count == link_.route_change_count;
    {
      std::lock_guard lock(sv->estimate_lock);
      sv->sample_ms = s.sample_ms;
      sv->bps = s.avail_bps;
      sv->queue_ms = queue;
      sv->queue_sample_ms = s.queue_sample_ms;
      sv->direct = direct;
      sv->healthy = healthy;
    }
    if (sv->refinement_v2 && sv->stats_log && s.queue_sample_ms > sv->queue_logged_ms) {
      sv->queue_logged_ms = s.queue_sample_ms;
      engine_log.info("rtc_static_queue queue_ms=%.3f", queue);
    }
  }

  // Picture-loss requests since the last tick ask for one refresh, however many there were.
  if (sv && s.pli_count > quality_.last_pli_count) sv->request_refresh();
  quality_.last_pli_count = s.pli_count;

  if (transport_ && stats_) stats_->request(*transport_, link_.route_change_count, now);

  const bool fast = (sv && sv->refinement_v2) || lan_.lan_active || (!config_.data_only && !connection_.connected) ||
                    (connection_.connected_at_ms > 0 && now - connection_.connected_at_ms < 3000);
  after(fast ? 250 : 1000, [this] { stats_tick(); });
}

bool M1Engine::link_constrained() const {
  return relay_forced_ || quality_.weak_profile || link_.current_route == kRouteTurnRelay;
}

void M1Engine::on_selected_pair(const SelectedCandidatePair& pair) {
  const std::string& protocol = pair.local_type == "relay"    ? pair.local_relay_protocol
                                : pair.remote_type == "relay" ? pair.remote_relay_protocol
                                                              : pair.local_protocol;
  const RouteClass c =
      classify_route(pair.local_type, pair.remote_type, pair.local_address, pair.remote_address, protocol);
  // A pair whose candidate types are unknown says nothing about the route.
  if (c.route == kRouteUnknown) return;
  update_route(c.route, c.transport, "ice");
}

void M1Engine::update_route(int32_t route, int32_t transport, const char* source) {
  route_is_relay_ = route == kRouteTurnRelay;
  const bool was_constrained = link_constrained();
  link_.change_route(route, transport, now_ms());
  engine_log.info("rtc_pair route=%s transport=%s relay=%d source=%s", route_name(route), transport_name(transport),
                  route_is_relay_ ? 1 : 0, source);
  if (!host_side_ || config_.data_only) return;
  evaluate_link_budget(LinkSnapshot{}, false);
  const bool constrained = link_constrained();
  if (constrained == was_constrained) return;
  if (!connection_.connected) {
    apply_start_bitrate();
    return;
  }
  std::lock_guard lock(config_.quality_profile->lock);
  config_.quality_profile->low_rate_cap = constrained;
  config_.quality_profile->hold_floor_bps = 0;
  config_.quality_profile->hold_until_ms = 0;
}

void M1Engine::adapt_link_budget(const LinkSnapshot& s, double queue_ms) {
  if (quality_.weak_profile) return;
  BudgetSample sample;
  sample.route_count = s.route_count;
  sample.sample_ms = s.sample_ms;
  sample.avail_bps = s.avail_bps;
  sample.rtt_s = s.rtt_s;
  sample.loss = s.loss;
  sample.queue_ms = queue_ms;
  sample.target_bps = s.target_bps;
  sample.send_bps = s.send_bps;
  sample.level = quality_.quality_level;
  link_.adapt(sample, now_ms());
}

void M1Engine::evaluate_link_budget(const LinkSnapshot& m, bool force) {
  if (!host_side_ || config_.data_only || shutting_down_) return;
  const int64_t now = now_ms();
  auto& profile = *config_.quality_profile;
  ProfileTarget current, max;
  {
    std::lock_guard lock(profile.lock);
    current = profile.target;
    max = profile.snapshot_locked();
  }
  const LanAvailability availability = lan_availability();
  const bool fresh = m.route_count == link_.route_change_count && now - m.sample_ms <= kFreshMs;
  const double queue = now - m.queue_sample_ms <= kFreshMs ? m.queue_ms : -1;
  const int result =
      lan_.update(availability, fresh ? m.route : kRouteUnknown, queue, m.loss, m.sample_ms, m.route_count);
  if (result == kLanFallback && !quality_.weak_profile)
    link_.take_over(max.bitrate_bps, max.fps, max.height, quality_.quality_level, now);
  if (result != kLanNone)
    engine_log.info("rtc_lan_quality_%s reason=%s queue_ms=%.3f bitrate_bps=%u loss=%.4f", lan_result_name(result),
                    availability.reason.c_str(), queue, max.bitrate_bps, m.loss);
  if (force) quality_.last_lan_status.clear();
  publish_lan_status(availability);

  const int top = budget::level_bitrate_top(quality_.quality_level);
  ProfileTarget next;
  if (lan_.lan_active)
    next = {std::min(lan_.lan_bitrate_bps, availability.bitrate_bps), availability.fps, availability.height, true};
  else if (quality_.weak_profile)
    next = {kLowPresetBps, kLowPresetFps, kLowPresetHeight, false};
  else
    next = {link_.target_bitrate(quality_.quality_level), link_.target_fps(quality_.quality_level),
            link_.target_height(quality_.quality_level), false};
  const bool height_changed = next.height != current.height, fps_changed = next.fps != current.fps;
  const bool mode_changed = next.lan_mode != current.lan_mode;
  if (height_changed || fps_changed || mode_changed || next.bitrate_bps != current.bitrate_bps) {
    {
      std::lock_guard lock(profile.lock);
      profile.target = next;
    }
    quality_.profile_changed = true;
    if (mode_changed || (next.lan_mode && next.bitrate_bps != current.bitrate_bps)) quality_.lan_rate_dirty = true;
    if (mode_changed) quality_.lan_switch = next.lan_mode;
    if ((height_changed || fps_changed) && config_.budget_change_callback) config_.budget_change_callback();
    const char* change = height_changed ? "resolution" : fps_changed ? "cadence" : mode_changed ? "mode" : "bitrate";
    const unsigned weak_steps =
        quality_.weak_profile ? 6u : static_cast<unsigned>(top - std::min(link_.bitrate_step, top));
    engine_log.info(
        "rtc_link_budget change=%s route=%s transport=%s cap_bps=%u target_height=%u target_fps=%u weak_steps=%u "
        "rtt_ms=%.3f loss=%.4f avail_bps=%.0f send_bps=%.0f queue_ms=%.3f target_bps=%.0f",
        change, route_name(link_.current_route), transport_name(link_.current_transport), next.bitrate_bps, next.height,
        next.fps, weak_steps, m.rtt_s * 1000, m.loss, m.avail_bps, m.send_bps, m.queue_ms, m.target_bps);
  }
  if (result == kLanEnter || result == kLanRecovered) {
    std::lock_guard lock(profile.lock);
    profile.hold_floor_bps = std::min(next.bitrate_bps, kLanHoldCeilingBps);
    profile.low_rate_cap = false;
    profile.hold_until_ms = now + 900;
  }
  apply_link_budget();
  if (result != kLanNone) quality_.lan_refresh_pending = result == kLanEnter || result == kLanRecovered;
  // The picture is refreshed once the new rate is in force, at most every 750 ms.
  if (config_.static_video && transport_ && transport_->has_video_sender() && !quality_.profile_changed &&
      !quality_.lan_rate_dirty && quality_.lan_refresh_pending && now >= quality_.next_lan_refresh_ms) {
    quality_.lan_refresh_pending = false;
    quality_.next_lan_refresh_ms = now + 750;
    config_.static_video->request_refresh();
    engine_log.info("rtc_lan_quality_refresh bitrate_bps=%u", next.bitrate_bps);
  }
  if (force || result != kLanNone) publish_quality_state();
}

void M1Engine::publish_quality_state() {
  if (!host_side_) return;
  static const char* const kLevels[] = {"low", "balanced", "best"};
  transmit_text(std::string("quality\tstate\t") +
                (lan_.lan_active ? "lan" : kLevels[std::clamp(quality_.quality_level, 0, 2)]));
}

void M1Engine::apply_quality_request(std::string_view mode) {
  if (mode == "lan") {
    const LanAvailability availability = lan_availability();
    if (!availability.reason.empty()) {
      publish_lan_status(availability);
      publish_quality_state();
      return;
    }
    quality_.quality_level = 2;
    lan_.lan_requested = true;
  } else if (mode == "low" || mode == "balanced" || mode == "best") {
    quality_.quality_level = mode == "low" ? 0 : mode == "balanced" ? 1 : 2;
    lan_.lan_requested = false;
  } else {
    return;
  }
  lan_.fallen_back = false;
  lan_.degraded_since_ms = 0;
  lan_.good_since_ms = 0;
  quality_.profile_changed = true;
  evaluate_link_budget(LinkSnapshot{}, true);
}

LanAvailability M1Engine::lan_availability() {
  LanAvailability a;
  const bool gone = connection_.disconnected_since_ms > 0 && now_ms() - connection_.disconnected_since_ms >= 6000;
  const int32_t route = relay_forced_ || gone ? kRouteUnknown : link_.current_route;
  auto& profile = *config_.quality_profile;
  ProfileCaps caps;
  {
    std::lock_guard lock(profile.lock);
    caps = profile.link_caps;
  }
  uint32_t max_height = 0;
  // A caps limit of 0 is one its writer did not know: it does not apply.
  if (hevc_negotiated_)
    max_height = caps.active && caps.height_limit ? caps.height_limit : config_.high_tier ? 2160 : 1440;
  else if (h264_negotiated_)
    max_height = profile.encoder_height_hint.load();
  if (route != kRouteLanDirect) {
    a.reason = "route";
    return a;
  }
  if (!quality_.lan_capable_peer || quality_.weak_profile) {
    a.reason = "capability";
    return a;
  }
  if (max_height == 0) {
    a.reason = "codec";
    return a;
  }
  const DesktopDisplayMode display = config_.display_mode ? config_.display_mode() : DesktopDisplayMode{};
  if (display.refresh_hz <= 23 || display.width <= 1 || display.height <= 1) {
    a.reason = "display";
    return a;
  }
  VideoSize size = fit_video_size(display.width, display.height, max_height);
  const uint32_t tier_fps = config_.tier_frame_rate > 0 ? static_cast<uint32_t>(config_.tier_frame_rate) : 0;
  const uint32_t f = hevc_level156_negotiated_ ? (config_.high_tier ? 120 : tier_fps) : 60;
  a.fps = std::min(static_cast<uint32_t>(display.refresh_hz), f);
  a.bitrate_bps = config_.high_tier ? 80000000 : a.fps <= 60 ? 45000000 : 60000000;
  if (hevc_negotiated_ && caps.active) {
    if (caps.fps_limit) a.fps = std::min(a.fps, caps.fps_limit);
    if (caps.bitrate_limit) a.bitrate_bps = std::min(a.bitrate_bps, caps.bitrate_limit);
  }
  if (hevc_negotiated_ && caps.active && caps.height_limit) {
    size = fit_video_size(size.width, size.height, caps.height_limit);
    const int64_t w_max = int64_t{caps.height_limit} * 16 / 9;
    if (size.width > w_max && size.width > 0) {
      const int64_t h = int64_t{size.height} * w_max / size.width;
      size.width = static_cast<int32_t>(w_max & ~int64_t{1});
      size.height = static_cast<int32_t>(std::max<int64_t>(2, h & ~int64_t{1}));
    }
  }
  a.width = static_cast<uint32_t>(std::max(0, size.width));
  a.height = static_cast<uint32_t>(std::max(0, size.height));
  return a;
}

void M1Engine::publish_lan_status(const LanAvailability& a) {
  if (!quality_.lan_capable_peer) return;
  char numbers[48];
  std::snprintf(numbers, sizeof numbers, "%u\t%u\t%u\t", a.width, a.height, a.fps);
  const std::string text = "quality\tlan\t" + std::string(numbers) + a.reason;
  if (text == quality_.last_lan_status) return;
  if (transmit_text(text)) quality_.last_lan_status = text;
}

void M1Engine::apply_link_budget() {
  if (!transport_) return;
  const ProfileTarget t = config_.quality_profile->snapshot();
  if (quality_.lan_rate_dirty) {
    BitrateSettings b;
    b.max_bps = static_cast<int32_t>(t.lan_mode ? std::min<uint32_t>(t.bitrate_bps, INT32_MAX) : 45000000);
    if (quality_.lan_switch && t.lan_mode)
      b.start_bps = static_cast<int32_t>(std::min(t.bitrate_bps, kLanHoldCeilingBps));
    if (auto error = transport_->set_bitrate(b)) {
      engine_log.error("rtc_operation_error operation=%s code=%d", "Set LAN quality bitrate", error.code);
    } else {
      quality_.lan_rate_dirty = false;
      quality_.lan_switch = false;
    }
  }
  if (quality_.profile_changed && transport_->has_video_sender()) {
    VideoSendParameters p;
    p.max_bitrate_bps = t.bitrate_bps;
    p.max_fps = t.fps;
    p.degradation = t.lan_mode                    ? DegradationPreference::Disabled
                    : quality_.quality_level == 0 ? DegradationPreference::MaintainFramerate
                                                  : DegradationPreference::MaintainResolution;
    if (auto error = transport_->set_video_send_parameters(p))
      engine_log.error("rtc_operation_error operation=%s code=%d", "Set desktop link budget", error.code);
    else
      quality_.profile_changed = false;
  }
}

bool M1Engine::apply_start_bitrate() {
  if (!transport_) return false;
  auto& profile = *config_.quality_profile;
  const uint32_t max = profile.snapshot().bitrate_bps;
  const bool constrained = link_constrained();
  static constexpr uint32_t kStart[] = {3000000, 8000000, 16000000};
  const uint32_t start = std::min(constrained ? 1000000u : kStart[std::clamp(quality_.quality_level, 0, 2)], max);
  {
    std::lock_guard lock(profile.lock);
    profile.low_rate_cap = constrained;
    profile.hold_floor_bps = constrained ? 0 : start;
    profile.hold_until_ms = 0;
  }
  BitrateSettings b;
  b.start_bps = static_cast<int32_t>(std::min<uint32_t>(start, INT32_MAX));
  b.max_bps = static_cast<int32_t>(std::min<uint32_t>(max, INT32_MAX));
  return !transport_->set_bitrate(b);
}

void M1Engine::note_pong() {
  if (quality_.ctrl_ping_sent_ms <= 0) return;
  const int64_t elapsed = now_ms() - quality_.ctrl_ping_sent_ms;
  quality_.ctrl_ping_sent_ms = 0;
  if (elapsed >= 0 && transport_) transport_->note_control_round_trip(static_cast<double>(elapsed) / 1000.0);
}

int64_t M1Engine::last_media_time() const {
  return std::max(last_media_ms_.load(), measurements_->snapshot().last_media_ms);
}

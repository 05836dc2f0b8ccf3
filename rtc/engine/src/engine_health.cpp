// The engine's health: the host's watchdog, the viewer's heartbeat, the peripheral deadman and
// the ICE restarts they ask for.
#include <algorithm>

#include "engine_impl.h"
#include "engine_log.h"

using namespace m1;

void M1Engine::host_watchdog_tick() {
  if (!host_side_ || shutting_down_ || stop_requested_) return;
  if (const auto& health = config_.encoder_health) {
    bool link_caps_active = false;
    if (config_.quality_profile) {
      std::lock_guard lock(config_.quality_profile->lock);
      link_caps_active = config_.quality_profile->link_caps.active;
    }
    if ((h264_negotiated_ || (hevc_negotiated_ && link_caps_active)) && connection_.connected &&
        connection_.disconnected_since_ms == 0 && !health->key_delivered.load() &&
        now_ms() - connection_.connected_at_ms >= 10000) {
      // Only a healthy value is replaced: a failure the encoder recorded meanwhile is kept.
      int32_t healthy = DesktopEncoderHealth::kHealthy;
      health->failure.compare_exchange_strong(healthy, DesktopEncoderHealth::kNoFirstFrame);
    }
    switch (health->failure.load()) {
      case DesktopEncoderHealth::kInitFailed:
        return report_health_failure("host_encoder_init_failed", "host_health\tencoder_failed");
      case DesktopEncoderHealth::kOutputFailed:
        return report_health_failure("host_encoder_output_failed", "host_health\tencoder_failed");
      case DesktopEncoderHealth::kNoFirstFrame:
        return report_health_failure("host_encoder_first_frame_timeout", "host_health\tencoder_failed");
      default:
        break;
    }
  }
  if (config_.capture_failed && config_.capture_failed())
    return report_health_failure("capture_recovery_timeout", "host_health\tcapture_failed");
  if (config_.watchdog_tick) config_.watchdog_tick();
  const int64_t now = now_ms();
  if (!health_.watchdog_started) {
    health_.watchdog_started = true;
    health_.watchdog_started_ms = now;
  }
  const char* reason = nullptr;
  int64_t since = 0;
  if (!connection_.connected_once && now - health_.watchdog_started_ms >= 45000) {
    reason = "initial_connect_timeout";
    since = health_.watchdog_started_ms;
  } else if (connection_.connected_once && connection_.disconnected_since_ms > 0 &&
             now - connection_.disconnected_since_ms >= 20000) {
    reason = "disconnected";
    since = connection_.disconnected_since_ms;
  } else if (connection_.connected_once && health_.last_ping_ms > 0 && now - health_.last_ping_ms >= 25000) {
    reason = "ctrl_ping_timeout";
    since = health_.last_ping_ms;
  }
  if (reason) {
    engine_log.error("rtc_host_watchdog_exit reason=%s elapsed_ms=%lld", reason, static_cast<long long>(now - since));
    stop_requested_ = true;
    return;
  }
  after(1000, [this] { host_watchdog_tick(); });
}

bool M1Engine::media_silent(int64_t now, int64_t at_least_ms) const {
  const int64_t last = last_media_time();
  return last == 0 || now - last >= at_least_ms;
}

void M1Engine::heartbeat_tick() {
  if (shutting_down_ || stop_requested_) return;
  const int64_t now = now_ms();
  if (!config_.data_only && connection_.connected && connection_.link_state == 2) {
    // A transport rebuilt for recovery brings new input channels that open only once it
    // connects: they are not counted as missing meanwhile.
    health_.input_silence_since_ms = {-1, -1};
  } else if (!config_.data_only && connection_.connected) {
    static constexpr uint64_t kLimits[2] = {96, 4096};
    for (size_t i = 0; i < 2; ++i) {
      const auto& c = channels_[i];
      const DataChannelState state = c ? c->state() : DataChannelState::Connecting;
      if (c && (state == DataChannelState::Closing || state == DataChannelState::Closed))
        return report_health_failure("channel_closed", "host_health\tinput_failed");
      if (c && state == DataChannelState::Open && c->buffered_amount() <= kLimits[i]) {
        health_.input_silence_since_ms[i] = -1;
        continue;
      }
      if (health_.input_silence_since_ms[i] < 0) health_.input_silence_since_ms[i] = now;
      if (now - health_.input_silence_since_ms[i] >= 3000)
        return report_health_failure(c ? "channel_congested" : "channel_missing", "host_health\tinput_failed");
    }
  }
  if (channel_open(kCtrl)) {
    if (!config_.data_only) {
      if (transmit_text("ping")) quality_.ctrl_ping_sent_ms = now;
      publish_audio_state();
    } else {
      health_.pending_pings[health_.next_ping_slot] = HealthState::PendingPing{now, true};
      health_.next_ping_slot = (health_.next_ping_slot + 1) % health_.pending_pings.size();
      transmit_text("ping\t" + std::to_string(now));
    }
  }
  if (!config_.data_only && health_.last_pong_ms > 0 && now - health_.last_pong_ms >= 6000 && media_silent(now, 2000))
    request_ice_restart(ice::RestartCause::Connectivity, "heartbeat_and_media_silent");
  after(1000, [this] { heartbeat_tick(); });
}

void M1Engine::peripheral_deadman_tick() {
  if (shutting_down_ || !connection_.data_only_connected) return;
  const int64_t now = now_ms();
  if (health_.peripheral_watch_armed && health_.peripheral_last_activity_ms + 2500 <= now) {
    engine_log.error("rtc_peripheral_deadman");
    if (env_is("M1_PERIPHERAL_DIAGNOSTICS", "1"))
      engine_log.info("rtc_peripheral_deadline elapsed_ms=%lld",
                      static_cast<long long>(now - health_.peripheral_last_activity_ms));
    on_data_only_link_lost();
    return;
  }
  after(std::max<int64_t>(1, health_.peripheral_last_activity_ms + 2500 - now), [this] { peripheral_deadman_tick(); });
}

void M1Engine::begin_ice_recovery() {
  health_.media_silent_since_ms = now_ms();
  engine_log.info("rtc_ice_recovery active=1");
  if (config_.state_callback) config_.state_callback(config_.user, 0);
}

void M1Engine::report_media_recovered() {
  if (health_.media_silent_since_ms <= 0) return;
  engine_log.info("rtc_media_recovered elapsed_ms=%lld",
                  static_cast<long long>(now_ms() - health_.media_silent_since_ms));
  health_.media_silent_since_ms = 0;
}

void M1Engine::check_ice_after_loss(uint64_t change_count, bool failed) {
  if (shutting_down_ || change_count != connection_change_count_) return;
  if (failed || media_silent(now_ms(), 2000))
    request_ice_restart(ice::RestartCause::Connectivity, failed ? "ice_failed" : "ice_disconnected");
}

// This stack cannot restart ICE in place: a granted restart builds a new transport (filtered
// interfaces, the current server list) and offers on it at the next generation; the host builds
// one too when the offer's ICE credentials change.
bool M1Engine::request_ice_restart(ice::RestartCause cause, const char* reason) {
  if (shutting_down_ || negotiation_.offer_pending || negotiation_.rollback_pending || !negotiation_.signalling_up ||
      !negotiation_.remote_applied)
    return false;
  if (!transport_ || transport_->signaling_state() != SignalingState::Stable) return false;
  const int64_t now = now_ms();
  if (health_.last_ice_restart_ms > 0 && now - health_.last_ice_restart_ms < 6000) return false;
  engine_log.info("rtc_ice_restart reason=%s", reason);
  if (cause == ice::RestartCause::Connectivity && connection_.link_state != 2) {
    connection_.link_state = 2;
    begin_ice_recovery();
  }
  const uint64_t g = negotiation_.generation + 1;
  if (!transport_->restart_ice()) {
    ++negotiation_.counter;
    engine_log.info("rtc_transport_rebuild generation=%llu", static_cast<unsigned long long>(g));
    if (!replace_transport()) {
      stop_requested_ = true;
      return false;
    }
  }
  offer(g, cause);
  return true;
}

void M1Engine::report_health_failure(const char* reason, const char* peer_text) {
  if (shutting_down_ || stop_requested_) return;
  if (host_side_) {
    out_line(format_line("rtc_desktop_health_failed reason=%s\n", reason));
    if (config_.state_callback) config_.state_callback(config_.user, 0);
    if (peer_text && transmit_text(peer_text)) drain_.last_word_sent = true;
  } else {
    engine_log.error("rtc_desktop_health_failed reason=%s", reason);
  }
  stop_requested_ = true;
}

// The engine's data channels: their messages both ways and their closing at the end.
#include <algorithm>
#include <chrono>
#include <thread>

#include "command_line.h"
#include "engine_impl.h"
#include "engine_log.h"

using namespace m1;

namespace {
// "-"? digits, fitting a signed 64-bit value and not negative ("-0" reads as 0).
std::optional<int64_t> parse_probe_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  auto v = m1::parse_u64(s);
  if (!v || *v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (negative && *v != 0) return std::nullopt;
  return static_cast<int64_t>(*v);
}
}  // namespace

void M1Engine::on_data_channel(std::shared_ptr<DataChannel> channel) {
  const std::string label = channel->label();
  for (size_t i = 0; i < kChannelCount; ++i)
    if (label == kChannelLabels[i]) return attach_channel(i, std::move(channel));
}

void M1Engine::attach_channel(size_t index, std::shared_ptr<DataChannel> channel) {
  if (channels_[index]) return;  // the first channel of a label wins
  channels_[index] = std::move(channel);
  observers_[index] = std::make_unique<ChannelObserver>(this, index);
  channels_[index]->set_observer(observers_[index].get());
  on_channel_state(index);
}

bool M1Engine::channel_open(size_t index) const {
  return channels_[index] && channels_[index]->state() == DataChannelState::Open;
}

void M1Engine::on_channel_state(size_t index) {
  if (shutting_down_) return;
  if (drain_.draining) {
    std::lock_guard lock(drain_.lock);
    ++drain_.changes;
    drain_.changed.notify_all();
    return;
  }
  if (config_.data_only) {
    for (const auto& c : channels_)
      if (c && c->state() == DataChannelState::Closed) return on_data_only_link_lost();
  } else if (index == kFast || index == kReliable) {
    const auto& c = channels_[index];
    if (c && (c->state() == DataChannelState::Closed || c->has_error()))
      return report_health_failure("channel_closed", "host_health\tinput_failed");
  }
  if (channels_[kCtrl] && !channel_open(kCtrl)) {
    control_ready_ = false;
    input_mode_.v2_offered = false;
    input_mode_.v2_active = false;
    input_mode_.wheel_remainder_h = input_mode_.wheel_remainder_v = 0;
  }
  on_control_ready();
}

void M1Engine::on_control_ready() {
  if (shutting_down_ || !channel_open(kCtrl) || control_ready_) return;
  if (config_.data_only && !(connection_.data_only_connected && channel_open(kFast) && channel_open(kReliable))) return;
  control_ready_ = true;
  if (!config_.data_only && host_side_) {
    input_mode_.v2_active = false;
    input_mode_.wheel_remainder_h = input_mode_.wheel_remainder_v = 0;
    input_mode_.v2_offered = true;
    transmit_text("desktop_input\tv2\thost");
  }
  if (!config_.data_only) publish_audio_state();
  if (!config_.data_only && host_side_) evaluate_link_budget(LinkSnapshot{}, true);
  if (!config_.data_only && !host_side_) {
    health_.last_pong_ms = now_ms();
    transmit_text("quality\tcap\tlan_v1");
  }
  if (config_.control_ready_callback) config_.control_ready_callback();
}

// A message the transport cannot carry whole came from the peer: a broken or hostile peer. Nothing
// of it was handed on; the session ends as on a protocol error of the command input. The message
// arrives in pieces whose end the engine never sees, so the figure logged is the first piece's.
void M1Engine::on_oversized_message(size_t index, size_t first_piece_size) {
  if (shutting_down_ || protocol_error_) return;
  engine_log.error("rtc_peer_protocol_error reason=message_too_large channel=%s first_piece_bytes=%zu",
                   kChannelLabels[index], first_piece_size);
  protocol_error_ = true;
  stop_requested_ = true;
}

void M1Engine::deliver_text(std::string text) {
  signalling_.post([this, text = std::move(text)] {
    if (!shutting_down_ && config_.text_callback) config_.text_callback(text);
  });
}

void M1Engine::on_channel_message(size_t index, const uint8_t* data, size_t size, bool binary) {
  if (shutting_down_) return;
  if (binary) {
    const bool record = config_.data_only ? (index == kReliable && (size == 12 || size == 20))
                                          : ((index == kFast && size == 12) || (index == kReliable && size == 20));
    if (record) {
      const uint8_t kind = data[2];
      if ((kind == 13 || kind == 14) &&
          !(!config_.data_only && host_side_ && input_mode_.v2_active && index == kReliable))
        return;
      auto& cb = host_side_ ? config_.input_callback : config_.binary_callback;
      if (cb) cb(data, size);
      return;
    }
    return;  // other binary messages are dropped
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (config_.data_only) return on_data_only_message(index, text);
  if (index != kCtrl) return;
  if (text.size() >= 14 && std::string_view(text).starts_with("desktop_input\t")) {
    if (!host_side_) {
      if (text == "desktop_input\tv2\thost") {
        input_mode_.v2_offered = true;
        transmit_text("desktop_input\tv2\tviewer");
      } else if (text == "desktop_input\tv2\tack" && input_mode_.v2_offered) {
        input_mode_.v2_active = true;
      }
    } else if (text == "desktop_input\tv2\tviewer" && input_mode_.v2_offered) {
      input_mode_.v2_active = true;
      transmit_text("desktop_input\tv2\tack");
    }
    return;
  }
  if (text.size() >= 14 && std::string_view(text).starts_with("audio\tenabled\t")) {
    if (host_side_ && text.size() == 15 && (text[14] == '0' || text[14] == '1')) {
      const bool value = text[14] == '1';
      audio_enabled_ = value;
      if (audio_mute_) audio_mute_(!value);
      publish_audio_state();
    }
    return;
  }
  if (host_side_) {
    if (text == "quality\tcap\tlan_v1") {
      signalling_.post([this] {
        if (shutting_down_) return;
        quality_.lan_capable_peer = true;
        if (config_.lan_capability_callback) config_.lan_capability_callback();
        evaluate_link_budget(LinkSnapshot{}, true);
      });
      return;
    }
    if (std::string_view(text).starts_with("quality\tset\t")) {
      std::string mode(text.substr(12));
      const bool known = mode == "low" || mode == "balanced" || mode == "best" || mode == "lan";
      engine_log.info("rtc_quality_request mode=%s", known ? mode.c_str() : "unknown");
      signalling_.post([this, mode = std::move(mode)] {
        if (!shutting_down_) apply_quality_request(mode);
      });
      return;
    }
    if (text.size() == 4) {
      if (text == "ping") {
        health_.last_ping_ms = now_ms();
        signalling_.post([this] {
          if (!shutting_down_ && channels_[kCtrl]) transmit_text("pong");
        });
      }
      return;
    }
    return deliver_text(std::string(text));
  }
  if (text == "host_health\tcapture_failed") return report_health_failure("host_capture_failed", nullptr);
  if (text == "host_health\tencoder_failed") return report_health_failure("host_encoder_failed", nullptr);
  if (text == "host_health\tinput_failed") return report_health_failure("host_input_failed", nullptr);
  if (text == "pong") {
    health_.last_pong_ms = now_ms();
    note_pong();
    const int previous = connection_.link_state;
    connection_.link_state = 1;
    if (previous == 2) {
      report_media_recovered();
      if (config_.state_callback) config_.state_callback(config_.user, 1);
    }
    return;
  }
  deliver_text(std::string(text));
}

void M1Engine::on_data_only_message(size_t index, std::string_view text) {
  if (index == kReliable) {
    if (!host_side_ && text.size() > 16 && std::string_view(text).starts_with("peripheral\tstate\t") &&
        config_.text_callback)
      config_.text_callback(text);
    return;
  }
  if (index != kCtrl) return;
  if (host_side_ && std::string_view(text).starts_with("ping\t")) {
    if (auto n = parse_probe_number(text.substr(5))) {
      if (health_.peripheral_watch_armed) health_.peripheral_last_activity_ms = now_ms();
      const int64_t value = *n;
      signalling_.post([this, value] {
        if (!shutting_down_) transmit_text("pong\t" + std::to_string(value));
      });
      return;
    }
  }
  if (!host_side_ && std::string_view(text).starts_with("pong\t")) {
    if (auto t = parse_probe_number(text.substr(5))) {
      const int64_t now = now_ms();
      const int64_t elapsed = now - *t;
      for (auto& slot : health_.pending_pings) {
        if (elapsed >= 0 && elapsed <= 2500 && slot.pending && slot.sent_ms == *t) {
          slot.pending = false;
          if (health_.peripheral_watch_armed) health_.peripheral_last_activity_ms = now;
          if (config_.text_callback) config_.text_callback("peripheral\trtt\t" + std::to_string(elapsed));
          return;
        }
      }
    }
  }
  deliver_text(std::string(text));
}

bool M1Engine::send_control(std::string_view text) {
  if (text.empty() || text.size() > kMaxControlText) return false;
  return signalling_.invoke([this, text] { return !shutting_down_ && transmit_text(text); }).value_or(false);
}

bool M1Engine::transmit_text(std::string_view text) {
  if (config_.data_only && host_side_ && text.size() > 16 && std::string_view(text).starts_with("peripheral\tstate\t"))
    return transmit_peripheral_reliable(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
  if (!channel_open(kCtrl)) return false;
  if (!channels_[kCtrl]->send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false)) return false;
  note_data_sent();
  return true;
}

void M1Engine::note_data_sent() {
  if (!config_.data_only) return;
  drain_.last_data_sent_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
}

bool M1Engine::transmit_peripheral_reliable(const uint8_t* data, size_t size, bool binary) {
  if (channel_open(kReliable) && channels_[kReliable]->buffered_amount() <= 8192 &&
      channels_[kReliable]->send(data, size, binary)) {
    note_data_sent();
    return true;
  }
  if (env_is("M1_PERIPHERAL_DIAGNOSTICS", "1"))
    engine_log.warning("rtc_peripheral_delivery_error stage=channel count=1");
  return false;
}

void M1Engine::publish_audio_state() {
  if (!host_side_ || !channel_open(kCtrl)) return;
  std::string text = "audio\tstate\t";
  text += audio_available_ ? "1\t" : "0\t";
  text += audio_enabled_ ? "1" : "0";
  transmit_text(text);
}

bool M1Engine::apply_audio_enabled(bool enabled) {
  return signalling_
      .invoke([this, enabled] {
        if (shutting_down_) return false;
        audio_enabled_ = enabled;
        if (audio_mute_) audio_mute_(!enabled);
        if (host_side_) return true;
        if (!channel_open(kCtrl)) return true;
        return transmit_text(enabled ? "audio\tenabled\t1" : "audio\tenabled\t0");
      })
      .value_or(false);
}

// The last record and text of a data-only session (a release-all and the reason) are often sent
// just before the teardown; closing the pipeline at once would drop what SCTP has not delivered.
// A closed channel's stream reset comes after its data, and the channel reads closed only once
// the peer has answered the reset: so every channel is closed first and awaited, within a limit.
//
// The receiving stack queues each stream's messages for its application on a thread of its own,
// and a stream reset that arrives before that thread ran discards what is queued: so the close
// waits until the last message sent is a moment old, which gives that thread its turn.
void M1Engine::drain_data_channels(int64_t limit_ms) {
  const auto last_sent =
      std::chrono::steady_clock::time_point(std::chrono::microseconds(drain_.last_data_sent_us.load()));
  const auto settled = last_sent + std::chrono::milliseconds(std::min(kDataOnlyCloseGraceMs, limit_ms));
  if (drain_.last_data_sent_us.load() != 0) std::this_thread::sleep_until(settled);
  const bool any = signalling_
                       .invoke([this] {
                         drain_.draining = true;
                         bool open = false;
                         for (const auto& c : channels_)
                           if (c && c->state() == DataChannelState::Open) {
                             c->close();
                             open = true;
                           }
                         return open;
                       })
                       .value_or(false);
  if (!any) return;
  wait_for_channels(limit_ms, [this] {
    for (const auto& c : channels_)
      if (c && c->state() != DataChannelState::Closed) return false;
    return true;
  });
}

// The peer's stack hands a stream's last messages to its application a moment after they
// arrived; a reset or teardown of ours that overtakes them drops them there. A peer that reads
// our last word ends the session itself, so its closing is waited for first, within a limit.
void M1Engine::wait_for_peer_to_close(int64_t limit_ms) {
  wait_for_channels(limit_ms, [this] {
    drain_.draining = true;
    for (const auto& c : channels_)
      if (c && c->state() != DataChannelState::Open) return true;
    return false;
  });
}

// Waits until `settled` (asked on the signalling thread) holds, within the limit; every channel
// change while draining wakes the wait.
void M1Engine::wait_for_channels(int64_t limit_ms, const std::function<bool()>& settled) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(drain_.lock);
      seen = drain_.changes;  // before the look, so that a change right after it still wakes
    }
    if (signalling_.invoke([&settled] { return settled(); }).value_or(true)) return;
    std::unique_lock lock(drain_.lock);
    if (!drain_.changed.wait_until(lock, deadline, [&] { return drain_.changes != seen; })) return;
  }
}

void M1Engine::release_channels() {
  for (size_t i = 0; i < kChannelCount; ++i) {
    if (channels_[i]) channels_[i]->set_observer(nullptr);
    channels_[i].reset();
    observers_[i].reset();
  }
}

// The engine's ICE server lists, its offer and answer, the candidates and the connection's course.
#include <algorithm>

#include "engine_impl.h"
#include "engine_log.h"
#include "sdp_tools.h"

using namespace m1;

void M1Engine::tune_rtc_configuration(TransportConfig& config) {
  IceTuning& t = config.tuning;
  t.applied = true;
  t.gather_continually = true;
  t.prune_turn_ports_by_priority = true;
  t.presume_writable_when_fully_relayed = false;
  t.ice_renomination = true;
  t.avoid_vpn = true;
  t.vpn_list = {"198.18.0.0/15", "169.254.0.0/16", "fdfe:dcba:9876::/48", "fc00::/7"};
}

// A live transport's servers cannot change: the accepted list is the one every later transport
// build uses. A transport that has not started negotiating is replaced at once, so the first
// list (sent before the session starts) applies to the first connection.
bool M1Engine::configure_ice_servers(const std::string& tag, const std::string& body, bool relay_only) {
  auto parsed = ice::parse_ice_servers(tag, body, relay_only);
  if (!parsed) return false;
  TransportConfig next = ice_config_;
  tune_rtc_configuration(next);
  next.ice_servers = std::move(parsed->servers);
  next.relay_only = relay_only;
  if (transport_ && !transport_used_) {
    const TransportConfig previous = ice_config_;
    ice_config_ = next;
    if (!replace_transport()) {
      engine_log.error("rtc_operation_error operation=%s code=%d", "Configure TURN", 1);
      ice_config_ = previous;
      rebuild_transport();
      return false;
    }
  } else {
    ice_config_ = next;
  }
  relay_forced_ = relay_only;
  link_budget_after_ice_list();
  engine_log.info("rtc_ice_policy=%s", relay_forced_ ? "relay" : "all");
  return true;
}

// A relay-only list constrains the link: the budget and the rates follow it.
void M1Engine::link_budget_after_ice_list() {
  if (!host_side_ || config_.data_only) return;
  evaluate_link_budget(LinkSnapshot{}, false);
  if (!connection_.connected) {
    apply_start_bitrate();
    return;
  }
  std::lock_guard lock(config_.quality_profile->lock);
  config_.quality_profile->low_rate_cap = link_constrained();
  config_.quality_profile->hold_floor_bps = 0;
  config_.quality_profile->hold_until_ms = 0;
}

bool M1Engine::refresh_ice_servers(const std::string& tag, const std::string& body, bool relay_only, bool refresh) {
  if (!configure_ice_servers(tag, body, relay_only)) return false;
  if (!refresh || host_side_) return true;
  bool restarted = false;
  if (route_is_relay_ || relay_forced_)
    restarted = request_ice_restart(ice::RestartCause::Credentials, "turn_credentials");
  engine_log.info("rtc_ice_refresh relay=%d forced=%d ice_restart=%d", route_is_relay_ ? 1 : 0, relay_forced_ ? 1 : 0,
                  restarted ? 1 : 0);
  return true;
}

// ---- negotiation --------------------------------------------------------------------------------

void M1Engine::dispatch_signal(const std::string& kind, uint64_t generation, int32_t index, const std::string& label,
                               const std::string& body) {
  if (kind == "signal_down") {
    negotiation_.signalling_up = false;
  } else if (kind == "ready") {
    negotiation_.signalling_up = true;
    if (!host_side_) on_ready(generation);
  } else if (kind == "offer" || kind == "answer") {
    receive_sdp(kind == "offer", generation, body);
  } else if (kind == "candidate") {
    receive_candidate(generation, IceCandidate{label, index, body});
  }
}

void M1Engine::on_ready(uint64_t g) {
  if (connection_.link_state == 1 && negotiation_.remote_applied) return;
  if (negotiation_.offer_pending && negotiation_.generation == g + 1) return;
  const auto state = transport_->signaling_state();
  if (state == SignalingState::Stable) {
    offer(g + 1, ice::RestartCause::Negotiation);
  } else if (state == SignalingState::HaveLocalOffer && !negotiation_.rollback_pending && !transport_->can_rollback()) {
    // Without rollback the unanswered offer can only be replaced by a new transport.
    ++negotiation_.counter;
    engine_log.info("rtc_transport_rebuild generation=%llu", static_cast<unsigned long long>(g + 1));
    rebuild_transport();
    if (!stop_requested_) offer(g + 1, ice::RestartCause::Negotiation);
  } else if (state == SignalingState::HaveLocalOffer && !negotiation_.rollback_pending) {
    negotiation_.rollback_pending = true;
    ++negotiation_.counter;
    transport_->set_local_description(SessionDescription{SdpType::Rollback, {}}, [this, g](TransportError error) {
      negotiation_.rollback_pending = false;
      if (error) {
        engine_log.error("rtc_operation_error operation=%s code=%d", "Restore signaling generation", error.code);
        return;
      }
      if (!shutting_down_ && negotiation_.signalling_up) offer(g + 1, ice::RestartCause::Negotiation);
    });
  }
}

void M1Engine::offer(uint64_t g, ice::RestartCause cause) {
  set_generation(g);
  const bool restart = g > 1;
  transport_used_ = true;
  if (restart) {
    health_.last_ice_restart_ms = now_ms();
    if (cause == ice::RestartCause::Negotiation && connection_.link_state != 2) connection_.link_state = 2;
  }
  engine_log.info("rtc_offer generation=%llu ice_restart=%d monotonic_us=%lld", static_cast<unsigned long long>(g),
                  restart ? 1 : 0, static_cast<long long>(monotonic_us()));
  negotiation_.offer_pending = true;
  const uint64_t n = ++negotiation_.counter;
  transport_->create_offer(restart, [this, g, n](std::optional<SessionDescription> d, TransportError error) {
    if (shutting_down_) return;
    if (error) engine_log.error("rtc_operation_error operation=%s code=%d", "Create SDP", error.code);
    if (negotiation_.counter != n) return;
    negotiation_.offer_pending = false;
    if (negotiation_.signalling_up) set_local(std::move(d), g, "offer");
  });
}

void M1Engine::set_generation(uint64_t g) {
  negotiation_.generation = g;
  negotiation_.local_applied = false;
  negotiation_.remote_applied = false;
  negotiation_.pending_local_candidates.clear();
  negotiation_.pending_remote_candidates.clear();
}

bool M1Engine::codec_satisfies_requirement(int value) const {
  if (require_main10_) return value == 3;
  if (require_hevc_) return value == 2 || value == 3;
  return true;
}

void M1Engine::receive_sdp(bool is_offer, uint64_t g, const std::string& sdp) {
  if (host_side_ != is_offer) return;
  if (host_side_ ? g <= negotiation_.generation : g != negotiation_.generation) return;
  const std::string opus_tuned = tune_opus_sdp(sdp);
  engine_log.info("rtc_remote_sdp kind=%s generation=%llu bytes=%zu", is_offer ? "offer" : "answer",
                  static_cast<unsigned long long>(g), opus_tuned.size());
  // A BUNDLE group runs on its tagged section's transport: credentials of their own that the other
  // sections carry (first offers may) are replaced by the tagged section's before the stack sees them.
  const std::string tuned = share_bundle_credentials(opus_tuned);
  if (!transport_->parse_description(tuned)) {
    engine_log.warning("rtc_remote_sdp_invalid");
    return;
  }
  int codec = 0;
  if (host_side_) {
    set_generation(g);
    // An offer from a rebuilt peer transport (new ICE credentials) needs a new transport here too:
    // this stack cannot restart ICE in place.
    const std::string ufrag = sdp_ice_ufrag(tuned);
    if (!negotiation_.remote_ufrag.empty() && ufrag != negotiation_.remote_ufrag) {
      engine_log.info("rtc_transport_rebuild generation=%llu", static_cast<unsigned long long>(g));
      // The viewer rebuilt because it lost the link; this stack's ICE does not notice a lost
      // path by itself, so the loss dates from the viewer's last ping (its last sign of life).
      if (connection_.connected_once && connection_.disconnected_since_ms == 0) {
        connection_.disconnected_since_ms = health_.last_ping_ms > 0 ? health_.last_ping_ms : now_ms();
        // The program resynchronises on the 1 that the new transport's connection reports.
        if (config_.state_callback) config_.state_callback(config_.user, 0);
      }
      rebuild_transport();
    }
    negotiation_.remote_ufrag = ufrag;
    // A desktop offer whose video carries none of the formats the desktop can be sent in would
    // only give a session without a picture.
    if (!config_.data_only && live_video_formats(tuned) && !transport_->can_send_video(tuned)) {
      engine_log.error("rtc_host_codec_not_negotiated required=%s", "video");
      stop_requested_ = true;
      return;
    }
  } else if (!config_.data_only) {
    codec = negotiated_video_codec(tuned);
    if (!codec_satisfies_requirement(codec)) {
      out_line(format_line("viewer_codec_error %s_not_negotiated\n", requirement_name()));
      stop_requested_ = true;
      return;
    }
    if (!video_section_sends(tuned)) {
      out_line("viewer_codec_error video_not_negotiated\n");
      stop_requested_ = true;
      return;
    }
  }
  SessionDescription description{is_offer ? SdpType::Offer : SdpType::Answer, tuned};
  transport_used_ = true;
  transport_->set_remote_description(description, [this, g, codec](TransportError error) {
    if (error) {
      engine_log.error("rtc_operation_error operation=%s code=%d", "Set remote SDP", error.code);
      return;
    }
    engine_log.info("rtc_remote_sdp_applied generation=%llu", static_cast<unsigned long long>(g));
    if (shutting_down_ || g != negotiation_.generation) return;
    negotiation_.remote_applied = true;
    if (!host_side_ && !config_.data_only) out_line(format_line("viewer_codec %s\n", codec_text_name(codec)));
    auto queue = std::move(negotiation_.pending_remote_candidates);
    negotiation_.pending_remote_candidates.clear();
    std::stable_partition(queue.begin(), queue.end(),
                          [](const IceCandidate& c) { return is_private_host_candidate(c); });
    for (const auto& c : queue) add_candidate(c);
    if (host_side_ && (config_.data_only || attach_media())) {
      engine_log.info("rtc_answer_create generation=%llu", static_cast<unsigned long long>(g));
      transport_->create_answer([this, g](std::optional<SessionDescription> d, TransportError e) {
        if (e) engine_log.error("rtc_operation_error operation=%s code=%d", "Create SDP", e.code);
        set_local(std::move(d), g, "answer");
      });
    }
  });
}

void M1Engine::set_local(std::optional<SessionDescription> description, uint64_t g, const std::string& kind) {
  if (shutting_down_ || g != negotiation_.generation || !description) return;
  if (host_side_ && !config_.data_only) {
    const int value = negotiated_video_codec(description->sdp);
    if (!codec_satisfies_requirement(value)) {
      engine_log.error("rtc_host_codec_not_negotiated required=%s", requirement_name());
      stop_requested_ = true;
      return;
    }
    if (!video_section_sends(description->sdp)) {
      engine_log.error("rtc_host_codec_not_negotiated required=%s", "video");
      stop_requested_ = true;
      return;
    }
    hevc_negotiated_ = value == 2 || value == 3;
    h264_negotiated_ = value == 1;
    auto first = first_video_format(description->sdp);
    hevc_level156_negotiated_ = first && is_hevc_level156_high_tier(*first);
    if (config_.high_tier && config_.quality_profile) {
      std::lock_guard lock(config_.quality_profile->lock);
      auto& profile = *config_.quality_profile;
      // A copy of the encoder's caps keeps their activity: an encoder whose probe found no HEVC
      // mode leaves them inactive.
      if (hevc_negotiated_)
        profile.link_caps =
            hevc_level156_negotiated_ && profile.hevc_caps_120.active ? profile.hevc_caps_120 : profile.hevc_caps_60;
      else
        profile.link_caps.active = false;
    }
    if (config_.main10_callback) config_.main10_callback(value == 3);
  }
  if (description->sdp.empty()) return;
  std::string tuned = tune_opus_sdp(description->sdp);
  if (!transport_->parse_description(tuned)) {
    engine_log.error("rtc_init_failed step=tune_local_sdp");
    return;
  }
  const uint64_t n = negotiation_.counter;
  SessionDescription applied{description->type, tuned};
  transport_->set_local_description(applied, [this, g, kind, n, tuned](TransportError error) {
    if (error) {
      engine_log.error("rtc_operation_error operation=%s code=%d", "Set local SDP", error.code);
      return;
    }
    if (shutting_down_ || g != negotiation_.generation || n != negotiation_.counter) return;
    write_signal_line(kind.c_str(), g, 0, std::string(), tuned);
    negotiation_.local_applied = true;
    evaluate_link_budget(LinkSnapshot{}, false);
    auto queue = std::move(negotiation_.pending_local_candidates);
    negotiation_.pending_local_candidates.clear();
    std::stable_partition(queue.begin(), queue.end(),
                          [](const IceCandidate& c) { return is_private_host_candidate(c); });
    for (const auto& c : queue) release_local_candidate(c);
  });
}

// Loopback, link-local and proxy-tool addresses are never real peers; only a test configuration
// accepts loopback ones.
bool M1Engine::candidate_dropped(const IceCandidate& c, const char* direction) {
  auto parsed = parse_candidate(c.candidate);
  if (!parsed || !ice::is_fake_candidate_address(parsed->address)) return false;
  if (options_.loopback_candidates && ice::is_loopback_address_text(parsed->address)) return false;
  engine_log.info("rtc_candidate_dropped direction=%s reason=fake_ip", direction);
  return true;
}

void M1Engine::on_ice_candidate(const IceCandidate& c) {
  if (shutting_down_ || negotiation_.generation == 0 || c.candidate.empty()) return;
  if (candidate_dropped(c, "local")) return;
  if (relay_forced_) {
    // Under the relay policy only relayed candidates may reveal anything about this side.
    auto parsed = parse_candidate(c.candidate);
    if (!parsed || parsed->type != "relay") return;
  }
  if (negotiation_.local_applied)
    release_local_candidate(c);
  else if (negotiation_.pending_local_candidates.size() < kCandidateQueueLimit)
    negotiation_.pending_local_candidates.push_back(c);
}

void M1Engine::release_local_candidate(const IceCandidate& c) {
  const uint64_t g = negotiation_.generation;
  if (relay_forced_ || is_private_host_candidate(c)) {
    write_candidate(g, c);
    return;
  }
  signalling_.post_delayed(130, [this, g, c] {
    if (!shutting_down_ && negotiation_.generation == g && negotiation_.local_applied) write_candidate(g, c);
  });
}

void M1Engine::write_candidate(uint64_t g, const IceCandidate& c) {
  write_signal_line("candidate", g, c.sdp_mline_index, c.sdp_mid, c.candidate);
}

void M1Engine::receive_candidate(uint64_t g, const IceCandidate& c) {
  if (g != negotiation_.generation || c.candidate.empty()) return;
  if (!parse_candidate(c.candidate)) return;
  if (candidate_dropped(c, "remote")) return;
  if (negotiation_.remote_applied)
    add_candidate(c);
  else if (negotiation_.pending_remote_candidates.size() < kCandidateQueueLimit)
    negotiation_.pending_remote_candidates.push_back(c);
}

void M1Engine::add_candidate(const IceCandidate& c) {
  if (!parse_candidate(c.candidate)) return;
  if (candidate_dropped(c, "remote")) return;
  if (auto error = transport_->add_ice_candidate(c))
    engine_log.error("rtc_operation_error operation=%s code=%d", "Add ICE candidate", error.code);
}

void M1Engine::on_connection_change(PeerConnectionState state) {
  const int s = static_cast<int>(state);
  engine_log.info("rtc_state=%d connected=%d", s, s == 2 ? 1 : 0);
  const bool lost = s == 3 || s == 4;
  if (config_.data_only) {
    if (s == 2 && !connection_.data_only_connected) {
      connection_.connected_once = true;
      connection_.link_state = 1;
      connection_.data_only_connected = true;
      health_.peripheral_watch_armed = true;
      health_.peripheral_last_activity_ms = now_ms();
      if (config_.state_callback) config_.state_callback(config_.user, 1);
      on_control_ready();
      after(2500, [this] { peripheral_deadman_tick(); });
    } else if (lost || s == 5) {
      on_data_only_link_lost();
    }
    return;
  }
  if (host_side_) {
    if (s == 2) {
      connection_.connected_once = true;
      connection_.disconnected_since_ms = 0;
      connection_.connected = true;
      connection_.connected_at_ms = now_ms();
      evaluate_link_budget(LinkSnapshot{}, true);
    } else if (lost && connection_.connected_once && connection_.disconnected_since_ms == 0) {
      connection_.disconnected_since_ms = now_ms();
    }
    if (config_.static_video && s >= 2) config_.static_video->set_connected(s == 2);
  } else if (s == 2) {
    connection_.connected = true;
    connection_.connected_at_ms = now_ms();
    if (control_ready_) transmit_text("quality\tcap\tlan_v1");
  }
  if (s == 2) {
    const bool recovering = connection_.link_state == 2;
    connection_.link_state = 1;
    out_line("rtc_media_connected\n");
    ++connection_change_count_;
    if (!host_side_ && recovering) report_media_recovered();
    if (config_.state_callback) config_.state_callback(config_.user, 1);
  } else if (s >= 3) {
    if (host_side_ || shutting_down_ || s == 5) {
      if (config_.state_callback) config_.state_callback(config_.user, 0);
    } else if (connection_.link_state != 2) {
      connection_.link_state = 2;
      begin_ice_recovery();
    }
  }
  if (!host_side_ && !shutting_down_ && lost) {
    const uint64_t count = ++connection_change_count_;
    const bool failed = s == 4;
    after(failed ? 750 : 6000, [this, count, failed] { check_ice_after_loss(count, failed); });
  }
}

void M1Engine::on_data_only_link_lost() {
  if (stop_requested_) return;
  connection_.data_only_connected = false;
  health_.peripheral_watch_armed = false;
  health_.peripheral_last_activity_ms = 0;
  if (config_.state_callback) config_.state_callback(config_.user, 0);
  stop_requested_ = true;
}

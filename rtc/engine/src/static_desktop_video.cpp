// The record through which capture, encoder and engine coordinate refreshes, static repeats and
// refinements of an idle desktop.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine_log.h"
#include "m1/engine.h"

namespace m1 {

// Named, as the engine's files may be compiled as one.
namespace idle_rules {

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

constexpr int64_t kQuietMs = 450;           // an idle desktop gets nothing this long after a change
constexpr int64_t kWindowMs = 900;          // a refinement may come this long after a change
constexpr int64_t kWindowV2Ms = 1650;       //   with the tighter rules
constexpr int64_t kRepeatMs = 500;          // idle repeats
constexpr int64_t kPendingRepeatMs = 34;    // repeats while a display switch is under way
constexpr int64_t kFreshSampleMs = 1800;    // a bandwidth sample is fresh this long
constexpr int64_t kFreshSampleV2Ms = 850;   //   with the tighter rules (also the queue sample)
constexpr double kBusyQueueMs = 30;         // the sender queue counts as busy from here
constexpr double kMinBps = 16000000;        // refinement needs this much estimated rate
constexpr double kMinBpsV2 = 6000000;       //   with the tighter rules
constexpr double kMaxBudgetBps = 45000000;  // the budget never counts more rate than this

}  // namespace idle_rules

void StaticDesktopVideo::set_connected(bool connected) {
  uint64_t word = refresh_word.load();
  for (;;) {
    if (((word >> 1) & 1) == (connected ? 1u : 0u)) return;
    const uint64_t counter = ((word >> 2) + 1) & 0x3FFFFFFFu;
    const uint64_t next = (word & 0xFFFFFFFF00000000ULL) | (counter << 2) | (connected ? 2u : 0u) | 1u;
    if (refresh_word.compare_exchange_weak(word, next)) return;
  }
}

void StaticDesktopVideo::request_refresh() {
  uint64_t word = refresh_word.load();
  for (;;) {
    const uint64_t counter = ((word >> 2) + 1) & 0x3FFFFFFFu;
    const uint64_t next = (word & 0xFFFFFFFF00000002ULL) | (counter << 2) | 1u;
    if (refresh_word.compare_exchange_weak(word, next)) return;
  }
}

void StaticDesktopVideo::advance_epoch() {
  uint64_t word = refresh_word.load();
  for (;;) {
    const uint64_t next = (word + (1ULL << 32)) | 1u;
    if (refresh_word.compare_exchange_weak(word, next)) return;
  }
}

bool StaticDesktopVideo::clear_refresh(uint64_t snapshot) {
  return refresh_word.compare_exchange_strong(snapshot, snapshot & ~1ULL);
}

const char* refinement_skip_text(RefinementSkipReason reason) {
  static constexpr const char* kTexts[] = {
      "none",       "display_pending", "obsolete_frame", "stale_estimate", "indirect",
      "unhealthy",  "stale_queue",     "busy_queue",     "low_bitrate",    "encoder_busy",
      "encoder_qp", "encoder_output",  "oversized",      "window_expired", "already_submitted",
  };
  const auto i = static_cast<size_t>(reason);
  return i < std::size(kTexts) ? kTexts[i] : "none";
}

std::shared_ptr<StaticDesktopVideo> StaticDesktopVideo::from_environment() {
  auto v = std::make_shared<StaticDesktopVideo>();
  v->enabled = idle_rules::env_is_one("M1_STATIC_DESKTOP_VIDEO");
  v->refinement_v2 = v->enabled && idle_rules::env_is_one("M1_STATIC_REFINEMENT_V2");
  v->stats_log = idle_rules::env_is_one("M1_STATS_LOG");
  return v;
}

RefinementEstimate StaticDesktopVideo::read_estimate(int64_t now_ms, bool v2) {
  std::lock_guard lock(estimate_lock);
  RefinementEstimate e;
  e.budget_bytes = 0;
  e.queue_ms = queue_ms;
  e.bps = bps;
  if (sample_ms <= 0) {
    e.sample_age_ms = -1;
    e.reason = RefinementSkipReason::kStaleEstimate;
    return e;
  }
  e.sample_age_ms = now_ms - sample_ms;
  if (e.sample_age_ms < 0 || e.sample_age_ms > (v2 ? idle_rules::kFreshSampleV2Ms : idle_rules::kFreshSampleMs)) {
    e.reason = RefinementSkipReason::kStaleEstimate;
  } else if (!direct) {
    e.reason = RefinementSkipReason::kIndirect;
  } else if (!healthy) {
    e.reason = RefinementSkipReason::kUnhealthy;
  } else if (!(queue_ms >= 0) ||  // also a queue figure that is not a number
             (v2 && (queue_sample_ms <= 0 || now_ms < queue_sample_ms ||
                     now_ms - queue_sample_ms > idle_rules::kFreshSampleV2Ms))) {
    e.reason = RefinementSkipReason::kStaleQueue;
  } else if (queue_ms >= idle_rules::kBusyQueueMs) {
    e.reason = RefinementSkipReason::kBusyQueue;
  } else if (!(bps >= (v2 ? idle_rules::kMinBpsV2 : idle_rules::kMinBps))) {
    e.reason = RefinementSkipReason::kLowBitrate;
  } else {
    const double window_ms = v2 ? std::min((idle_rules::kBusyQueueMs - queue_ms) * 0.75, 20.0) : 60.0;
    e.budget_bytes = static_cast<uint32_t>(std::floor(std::min(bps, idle_rules::kMaxBudgetBps) * window_ms / 8000));
    e.reason = e.budget_bytes > 0 ? RefinementSkipReason::kNone : RefinementSkipReason::kBusyQueue;
  }
  return e;
}

uint32_t StaticDesktopVideo::static_decision(StaticDecisionState& state, int64_t now_ms, uint32_t frame_generation) {
  if (state.last_change_ms < 0) return 0;
  if (refresh_now.exchange(0)) {
    state.last_emit_ms = now_ms;
    return 3;  // key repeat
  }
  int64_t interval = idle_rules::kPendingRepeatMs;
  if (!display_pending.load()) {
    const int64_t since_change = now_ms - state.last_change_ms;
    if (since_change < idle_rules::kQuietMs) return 0;
    const int64_t window = refinement_v2 ? idle_rules::kWindowV2Ms : idle_rules::kWindowMs;
    auto reason_for = [&](const RefinementEstimate& e) {
      if (display_pending.load()) return RefinementSkipReason::kDisplayPending;
      if (frame_generation != generation.load()) return RefinementSkipReason::kObsoleteFrame;
      return e.reason;
    };
    if (!state.refined && since_change < window) {
      RefinementEstimate e = read_estimate(now_ms, refinement_v2);
      const RefinementSkipReason reason = reason_for(e);
      if (reason == RefinementSkipReason::kNone && e.budget_bytes > 0) {
        state.refined = true;
        state.last_emit_ms = now_ms;
        return 1;  // refinement
      }
      e.budget_bytes = 0;
      if (refinement_v2 && stats_log) {
        // One line per reason and image, however often the idle desktop asks.
        const uint64_t key = static_cast<uint64_t>(reason) + static_cast<uint64_t>(frame_generation) * 256;
        if (last_skip_key.exchange(key) != key) log_skip(reason, frame_generation, e, 0);
      }
    } else if (!state.refined) {
      state.refined = true;
      if (refinement_v2) {
        RefinementEstimate e = read_estimate(now_ms, true);
        e.budget_bytes = 0;
        log_skip(RefinementSkipReason::kWindowExpired, frame_generation, e, 0);
      }
    }
    interval = idle_rules::kRepeatMs;
  }
  if (now_ms - state.last_emit_ms < interval) return 0;
  state.last_emit_ms = now_ms;
  return 2;  // repeat
}

void StaticDesktopVideo::log_skip(RefinementSkipReason reason, uint32_t frame_generation,
                                  const RefinementEstimate& estimate, size_t encoded_bytes) {
  if (!stats_log) return;
  engine_log.info(
      "rtc_static_refinement_skip reason=%s generation=%u bps=%.0f queue_ms=%.3f sample_age_ms=%lld bytes=%zu "
      "budget_bytes=%u",
      refinement_skip_text(reason), frame_generation, estimate.bps, estimate.queue_ms,
      static_cast<long long>(estimate.sample_age_ms), encoded_bytes, estimate.budget_bytes);
}

}  // namespace m1

#include "zandrel/player_core/playback_clock.h"

#include <algorithm>
#include <limits>

namespace zandrel::player_core {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;

class SteadyClock final : public MonotonicClock {
 public:
  MonoInstant now() const override { return std::chrono::steady_clock::now(); }
};

int64_t add_saturating(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
}  // namespace

const MonotonicClock& steady_monotonic_clock() {
  static const SteadyClock clock;
  return clock;
}

uint32_t clamp_speed_percent(uint32_t percent) { return std::clamp(percent, kMinSpeedPercent, kMaxSpeedPercent); }

int64_t clamp_audio_delay_ms(int64_t ms) { return std::clamp(ms, -kMaxAudioDelayMs, kMaxAudioDelayMs); }

PlaybackClock::PlaybackClock(std::shared_ptr<GenerationCounter> generation,
                             std::shared_ptr<AudioOutputClock> audio_clock, PlaybackClockStart start)
    : generation_(std::move(generation)),
      audio_clock_(std::move(audio_clock)),
      base_ms_(std::max<int64_t>(start.position_ms, 0)),
      audio_delay_ms_(clamp_audio_delay_ms(start.audio_delay_ms)),
      position_ms_(std::max<int64_t>(start.position_ms, 0)),
      speed_percent_(clamp_speed_percent(start.speed_percent)),
      paused_(start.paused) {}

int64_t PlaybackClock::now_ms(MonoInstant now) {
  if (paused_.load(kRelaxed) || holding_.load(kRelaxed)) return position_ms_.load(kRelaxed);
  const uint64_t g = generation_->current();
  const uint64_t now_ns = instant_ns(now);
  if (audio_clock_) {
    const bool ended_and_stale = audio_ended_generation_.load(kRelaxed) == g && audio_clock_->is_stale(now);
    if (!ended_and_stale) {
      if (auto p = audio_clock_->position_ms(now, g)) {
        const int64_t result = std::max<int64_t>(0, add_saturating(*p, audio_delay_ms_.load(kRelaxed)));
        base_ms_.store(result, kRelaxed);
        position_ms_.store(result, kRelaxed);
        anchor_ns_.store(now_ns == 0 ? 1 : now_ns, kRelaxed);
        return result;
      }
    }
  }
  uint64_t anchor = anchor_ns_.load(kRelaxed);
  if (anchor == 0) {
    uint64_t expected = 0;
    const uint64_t mine = std::max<uint64_t>(now_ns, 1);
    anchor = anchor_ns_.compare_exchange_strong(expected, mine, kRelaxed) ? mine : expected;
  }
  const uint64_t elapsed = now_ns > anchor ? now_ns - anchor : 0;
  const unsigned __int128 product = static_cast<unsigned __int128>(elapsed) * speed_percent_.load(kRelaxed);
  const uint64_t capped = product > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                                         : static_cast<uint64_t>(product);
  const uint64_t advance = capped / 100'000'000;
  const int64_t base = base_ms_.load(kRelaxed);
  int64_t result;
  if (advance > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    result = std::numeric_limits<int64_t>::max();
  else
    result = add_saturating(base, static_cast<int64_t>(advance));
  result = std::max<int64_t>(result, 0);
  position_ms_.store(result, kRelaxed);
  return result;
}

void PlaybackClock::rebase(int64_t position_ms) {
  const int64_t p = std::max<int64_t>(position_ms, 0);
  base_ms_.store(p, kRelaxed);
  position_ms_.store(p, kRelaxed);
  anchor_ns_.store(0, kRelaxed);
}

void PlaybackClock::set_paused(bool paused) {
  const bool was = paused_.exchange(paused, kRelaxed);
  if (was && !paused) {
    base_ms_.store(position_ms_.load(kRelaxed), kRelaxed);
    anchor_ns_.store(0, kRelaxed);
  }
}

void PlaybackClock::set_speed(uint32_t percent) { speed_percent_.store(clamp_speed_percent(percent), kRelaxed); }

void PlaybackClock::set_audio_delay(int64_t ms) { audio_delay_ms_.store(ms, kRelaxed); }

void PlaybackClock::release_hold() { holding_.store(false, kRelaxed); }

void PlaybackClock::set_audio_ended_generation(uint64_t generation) {
  audio_ended_generation_.store(generation, kRelaxed);
}

}  // namespace zandrel::player_core

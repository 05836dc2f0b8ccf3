#pragma once
// The ten-band equalizer with dialogue boost: biquads in 64-bit floats on interleaved 32-bit
// float blocks, in place. New settings are cross-faded over 20 ms; a soft limiter whose
// ceiling follows the output volume keeps the filtered sound below full scale.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zandrel/player_core/shared_slot.h"

namespace zandrel::player_core {

inline constexpr std::array<double, 10> kEqualizerBandsHz = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

struct AudioEqualizerSettings {
  std::array<float, 10> bands_db{};
  bool enabled = false;
  bool dialogue_boost = false;

  bool operator==(const AudioEqualizerSettings& o) const {
    return enabled == o.enabled && dialogue_boost == o.dialogue_boost && bands_db == o.bands_db;
  }
};

// Non-finite gains become 0; every gain is clamped to -12..=12 dB.
AudioEqualizerSettings sanitize_equalizer_bands(AudioEqualizerSettings settings);
// Sanitises in place and returns a copy.
AudioEqualizerSettings sanitize_equalizer_settings(AudioEqualizerSettings& settings);

// Shared by the player (writer) and every running audio pipeline (one load per block).
using EqualizerSlot = SharedSlot<const AudioEqualizerSettings>;
// Publishes sanitised settings unless they equal the slot's current record.
void store_equalizer_settings(EqualizerSlot& slot, AudioEqualizerSettings settings);

class Equalizer {
 public:
  static constexpr size_t kMaxChannels = 32;
  static constexpr size_t kMaxFilters = 12;

  // The settings for the next block (the pipeline loads them from the slot per block).
  void request(const AudioEqualizerSettings& settings) { requested_ = settings; }
  // Makes the next block rebuild the filters with zero state and no ramp (after a seek).
  void forget_rate() { rate_ = 0; }
  void process(float* samples, size_t count, uint32_t rate, uint16_t channels, float limiter_scale);

  // For tests: filters in the active bank, and whether a cross-fade or ramp runs.
  size_t active_filters() const { return active_.count; }
  bool cross_fading() const { return fade_remaining_ > 0; }
  bool ramping() const { return ramp_active_; }

 private:
  struct Filter {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    std::array<std::array<double, 4>, kMaxChannels> state{};  // x1, x2, y1, y2
  };
  struct Bank {
    std::array<Filter, kMaxFilters> filters{};
    size_t count = 0;
  };
  static void design(Bank& bank, double fs, const AudioEqualizerSettings& s);
  static double run(Bank& bank, size_t c, double x, double k);

  bool ramp_active_ = false;
  uint32_t ramp_counter_ = 0;
  Bank active_;
  Bank pending_;
  std::array<float, kMaxChannels> last_{};
  std::array<float, kMaxChannels> held_{};
  AudioEqualizerSettings requested_;
  AudioEqualizerSettings active_settings_;
  uint32_t rate_ = 0;
  uint32_t fade_remaining_ = 0;
  uint16_t channels_ = 0;
};

// Night mode: a peak compressor with a 20 ms wet/dry ramp, in place.
class NightModeCompressor {
 public:
  void process(float* samples, size_t count, uint32_t rate, uint16_t channels, bool enabled);
  // Runs while enabled or until its mix has faded to 0.
  bool active(bool enabled) const { return enabled || mix_ > 0.0f; }
  void reset() { envelope_ = 0, mix_ = 0; }
  float mix() const { return mix_; }

 private:
  float envelope_ = 0;
  float mix_ = 0;
};

}  // namespace zandrel::player_core

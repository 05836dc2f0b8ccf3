#pragma once
// Test-only exports for the player's host tests: players whose thread start fails on demand and
// whose control thread runs on a manual clock, a test surface (stepped presenter host, recording
// renderer, null audio output) that never draws, and the library log seen from a host
// subscriber. Built into the test library only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "player_probe_types.h"
#include "player_types.h"
#include "zandrel/platform_linux/null_audio_output.h"
#include "zandrel/player/player.h"
#include "zandrel/player/url_refresh.h"
#include "zandrel/test_support/recording_live_renderer.h"
#include "zandrel/test_support/stepped_presenter_host.h"

namespace zandrel::player_probe {

struct RigSurface;

class PlayerRig : public ffi::RefCounted {
 public:
  explicit PlayerRig(RigOptions options);
  ~PlayerRig() override;
  static ffi::Ref<PlayerRig> ctor_new(RigOptions options);

  ffi::Ref<player::Player> new_player(player::PlayerConfig config, ffi::Ref<player::PlayerListener> listener);
  std::optional<player::PlayerError> attach_surface(ffi::Ref<player::Player> player, SurfaceOptions options);
  uint64_t advance(uint32_t ms);
  int64_t elapsed_ms();
  SurfaceReport surface();

 private:
  RigOptions options_;
  // One clock for the control thread, the presenter's "now", the host's ticks and the audio pacing.
  std::shared_ptr<platform_linux::ManualPacingClock> pacing_;
  std::shared_ptr<const player_core::MonotonicClock> clock_;
  std::mutex advance_m_;  // one advance at a time
  std::mutex m_;
  std::shared_ptr<RigSurface> surface_;
  std::chrono::nanoseconds owed_{0};
  std::chrono::nanoseconds elapsed_{0};
};

void probe_trust_certificate(std::string pem);
bool probe_install_log_counter();
uint64_t probe_log_lines();
void probe_log(uint8_t level, std::string target, std::string message, std::vector<ProbeLogField> fields);
ffi::Ref<player::NativeUrlRefresh> probe_native_url_refresh(std::optional<player::MediaSource> replacement);
bool probe_on_io_worker();

}  // namespace zandrel::player_probe

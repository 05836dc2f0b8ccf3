// The quality governor: the preset the renderer uses, lowered by the host's thermal and power
// reports and by sustained frame drops, and put back by the host's own video parameters.
#include <chrono>

#include "controller.h"

namespace zandrel::player {

namespace control {

namespace {
namespace quality_governor_detail {

constexpr uint64_t kSustainedDrops = 30;

int rank(QualityPreset p) {
  switch (p) {
    case QualityPreset::PowerSaving:
      return 0;
    case QualityPreset::Balanced:
      return 1;
    case QualityPreset::HighQuality:
      return 2;
  }
  return 1;
}

QualityPreset one_step_lower(QualityPreset p) {
  return p == QualityPreset::HighQuality ? QualityPreset::Balanced : QualityPreset::PowerSaving;
}

}  // namespace quality_governor_detail
}  // namespace

namespace qgd = quality_governor_detail;

bool preset_lower(QualityPreset a, QualityPreset b) { return qgd::rank(a) < qgd::rank(b); }

PresetChange thermal_preset(ThermalHint hint, bool low_power_mode, QualityPreset active, QualityPreset requested) {
  PresetChange change;
  change.reason = low_power_mode ? kLowPowerReason : std::string("macOS thermal state ") + variant_name(hint);
  switch (hint) {
    case ThermalHint::Nominal:
      change.preset = low_power_mode ? qgd::one_step_lower(active) : requested;
      break;
    case ThermalHint::Fair:
      change.preset = qgd::one_step_lower(active);
      break;
    case ThermalHint::Serious:
    case ThermalHint::Critical:
      change.preset = QualityPreset::PowerSaving;
      break;
  }
  return change;
}

std::optional<PresetChange> drop_downgrade(uint64_t drops, QualityPreset active) {
  if (drops < qgd::kSustainedDrops) return std::nullopt;
  return PresetChange{qgd::one_step_lower(active), "sustained video drops: " + std::to_string(drops) + " in 2 seconds"};
}

}  // namespace control

namespace control_impl {

void Controller::set_active_quality_preset(QualityPreset preset, const std::string& reason) {
  if (preset == st_.active_preset) return;
  const QualityPreset old = st_.active_preset;
  st_.active_preset = preset;
  rec().stats.with([&](PlaybackStats& s) { s.active_quality_preset = preset; });
  if (st_.session)
    pc::session_update_render_settings(*st_.session, build_render_settings(st_.video_params, st_.display, preset));
  // A raise is the host's own choice coming back: nothing to tell.
  if (control::preset_lower(preset, old)) send(PlayerEvent{PlayerEvent::QualityAutoDowngraded{preset, reason}});
}

void Controller::on(command::ReportThermalHint& c) {
  const auto change =
      control::thermal_preset(c.hint, c.low_power_mode, st_.active_preset, st_.video_params.quality_preset);
  set_active_quality_preset(change.preset, change.reason);
}

std::optional<uint64_t> take_drop_window(FrameWindow& window, uint64_t dropped_frames, pc::MonoInstant now) {
  if (now - window.start < std::chrono::seconds(2)) return std::nullopt;
  const uint64_t drops = dropped_frames >= window.frames_at_start ? dropped_frames - window.frames_at_start : 0;
  window = FrameWindow{now, dropped_frames};
  return drops;
}

void Controller::drop_check(uint64_t dropped_frames, pc::MonoInstant now) {
  const auto drops = take_drop_window(st_.drop_window, dropped_frames, now);
  if (!drops) return;
  if (auto change = control::drop_downgrade(*drops, st_.active_preset))
    set_active_quality_preset(change->preset, change->reason);
}

}  // namespace control_impl

}  // namespace zandrel::player

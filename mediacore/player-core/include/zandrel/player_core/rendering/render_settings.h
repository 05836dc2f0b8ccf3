#pragma once
// The picture settings of the live renderer as session control writes them and the presenter
// applies them: one record under a lock with a change counter, so the presenter copies it only
// when the counter moved and compares the copy before handing it to the renderer.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::player_core {

// One of the host's shaders as it gave it; the renderers parse the enabled ones.
struct UserShader {
  uint64_t id = 0;
  std::string file_name;
  std::string source;
  bool enabled = true;
  bool operator==(const UserShader&) const = default;
};

inline constexpr size_t kMaxUserShaders = 16;

enum class AspectMode : uint8_t { Picture = 0, Wide16x9 = 1, Standard4x3 = 2, Cinema235 = 3, Fill = 4 };

struct RenderSettings {
  std::optional<std::vector<uint8_t>> icc_profile;
  // Handed to the renderer as they are; the renderer defines what they do to the picture.
  double display_headroom = 1.0;
  double display_scale = 1.0;
  float display_extra = 0.0f;
  uint8_t display_flags = 0;
  bool compare_split_enabled = false;
  float compare_split = 0.5f;
  uint8_t rotation_quarter_turns = 0;
  AspectMode aspect_mode = AspectMode::Picture;
  bool flip_horizontal = false;
  bool flip_vertical = false;
  // Only the first kMaxUserShaders are used.
  std::shared_ptr<const std::vector<UserShader>> user_shaders;
  std::array<float, 2> enhancement_values{};
  std::array<uint8_t, 3> enhancement_flags{};
  std::array<float, 5> picture_adjustments{};
  std::array<uint8_t, 4> picture_flags{};
};

// Floats compare as numbers; the ICC profile and the shader list compare by content.
inline bool render_settings_equal(const RenderSettings& a, const RenderSettings& b) {
  auto shaders_equal = [](const auto& x, const auto& y) {
    if (x == y) return true;
    const size_t nx = x ? x->size() : 0;
    const size_t ny = y ? y->size() : 0;
    if (nx != ny) return false;
    for (size_t i = 0; i < nx; ++i)
      if (!((*x)[i] == (*y)[i])) return false;
    return true;
  };
  return a.icc_profile == b.icc_profile && a.display_headroom == b.display_headroom &&
         a.display_scale == b.display_scale && a.display_extra == b.display_extra &&
         a.display_flags == b.display_flags && a.compare_split_enabled == b.compare_split_enabled &&
         a.compare_split == b.compare_split && a.rotation_quarter_turns == b.rotation_quarter_turns &&
         a.aspect_mode == b.aspect_mode && a.flip_horizontal == b.flip_horizontal &&
         a.flip_vertical == b.flip_vertical && shaders_equal(a.user_shaders, b.user_shaders) &&
         a.enhancement_values == b.enhancement_values && a.enhancement_flags == b.enhancement_flags &&
         a.picture_adjustments == b.picture_adjustments && a.picture_flags == b.picture_flags;
}

// Shared by session control (the writer) and the presenter (the reader). The counter starts at 1.
class RenderSettingsCell {
 public:
  explicit RenderSettingsCell(RenderSettings initial = {}) : settings_(std::move(initial)) {}

  // Bumps the counter when the record differs from the current one.
  void update(RenderSettings settings) {
    std::lock_guard lock(m_);
    if (render_settings_equal(settings_, settings)) return;
    settings_ = std::move(settings);
    ++counter_;
  }
  // Bumps the counter when the split was turned on or off, or moved while on.
  void set_compare_split(bool enabled, float split) {
    std::lock_guard lock(m_);
    const bool changed = settings_.compare_split_enabled != enabled || (enabled && settings_.compare_split != split);
    settings_.compare_split_enabled = enabled;
    settings_.compare_split = split;
    if (changed) ++counter_;
  }
  // A copy taken under the lock, with the counter it belongs to.
  std::pair<RenderSettings, uint64_t> snapshot() const {
    std::lock_guard lock(m_);
    return {settings_, counter_.load()};
  }
  // Without the lock: the presenter reads it on every tick.
  uint64_t counter() const { return counter_.load(); }

 private:
  mutable std::mutex m_;
  RenderSettings settings_;
  std::atomic<uint64_t> counter_{1};  // bumped under the lock
};

}  // namespace zandrel::player_core

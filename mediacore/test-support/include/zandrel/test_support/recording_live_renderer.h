#pragma once
// A live renderer without a GPU for presenter and session tests: it keeps the pushed frames in a
// queue and "presents" the newest one at or before the asked position, records every call, and
// fails on request (pushes, renders with a hardware-mapping failure, resizes, overlay uploads,
// a lost device, an occluded window). Safe to drive from the presenter's thread while a test
// thread scripts and reads it.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zandrel/player_core/rendering/live_renderer.h"

namespace zandrel::test_support {

namespace pc = zandrel::player_core;

class RecordingLiveRenderer final : public pc::LiveRenderer {
 public:
  struct RenderCall {
    int64_t position_ms = 0;  // as asked
    bool force = false;
    pc::RenderStatus status = pc::RenderStatus::Failed;
    uint64_t frame_id = 0;
    int64_t pts_ms = 0;
  };
  struct OverlayCall {
    int32_t slot = 0;
    int32_t canvas_w = 0;
    int32_t canvas_h = 0;
    int32_t count = 0;
    float white = 0;
    float max_scale = 0;
    float anchor = 0;
    uint64_t pixels = 0;  // a digest of the rectangles' places and pixels, for "the same picture"
  };

  // LiveRenderer
  int32_t device_lost_code() override;
  bool poll_occlusion(bool& redraw) override;
  void apply_video_params(const pc::RenderSettings& settings) override;
  void set_compare_split(bool enabled, float split) override;
  media::Result<media::Ok, pc::RenderError> resize_swapchain(int32_t width, int32_t height) override;
  void queue_reset() override;
  media::Result<uint64_t, pc::RenderError> queue_push_frame(pc::SharedVideoFrame frame) override;
  pc::RenderResult render_frame(int64_t position_ms, std::chrono::nanoseconds vsync_period, bool force) override;
  pc::PresentedColorInfo presented_color_info() override;
  std::vector<pc::CustomShaderFailure> custom_shader_failures() override;
  void mark_shader_failure_reported(uint64_t shader_id) override;
  bool take_map_failure_flag() override;
  std::optional<pc::EnhancementReport> enhancement_activity() override;
  pc::FrameMapPath frame_map_path() override;
  pc::ShaderCacheStats shader_cache_stats() override;
  bool set_subtitle_overlay(int32_t slot, int32_t canvas_width, int32_t canvas_height,
                            const subtitles::OverlayRectRecord* records, int32_t count, float reference_white_nits,
                            float max_scale, float vertical_anchor) override;

  // Scripts. A push failure holds until cleared; so does a render failure, which raises the
  // mapping-failure flag on each failed render when `map_failure` is set.
  void fail_pushes(std::optional<pc::RenderError> error);
  void fail_renders(bool fail, bool map_failure = false);
  void fail_resizes(std::optional<pc::RenderError> error);
  void refuse_overlays(bool refuse);
  void lose_device(int32_t code);
  // Occluded: polls answer false. Visible again: the next poll clears the mark and asks for a redraw.
  void set_occluded(bool occluded);
  void set_color_info(pc::PresentedColorInfo info);
  void add_shader_failure(pc::CustomShaderFailure failure);
  void set_frame_map_path(pc::FrameMapPath path);
  void set_description(pc::PictureDescription description);
  // What the enhancement passes report for every later picture; none at first.
  void set_enhancement(std::optional<pc::EnhancementReport> report);

  // What reached the renderer.
  std::vector<std::string> operations() const;  // "apply_video_params", "set_compare_split", "resize", ...
  size_t count(const std::string& operation) const;
  void clear_operations();
  std::vector<RenderCall> renders() const;
  std::vector<pc::RenderSettings> applied_settings() const;
  std::vector<std::pair<bool, float>> compare_splits() const;
  std::vector<std::pair<int32_t, int32_t>> resizes() const;
  std::vector<int64_t> pushed_pts() const;  // every accepted push, in order
  std::vector<int64_t> queued_pts() const;  // what the queue holds now
  std::optional<int64_t> shown_pts() const;
  std::vector<OverlayCall> overlays() const;
  std::vector<uint64_t> reported_shader_ids() const;
  size_t queue_resets() const;

 private:
  struct Entry {
    uint64_t id;
    pc::SharedVideoFrame frame;
  };
  mutable std::mutex m_;
  std::vector<std::string> ops_;
  std::vector<RenderCall> renders_;
  std::vector<pc::RenderSettings> applied_;
  std::vector<std::pair<bool, float>> splits_;
  std::vector<std::pair<int32_t, int32_t>> resizes_;
  std::vector<int64_t> pushed_pts_;
  std::vector<OverlayCall> overlays_;
  std::vector<uint64_t> reported_ids_;
  std::deque<Entry> queue_;
  std::optional<Entry> current_;
  std::optional<int64_t> highest_position_;
  bool has_time_base_ = false;
  uint64_t next_id_ = 1;
  size_t queue_resets_ = 0;
  std::optional<pc::RenderError> push_error_;
  std::optional<pc::RenderError> resize_error_;
  bool fail_renders_ = false;
  bool map_failure_ = false;
  bool map_failure_flag_ = false;
  bool refuse_overlays_ = false;
  int32_t lost_code_ = 0;
  bool occluded_mark_ = false;
  bool visible_ = true;
  pc::PresentedColorInfo color_info_;
  std::vector<pc::CustomShaderFailure> shader_failures_;
  pc::FrameMapPath map_path_ = pc::FrameMapPath::SoftwareUpload;
  pc::PictureDescription description_;
  std::optional<pc::EnhancementReport> enhancement_;
};

}  // namespace zandrel::test_support

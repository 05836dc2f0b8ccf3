// The recording live renderer: a frame queue and a frame mix by position, without a GPU.
#include "zandrel/test_support/recording_live_renderer.h"

#include <algorithm>

namespace zandrel::test_support {

int32_t RecordingLiveRenderer::device_lost_code() {
  std::lock_guard lock(m_);
  return lost_code_;
}

bool RecordingLiveRenderer::poll_occlusion(bool& redraw) {
  std::lock_guard lock(m_);
  if (lost_code_ != 0) return false;
  if (!occluded_mark_) return true;
  if (!visible_) return false;
  occluded_mark_ = false;
  redraw = true;
  return true;
}

void RecordingLiveRenderer::apply_video_params(const pc::RenderSettings& settings) {
  std::lock_guard lock(m_);
  ops_.push_back("apply_video_params");
  applied_.push_back(settings);
}

void RecordingLiveRenderer::set_compare_split(bool enabled, float split) {
  std::lock_guard lock(m_);
  ops_.push_back("set_compare_split");
  splits_.emplace_back(enabled, split);
}

media::Result<media::Ok, pc::RenderError> RecordingLiveRenderer::resize_swapchain(int32_t width, int32_t height) {
  std::lock_guard lock(m_);
  ops_.push_back("resize");
  resizes_.emplace_back(width, height);
  if (width < 0 || height < 0) return pc::RenderError::invalid_dimensions();
  if (resize_error_) return *resize_error_;
  return media::Ok{};
}

void RecordingLiveRenderer::queue_reset() {
  std::lock_guard lock(m_);
  ops_.push_back("queue_reset");
  ++queue_resets_;
  queue_.clear();
  highest_position_.reset();
  has_time_base_ = false;
}

media::Result<uint64_t, pc::RenderError> RecordingLiveRenderer::queue_push_frame(pc::SharedVideoFrame frame) {
  std::lock_guard lock(m_);
  ops_.push_back("push");
  const uint64_t id = next_id_++;  // advances even when the push fails
  if (push_error_) return *push_error_;
  pushed_pts_.push_back(frame->pts_ms);
  has_time_base_ = true;
  queue_.push_back({id, std::move(frame)});
  return id;
}

pc::RenderResult RecordingLiveRenderer::render_frame(int64_t position_ms, std::chrono::nanoseconds, bool force) {
  std::lock_guard lock(m_);
  ops_.push_back("render");
  pc::RenderResult result;
  result.description = description_;
  if (fail_renders_) {
    if (map_failure_) map_failure_flag_ = true;
    result.status = pc::RenderStatus::Failed;
  } else {
    // Like the real queue, the position never goes back before a reset, once a pushed frame has
    // fixed the queue's time base.
    int64_t position = position_ms;
    if (has_time_base_) {
      if (highest_position_) position = std::max(*highest_position_, position_ms);
      highest_position_ = position;
    }
    auto newest = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end() && it->frame->pts_ms <= position; ++it) newest = it;
    if (newest != queue_.end()) {
      current_ = std::move(*newest);
      queue_.erase(queue_.begin(), newest + 1);  // older frames are released unseen
      result.status = pc::RenderStatus::Presented;
    } else if (current_ && force) {
      result.status = pc::RenderStatus::PresentedAgain;
    } else {
      result.status = pc::RenderStatus::NothingNew;
    }
    if (current_) {
      result.frame_id = current_->id;
      result.pts_ms = current_->frame->pts_ms;
    }
  }
  renders_.push_back({position_ms, force, result.status, result.frame_id, result.pts_ms});
  return result;
}

pc::PresentedColorInfo RecordingLiveRenderer::presented_color_info() {
  std::lock_guard lock(m_);
  return color_info_;
}

std::vector<pc::CustomShaderFailure> RecordingLiveRenderer::custom_shader_failures() {
  std::lock_guard lock(m_);
  return shader_failures_;
}

void RecordingLiveRenderer::mark_shader_failure_reported(uint64_t shader_id) {
  std::lock_guard lock(m_);
  reported_ids_.push_back(shader_id);
  std::erase_if(shader_failures_, [&](const pc::CustomShaderFailure& f) { return f.shader_id == shader_id; });
}

bool RecordingLiveRenderer::take_map_failure_flag() {
  std::lock_guard lock(m_);
  return std::exchange(map_failure_flag_, false);
}

pc::FrameMapPath RecordingLiveRenderer::frame_map_path() {
  std::lock_guard lock(m_);
  return map_path_;
}

pc::ShaderCacheStats RecordingLiveRenderer::shader_cache_stats() { return {}; }

bool RecordingLiveRenderer::set_subtitle_overlay(int32_t slot, int32_t canvas_width, int32_t canvas_height,
                                                 const subtitles::OverlayRectRecord* records, int32_t count,
                                                 float white, float max_scale, float anchor) {
  // FNV-1a over each rectangle's place and its RGBA bytes.
  uint64_t digest = 14695981039346656037ull;
  auto mix = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) digest = (digest ^ p[i]) * 1099511628211ull;
  };
  for (int32_t i = 0; records && i < count; ++i) {
    const auto& r = records[i];
    const int32_t place[] = {r.x, r.y, r.width, r.height};
    mix(reinterpret_cast<const uint8_t*>(place), sizeof place);
    if (r.rgba && r.width > 0 && r.height > 0)
      mix(r.rgba, static_cast<size_t>(r.width) * static_cast<size_t>(r.height) * 4);
  }
  std::lock_guard lock(m_);
  ops_.push_back("overlay");
  overlays_.push_back({slot, canvas_width, canvas_height, count, white, max_scale, anchor, digest});
  return !refuse_overlays_;
}

void RecordingLiveRenderer::fail_pushes(std::optional<pc::RenderError> error) {
  std::lock_guard lock(m_);
  push_error_ = std::move(error);
}
void RecordingLiveRenderer::fail_renders(bool fail, bool map_failure) {
  std::lock_guard lock(m_);
  fail_renders_ = fail;
  map_failure_ = map_failure;
}
void RecordingLiveRenderer::fail_resizes(std::optional<pc::RenderError> error) {
  std::lock_guard lock(m_);
  resize_error_ = std::move(error);
}
void RecordingLiveRenderer::refuse_overlays(bool refuse) {
  std::lock_guard lock(m_);
  refuse_overlays_ = refuse;
}
void RecordingLiveRenderer::lose_device(int32_t code) {
  std::lock_guard lock(m_);
  if (lost_code_ == 0) lost_code_ = code;  // the first failing code sticks
}
void RecordingLiveRenderer::set_occluded(bool occluded) {
  std::lock_guard lock(m_);
  if (occluded) occluded_mark_ = true;
  visible_ = !occluded;
}
void RecordingLiveRenderer::set_color_info(pc::PresentedColorInfo info) {
  std::lock_guard lock(m_);
  color_info_ = info;
}
void RecordingLiveRenderer::add_shader_failure(pc::CustomShaderFailure failure) {
  std::lock_guard lock(m_);
  shader_failures_.push_back(std::move(failure));
}
void RecordingLiveRenderer::set_frame_map_path(pc::FrameMapPath path) {
  std::lock_guard lock(m_);
  map_path_ = path;
}
void RecordingLiveRenderer::set_description(pc::PictureDescription description) {
  std::lock_guard lock(m_);
  description_ = std::move(description);
}

void RecordingLiveRenderer::set_enhancement(std::optional<pc::EnhancementReport> report) {
  std::lock_guard lock(m_);
  enhancement_ = report;
}

std::optional<pc::EnhancementReport> RecordingLiveRenderer::enhancement_activity() {
  std::lock_guard lock(m_);
  return enhancement_;
}

std::vector<std::string> RecordingLiveRenderer::operations() const {
  std::lock_guard lock(m_);
  return ops_;
}
size_t RecordingLiveRenderer::count(const std::string& operation) const {
  std::lock_guard lock(m_);
  return static_cast<size_t>(std::count(ops_.begin(), ops_.end(), operation));
}
void RecordingLiveRenderer::clear_operations() {
  std::lock_guard lock(m_);
  ops_.clear();
  renders_.clear();
  overlays_.clear();
}
std::vector<RecordingLiveRenderer::RenderCall> RecordingLiveRenderer::renders() const {
  std::lock_guard lock(m_);
  return renders_;
}
std::vector<pc::RenderSettings> RecordingLiveRenderer::applied_settings() const {
  std::lock_guard lock(m_);
  return applied_;
}
std::vector<std::pair<bool, float>> RecordingLiveRenderer::compare_splits() const {
  std::lock_guard lock(m_);
  return splits_;
}
std::vector<std::pair<int32_t, int32_t>> RecordingLiveRenderer::resizes() const {
  std::lock_guard lock(m_);
  return resizes_;
}
std::vector<int64_t> RecordingLiveRenderer::pushed_pts() const {
  std::lock_guard lock(m_);
  return pushed_pts_;
}
std::vector<int64_t> RecordingLiveRenderer::queued_pts() const {
  std::lock_guard lock(m_);
  std::vector<int64_t> out;
  for (const auto& e : queue_) out.push_back(e.frame->pts_ms);
  return out;
}
std::optional<int64_t> RecordingLiveRenderer::shown_pts() const {
  std::lock_guard lock(m_);
  if (!current_) return std::nullopt;
  return current_->frame->pts_ms;
}
std::vector<RecordingLiveRenderer::OverlayCall> RecordingLiveRenderer::overlays() const {
  std::lock_guard lock(m_);
  return overlays_;
}
std::vector<uint64_t> RecordingLiveRenderer::reported_shader_ids() const {
  std::lock_guard lock(m_);
  return reported_ids_;
}
size_t RecordingLiveRenderer::queue_resets() const {
  std::lock_guard lock(m_);
  return queue_resets_;
}

}  // namespace zandrel::test_support

#include "zandrel/player/diagnostics.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>

#include "zandrel/player/player.h"
#include "zandrel/player/player_error.h"
#include "zandrel/shared/diagnostics_log.h"

namespace zandrel::player {
namespace {
namespace diagnostics_detail {

using Json = nlohmann::ordered_json;

#if defined(__linux__)
constexpr const char* kOsName = "linux";
#elif defined(__APPLE__)
constexpr const char* kOsName = "macos";
#elif defined(_WIN32)
constexpr const char* kOsName = "windows";
#else
constexpr const char* kOsName = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArchName = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArchName = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kArchName = "x86";
#else
constexpr const char* kArchName = "unknown";
#endif

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// The serialiser writes doubles; a float32 widened as is would print as 0.100000001490116. Its own
// shortest text read back as a double prints as that same text.
Json number(float v) {
  if (!std::isfinite(v)) return nullptr;
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf - 1, v).ptr;
  *end = '\0';
  return Json(std::strtod(buf, nullptr));
}

Json text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json enhancement_json(const EnhancementActivity& e) {
  Json j = Json::object();
  j["requested_upscaler"] = variant_name(e.requested_upscaler);
  j["effective_upscaler"] = variant_name(e.effective_upscaler);
  j["upscaler_bypassed_no_scale"] = e.upscaler_bypassed_no_scale;
  j["upscaler_bypassed_ratio"] = e.upscaler_bypassed_ratio;
  j["upscaler_downgraded"] = e.upscaler_downgraded;
  j["anime_restore"] = e.anime_restore;
  j["anime_restore_bypassed_hdr"] = e.anime_restore_bypassed_hdr;
  j["sharpen_strength"] = number(e.sharpen_strength);
  j["clarity_strength"] = number(e.clarity_strength);
  j["deband_active"] = e.deband_active;
  j["deband_mode"] = variant_name(e.deband_mode);
  j["chroma_active"] = e.chroma_active;
  j["chroma_bypassed_format"] = e.chroma_bypassed_format;
  j["failed_hooks"] = e.failed_hooks;
  return j;
}

Json stats_json(const PlaybackStats& s) {
  Json j = Json::object();
  j["video_codec"] = text(s.video_codec);
  j["audio_codec"] = text(s.audio_codec);
  j["width"] = s.width;
  j["height"] = s.height;
  j["fps"] = number(s.fps);
  j["rendered_frames"] = s.rendered_frames;
  j["skipped_present_ticks"] = s.skipped_present_ticks;
  j["control_timeout_wakeups"] = s.control_timeout_wakeups;
  j["dropped_frames"] = s.dropped_frames;
  j["av_sync_ms"] = number(s.av_sync_ms);
  j["decode_mode"] = s.decode_mode;
  j["transfer_function"] = text(s.transfer_function);
  j["hdr_max_nits"] = number(s.hdr_max_nits);
  j["bit_depth"] = static_cast<unsigned>(s.bit_depth);  // a number, not a character
  j["edr_headroom"] = number(s.edr_headroom);
  j["active_quality_preset"] = variant_name(s.active_quality_preset);
  j["download_bytes_per_sec"] = s.download_bytes_per_sec;
  j["cache_hit_ratio"] = number(s.cache_hit_ratio);
  j["buffered_ms"] = s.buffered_ms;
  j["color_matrix"] = text(s.color_matrix);
  j["color_primaries"] = text(s.color_primaries);
  j["color_range"] = text(s.color_range);
  j["dolby_vision"] = text(s.dolby_vision);
  j["color_output"] = text(s.color_output);
  j["skipped_audio_packets"] = s.skipped_audio_packets;
  j["enhancement"] = s.enhancement ? enhancement_json(*s.enhancement) : Json(nullptr);
  return j;
}

Json media_info_json(const std::optional<MediaInfo>& info) {
  if (!info) return nullptr;
  Json j = Json::object();
  j["path"] = info->path;
  j["duration_ms"] = info->duration_ms ? Json(*info->duration_ms) : Json(nullptr);
  Json chapters = Json::array();
  for (const auto& c : info->chapters) {
    Json chapter = Json::object();
    chapter["id"] = c.id;
    chapter["title"] = c.title;
    chapter["start_ms"] = c.start_ms;
    chapter["end_ms"] = c.end_ms;
    chapters.push_back(std::move(chapter));
  }
  j["chapters"] = std::move(chapters);
  return j;
}

}  // namespace diagnostics_detail
}  // namespace

std::string diagnostics_system() {
  return std::string(diagnostics_detail::kOsName) + " " + diagnostics_detail::kArchName;
}

DiagnosticsReport build_diagnostics_report(const SharedRecords& records) {
  DiagnosticsReport report;
  report.versions = core_versions();
  report.system = diagnostics_system();
  // One lock at a time, never nested: media info, statistics, then the ring.
  report.media_info = records.last_media_info.copy();
  report.stats = records.stats.copy();
  report.logs = diagnostics_log::diagnostics_log().lines();
  return report;
}

std::string diagnostics_report_json(const DiagnosticsReport& report) {
  namespace d = diagnostics_detail;
  try {
    d::Json j = d::Json::object();
    d::Json versions = d::Json::object();
    versions["ffmpeg_version"] = report.versions.ffmpeg_version;
    versions["libplacebo_version"] = report.versions.libplacebo_version;
    versions["zandrel_version"] = report.versions.zandrel_version;
    j["versions"] = std::move(versions);
    j["system"] = report.system;
    j["media_info"] = d::media_info_json(report.media_info);
    j["stats"] = d::stats_json(report.stats);
    j["logs"] = report.logs;
    // Titles and paths from media files need not be valid UTF-8: a broken byte is written as
    // U+FFFD instead of failing the whole export.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    throw internal_error(e.what());
  }
}

}  // namespace zandrel::player

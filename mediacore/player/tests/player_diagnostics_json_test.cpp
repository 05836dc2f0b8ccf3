// The diagnostics package as JSON text: the layout a saved report has, numbers as they are
// written, nulls for what is absent, and escaping of what media files and logs hold.
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zandrel/player/diagnostics.h"
#include "zandrel/player/player_shared.h"

namespace pl = zandrel::player;

namespace {
namespace diagnostics_json_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

pl::DiagnosticsReport initial_report() {
  pl::DiagnosticsReport r;
  r.versions = {"5.1.8-0+deb12u1", "v4.208.0", "0.1.0"};
  r.system = "linux x86_64";
  r.stats = pl::initial_stats();
  return r;
}

// The text after `"key": ` up to the end of its line, without a trailing comma.
std::string value_text(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\": ";
  const auto at = json.find(marker);
  if (at == std::string::npos) return "<missing>";
  const auto start = at + marker.size();
  auto end = json.find('\n', start);
  if (end == std::string::npos) end = json.size();
  if (json[end - 1] == ',') --end;
  return json.substr(start, end - start);
}

TEST(DiagnosticsJson, AFullReportAsSaved) {
  pl::DiagnosticsReport r = initial_report();
  r.media_info = pl::MediaInfo{
      "/media/a \"b\"\\c.mkv", 5400000, {{1, "Opening\n", 0, 90000}, {2, "\xE6\x9C\xAC\xE7\xB7\xA8", 90000, 5400000}}};
  auto& s = r.stats;
  s.video_codec = "hevc";
  s.width = 1920;
  s.height = 1080;
  s.fps = kNaN;
  s.rendered_frames = std::numeric_limits<uint64_t>::max();
  s.skipped_present_ticks = 3;
  s.control_timeout_wakeups = 4;
  s.dropped_frames = 2;
  s.av_sync_ms = -12.5;
  s.transfer_function = "pq";
  s.hdr_max_nits = 1000.0f;
  s.bit_depth = 10;
  s.active_quality_preset = pl::QualityPreset::HighQuality;
  s.download_bytes_per_sec = 125000;
  s.cache_hit_ratio = 0.75;
  s.buffered_ms = -40;
  s.color_matrix = "bt2020nc";
  s.color_primaries = "bt2020";
  s.color_output = "hdr10";
  s.skipped_audio_packets = 1;
  s.enhancement = pl::EnhancementActivity{pl::UpscalerPreset::AnimeUltra,
                                          pl::UpscalerPreset::CinemaBalanced,
                                          false,
                                          true,
                                          true,
                                          false,
                                          true,
                                          0.1f,
                                          0.3f,
                                          true,
                                          pl::DebandMode::Medium,
                                          false,
                                          true,
                                          2};
  r.logs = {"1700000000123 INFO zandrel::player message=opened path=\"a\"", "tab\there \x01"};

  EXPECT_EQ(pl::diagnostics_report_json(r), R"({
  "versions": {
    "ffmpeg_version": "5.1.8-0+deb12u1",
    "libplacebo_version": "v4.208.0",
    "zandrel_version": "0.1.0"
  },
  "system": "linux x86_64",
  "media_info": {
    "path": "/media/a \"b\"\\c.mkv",
    "duration_ms": 5400000,
    "chapters": [
      {
        "id": 1,
        "title": "Opening\n",
        "start_ms": 0,
        "end_ms": 90000
      },
      {
        "id": 2,
        "title": "本編",
        "start_ms": 90000,
        "end_ms": 5400000
      }
    ]
  },
  "stats": {
    "video_codec": "hevc",
    "audio_codec": null,
    "width": 1920,
    "height": 1080,
    "fps": null,
    "rendered_frames": 18446744073709551615,
    "skipped_present_ticks": 3,
    "control_timeout_wakeups": 4,
    "dropped_frames": 2,
    "av_sync_ms": -12.5,
    "decode_mode": "software",
    "transfer_function": "pq",
    "hdr_max_nits": 1000.0,
    "bit_depth": 10,
    "edr_headroom": 1.0,
    "active_quality_preset": "HighQuality",
    "download_bytes_per_sec": 125000,
    "cache_hit_ratio": 0.75,
    "buffered_ms": -40,
    "color_matrix": "bt2020nc",
    "color_primaries": "bt2020",
    "color_range": null,
    "dolby_vision": null,
    "color_output": "hdr10",
    "skipped_audio_packets": 1,
    "enhancement": {
      "requested_upscaler": "AnimeUltra",
      "effective_upscaler": "CinemaBalanced",
      "upscaler_bypassed_no_scale": false,
      "upscaler_bypassed_ratio": true,
      "upscaler_downgraded": true,
      "anime_restore": false,
      "anime_restore_bypassed_hdr": true,
      "sharpen_strength": 0.1,
      "clarity_strength": 0.3,
      "deband_active": true,
      "deband_mode": "Medium",
      "chroma_active": false,
      "chroma_bypassed_format": true,
      "failed_hooks": 2
    }
  },
  "logs": [
    "1700000000123 INFO zandrel::player message=opened path=\"a\"",
    "tab\there \u0001"
  ]
})");
}

// What a report without media holds, read back by key: the top-level order, every optional
// text and the enhancement as null (never left out), the initial figures.
TEST(DiagnosticsJson, WithoutMediaEveryAbsentValueIsNull) {
  const std::string text = pl::diagnostics_report_json(initial_report());
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"versions", "system", "media_info", "stats", "logs"}));
  EXPECT_TRUE(j.at("media_info").is_null());
  EXPECT_EQ(j.at("logs"), nlohmann::ordered_json::array());
  EXPECT_EQ(value_text(text, "logs"), "[]");

  std::vector<std::string> stats_keys;
  for (const auto& [k, v] : j.at("stats").items()) stats_keys.push_back(k);
  EXPECT_EQ(stats_keys.size(), 26u);
  for (const char* k : {"video_codec", "audio_codec", "transfer_function", "color_matrix", "color_primaries",
                        "color_range", "dolby_vision", "color_output", "enhancement"}) {
    EXPECT_TRUE(j.at("stats").contains(k)) << k;
    EXPECT_TRUE(j.at("stats").at(k).is_null()) << k;
  }
  EXPECT_EQ(value_text(text, "decode_mode"), "\"software\"");
  EXPECT_EQ(value_text(text, "edr_headroom"), "1.0");
  EXPECT_EQ(value_text(text, "active_quality_preset"), "\"Balanced\"");
  EXPECT_EQ(value_text(text, "fps"), "0.0");
  EXPECT_EQ(value_text(text, "hdr_max_nits"), "0.0");
  EXPECT_EQ(value_text(text, "bit_depth"), "0");

  pl::DiagnosticsReport no_duration = initial_report();
  no_duration.media_info = pl::MediaInfo{"a.mkv", std::nullopt, {}};
  const std::string with_info = pl::diagnostics_report_json(no_duration);
  EXPECT_EQ(value_text(with_info, "duration_ms"), "null");
  EXPECT_EQ(value_text(with_info, "chapters"), "[]");
}

TEST(DiagnosticsJson, NumbersAsWritten) {
  struct Case {
    double f64;  // fps and av_sync_ms
    float f32;   // hdr_max_nits and sharpen_strength
    const char* f64_text;
    const char* f32_text;
  };
  const std::vector<Case> cases = {
      {1.0, 1.0f, "1.0", "1.0"},
      {0.1, 0.1f, "0.1", "0.1"},
      {23.976, 1.0f / 3.0f, "23.976", "0.33333334"},
      {-0.5, 4000.0f, "-0.5", "4000.0"},
      {kNaN, std::numeric_limits<float>::quiet_NaN(), "null", "null"},
      {kInf, std::numeric_limits<float>::infinity(), "null", "null"},
      {-kInf, -std::numeric_limits<float>::infinity(), "null", "null"},
      {1.0 / 3.0, 16777216.0f, "0.3333333333333333", "16777216.0"},
  };
  for (const auto& c : cases) {
    pl::DiagnosticsReport r = initial_report();
    r.stats.fps = c.f64;
    r.stats.av_sync_ms = c.f64;
    r.stats.hdr_max_nits = c.f32;
    r.stats.enhancement = pl::EnhancementActivity{};
    r.stats.enhancement->sharpen_strength = c.f32;
    const std::string text = pl::diagnostics_report_json(r);
    EXPECT_EQ(value_text(text, "fps"), c.f64_text) << c.f64_text;
    EXPECT_EQ(value_text(text, "av_sync_ms"), c.f64_text) << c.f64_text;
    EXPECT_EQ(value_text(text, "hdr_max_nits"), c.f32_text) << c.f32_text;
    EXPECT_EQ(value_text(text, "sharpen_strength"), c.f32_text) << c.f32_text;
  }
  // Integers: the extremes of each signed and unsigned field.
  pl::DiagnosticsReport r = initial_report();
  r.stats.buffered_ms = std::numeric_limits<int64_t>::min();
  r.stats.bit_depth = 255;
  r.stats.width = std::numeric_limits<uint32_t>::max();
  r.media_info =
      pl::MediaInfo{"a", std::numeric_limits<int64_t>::max(), {{-1, "", std::numeric_limits<int64_t>::min(), 0}}};
  const std::string text = pl::diagnostics_report_json(r);
  EXPECT_EQ(value_text(text, "buffered_ms"), "-9223372036854775808");
  EXPECT_EQ(value_text(text, "bit_depth"), "255");
  EXPECT_EQ(value_text(text, "width"), "4294967295");
  EXPECT_EQ(value_text(text, "duration_ms"), "9223372036854775807");
  EXPECT_EQ(value_text(text, "id"), "-1");
  EXPECT_EQ(value_text(text, "start_ms"), "-9223372036854775808");
}

TEST(DiagnosticsJson, EnumerationsByVariantName) {
  struct Case {
    pl::QualityPreset preset;
    pl::UpscalerPreset upscaler;
    pl::DebandMode deband;
    const char* preset_text;
    const char* upscaler_text;
    const char* deband_text;
  };
  const std::vector<Case> cases = {
      {pl::QualityPreset::PowerSaving, pl::UpscalerPreset::Off, pl::DebandMode::Auto, "PowerSaving", "Off", "Auto"},
      {pl::QualityPreset::Balanced, pl::UpscalerPreset::CinemaBalanced, pl::DebandMode::Off, "Balanced",
       "CinemaBalanced", "Off"},
      {pl::QualityPreset::HighQuality, pl::UpscalerPreset::CinemaUltra, pl::DebandMode::Low, "HighQuality",
       "CinemaUltra", "Low"},
      {pl::QualityPreset::HighQuality, pl::UpscalerPreset::AnimeBalanced, pl::DebandMode::Medium, "HighQuality",
       "AnimeBalanced", "Medium"},
      {pl::QualityPreset::HighQuality, pl::UpscalerPreset::AnimeUltra, pl::DebandMode::High, "HighQuality",
       "AnimeUltra", "High"},
  };
  for (const auto& c : cases) {
    pl::DiagnosticsReport r = initial_report();
    r.stats.active_quality_preset = c.preset;
    r.stats.enhancement = pl::EnhancementActivity{};
    r.stats.enhancement->requested_upscaler = c.upscaler;
    r.stats.enhancement->deband_mode = c.deband;
    const auto j = nlohmann::json::parse(pl::diagnostics_report_json(r));
    EXPECT_EQ(j["stats"]["active_quality_preset"], c.preset_text);
    EXPECT_EQ(j["stats"]["enhancement"]["requested_upscaler"], c.upscaler_text);
    EXPECT_EQ(j["stats"]["enhancement"]["deband_mode"], c.deband_text);
  }
}

// Texts from media files, hosts and logs come back unchanged when the JSON is read; control
// characters are escaped and a broken byte becomes U+FFFD instead of failing the export.
TEST(DiagnosticsJson, TextsAreEscapedAndReadBackUnchanged) {
  struct Case {
    std::string written;
    std::string read_back;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
      {"line\nfeed\r\ttab", "line\nfeed\r\ttab"},
      {std::string("nul\0bell\a\x1f\x7f", 11), std::string("nul\0bell\a\x1f\x7f", 11)},
      {"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x8E\xAC", "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x8E\xAC"},
      {"broken \xC3( \xFF", "broken \xEF\xBF\xBD( \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    pl::DiagnosticsReport r = initial_report();
    r.media_info = pl::MediaInfo{c.written, std::nullopt, {{1, c.written, 0, 1}}};
    r.stats.video_codec = c.written;
    r.logs = {c.written};
    const std::string text = pl::diagnostics_report_json(r);
    for (const char ch : text) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 && ch != '\n') << text;
    const auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["media_info"]["path"], c.read_back);
    EXPECT_EQ(j["media_info"]["chapters"][0]["title"], c.read_back);
    EXPECT_EQ(j["stats"]["video_codec"], c.read_back);
    EXPECT_EQ(j["logs"][0], c.read_back);
  }
}

TEST(DiagnosticsSystem, NamesThisBuildsSystemAndArchitecture) { EXPECT_EQ(pl::diagnostics_system(), "linux x86_64"); }

}  // namespace diagnostics_json_test
}  // namespace

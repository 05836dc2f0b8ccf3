// The resolve reply with its playable sources, sibling subtitles, playback report and skip
// segments; and the reader of the playback report the host hands back.

#include <array>
#include <charconv>

#include "record_reader.h"
#include "zandrel/remote_sources/records.h"

namespace zandrel::remote {

namespace {

constexpr std::array<std::string_view, 4> kPlaybackReportKeys = {"itemId", "mediaSourceId", "playSessionId",
                                                                 "durationMs"};
const reader::Shape kReportShape{
    .name = "struct PlaybackReport",
    .keys = kPlaybackReportKeys,
    .required = 0b0011,
    .min_items = 3,  // the duration may be left out
    .count_text = "struct PlaybackReport with 4 elements",
};

void write_member_key(std::string& out, std::string_view key, bool first) {
  if (!first) out.push_back(',');
  json::write_string(out, key);
  out.push_back(':');
}

const char* kind_text(MediaSegmentKind k) { return k == MediaSegmentKind::Intro ? "intro" : "credits"; }

const char* source_text(MediaSegmentSource s) {
  switch (s) {
    case MediaSegmentSource::Chapter:
      return "chapter";
    case MediaSegmentSource::Jellyfin:
      return "jellyfin";
    case MediaSegmentSource::Emby:
      return "emby";
    case MediaSegmentSource::Plex:
      return "plex";
  }
  return "chapter";
}

void serialize_sibling_subtitle(std::string& out, const SiblingSubtitle& s) {
  out += "{\"id\":";
  json::write_string(out, s.id);
  out += ",\"name\":";
  json::write_string(out, s.name);
  out += ",\"source\":";
  serialize_resolved_source(out, s.source);
  out.push_back('}');
}

}  // namespace

void serialize_resolved_source(std::string& out, const ResolvedSource& s) {
  out += "{\"uri\":";
  json::write_string(out, s.uri);
  out += ",\"headers\":";
  reader::write_text_map(out, s.headers);
  out += ",\"cacheKey\":";
  json::write_string(out, s.cacheKey);
  out.push_back('}');
}

void serialize_playback_report(std::string& out, const PlaybackReport& r) {
  out += "{\"itemId\":";
  json::write_string(out, r.itemId);
  out += ",\"mediaSourceId\":";
  json::write_string(out, r.mediaSourceId);
  out += ",\"playSessionId\":";
  reader::write_opt_string(out, r.playSessionId);
  if (r.durationMs) {
    out += ",\"durationMs\":";
    reader::write_int(out, *r.durationMs);
  }
  out.push_back('}');
}

void serialize_segment_kind(std::string& out, std::string_view key, MediaSegmentKind kind, bool first) {
  write_member_key(out, key, first);
  json::write_string(out, kind_text(kind));
}

void serialize_segment_source(std::string& out, std::string_view key, MediaSegmentSource source, bool first) {
  write_member_key(out, key, first);
  json::write_string(out, source_text(source));
}

void serialize_media_segment(std::string& out, const MediaSegment& s) {
  out.push_back('{');
  serialize_segment_kind(out, "kind", s.kind, true);
  out += ",\"startMs\":";
  reader::write_int(out, s.start_ms);
  out += ",\"endMs\":";
  reader::write_int(out, s.end_ms);
  serialize_segment_source(out, "source", s.source);
  out += ",\"finalSegment\":";
  out += s.final_segment ? "true" : "false";
  out.push_back('}');
}

void serialize_resolve_reply(std::string& out, const ResolveReply& r) {
  out += "{\"entry\":";
  serialize_remote_media_entry(out, r.entry);
  out += ",\"source\":";
  serialize_resolved_source(out, r.source);
  out += ",\"siblingSubtitles\":[";
  for (size_t i = 0; i < r.siblingSubtitles.size(); ++i) {
    if (i) out.push_back(',');
    serialize_sibling_subtitle(out, r.siblingSubtitles[i]);
  }
  out += "],\"report\":";
  if (r.report) {
    serialize_playback_report(out, *r.report);
  } else {
    out += "null";
  }
  if (!r.segments.empty()) {
    out += ",\"segments\":[";
    for (size_t i = 0; i < r.segments.size(); ++i) {
      if (i) out.push_back(',');
      serialize_media_segment(out, r.segments[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

int playback_report_field(std::string_view key) {
  for (size_t i = 0; i < kPlaybackReportKeys.size(); ++i) {
    if (kPlaybackReportKeys[i] == key) return static_cast<int>(i);
  }
  return 4;
}

namespace reader {

PlaybackReport read_report(json::Value& v, const Mode& m) {
  PlaybackReport r;
  read_record(v, kReportShape, m, [&](size_t field, json::Value& x) {
    switch (field) {
      case 0:
        r.itemId = text(x, m);
        break;
      case 1:
        r.mediaSourceId = text(x, m);
        break;
      case 2:
        r.playSessionId = optional_text(x, m);
        break;
      default:
        r.durationMs = optional_i64(x, m);
        break;
    }
  });
  return r;
}

}  // namespace reader

PlaybackReport deserialize_playback_report(const json::Value& v) {
  // Read only: `take` is off, so nothing is moved out of the caller's value.
  return reader::read_report(const_cast<json::Value&>(v), reader::Mode::of_content(false));
}

}  // namespace zandrel::remote

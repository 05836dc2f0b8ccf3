// The remote media entry: its compact writer (every key, nulls included) and its readers of
// text, of parsed content and of lists.

#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "record_reader.h"
#include "zandrel/remote_sources/records.h"

namespace zandrel::remote {

namespace {

constexpr std::array<std::string_view, 4> kMediaKinds = {"directory", "video", "subtitle", "other"};
constexpr std::array<std::string_view, 6> kItemKinds = {"library", "folder", "movie", "series", "season", "episode"};

constexpr std::array<std::string_view, 25> kEntryKeys = {"id",
                                                         "name",
                                                         "path",
                                                         "isDirectory",
                                                         "sizeBytes",
                                                         "modifiedAt",
                                                         "mediaKind",
                                                         "stableCacheKey",
                                                         "serverItemId",
                                                         "itemKind",
                                                         "serverSeriesId",
                                                         "serverSeasonId",
                                                         "overview",
                                                         "year",
                                                         "rating",
                                                         "seasonNumber",
                                                         "episodeNumber",
                                                         "episodeCount",
                                                         "unplayedEpisodeCount",
                                                         "durationMs",
                                                         "resumePositionMs",
                                                         "played",
                                                         "progressUpdatedAt",
                                                         "primaryImagePath",
                                                         "backdropImagePath"};

constexpr uint64_t entry_field(size_t i) { return uint64_t{1} << i; }

const reader::Shape kEntryShape{
    .name = "struct RemoteMediaEntry",
    .keys = kEntryKeys,
    .required = entry_field(0) | entry_field(1) | entry_field(2) | entry_field(3) | entry_field(6) | entry_field(7) |
                entry_field(21),
    .min_items = 25,
    .count_text = "struct RemoteMediaEntry with 25 elements",
};

void write_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// Shortest round-trip form, ".0" on bare digits so that it reads back as a floating-point value.
void write_rating(std::string& out, const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, *v);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out += s;
  if (s.find_first_not_of("-0123456789") == std::string_view::npos) out += ".0";
}

void write_kind(std::string& out, std::string_view text) {
  out.push_back('"');
  out += text;
  out.push_back('"');
}

}  // namespace

const char* to_text(RemoteMediaKind k) { return kMediaKinds[static_cast<size_t>(k)].data(); }
const char* to_text(RemoteItemKind k) { return kItemKinds[static_cast<size_t>(k)].data(); }

void serialize_remote_media_entry(std::string& out, const RemoteMediaEntry& e) {
  out += "{\"id\":";
  json::write_string(out, e.id);
  out += ",\"name\":";
  json::write_string(out, e.name);
  out += ",\"path\":";
  json::write_string(out, e.path);
  out += ",\"isDirectory\":";
  write_bool(out, e.isDirectory);
  out += ",\"sizeBytes\":";
  reader::write_opt_int(out, e.sizeBytes);
  out += ",\"modifiedAt\":";
  reader::write_opt_int(out, e.modifiedAt);
  out += ",\"mediaKind\":";
  write_kind(out, to_text(e.mediaKind));
  out += ",\"stableCacheKey\":";
  json::write_string(out, e.stableCacheKey);
  out += ",\"serverItemId\":";
  reader::write_opt_string(out, e.serverItemId);
  out += ",\"itemKind\":";
  if (e.itemKind) {
    write_kind(out, to_text(*e.itemKind));
  } else {
    out += "null";
  }
  out += ",\"serverSeriesId\":";
  reader::write_opt_string(out, e.serverSeriesId);
  out += ",\"serverSeasonId\":";
  reader::write_opt_string(out, e.serverSeasonId);
  out += ",\"overview\":";
  reader::write_opt_string(out, e.overview);
  out += ",\"year\":";
  reader::write_opt_int(out, e.year);
  out += ",\"rating\":";
  write_rating(out, e.rating);
  out += ",\"seasonNumber\":";
  reader::write_opt_int(out, e.seasonNumber);
  out += ",\"episodeNumber\":";
  reader::write_opt_int(out, e.episodeNumber);
  out += ",\"episodeCount\":";
  reader::write_opt_int(out, e.episodeCount);
  out += ",\"unplayedEpisodeCount\":";
  reader::write_opt_int(out, e.unplayedEpisodeCount);
  out += ",\"durationMs\":";
  reader::write_opt_int(out, e.durationMs);
  out += ",\"resumePositionMs\":";
  reader::write_opt_int(out, e.resumePositionMs);
  out += ",\"played\":";
  write_bool(out, e.played);
  out += ",\"progressUpdatedAt\":";
  reader::write_opt_int(out, e.progressUpdatedAt);
  out += ",\"primaryImagePath\":";
  reader::write_opt_string(out, e.primaryImagePath);
  out += ",\"backdropImagePath\":";
  reader::write_opt_string(out, e.backdropImagePath);
  out.push_back('}');
}

void serialize_remote_media_entries(std::string& out, const std::vector<RemoteMediaEntry>& entries) {
  out.push_back('[');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(',');
    serialize_remote_media_entry(out, entries[i]);
  }
  out.push_back(']');
}

namespace reader {

RemoteMediaEntry read_entry(json::Value& v, const Mode& m) {
  RemoteMediaEntry e;
  read_record(v, kEntryShape, m, [&](size_t field, json::Value& x) {
    switch (field) {
      case 0:
        e.id = text(x, m);
        break;
      case 1:
        e.name = text(x, m);
        break;
      case 2:
        e.path = text(x, m);
        break;
      case 3:
        e.isDirectory = boolean(x, m);
        break;
      case 4:
        e.sizeBytes = optional_i64(x, m);
        break;
      case 5:
        e.modifiedAt = optional_i64(x, m);
        break;
      case 6:
        e.mediaKind = static_cast<RemoteMediaKind>(variant(x, m, kMediaKinds, "RemoteMediaKind"));
        break;
      case 7:
        e.stableCacheKey = text(x, m);
        break;
      case 8:
        e.serverItemId = optional_text(x, m);
        break;
      case 9:
        if (x.is_null()) {
          e.itemKind.reset();
        } else {
          e.itemKind = static_cast<RemoteItemKind>(variant(x, m, kItemKinds, "RemoteItemKind"));
        }
        break;
      case 10:
        e.serverSeriesId = optional_text(x, m);
        break;
      case 11:
        e.serverSeasonId = optional_text(x, m);
        break;
      case 12:
        e.overview = optional_text(x, m);
        break;
      case 13:
        e.year = optional_i64(x, m);
        break;
      case 14:
        e.rating = optional_f64(x, m);
        break;
      case 15:
        e.seasonNumber = optional_i64(x, m);
        break;
      case 16:
        e.episodeNumber = optional_i64(x, m);
        break;
      case 17:
        e.episodeCount = optional_i64(x, m);
        break;
      case 18:
        e.unplayedEpisodeCount = optional_i64(x, m);
        break;
      case 19:
        e.durationMs = optional_i64(x, m);
        break;
      case 20:
        e.resumePositionMs = optional_i64(x, m);
        break;
      case 21:
        e.played = boolean(x, m);
        break;
      case 22:
        e.progressUpdatedAt = optional_i64(x, m);
        break;
      case 23:
        e.primaryImagePath = optional_text(x, m);
        break;
      case 24:
        e.backdropImagePath = optional_text(x, m);
        break;
      default:
        break;
    }
  });
  return e;
}

std::vector<RemoteMediaEntry> read_entry_list(json::Value& v, const Mode& m) {
  if (v.kind() != json::Value::Kind::Array) invalid_type(m, v, "a sequence");
  std::vector<RemoteMediaEntry> out;
  out.reserve(v.items().size());
  for (json::Value& item : v.items()) out.push_back(read_entry(item, m));
  return out;
}

}  // namespace reader

RemoteMediaEntry deserialize_remote_media_entry(std::string_view text) {
  json::Value doc = json::parse(text);
  return reader::read_entry(doc, reader::Mode::of_text(text));
}

std::vector<RemoteMediaEntry> deserialize_remote_media_entries(std::string_view text) {
  json::Value doc = json::parse(text);
  return reader::read_entry_list(doc, reader::Mode::of_text(text));
}

RemoteMediaEntry deserialize_remote_media_entry_buffered(const json::Value& v) {
  // Read only: `take` is off, so nothing is moved out of the caller's value.
  return reader::read_entry(const_cast<json::Value&>(v), reader::Mode::of_content(false));
}

}  // namespace zandrel::remote

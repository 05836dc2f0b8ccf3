// The Plex reply models: exact keys, read by the record reader core.

#include <array>
#include <charconv>
#include <system_error>

#include "model_reader.h"
#include "record_reader.h"
#include "zandrel/remote_sources/models.h"

namespace zandrel::remote {

// Named apart from the Jellyfin readers: the library builds as one unit.
namespace plex_reader {
namespace {

using json::Value;
using reader::Mode;
using reader::Shape;

constexpr std::array<std::string_view, 4> kStreamKeys = {"streamType", "displayTitle", "codec", "key"};
const Shape kStreamShape{"struct PlexStream", kStreamKeys, 0b0001, 4, "struct PlexStream with 4 elements"};

constexpr std::array<std::string_view, 2> kPartKeys = {"key", "Stream"};
const Shape kPartShape{"struct PlexPart", kPartKeys, 0b01, 1, "struct PlexPart with 2 elements"};

constexpr std::array<std::string_view, 1> kMediaKeys = {"Part"};
const Shape kMediaShape{"struct PlexMedia", kMediaKeys, 0, 0, "struct PlexMedia with 1 element"};

constexpr std::array<std::string_view, 4> kMarkerKeys = {"type", "startTimeOffset", "endTimeOffset", "final"};
const Shape kMarkerShape{"struct PlexMarker", kMarkerKeys, 0b0111, 3, "struct PlexMarker with 4 elements"};

constexpr std::array<std::string_view, 21> kItemKeys = {"key",         "ratingKey",       "title",
                                                        "type",        "summary",         "year",
                                                        "rating",      "duration",        "viewOffset",
                                                        "viewCount",   "lastViewedAt",    "index",
                                                        "parentIndex", "parentRatingKey", "grandparentRatingKey",
                                                        "leafCount",   "viewedLeafCount", "thumb",
                                                        "art",         "Media",           "Marker"};
// The array form may leave out Media and Marker.
const Shape kItemShape{"struct PlexItem", kItemKeys, 0b100, 19, "struct PlexItem with 21 elements"};

constexpr std::array<std::string_view, 5> kContainerKeys = {"machineIdentifier", "Directory", "Metadata", "Hub",
                                                            "totalSize"};
const Shape kContainerShape{"struct PlexContainer", kContainerKeys, 0, 5, "struct PlexContainer with 5 elements"};

constexpr std::array<std::string_view, 1> kReplyKeys = {"MediaContainer"};
const Shape kReplyShape{"struct PlexReply", kReplyKeys, 0b1, 1, "struct PlexReply with 1 element"};

bool read_final(const Value& v, const Mode& m) {
  if (v.kind() == Value::Kind::Bool) return v.as_bool();
  if (v.kind() == Value::Kind::Number) {
    const std::string& t = v.number_text();
    uint64_t n = 0;
    if (t.find_first_of(".eE-") == std::string::npos &&
        std::from_chars(t.data(), t.data() + t.size(), n).ec == std::errc() && n <= 255) {
      return n == 1;
    }
  }
  reader::fail(m, v, "data did not match any variant of untagged enum Final");
}

using models::into;
using models::list_of;
using models::optional_count;
using reader::i64;
using reader::optional_f64;
using reader::optional_i64;
using reader::optional_text;
using reader::text;

uint8_t read_stream_type(const Value& v, const Mode& m) {
  return static_cast<uint8_t>(models::unsigned_int(v, m, 255, "u8"));
}

PlexStream read_stream(Value& v, const Mode& m) {
  PlexStream r;
  models::read_fields(v, kStreamShape, m, into<read_stream_type>(r.streamType), into<optional_text>(r.displayTitle),
                      into<optional_text>(r.codec), into<optional_text>(r.key));
  return r;
}

PlexPart read_part(Value& v, const Mode& m) {
  PlexPart r;
  models::read_fields(v, kPartShape, m, into<text>(r.key), into<list_of<read_stream>>(r.Stream));
  return r;
}

PlexMedia read_media(Value& v, const Mode& m) {
  PlexMedia r;
  models::read_fields(v, kMediaShape, m, into<list_of<read_part>>(r.Part));
  return r;
}

PlexMarker read_marker(Value& v, const Mode& m) {
  PlexMarker r;
  models::read_fields(v, kMarkerShape, m, into<text>(r.type), into<i64>(r.startTimeOffset), into<i64>(r.endTimeOffset),
                      into<read_final>(r.final));
  return r;
}

PlexItem read_item(Value& v, const Mode& m) {
  PlexItem r;
  models::read_fields(v, kItemShape, m, into<optional_text>(r.key), into<optional_text>(r.ratingKey),
                      into<text>(r.title), into<optional_text>(r.type), into<optional_text>(r.summary),
                      into<optional_i64>(r.year), into<optional_f64>(r.rating), into<optional_i64>(r.duration),
                      into<optional_i64>(r.viewOffset), into<optional_i64>(r.viewCount),
                      into<optional_i64>(r.lastViewedAt), into<optional_i64>(r.index),
                      into<optional_i64>(r.parentIndex), into<optional_text>(r.parentRatingKey),
                      into<optional_text>(r.grandparentRatingKey), into<optional_i64>(r.leafCount),
                      into<optional_i64>(r.viewedLeafCount), into<optional_text>(r.thumb), into<optional_text>(r.art),
                      into<list_of<read_media>>(r.Media), into<list_of<read_marker>>(r.Marker));
  return r;
}

// Hubs nest containers; the parser's depth limit bounds the recursion.
PlexContainer read_container(Value& v, const Mode& m) {
  PlexContainer r;
  models::read_fields(v, kContainerShape, m, into<optional_text>(r.machineIdentifier),
                      into<list_of<read_item>>(r.Directory), into<list_of<read_item>>(r.Metadata),
                      into<list_of<read_container>>(r.Hub), into<optional_count>(r.totalSize));
  return r;
}

PlexReply read_reply(Value& v, const Mode& m) {
  PlexReply r;
  models::read_fields(v, kReplyShape, m, into<read_container>(r.MediaContainer));
  return r;
}

// Content parsed by the caller: read only, and no failure names document text.
Mode content_mode() {
  Mode m = Mode::of_content(false);
  m.redact = true;
  return m;
}

}  // namespace
}  // namespace plex_reader

bool deserialize_plex_marker_final(const json::Value& v) {
  return plex_reader::read_final(v, plex_reader::content_mode());
}

PlexContainer deserialize_plex_container(const json::Value& v) {
  // `take` is off, so nothing is moved out of the caller's value.
  return plex_reader::read_container(const_cast<json::Value&>(v), plex_reader::content_mode());
}

PlexReply deserialize_plex_reply(std::string_view body) {
  json::Value v = json::parse(body, models::reply_parse_options());
  return plex_reader::read_reply(v, reader::Mode::of_text(body, /*redact=*/true));
}

Outcome<PlexReply> parse_plex_reply(std::string_view body) {
  try {
    return deserialize_plex_reply(body);
  } catch (const json::JsonError&) {
    return SourcesBridgeError::of(SourcesErrorKind::InvalidResponse, "unreadable Plex reply");
  }
}

}  // namespace zandrel::remote

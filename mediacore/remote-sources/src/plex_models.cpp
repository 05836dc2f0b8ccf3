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

PlexStream read_stream(Value& v, const Mode& m) {
  PlexStream r;
  reader::read_record(v, kStreamShape, m, [&](size_t f, Value& x) {
    switch (f) {
      case 0:
        r.streamType = static_cast<uint8_t>(models::unsigned_int(x, m, 255, "u8"));
        break;
      case 1:
        r.displayTitle = reader::optional_text(x, m);
        break;
      case 2:
        r.codec = reader::optional_text(x, m);
        break;
      default:
        r.key = reader::optional_text(x, m);
    }
  });
  return r;
}

PlexPart read_part(Value& v, const Mode& m) {
  PlexPart r;
  reader::read_record(v, kPartShape, m, [&](size_t f, Value& x) {
    if (f == 0) {
      r.key = reader::text(x, m);
    } else {
      r.Stream = models::list<PlexStream>(x, m, read_stream);
    }
  });
  return r;
}

PlexMedia read_media(Value& v, const Mode& m) {
  PlexMedia r;
  reader::read_record(v, kMediaShape, m, [&](size_t, Value& x) { r.Part = models::list<PlexPart>(x, m, read_part); });
  return r;
}

PlexMarker read_marker(Value& v, const Mode& m) {
  PlexMarker r;
  reader::read_record(v, kMarkerShape, m, [&](size_t f, Value& x) {
    switch (f) {
      case 0:
        r.type = reader::text(x, m);
        break;
      case 1:
        r.startTimeOffset = reader::i64(x, m);
        break;
      case 2:
        r.endTimeOffset = reader::i64(x, m);
        break;
      default:
        r.final = read_final(x, m);
    }
  });
  return r;
}

PlexItem read_item(Value& v, const Mode& m) {
  PlexItem r;
  reader::read_record(v, kItemShape, m, [&](size_t f, Value& x) {
    switch (f) {
      case 0:
        r.key = reader::optional_text(x, m);
        break;
      case 1:
        r.ratingKey = reader::optional_text(x, m);
        break;
      case 2:
        r.title = reader::text(x, m);
        break;
      case 3:
        r.type = reader::optional_text(x, m);
        break;
      case 4:
        r.summary = reader::optional_text(x, m);
        break;
      case 5:
        r.year = reader::optional_i64(x, m);
        break;
      case 6:
        r.rating = reader::optional_f64(x, m);
        break;
      case 7:
        r.duration = reader::optional_i64(x, m);
        break;
      case 8:
        r.viewOffset = reader::optional_i64(x, m);
        break;
      case 9:
        r.viewCount = reader::optional_i64(x, m);
        break;
      case 10:
        r.lastViewedAt = reader::optional_i64(x, m);
        break;
      case 11:
        r.index = reader::optional_i64(x, m);
        break;
      case 12:
        r.parentIndex = reader::optional_i64(x, m);
        break;
      case 13:
        r.parentRatingKey = reader::optional_text(x, m);
        break;
      case 14:
        r.grandparentRatingKey = reader::optional_text(x, m);
        break;
      case 15:
        r.leafCount = reader::optional_i64(x, m);
        break;
      case 16:
        r.viewedLeafCount = reader::optional_i64(x, m);
        break;
      case 17:
        r.thumb = reader::optional_text(x, m);
        break;
      case 18:
        r.art = reader::optional_text(x, m);
        break;
      case 19:
        r.Media = models::list<PlexMedia>(x, m, read_media);
        break;
      default:
        r.Marker = models::list<PlexMarker>(x, m, read_marker);
    }
  });
  return r;
}

// Hubs nest containers; the parser's depth limit bounds the recursion.
PlexContainer read_container(Value& v, const Mode& m) {
  PlexContainer r;
  reader::read_record(v, kContainerShape, m, [&](size_t f, Value& x) {
    switch (f) {
      case 0:
        r.machineIdentifier = reader::optional_text(x, m);
        break;
      case 1:
        r.Directory = models::list<PlexItem>(x, m, read_item);
        break;
      case 2:
        r.Metadata = models::list<PlexItem>(x, m, read_item);
        break;
      case 3:
        r.Hub = models::list<PlexContainer>(x, m, read_container);
        break;
      default:
        r.totalSize = models::optional_count(x, m);
    }
  });
  return r;
}

PlexReply read_reply(Value& v, const Mode& m) {
  PlexReply r;
  reader::read_record(v, kReplyShape, m, [&](size_t, Value& x) { r.MediaContainer = read_container(x, m); });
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

// The operation envelope: the tag `operation` may stand anywhere among the members, so the whole
// text is parsed first; the envelope's own scan reads the tag (failures with a position), then
// the tagged variant's reader takes the other members or elements (failures without one).

#include <array>

#include "record_reader.h"
#include "zandrel/remote_sources/records.h"

namespace zandrel::remote {

namespace {

using reader::Content;
using reader::Mode;
using reader::Shape;

// In the order of Operation's alternatives.
constexpr std::array<std::string_view, 11> kTags = {"testConnection", "serverIdentity", "list",     "resolve",
                                                    "refresh",        "item",           "episodes", "continueWatching",
                                                    "image",          "markPlayed",     "report"};

constexpr std::array<std::string_view, 1> kPathKeys = {"path"};
constexpr std::array<std::string_view, 2> kResolveKeys = {"entry", "siblings"};
constexpr std::array<std::string_view, 3> kRefreshKeys = {"entry", "uri", "reason"};
constexpr std::array<std::string_view, 1> kIdKeys = {"id"};
constexpr std::array<std::string_view, 2> kEpisodesKeys = {"series", "season"};
constexpr std::array<std::string_view, 1> kLimitKeys = {"limit"};
constexpr std::array<std::string_view, 2> kMarkPlayedKeys = {"id", "played"};
constexpr std::array<std::string_view, 4> kReportKeys = {"report", "event", "position", "paused"};

constexpr Shape variant_shape(std::string_view name, std::span<const std::string_view> keys, uint64_t required,
                              std::string_view count_text) {
  return {.name = name, .keys = keys, .required = required, .min_items = keys.size(), .count_text = count_text};
}

const Shape kList =
    variant_shape("struct variant Operation::List", kPathKeys, 0b1, "struct variant Operation::List with 1 element");
const Shape kResolve = variant_shape("struct variant Operation::Resolve", kResolveKeys, 0b11,
                                     "struct variant Operation::Resolve with 2 elements");
const Shape kRefresh = variant_shape("struct variant Operation::Refresh", kRefreshKeys, 0b111,
                                     "struct variant Operation::Refresh with 3 elements");
const Shape kItem =
    variant_shape("struct variant Operation::Item", kIdKeys, 0b1, "struct variant Operation::Item with 1 element");
const Shape kEpisodes = variant_shape("struct variant Operation::Episodes", kEpisodesKeys, 0b01,
                                      "struct variant Operation::Episodes with 2 elements");
const Shape kContinueWatching = variant_shape("struct variant Operation::ContinueWatching", kLimitKeys, 0b1,
                                              "struct variant Operation::ContinueWatching with 1 element");
const Shape kImage =
    variant_shape("struct variant Operation::Image", kPathKeys, 0b1, "struct variant Operation::Image with 1 element");
const Shape kMarkPlayed = variant_shape("struct variant Operation::MarkPlayed", kMarkPlayedKeys, 0b11,
                                        "struct variant Operation::MarkPlayed with 2 elements");
const Shape kReport = variant_shape("struct variant Operation::Report", kReportKeys, 0b1111,
                                    "struct variant Operation::Report with 4 elements");

// The envelope's content is the reader's own tree: strings move out of it.
constexpr Mode kContent = Mode::of_content(true);

// A variant without fields ignores every member and takes no element.
template <class Unit>
Operation unit_variant(const Content& c) {
  if (!c.object && !c.items.empty()) {
    reader::fail(kContent, *c.container,
                 "invalid length " + std::to_string(c.items.size()) + ", expected " + reader::in_sequence(0));
  }
  return Unit{};
}

Operation read_variant(size_t tag, const Content& c) {
  const Mode& m = kContent;
  switch (tag) {
    case 0:
      return unit_variant<op::TestConnection>(c);
    case 1:
      return unit_variant<op::ServerIdentity>(c);
    case 2: {
      op::List r;
      reader::read_content(c, kList, m, [&](size_t, json::Value& v) { r.path = reader::text(v, m); });
      return r;
    }
    case 3: {
      op::Resolve r;
      reader::read_content(c, kResolve, m, [&](size_t f, json::Value& v) {
        if (f == 0) {
          r.entry = reader::read_entry(v, m);
        } else {
          r.siblings = reader::read_entry_list(v, m);
        }
      });
      return r;
    }
    case 4: {
      op::Refresh r;
      reader::read_content(c, kRefresh, m, [&](size_t f, json::Value& v) {
        if (f == 0) {
          r.entry = reader::read_entry(v, m);
        } else if (f == 1) {
          r.uri = reader::text(v, m);
        } else {
          r.reason = reader::text(v, m);
        }
      });
      return r;
    }
    case 5: {
      op::Item r;
      reader::read_content(c, kItem, m, [&](size_t, json::Value& v) { r.id = reader::text(v, m); });
      return r;
    }
    case 6: {
      op::Episodes r;
      reader::read_content(c, kEpisodes, m, [&](size_t f, json::Value& v) {
        if (f == 0) {
          r.series = reader::text(v, m);
        } else {
          r.season = reader::optional_text(v, m);
        }
      });
      return r;
    }
    case 7: {
      op::ContinueWatching r;
      reader::read_content(c, kContinueWatching, m, [&](size_t, json::Value& v) { r.limit = reader::i64(v, m); });
      return r;
    }
    case 8: {
      op::Image r;
      reader::read_content(c, kImage, m, [&](size_t, json::Value& v) { r.path = reader::text(v, m); });
      return r;
    }
    case 9: {
      op::MarkPlayed r;
      reader::read_content(c, kMarkPlayed, m, [&](size_t f, json::Value& v) {
        if (f == 0) {
          r.id = reader::text(v, m);
        } else {
          r.played = reader::boolean(v, m);
        }
      });
      return r;
    }
    default: {
      op::Report r;
      reader::read_content(c, kReport, m, [&](size_t f, json::Value& v) {
        switch (f) {
          case 0:
            r.report = reader::read_report(v, m);
            break;
          case 1:
            r.event = reader::text(v, m);
            break;
          case 2:
            r.position = reader::i64(v, m);
            break;
          default:
            r.paused = reader::boolean(v, m);
            break;
        }
      });
      return r;
    }
  }
}

// The tag's value: a string naming one of the eleven variants.
size_t read_tag(const json::Value& v, const Mode& scan) {
  if (v.kind() != json::Value::Kind::String) reader::invalid_type(scan, v, "variant identifier");
  const std::string& tag = v.as_string();
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag) return i;
  }
  reader::fail(scan, v, "unknown variant `" + tag + "`, expected " + reader::expected_names(kTags));
}

}  // namespace

Operation deserialize_operation(std::string_view text) {
  // serde's budget of 128: the 128th nested container, the envelope's own included, fails.
  json::ParseOptions options;
  options.max_depth = 127;
  json::Value doc = json::parse(text, options);
  Mode scan = Mode::of_text(text);
  scan.take = false;

  Content c;
  c.container = &doc;
  size_t tag = reader::kNoField;
  if (doc.kind() == json::Value::Kind::Object) {
    c.members = doc.members();
    for (size_t i = 0; i < c.members.size(); ++i) {
      if (c.members[i].first != "operation") continue;
      if (tag != reader::kNoField) reader::fail(scan, c.members[i].second, "duplicate field `operation`");
      tag = read_tag(c.members[i].second, scan);
      c.skip = i;
    }
  } else if (doc.kind() == json::Value::Kind::Array) {
    std::span<json::Value> items = doc.items();
    if (!items.empty()) {
      tag = read_tag(items[0], scan);
      c.items = items.subspan(1);
    }
    c.object = false;
  } else {
    reader::invalid_type(scan, doc, "internally tagged enum Operation");
  }
  if (tag == reader::kNoField) reader::fail_at_end(scan, doc, "missing field `operation`");
  return read_variant(tag, c);
}

}  // namespace zandrel::remote

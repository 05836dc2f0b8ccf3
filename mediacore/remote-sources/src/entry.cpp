// The remote media entry: its compact writer (every key, nulls included) and its readers of
// text, of parsed content and of lists.

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>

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

// The members in the order of kEntryKeys: the writer and the reader both go by it, each by
// the member's type.
template <class Entry>
auto entry_members(Entry& e) {
  return std::tie(e.id, e.name, e.path, e.isDirectory, e.sizeBytes, e.modifiedAt, e.mediaKind, e.stableCacheKey,
                  e.serverItemId, e.itemKind, e.serverSeriesId, e.serverSeasonId, e.overview, e.year, e.rating,
                  e.seasonNumber, e.episodeNumber, e.episodeCount, e.unplayedEpisodeCount, e.durationMs,
                  e.resumePositionMs, e.played, e.progressUpdatedAt, e.primaryImagePath, e.backdropImagePath);
}
static_assert(std::tuple_size_v<decltype(entry_members(std::declval<RemoteMediaEntry&>()))> == kEntryKeys.size());

void write_member(std::string& out, const std::string& v) { json::write_string(out, v); }
void write_member(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_member(std::string& out, const std::optional<int64_t>& v) { reader::write_opt_int(out, v); }
void write_member(std::string& out, const std::optional<std::string>& v) { reader::write_opt_string(out, v); }

// Shortest round-trip form, ".0" on bare digits so that it reads back as a floating-point value.
void write_member(std::string& out, const std::optional<double>& v) {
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

void prefetch_member(const std::string& v) { __builtin_prefetch(v.data()); }
void prefetch_member(const std::optional<std::string>& v) {
  if (v) __builtin_prefetch(v->data());
}
template <class T>
void prefetch_member(const T&) {}

void write_kind(std::string& out, std::string_view text) {
  out.push_back('"');
  out += text;
  out.push_back('"');
}

void write_member(std::string& out, RemoteMediaKind k) { write_kind(out, kMediaKinds[static_cast<size_t>(k)]); }

void write_member(std::string& out, const std::optional<RemoteItemKind>& k) {
  if (k) {
    write_kind(out, kItemKinds[static_cast<size_t>(*k)]);
  } else {
    out += "null";
  }
}

void read_member(std::string& to, json::Value& x, const reader::Mode& m) { to = reader::text(x, m); }
void read_member(bool& to, json::Value& x, const reader::Mode& m) { to = reader::boolean(x, m); }
void read_member(std::optional<int64_t>& to, json::Value& x, const reader::Mode& m) { to = reader::optional_i64(x, m); }
void read_member(std::optional<double>& to, json::Value& x, const reader::Mode& m) { to = reader::optional_f64(x, m); }

void read_member(std::optional<std::string>& to, json::Value& x, const reader::Mode& m) {
  to = reader::optional_text(x, m);
}

void read_member(RemoteMediaKind& to, json::Value& x, const reader::Mode& m) {
  to = static_cast<RemoteMediaKind>(reader::variant(x, m, kMediaKinds, "RemoteMediaKind"));
}

void read_member(std::optional<RemoteItemKind>& to, json::Value& x, const reader::Mode& m) {
  if (x.is_null()) {
    to.reset();
  } else {
    to = static_cast<RemoteItemKind>(reader::variant(x, m, kItemKinds, "RemoteItemKind"));
  }
}

}  // namespace

const char* to_text(RemoteMediaKind k) { return kMediaKinds[static_cast<size_t>(k)].data(); }
const char* to_text(RemoteItemKind k) { return kItemKinds[static_cast<size_t>(k)].data(); }

void serialize_remote_media_entry(std::string& out, const RemoteMediaEntry& e) {
  // What stands before each value ({"id": then ,"name": ...), made once: one append a member.
  static const std::array<std::string, kEntryKeys.size()> kLeads = [] {
    std::array<std::string, kEntryKeys.size()> leads;
    for (size_t i = 0; i < kEntryKeys.size(); ++i)
      leads[i] = (i == 0 ? "{\"" : ",\"") + std::string(kEntryKeys[i]) + "\":";
    return leads;
  }();
  std::apply(
      [&](const auto&... value) {
        size_t i = 0;
        ((out += kLeads[i++], write_member(out, value)), ...);
      },
      entry_members(e));
  out.push_back('}');
}

void serialize_remote_media_entries(std::string& out, const std::vector<RemoteMediaEntry>& entries) {
  // A sorted listing's texts lie in the heap in the server's order, not in this one: each entry
  // a few ahead asks for its texts early, so that the reads do not wait on them one by one.
  constexpr size_t kAhead = 4;
  out.push_back('[');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + kAhead < entries.size()) {
      std::apply([](const auto&... value) { (prefetch_member(value), ...); }, entry_members(entries[i + kAhead]));
    }
    if (i) out.push_back(',');
    serialize_remote_media_entry(out, entries[i]);
  }
  out.push_back(']');
}

namespace reader {

RemoteMediaEntry read_entry(json::Value& v, const Mode& m) {
  RemoteMediaEntry e;
  auto fields = entry_members(e);
  read_record(v, kEntryShape, m, [&](size_t field, json::Value& x) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((field == I && (read_member(std::get<I>(fields), x, m), true)) || ...);
    }
    (std::make_index_sequence<kEntryKeys.size()>{});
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

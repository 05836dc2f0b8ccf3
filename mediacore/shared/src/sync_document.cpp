// The sync snapshot document and its match keys: the validity rules, the compact writer and the
// reader, which takes the strict reader's events straight into the records (no tree) and applies
// the document's rules once the whole text has read as JSON.
#include "zandrel/shared/sync_document.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/text.h"
#include "zandrel/shared/json.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel::storage {

namespace {
namespace sync_document_detail {

using Kind = json::Value::Kind;

[[noreturn]] void invalid_snapshot() { throw StoreFailure::io(kInvalidSyncSnapshot); }

bool identifier_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool identifier(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (!identifier_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Each byte of `w` (all below 0x80) in [lo, hi], as its high bit. No sum carries into the next
// byte: a byte plus at most 0x80 stays below 0x100.
constexpr uint64_t bytes_in(uint64_t w, uint8_t lo, uint8_t hi) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  return (w + (0x80 - lo) * ones) & ~(w + (0x7F - hi) * ones) & (0x80 * ones);
}

// Every document's records are checked on each read: eight bytes at a time. Only 'A'-'F' and
// 'a'-'f' have (c | 0x20) in 'a'-'f'.
bool hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  constexpr uint64_t high = 0x8080808080808080ull;
  for (size_t i = 0; i < 64; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & high) return false;
    if ((bytes_in(w, '0', '9') | bytes_in(w | 0x2020202020202020ull, 'a', 'f')) != high) return false;
  }
  return true;
}

bool server_kind(std::string_view k) { return k == "jellyfin" || k == "emby" || k == "plex"; }

// U+0000..U+001F and U+007F..U+009F. Texts here are valid UTF-8, so 0xC2 is always a lead byte.
bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

bool blank_char(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!blank_char(unicode::next_char(s, i))) return false;
  }
  return true;
}

bool track_is_valid(const TrackPreference& t) {
  if (t.title.size() > 300 || has_control(t.title)) return false;
  if (t.language && (t.language->size() > 32 || has_control(*t.language))) return false;
  if (t.codec && (t.codec->size() > 64 || has_control(*t.codec))) return false;
  return true;
}

bool progress_is_valid(const SyncProgress& p) {
  if (!media_match_is_valid(p.media)) return false;
  if (p.updated_ms < 0 || p.position_ms < 0) return false;
  if (p.duration_ms && *p.duration_ms <= 0) return false;
  if (p.audio_delay_ms < -2000 || p.audio_delay_ms > 2000) return false;
  if (p.sub_delay_ms < -60000 || p.sub_delay_ms > 60000) return false;
  if (p.audio_track && !track_is_valid(*p.audio_track)) return false;
  if (p.subtitle_track && !track_is_valid(*p.subtitle_track)) return false;
  return true;
}

bool glossary_is_valid(const SyncGlossary& g) {
  if (!glossary_match_is_valid(g.scope)) return false;
  if (g.source.size() > 192 || has_control(g.source) || blank(g.source)) return false;
  if (g.target.size() > 192 || has_control(g.target)) return false;
  if (g.updated_ms < 0) return false;
  if (g.deleted_ms) return *g.deleted_ms >= g.updated_ms;
  return !blank(g.target);
}

void validate(const SyncSnapshot& s) {
  if (s.schema_version != 1) invalid_snapshot();
  if (!sync_device_id_is_valid(s.device_id)) invalid_snapshot();
  if (s.exported_ms < 0) invalid_snapshot();
  if (s.progress.size() + s.glossary.size() > kMaxSyncRecords) invalid_snapshot();
  for (const SyncProgress& p : s.progress) {
    if (!progress_is_valid(p)) invalid_snapshot();
  }
  for (const SyncGlossary& g : s.glossary) {
    if (!glossary_is_valid(g)) invalid_snapshot();
  }
}

template <class Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_optional(std::string& out, const std::optional<int64_t>& v) {
  if (v) {
    append_integer(out, *v);
  } else {
    out += "null";
  }
}

void append_track(std::string& out, const std::optional<TrackPreference>& t) {
  if (t) {
    out += write_track_preference_json(*t);
  } else {
    out += "null";
  }
}

// ---- reading --------------------------------------------------------------------------------------

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

[[noreturn]] void type_failure(Kind found, std::string_view expected, size_t line, size_t column) {
  throw json::JsonError(std::string("invalid type: ") + kind_name(found) + ", expected " + std::string(expected), line,
                        column);
}

// What the next value fills.
enum class Want : uint8_t {
  Skip,          // an unknown member: skipped whatever it holds
  U32,           // schema_version
  I64,           // a required integer
  OptI64,        // an integer or null
  Bool,          // true or false
  Text,          // a required string (null refused)
  OptText,       // a string or null
  Snapshot,      // the document
  ProgressList,  // the arrays of records
  GlossaryList,
  Progress,   // one element of a record list
  Glossary,   //
  Track,      // a track object or array, or null
  Media,      // a MediaMatch object or array
  Scope,      // a GlossaryMatch object or array
  Tag,        // the "type" of a match
  MatchText,  // a field of a match whose variant is known: a string
  Pending,    // a candidate field of a match whose variant is not known yet
  Recorded,   // the "media" of a scope whose variant is not known yet: its place is kept
  Repeated,   // a candidate field met twice before the variant is known: its place is kept
  Extra,      // a value past the fields of a positional match: counted and skipped
};

// The records by name, in declaration order.
struct RecordShape {
  const char* name;
  const char* expected;                    // the expected part of a type failure
  std::array<std::string_view, 9> fields;  // with their lengths: a key is compared with names of its length only
  size_t count;
  uint32_t required;  // one bit per field
  size_t min_positional;
};

constexpr RecordShape kSnapshot{"SyncSnapshot",
                                "struct SyncSnapshot",
                                {"schema_version", "device_id", "exported_ms", "progress", "glossary"},
                                5,
                                0x1F,
                                5};
constexpr RecordShape kProgress{"SyncProgress",
                                "struct SyncProgress",
                                {"media", "updated_ms", "position_ms", "duration_ms", "finished", "audio_track",
                                 "subtitle_track", "sub_delay_ms", "audio_delay_ms"},
                                9,
                                0x1 | 0x2 | 0x4 | 0x10 | 0x80 | 0x100,
                                9};
constexpr RecordShape kGlossary{"SyncGlossary",
                                "struct SyncGlossary",
                                {"scope", "source", "target", "enabled", "updated_ms", "deleted_ms"},
                                6,
                                0x1F,
                                6};
// A positional track may leave out codec and stream_index.
constexpr RecordShape kTrack{
    "TrackPreference", "struct TrackPreference", {"language", "title", "codec", "stream_index"}, 4, 0x2, 2};

// Writers give the fields in declaration order, so the one after the last key's is tried first.
int field_of(const RecordShape& shape, std::string_view key, int last) {
  const auto next = static_cast<size_t>(last + 1);
  if (next < shape.count && key == shape.fields[next]) return static_cast<int>(next);
  for (size_t i = 0; i < shape.count; ++i) {
    if (key == shape.fields[i]) return static_cast<int>(i);
  }
  return -1;
}

// The match types: candidate fields by slot, and each variant's fields as slots in order.
struct MatchShape {
  const char* name;
  const char* expected;
  std::array<std::string_view, 5> slots;
  size_t slot_count;
  std::array<std::string_view, 3> tags;
  size_t tag_count;
  std::array<std::array<int, 3>, 3> variant_slots;
  std::array<size_t, 3> variant_sizes;
  const char* unknown_expected;
};

constexpr int kMediaSlot = 3;  // of a scope

constexpr MatchShape kMediaShape{"MediaMatch",
                                 "internally tagged enum MediaMatch",
                                 {"fingerprint", "verification", "kind", "server_id", "item_id"},
                                 5,
                                 {"local", "server", ""},
                                 2,
                                 {{{0, 1, -1}, {2, 3, 4}, {-1, -1, -1}}},
                                 {2, 3, 0},
                                 "`local` or `server`"};
constexpr MatchShape kScopeShape{"GlossaryMatch",
                                 "internally tagged enum GlossaryMatch",
                                 {"kind", "server_id", "series_id", "media", ""},
                                 4,
                                 {"global", "episode", "series"},
                                 3,
                                 {{{-1, -1, -1}, {kMediaSlot, -1, -1}, {0, 1, 2}}},
                                 {0, 1, 3},
                                 "one of `global`, `episode`, `series`"};
constexpr std::array<const char*, 3> kMediaVariantNames = {"MediaMatch::Local", "MediaMatch::Server", ""};
constexpr std::array<const char*, 3> kScopeVariantNames = {"GlossaryMatch::Global", "GlossaryMatch::Episode",
                                                           "GlossaryMatch::Series"};

struct Position {
  size_t line = 0;
  size_t column = 0;
};

// The state of one match object or array being read.
struct MatchState {
  const MatchShape* shape = nullptr;
  int tag = -1;
  bool tag_seen = false;
  std::array<std::string, 5> text;
  std::array<uint8_t, 5> seen{};
  std::array<std::optional<std::pair<Kind, Position>>, 5> bad;  // a value that is not a string
  std::array<std::optional<Position>, 5> repeated;
  std::optional<std::pair<Kind, Position>> media_before;  // a scope's "media" met before its "type"
  MediaMatch media;                                       // an episode scope's media

  void reset(const MatchShape* s) {
    shape = s;
    tag = -1;
    tag_seen = false;
    for (auto& t : text) t.clear();
    seen = {};
    for (auto& b : bad) b.reset();
    for (auto& r : repeated) r.reset();
    media_before.reset();
  }
  // The slot's place among the fields of the known variant, or -1.
  int place_of(int slot) const {
    for (size_t i = 0; i < shape->variant_sizes[tag]; ++i) {
      if (shape->variant_slots[tag][i] == slot) return static_cast<int>(i);
    }
    return -1;
  }
};

struct Frame {
  Want type;  // Snapshot, the lists, Progress, Glossary, Track, Media, Scope; Skip for the root
  bool array = false;
  Want next = Want::Skip;  // an object's: what the value of its last key fills
  int field = -1;          // an object's: the field or slot of its last key
  size_t count = 0;        // an array's: the values met so far
  uint32_t seen = 0;       // an object's: the fields met so far
  Position open;
  void* to = nullptr;
  int match = -1;  // the match state of a Media or Scope frame
};

class SnapshotReader final : public json::Events {
 public:
  explicit SnapshotReader(std::string_view text) : text_(text) {
    frames_.reserve(8);
    frames_.push_back(Frame{Want::Skip, false, Want::Snapshot, -1, 0, 0, {}, &snapshot_, -1});
  }

  // Reads only the text of one media into `media`.
  SnapshotReader(std::string_view text, MediaMatch* media) : text_(text) {
    frames_.reserve(4);
    frames_.push_back(Frame{Want::Skip, false, Want::Media, -1, 0, 0, {}, media, -1});
  }

  SyncSnapshot take() { return std::move(snapshot_); }

  void begin(Kind k, size_t line, size_t column) override {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    Frame& f = frames_.back();
    const Want want = next_want(f, line, column);
    open(f, want, f.field, k, {line, column});
  }

  void key(std::string&& k) override {
    if (skip_ > 0) return;
    Frame& f = frames_.back();
    switch (f.type) {
      case Want::Snapshot:
        record_key(f, kSnapshot, k, true);
        break;
      case Want::Progress:
        record_key(f, kProgress, k, false);
        break;
      case Want::Glossary:
        record_key(f, kGlossary, k, false);
        break;
      case Want::Track:
        record_key(f, kTrack, k, false);
        break;
      default:
        match_key(f, k);
        break;
    }
  }

  void scalar(json::Value&& v) override {
    if (skip_ > 0) return;
    Frame& f = frames_.back();
    const Want want = next_want(f, v.line(), v.column());
    assign(f, want, f.field, v);
  }

  void end() override {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    const Frame f = frames_.back();
    finish(f);
    frames_.pop_back();
  }

 private:
  // ---- where a value goes ----

  Want next_want(Frame& f, size_t line, size_t column) {
    if (pending_) throw json::JsonError(std::move(*pending_), line, column);
    if (!f.array) return f.next;
    switch (f.type) {
      case Want::Snapshot:
        return record_place(f, kSnapshot, line, column);
      case Want::Progress:
        return record_place(f, kProgress, line, column);
      case Want::Glossary:
        return record_place(f, kGlossary, line, column);
      case Want::Track:
        return record_place(f, kTrack, line, column);
      case Want::ProgressList:
        return Want::Progress;
      case Want::GlossaryList:
        return Want::Glossary;
      default:
        return match_place(f);
    }
  }

  Want record_place(Frame& f, const RecordShape& shape, size_t line, size_t column) {
    if (f.count >= shape.count) throw json::JsonError("trailing characters", line, column);
    f.field = static_cast<int>(f.count++);
    return want_of(f.type, f.field);
  }

  static Want want_of(Want record, int field) {
    switch (record) {
      case Want::Snapshot: {
        constexpr Want w[] = {Want::U32, Want::Text, Want::I64, Want::ProgressList, Want::GlossaryList};
        return w[field];
      }
      case Want::Progress: {
        constexpr Want w[] = {Want::Media, Want::I64,   Want::I64, Want::OptI64, Want::Bool,
                              Want::Track, Want::Track, Want::I64, Want::I64};
        return w[field];
      }
      case Want::Glossary: {
        constexpr Want w[] = {Want::Scope, Want::Text, Want::Text, Want::Bool, Want::I64, Want::OptI64};
        return w[field];
      }
      default: {
        constexpr Want w[] = {Want::OptText, Want::Text, Want::OptText, Want::OptI64};
        return w[field];
      }
    }
  }

  void record_key(Frame& f, const RecordShape& shape, const std::string& k, bool strict) {
    const int field = field_of(shape, k, f.field);
    f.field = field;
    if (field < 0) {
      if (strict) {
        std::string message = "unknown field `" + k + "`, expected one of ";
        for (size_t i = 0; i < shape.count; ++i) {
          if (i > 0) message += ", ";
          message += '`';
          message += shape.fields[i];
          message += '`';
        }
        pending_ = std::move(message);
      }
      f.next = Want::Skip;
      return;
    }
    // Reported at the value: the first place after the key that the events give.
    if ((f.seen >> field) & 1u) pending_ = "duplicate field `" + k + "`";
    f.seen |= 1u << field;
    f.next = want_of(f.type, field);
  }

  // The address a record field fills.
  static void* target(Frame& f, int field) {
    switch (f.type) {
      case Want::Snapshot: {
        auto& s = *static_cast<SyncSnapshot*>(f.to);
        void* t[] = {&s.schema_version, &s.device_id, &s.exported_ms, &s.progress, &s.glossary};
        return t[field];
      }
      case Want::Progress: {
        auto& p = *static_cast<SyncProgress*>(f.to);
        void* t[] = {&p.media,       &p.updated_ms,     &p.position_ms,  &p.duration_ms,   &p.finished,
                     &p.audio_track, &p.subtitle_track, &p.sub_delay_ms, &p.audio_delay_ms};
        return t[field];
      }
      case Want::Glossary: {
        auto& g = *static_cast<SyncGlossary*>(f.to);
        void* t[] = {&g.scope, &g.source, &g.target, &g.enabled, &g.updated_ms, &g.deleted_ms};
        return t[field];
      }
      case Want::Track: {
        auto& t = *static_cast<TrackPreference*>(f.to);
        void* a[] = {&t.language, &t.title, &t.codec, &t.stream_index};
        return a[field];
      }
      default:
        return f.to;  // the root and the lists fill what they stand for
    }
  }

  // ---- containers ----

  void push(Want type, bool array, void* to, Position at, int match = -1) {
    frames_.push_back(Frame{type, array, Want::Skip, -1, 0, 0, at, to, match});
  }

  void open(Frame& f, Want want, int field, Kind k, Position at) {
    const bool array = k == Kind::Array;
    switch (want) {
      case Want::Skip:
      case Want::Extra:
        skip_ = 1;
        return;
      case Want::Snapshot:
        push(Want::Snapshot, array, f.to, at);
        return;
      case Want::ProgressList:
      case Want::GlossaryList:
        if (!array) type_failure(k, "a sequence", at.line, at.column);
        push(want, true, target(f, field), at);
        return;
      case Want::Progress: {
        auto& list = *static_cast<std::vector<SyncProgress>*>(f.to);
        push(Want::Progress, array, &list.emplace_back(), at);
        return;
      }
      case Want::Glossary: {
        auto& list = *static_cast<std::vector<SyncGlossary>*>(f.to);
        push(Want::Glossary, array, &list.emplace_back(), at);
        return;
      }
      case Want::Track: {
        auto& track = *static_cast<std::optional<TrackPreference>*>(target(f, field));
        push(Want::Track, array, &track.emplace(), at);
        return;
      }
      case Want::Media:
      case Want::Scope:
        open_match(want, array, match_target(f, field), at);
        return;
      case Want::Recorded:
        matches_[f.match].media_before = {k, at};
        skip_ = 1;
        return;
      case Want::Pending:
        matches_[f.match].bad[field] = {k, at};
        skip_ = 1;
        return;
      case Want::Repeated:
        matches_[f.match].repeated[field] = at;
        skip_ = 1;
        return;
      case Want::Tag:
        type_failure(k, "a variant tag", at.line, at.column);
      default:
        type_failure(k, scalar_expected(want), at.line, at.column);
    }
  }

  void* match_target(Frame& f, int field) {
    if (f.type == Want::Scope) return &matches_[f.match].media;
    return target(f, field);
  }

  void open_match(Want want, bool array, void* to, Position at) {
    if (match_depth_ >= static_cast<int>(matches_.size())) {
      throw json::JsonError("recursion limit exceeded", at.line, at.column);  // never: a scope holds a media only
    }
    const int index = match_depth_++;
    matches_[index].reset(want == Want::Scope ? &kScopeShape : &kMediaShape);
    push(want, array, to, at, index);
  }

  static const char* scalar_expected(Want want) {
    switch (want) {
      case Want::U32:
      case Want::I64:
      case Want::OptI64:
        return "an integer";
      case Want::Bool:
        return "a boolean";
      case Want::Text:
      case Want::OptText:
      case Want::MatchText:
        return "a string";
      case Want::Snapshot:
        return kSnapshot.expected;
      case Want::Progress:
        return kProgress.expected;
      case Want::Glossary:
        return kGlossary.expected;
      case Want::Track:
        return kTrack.expected;
      case Want::Media:
        return kMediaShape.expected;
      case Want::Scope:
        return kScopeShape.expected;
      case Want::ProgressList:
      case Want::GlossaryList:
        return "a sequence";
      default:
        return "a value";
    }
  }

  // ---- scalars ----

  static int64_t integer(const json::Value& v) {
    if (v.kind() != Kind::Number) v.type_error("an integer");
    return v.as_i64();
  }

  void assign(Frame& f, Want want, int field, json::Value& v) {
    switch (want) {
      case Want::Skip:
      case Want::Extra:
        return;
      case Want::U32:
        if (v.kind() != Kind::Number) v.type_error("an integer");
        *static_cast<uint32_t*>(target(f, field)) =
            static_cast<uint32_t>(v.as_u64(std::numeric_limits<uint32_t>::max()));
        return;
      case Want::I64:
        *static_cast<int64_t*>(target(f, field)) = integer(v);
        return;
      case Want::OptI64: {
        auto& to = *static_cast<std::optional<int64_t>*>(target(f, field));
        if (v.is_null()) {
          to.reset();
        } else {
          to = integer(v);
        }
        return;
      }
      case Want::Bool:
        *static_cast<bool*>(target(f, field)) = v.as_bool();
        return;
      case Want::Text:
        *static_cast<std::string*>(target(f, field)) = v.take_string();
        return;
      case Want::OptText: {
        auto& to = *static_cast<std::optional<std::string>*>(target(f, field));
        if (v.is_null()) {
          to.reset();
        } else {
          to = v.take_string();
        }
        return;
      }
      case Want::Track:
        if (!v.is_null()) v.type_error(kTrack.expected);
        static_cast<std::optional<TrackPreference>*>(target(f, field))->reset();
        return;
      case Want::Tag:
        read_tag(f, v);
        return;
      case Want::MatchText:
        matches_[f.match].text[field] = v.take_string();
        return;
      case Want::Pending: {
        MatchState& m = matches_[f.match];
        if (v.kind() == Kind::String) {
          m.text[field] = v.take_string();
        } else {
          m.bad[field] = {v.kind(), {v.line(), v.column()}};
        }
        return;
      }
      case Want::Recorded:
        matches_[f.match].media_before = {v.kind(), {v.line(), v.column()}};
        return;
      case Want::Repeated:
        matches_[f.match].repeated[field] = Position{v.line(), v.column()};
        return;
      default:
        v.type_error(scalar_expected(want));
    }
  }

  // ---- matches ----

  void read_tag(Frame& f, const json::Value& v) {
    MatchState& m = matches_[f.match];
    // A variant index in place of the tag is refused: only the tag's text names a variant.
    if (v.kind() != Kind::String) v.type_error("a variant tag");
    const std::string& tag = v.as_string();
    for (size_t i = 0; i < m.shape->tag_count; ++i) {
      if (tag == m.shape->tags[i]) {
        m.tag = static_cast<int>(i);
        return;
      }
    }
    throw json::JsonError("unknown variant `" + tag + "`, expected " + m.shape->unknown_expected, v.line(), v.column());
  }

  Want match_place(Frame& f) {
    MatchState& m = matches_[f.match];
    const size_t at = f.count++;
    if (at == 0) return Want::Tag;
    const size_t place = at - 1;
    if (place >= m.shape->variant_sizes[m.tag]) return Want::Extra;
    const int slot = m.shape->variant_slots[m.tag][place];
    ++m.seen[slot];
    f.field = slot;
    return slot == kMediaSlot && m.shape == &kScopeShape ? Want::Media : Want::MatchText;
  }

  void match_key(Frame& f, const std::string& k) {
    MatchState& m = matches_[f.match];
    if (k == "type") {
      if (m.tag_seen) pending_ = "duplicate field `type`";
      m.tag_seen = true;
      f.next = Want::Tag;
      return;
    }
    int slot = -1;
    for (size_t i = 0; i < m.shape->slot_count; ++i) {
      if (k == m.shape->slots[i]) slot = static_cast<int>(i);
    }
    f.field = slot;
    if (slot < 0) {
      f.next = Want::Skip;
      return;
    }
    const bool media = m.shape == &kScopeShape && slot == kMediaSlot;
    const bool again = m.seen[slot]++ > 0;
    if (m.tag >= 0) {
      if (m.place_of(slot) < 0) {
        f.next = Want::Skip;
      } else {
        if (again) pending_ = "duplicate field `" + k + "`";
        f.next = media ? Want::Media : Want::MatchText;
      }
      return;
    }
    f.next = again ? Want::Repeated : media ? Want::Recorded : Want::Pending;
  }

  void finish_match(const Frame& f) {
    MatchState& m = matches_[f.match];
    const MatchShape& shape = *m.shape;
    if (f.array) {
      if (f.count == 0) fail_at_close(f, "missing field `type`");
      const size_t given = f.count - 1, wanted = shape.variant_sizes[m.tag];
      const char* variant = (&shape == &kMediaShape ? kMediaVariantNames : kScopeVariantNames)[m.tag];
      if (given < wanted) {
        fail_at_close(f, "invalid length " + std::to_string(given) + ", expected struct variant " + variant + " with " +
                             std::to_string(wanted) + (wanted == 1 ? " element" : " elements"));
      }
      if (given > wanted) {
        fail_at_close(f, "invalid length " + std::to_string(given) + ", expected " + std::to_string(wanted) +
                             (wanted == 1 ? " element" : " elements") + " in sequence");
      }
    } else {
      if (m.tag < 0) fail_at_close(f, "missing field `type`");
      for (size_t i = 0; i < shape.variant_sizes[m.tag]; ++i) {
        const int slot = shape.variant_slots[m.tag][i];
        const std::string name(shape.slots[slot]);
        if (m.repeated[slot])
          throw json::JsonError("duplicate field `" + name + "`", m.repeated[slot]->line, m.repeated[slot]->column);
        if (m.bad[slot])
          type_failure(m.bad[slot]->first, "a string", m.bad[slot]->second.line, m.bad[slot]->second.column);
        if (m.seen[slot] == 0) fail_at_close(f, "missing field `" + name + "`");
      }
      if (&shape == &kScopeShape && m.tag == 1 && m.media_before) replay_media(f);
    }
    if (&shape == &kMediaShape) {
      auto& to = *static_cast<MediaMatch*>(f.to);
      if (m.tag == 0) {
        to = LocalMedia{std::move(m.text[0]), std::move(m.text[1])};
      } else {
        to = ServerMedia{std::move(m.text[2]), std::move(m.text[3]), std::move(m.text[4])};
      }
    } else {
      auto& to = *static_cast<GlossaryMatch*>(f.to);
      if (m.tag == 0) {
        to = GlobalScope{};
      } else if (m.tag == 1) {
        to = EpisodeScope{std::move(m.media)};
      } else {
        to = SeriesScope{std::move(m.text[0]), std::move(m.text[1]), std::move(m.text[2])};
      }
    }
    --match_depth_;
  }

  // The "media" of a scope that named its variant only after it: read now by the same rules from
  // its own text, which the reader has passed, so nothing of it was kept while it waited.
  void replay_media(const Frame& f) {
    MatchState& m = matches_[f.match];
    const auto [kind, at] = *m.media_before;
    if (kind != Kind::Object && kind != Kind::Array) type_failure(kind, kMediaShape.expected, at.line, at.column);
    const size_t start = offset_of(at);
    const std::string_view media = text_.substr(start, close_of(at).offset + 1 - start);
    SnapshotReader reader(media, &m.media);
    try {
      json::read(media, json::ParseOptions{}, reader);
    } catch (const json::JsonError& e) {
      // Placed in the document's lines and columns.
      if (e.line() == 0) throw;
      throw json::JsonError(e.message(), at.line + e.line() - 1,
                            e.line() == 1 ? at.column + e.column() - 1 : e.column());
    }
  }

  // ---- ends of records ----

  void finish(const Frame& f) {
    switch (f.type) {
      case Want::Snapshot:
        finish_record(f, kSnapshot);
        return;
      case Want::Progress:
        finish_record(f, kProgress);
        return;
      case Want::Glossary:
        finish_record(f, kGlossary);
        return;
      case Want::Track:
        finish_record(f, kTrack);
        return;
      case Want::Media:
      case Want::Scope:
        finish_match(f);
        return;
      default:
        return;
    }
  }

  void finish_record(const Frame& f, const RecordShape& shape) {
    if (f.array) {
      if (f.count < shape.min_positional) {
        fail_at_close(f, "invalid length " + std::to_string(f.count) + ", expected struct " + shape.name + " with " +
                             std::to_string(shape.count) + " elements");
      }
      return;
    }
    const uint32_t missing = shape.required & ~f.seen;
    if (missing == 0) return;
    for (size_t i = 0; i < shape.count; ++i) {
      if ((missing >> i) & 1u) fail_at_close(f, "missing field `" + std::string(shape.fields[i]) + "`");
    }
  }

  // The byte offset of a position. Asked in document order, so the lines are counted once.
  size_t offset_of(Position p) const {
    if (p.line < cursor_line_) cursor_line_ = 1, cursor_start_ = 0;
    for (; cursor_line_ < p.line; ++cursor_line_) cursor_start_ = text_.find('\n', cursor_start_) + 1;
    return cursor_start_ + p.column - 1;
  }

  // Where the container opening at `p` closes: it is well-formed by now (the reader has passed it).
  json::TextPlace close_of(Position p) const {
    const size_t at = offset_of(p);
    return json::container_end(text_, at, p.line, cursor_start_);
  }

  // Fails at the container's closing bracket. Only a failure takes this walk.
  [[noreturn]] void fail_at_close(const Frame& f, const std::string& message) const {
    const json::TextPlace close = close_of(f.open);
    throw json::JsonError(message, close.line, close.column);
  }

  std::string_view text_;
  SyncSnapshot snapshot_;
  std::vector<Frame> frames_;
  std::array<MatchState, 2> matches_;
  int match_depth_ = 0;
  std::optional<std::string> pending_;  // a failure of the last key, raised at its value
  size_t skip_ = 0;                     // open containers of a skipped value
  mutable size_t cursor_line_ = 1;      // offset_of's last line and where it starts
  mutable size_t cursor_start_ = 0;
};

}  // namespace sync_document_detail
}  // namespace

// ---- match keys ------------------------------------------------------------------------------------

bool media_match_is_valid(const MediaMatch& m) {
  using namespace sync_document_detail;
  if (const auto* local = std::get_if<LocalMedia>(&m)) {
    return hex_digest(local->fingerprint) && hex_digest(local->verification);
  }
  const auto& server = std::get<ServerMedia>(m);
  return server_kind(server.kind) && identifier(server.server_id, 1, 128) && identifier(server.item_id, 1, 128);
}

bool glossary_match_is_valid(const GlossaryMatch& m) {
  using namespace sync_document_detail;
  if (std::holds_alternative<GlobalScope>(m)) return true;
  if (const auto* episode = std::get_if<EpisodeScope>(&m)) return media_match_is_valid(episode->media);
  const auto& series = std::get<SeriesScope>(m);
  return server_kind(series.kind) && identifier(series.server_id, 1, 128) && identifier(series.series_id, 1, 128);
}

void write_media_match(std::string& out, const MediaMatch& m) {
  if (const auto* local = std::get_if<LocalMedia>(&m)) {
    out += R"({"type":"local","fingerprint":)";
    json::write_string(out, local->fingerprint);
    out += R"(,"verification":)";
    json::write_string(out, local->verification);
  } else {
    const auto& server = std::get<ServerMedia>(m);
    out += R"({"type":"server","kind":)";
    json::write_string(out, server.kind);
    out += R"(,"server_id":)";
    json::write_string(out, server.server_id);
    out += R"(,"item_id":)";
    json::write_string(out, server.item_id);
  }
  out.push_back('}');
}

void write_glossary_match(std::string& out, const GlossaryMatch& m) {
  if (std::holds_alternative<GlobalScope>(m)) {
    out += R"({"type":"global"})";
    return;
  }
  if (const auto* episode = std::get_if<EpisodeScope>(&m)) {
    out += R"({"type":"episode","media":)";
    write_media_match(out, episode->media);
    out.push_back('}');
    return;
  }
  const auto& series = std::get<SeriesScope>(m);
  out += R"({"type":"series","kind":)";
  json::write_string(out, series.kind);
  out += R"(,"server_id":)";
  json::write_string(out, series.server_id);
  out += R"(,"series_id":)";
  json::write_string(out, series.series_id);
  out.push_back('}');
}

bool sync_device_id_is_valid(std::string_view id) { return sync_document_detail::identifier(id, 16, 128); }

// ---- the document ----------------------------------------------------------------------------------

void write_sync_progress(std::string& out, const SyncProgress& p) {
  using namespace sync_document_detail;
  out += R"({"media":)";
  write_media_match(out, p.media);
  out += R"(,"updated_ms":)";
  append_integer(out, p.updated_ms);
  out += R"(,"position_ms":)";
  append_integer(out, p.position_ms);
  out += R"(,"duration_ms":)";
  append_optional(out, p.duration_ms);
  out += p.finished ? R"(,"finished":true)" : R"(,"finished":false)";
  out += R"(,"audio_track":)";
  append_track(out, p.audio_track);
  out += R"(,"subtitle_track":)";
  append_track(out, p.subtitle_track);
  out += R"(,"sub_delay_ms":)";
  append_integer(out, p.sub_delay_ms);
  out += R"(,"audio_delay_ms":)";
  append_integer(out, p.audio_delay_ms);
  out.push_back('}');
}

void write_sync_glossary(std::string& out, const SyncGlossary& g) {
  using namespace sync_document_detail;
  out += R"({"scope":)";
  write_glossary_match(out, g.scope);
  out += R"(,"source":)";
  json::write_string(out, g.source);
  out += R"(,"target":)";
  json::write_string(out, g.target);
  out += g.enabled ? R"(,"enabled":true)" : R"(,"enabled":false)";
  out += R"(,"updated_ms":)";
  append_integer(out, g.updated_ms);
  out += R"(,"deleted_ms":)";
  append_optional(out, g.deleted_ms);
  out.push_back('}');
}

SyncSnapshot parse_sync_snapshot(std::string_view bytes) {
  using namespace sync_document_detail;
  if (bytes.size() > kMaxSyncDocumentBytes) invalid_snapshot();
  SnapshotReader reader(bytes);
  try {
    json::read(bytes, json::ParseOptions{}, reader);
  } catch (const json::JsonError& e) {
    throw StoreFailure::json(e.what());
  }
  SyncSnapshot snapshot = reader.take();
  validate(snapshot);
  return snapshot;
}

std::string encode_sync_snapshot(const SyncSnapshot& s) {
  using namespace sync_document_detail;
  std::string out;
  // Most records take 100 to 300 bytes; a document is never longer than the limit.
  out.reserve(std::min(kMaxSyncDocumentBytes + 1, 128 + 192 * (s.progress.size() + s.glossary.size())));
  out += R"({"schema_version":)";
  append_integer(out, s.schema_version);
  out += R"(,"device_id":)";
  json::write_string(out, s.device_id);
  out += R"(,"exported_ms":)";
  append_integer(out, s.exported_ms);
  out += R"(,"progress":[)";
  for (size_t i = 0; i < s.progress.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_sync_progress(out, s.progress[i]);
  }
  out += R"(],"glossary":[)";
  for (size_t i = 0; i < s.glossary.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_sync_glossary(out, s.glossary[i]);
  }
  out += "]}";
  // What this device publishes, every other device must read. Reading it back would refuse
  // exactly this: more than the document's bytes; text that is not strict UTF-8 (the writer
  // copies every byte from 0x80 as it is and writes only ASCII around the texts, so the whole
  // document is UTF-8 exactly when every text is); else, since such a document reads back to
  // these very records, the rules on them. Checked in that order: the rules assume UTF-8.
  if (out.size() > kMaxSyncDocumentBytes || !text::isValidUtf8(out)) invalid_snapshot();
  validate(s);
  return out;
}

}  // namespace zandrel::storage

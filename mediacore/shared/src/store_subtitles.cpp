// The subtitle cache: cue lists as compact JSON text and downloaded documents as BLOBs, sized
// and stamped by the schema's triggers, evicted in the order of the accounting index.
#include "zandrel/shared/store_subtitles.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <sqlite3.h>
#include <string>
#include <utility>

#include "store_json_rows.h"
#include "zandrel/shared/json.h"

namespace zandrel::storage {

namespace {
namespace subtitle_detail {

enum class SubtitleEntryKind : int64_t { Cues = 0, Document = 1 };

struct EntryRef {
  SubtitleEntryKind kind;
  std::string_view cache_key;
  std::string_view language;
};

struct Victim {
  SubtitleEntryKind kind;
  std::string cache_key;
  std::string language;
};

uint64_t effective_quota(uint64_t stored) { return std::clamp(stored, kSubtitleQuotaMin, kSubtitleQuotaMax); }

// Quotas, sizes and counts are never negative; a stored one that is comes from outside the store.
uint64_t non_negative(const Statement& row, int column) {
  const int64_t v = row.i64(column);
  if (v < 0) {
    throw StoreFailure::sql("Integer " + std::to_string(v) + " out of range at index: " + std::to_string(column) +
                            ", name: " + sqlite3_column_name(row.raw(), column) + " (expected a non-negative integer)");
  }
  return static_cast<uint64_t>(v);
}

[[noreturn]] void no_rows() { throw StoreFailure::sql("Query returned no rows"); }

uint64_t read_stored_quota(Connection& c) {
  Statement st = c.prepare("SELECT quota_bytes FROM subtitle_quota WHERE id=1");
  if (!st.step()) no_rows();
  return non_negative(st, 0);
}

SubtitleCacheUsage read_subtitle_cache_stats(Connection& c) {
  SubtitleCacheUsage u;
  {
    Statement st = c.prepare("SELECT coalesce(sum(size_bytes),0),count(*) FROM subtitle_lru");
    if (!st.step()) no_rows();
    u.size_bytes = non_negative(st, 0);
    u.entries = non_negative(st, 1);
  }
  u.quota_bytes = effective_quota(read_stored_quota(c));
  return u;
}

const char* delete_statement(SubtitleEntryKind kind) {
  return kind == SubtitleEntryKind::Cues ? "DELETE FROM subtitle_cache WHERE cache_key=?1 AND language=?2"
                                         : "DELETE FROM subtitle_payload WHERE cache_key=?1 AND language=?2";
}

// Removes least recently used entries, never `keep`, until the total fits the quota.
SubtitleCacheUsage evict_subtitle_entries(Connection& c, const std::optional<EntryRef>& keep) {
  SubtitleCacheUsage u = read_subtitle_cache_stats(c);
  if (u.size_bytes <= u.quota_bytes) return u;
  std::vector<Victim> victims;
  {
    Statement scan = c.prepare(
        "SELECT kind,cache_key,language,size_bytes FROM subtitle_lru\n"
        "       ORDER BY last_accessed_ms ASC,kind,cache_key,language");
    while (u.size_bytes > u.quota_bytes) {
      if (!scan.step()) no_rows();  // nothing deleted yet
      const int64_t kind = scan.i64(0);
      if (kind != 0 && kind != 1) throw StoreFailure::sql("unknown subtitle entry kind " + std::to_string(kind));
      Victim v{static_cast<SubtitleEntryKind>(kind), scan.text(1), scan.text(2)};
      const uint64_t size = non_negative(scan, 3);
      if (keep && keep->kind == v.kind && keep->cache_key == v.cache_key && keep->language == v.language) continue;
      // The total is the sum over these very rows, so it never drops below zero.
      u.size_bytes -= size;
      u.entries -= 1;
      victims.push_back(std::move(v));
    }
  }  // the scan is reset before the first delete
  std::optional<Statement> deletes[2];
  for (const Victim& v : victims) {
    auto& st = deletes[static_cast<int>(v.kind)];
    if (!st) st.emplace(c.prepare(delete_statement(v.kind)));
    st->bind_borrowed(1, v.cache_key).bind_borrowed(2, v.language).run();
    st->reset();
  }
  return u;
}

void touch_subtitle_entry(Connection& c, const EntryRef& e) {
  c.prepare(
       "UPDATE subtitle_quota SET accessed_ms=max(accessed_ms+1,CAST(unixepoch('subsec')*1000 AS INTEGER)) "
       "WHERE id=1")
      .run();
  c.prepare(
       "UPDATE subtitle_lru SET last_accessed_ms=(SELECT accessed_ms FROM subtitle_quota WHERE id=1)\n"
       "       WHERE kind=?1 AND cache_key=?2 AND language=?3")
      .bind(1, static_cast<int64_t>(e.kind))
      .bind(2, e.cache_key)
      .bind(3, e.language)
      .run();
}

// The content is bound without a copy: a document may be as large as the quota.
template <class Bind>
void store_subtitle_content(Store& s, const EntryRef& e, uint64_t size, Bind&& bind_content) {
  s.locked([&](Connection& c) {
    Transaction tx(c, Transaction::Kind::Immediate);
    if (size > effective_quota(read_stored_quota(c))) throw StoreFailure::io(kSubtitleQuotaExceeded);
    {
      Statement st =
          c.prepare(e.kind == SubtitleEntryKind::Cues ? "INSERT OR REPLACE INTO subtitle_cache VALUES (?1,?2,?3)"
                                                      : "INSERT OR REPLACE INTO subtitle_payload VALUES (?1,?2,?3)");
      st.bind(1, e.cache_key).bind(2, e.language);
      bind_content(st);
      st.run();
    }
    evict_subtitle_entries(c, e);
    tx.commit();
  });
}

// The commits made while it lives are not waited onto the disk; the connection's own level is
// back afterwards. Under WAL the file stays consistent: a power cut may only forget the last
// such commits, and the next synced commit carries them.
class UnsyncedCommits {
 public:
  explicit UnsyncedCommits(Connection& c) : c_(c) {
    Statement level = c.prepare("PRAGMA synchronous");
    if (!level.step()) no_rows();
    previous_ = level.i64(0);
    if (previous_ > kNormal) c.exec("PRAGMA synchronous=NORMAL");
  }
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;
  ~UnsyncedCommits() {
    if (previous_ <= kNormal) return;
    // Outside any transaction (the level cannot change inside one), so this does not fail.
    const std::string restore = "PRAGMA synchronous=" + std::to_string(previous_);
    sqlite3_exec(c_.raw(), restore.c_str(), nullptr, nullptr, nullptr);
  }

 private:
  static constexpr int64_t kNormal = 1;
  Connection& c_;
  int64_t previous_ = 0;
};

// Reads an entry's content and stamps it as used, in one IMMEDIATE transaction. The stamp is
// only the eviction order's hint, so its commit does not wait for the disk.
template <class Read>
auto load_subtitle_content(Store& s, const EntryRef& e, Read&& read_content) {
  return s.locked([&](Connection& c) {
    const UnsyncedCommits unsynced(c);
    Transaction tx(c, Transaction::Kind::Immediate);
    decltype(read_content(std::declval<const Statement&>())) content;
    {
      Statement st = c.prepare(e.kind == SubtitleEntryKind::Cues
                                   ? "SELECT cues FROM subtitle_cache WHERE cache_key=?1 AND language=?2"
                                   : "SELECT body FROM subtitle_payload WHERE cache_key=?1 AND language=?2");
      st.bind(1, e.cache_key).bind(2, e.language);
      if (st.step()) content = read_content(st);
    }
    if (content) touch_subtitle_entry(c, e);
    tx.commit();
    return content;
  });
}

// ---- The stored cue list ----

void append_number(std::string& out, auto v) {
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

constexpr std::array<std::string_view, 6> kCueFields = {"id",   "start_ms",        "end_ms",
                                                        "text", "translated_text", "is_final"};
constexpr int kUnknownField = -1;
constexpr unsigned kRequiredFields = 0b101111;  // all but translated_text

// Reads the list from the reader's events: no tree of the document is built.
class CueListReader : public json::Events {
 public:
  std::vector<StoredCue> cues;

  void begin(json::Value::Kind k, size_t line, size_t column) override {
    switch (state_) {
      case State::Start:
        if (k != json::Value::Kind::Array) wrong_type(k, "a list of cues", line, column);
        state_ = State::List;
        return;
      case State::List:
        cues.emplace_back();
        keys_.clear();
        line_ = line;
        column_ = column;
        state_ = k == json::Value::Kind::Object ? State::Object : State::Tuple;
        return;
      case State::Object:
        if (duplicate_) duplicate(line, column);
        if (field_ != kUnknownField) wrong_type(k, expected(field_), line, column);
        skip_depth_ = 1;
        state_ = State::Skip;
        return;
      case State::Tuple:
        if (next_index_ >= kCueFields.size()) too_long(line, column);
        wrong_type(k, expected(static_cast<int>(next_index_)), line, column);
      case State::Skip:
        ++skip_depth_;
        return;
      case State::Done:
        return;  // the reader itself refuses anything after the list
    }
  }

  void key(std::string&& k) override {
    if (state_ != State::Object) return;
    field_ = json_rows::column_of(kCueFields, k);
    // Refused at the value, whose position the reader gives.
    if (keys_.repeated(field_, k)) duplicate_ = std::move(k);
  }

  void scalar(json::Value&& v) override {
    switch (state_) {
      case State::Start:
        wrong_type(v.kind(), "a list of cues", v.line(), v.column());
      case State::List:
        wrong_type(v.kind(), "a cue object or array", v.line(), v.column());
      case State::Object:
        if (duplicate_) duplicate(v.line(), v.column());
        if (field_ != kUnknownField) assign(field_, v);
        return;
      case State::Tuple:
        if (next_index_ >= kCueFields.size()) too_long(v.line(), v.column());
        assign(static_cast<int>(next_index_++), v);
        return;
      case State::Skip:
      case State::Done:
        return;
    }
  }

  void end() override {
    switch (state_) {
      case State::List:
        state_ = State::Done;
        return;
      case State::Object:
        for (size_t i = 0; i < kCueFields.size(); ++i) {
          if ((kRequiredFields >> i & 1) && !keys_.has(static_cast<int>(i))) {
            throw json::JsonError("missing field `" + std::string(kCueFields[i]) + "`", line_, column_);
          }
        }
        state_ = State::List;
        return;
      case State::Tuple:
        if (next_index_ != kCueFields.size()) {
          throw json::JsonError("invalid length " + std::to_string(next_index_) + ", expected an array of 6 values",
                                line_, column_);
        }
        next_index_ = 0;
        state_ = State::List;
        return;
      case State::Skip:
        if (--skip_depth_ == 0) state_ = State::Object;
        return;
      case State::Start:
      case State::Done:
        return;
    }
  }

 private:
  enum class State { Start, List, Object, Tuple, Skip, Done };

  static const char* expected(int field) {
    static constexpr const char* kExpected[] = {"an integer", "an integer",       "an integer",
                                                "a string",   "a string or null", "a boolean"};
    return kExpected[field];
  }

  [[noreturn]] static void wrong_type(json::Value::Kind k, const char* expected, size_t line, size_t column) {
    json_rows::wrong_type(k, expected, line, column);
  }

  [[noreturn]] void duplicate(size_t line, size_t column) const {
    throw json::JsonError("duplicate key `" + *duplicate_ + "`", line, column);
  }

  [[noreturn]] void too_long(size_t line, size_t column) const {
    throw json::JsonError("invalid length " + std::to_string(next_index_ + 1) + ", expected an array of 6 values", line,
                          column);
  }

  void assign(int field, const json::Value& v) {
    StoredCue& c = cues.back();
    if (field < 3 && v.kind() != json::Value::Kind::Number) wrong_type(v.kind(), expected(field), v.line(), v.column());
    switch (field) {
      case 0:
        c.id = v.as_u64();
        break;
      case 1:
        c.start_ms = v.as_i64();
        break;
      case 2:
        c.end_ms = v.as_i64();
        break;
      case 3:
        c.text = v.as_string();
        break;
      case 4:
        if (v.is_null()) {
          c.translated_text.reset();
        } else if (v.kind() == json::Value::Kind::String) {
          c.translated_text = v.as_string();
        } else {
          v.type_error("a string or null");
        }
        break;
      default:
        c.is_final = v.as_bool();
    }
  }

  State state_ = State::Start;
  int field_ = kUnknownField;
  json_rows::RowKeys keys_;  // the members of the current cue object
  std::optional<std::string> duplicate_;
  size_t next_index_ = 0;
  size_t skip_depth_ = 0;
  size_t line_ = 0;  // where the current cue began
  size_t column_ = 0;
};

}  // namespace subtitle_detail
}  // namespace

using subtitle_detail::EntryRef;
using subtitle_detail::SubtitleEntryKind;

std::string write_cue_list_json(const std::vector<StoredCue>& cues) {
  std::string out;
  size_t estimate = 2;
  for (const StoredCue& c : cues) estimate += 120 + c.text.size() + (c.translated_text ? c.translated_text->size() : 0);
  out.reserve(estimate);
  out.push_back('[');
  for (size_t i = 0; i < cues.size(); ++i) {
    const StoredCue& c = cues[i];
    if (i) out.push_back(',');
    out += "{\"id\":";
    subtitle_detail::append_number(out, c.id);
    out += ",\"start_ms\":";
    subtitle_detail::append_number(out, c.start_ms);
    out += ",\"end_ms\":";
    subtitle_detail::append_number(out, c.end_ms);
    out += ",\"text\":";
    json::write_string(out, c.text);
    out += ",\"translated_text\":";
    if (c.translated_text) {
      json::write_string(out, *c.translated_text);
    } else {
      out += "null";
    }
    out += c.is_final ? ",\"is_final\":true}" : ",\"is_final\":false}";
  }
  out.push_back(']');
  return out;
}

std::vector<StoredCue> read_cue_list_json(std::string_view text) {
  const json::ParseOptions options;  // repeated members are refused by the cue reader itself
  subtitle_detail::CueListReader reader;
  try {
    json::read(text, options, reader);
  } catch (const json::JsonError& e) {
    throw StoreFailure::json(e.what());
  }
  return std::move(reader.cues);
}

void save_cached_subtitles(Store& s, std::string_view cache_key, std::string_view language,
                           const std::vector<StoredCue>& cues) {
  const std::string json = write_cue_list_json(cues);  // before the lock
  subtitle_detail::store_subtitle_content(s, EntryRef{SubtitleEntryKind::Cues, cache_key, language}, json.size(),
                                          [&](Statement& st) { st.bind_borrowed(3, json); });
}

std::vector<StoredCue> load_cached_subtitles(Store& s, std::string_view cache_key, std::string_view language) {
  std::optional<std::string> json = subtitle_detail::load_subtitle_content(
      s, EntryRef{SubtitleEntryKind::Cues, cache_key, language},
      [](const Statement& st) -> std::optional<std::string> { return st.text(0); });
  if (!json) return {};
  return read_cue_list_json(*json);  // after the lock: the stamp stays even when this fails
}

void save_downloaded_subtitle(Store& s, std::string_view key, std::string_view format, std::span<const uint8_t> body) {
  subtitle_detail::store_subtitle_content(s, EntryRef{SubtitleEntryKind::Document, key, format}, body.size(),
                                          [&](Statement& st) { st.bind_blob_borrowed(3, body); });
}

std::optional<std::vector<uint8_t>> load_downloaded_subtitle(Store& s, std::string_view key, std::string_view format) {
  return subtitle_detail::load_subtitle_content(
      s, EntryRef{SubtitleEntryKind::Document, key, format},
      [](const Statement& st) -> std::optional<std::vector<uint8_t>> { return st.blob(0); });
}

void clear_subtitle_cache(Store& s) {
  s.locked([](Connection& c) {
    Transaction tx(c, Transaction::Kind::Immediate);
    c.exec("DELETE FROM subtitle_cache; DELETE FROM subtitle_payload;");
    tx.commit();
  });
}

SubtitleCacheUsage subtitle_cache_stats(Store& s) {
  return s.locked([](Connection& c) { return subtitle_detail::read_subtitle_cache_stats(c); });
}

SubtitleCacheUsage set_subtitle_cache_quota(Store& s, uint64_t bytes) {
  return s.locked([&](Connection& c) {
    Transaction tx(c, Transaction::Kind::Immediate);
    const uint64_t old_quota = subtitle_detail::effective_quota(subtitle_detail::read_stored_quota(c));
    const uint64_t quota = std::clamp(bytes, kSubtitleQuotaMin, kSubtitleQuotaMax);
    c.prepare("UPDATE subtitle_quota SET quota_bytes=?1 WHERE id=1").bind(1, static_cast<int64_t>(quota)).run();
    SubtitleCacheUsage u = quota < old_quota ? subtitle_detail::evict_subtitle_entries(c, std::nullopt)
                                             : subtitle_detail::read_subtitle_cache_stats(c);
    tx.commit();
    return u;
  });
}

}  // namespace zandrel::storage

// Watch progress and playback history: one row per identity in watch_progress, beside its
// media_file row; track preferences as compact JSON in text columns.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>

#include "platform/text.h"
#include "store_json_rows.h"
#include "zandrel/shared/json.h"
#include "zandrel/shared/store.h"

namespace zandrel::storage {

namespace {

const std::string kSelectOne = std::string("SELECT ") + kProgressColumns + " FROM watch_progress WHERE identity_key=?1";
const std::string kSelectRecent =
    std::string("SELECT ") + kProgressColumns + " FROM watch_progress ORDER BY updated_ms DESC, rowid DESC LIMIT ?1";
const std::string kInsertRow = std::string("INSERT OR REPLACE INTO watch_progress (") + kProgressColumns +
                               ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";

constexpr std::array<std::string_view, 4> kTrackFields = {"language", "title", "codec", "stream_index"};

// Reads the track form straight from the reader's events: the object (keys in any order,
// unknown ones skipped with their values, none twice) or the array of two to four values.
class TrackReader final : public json::Events {
 public:
  TrackPreference take() {
    if (!title_) throw json::JsonError("missing field `title`", line_, column_);
    t_.title = std::move(*title_);
    return std::move(t_);
  }

  void begin(json::Value::Kind k, size_t line, size_t column) override {
    if (depth_++ == 0) {
      array_ = k == json::Value::Kind::Array;
      line_ = line;
      column_ = column;
      return;
    }
    if (depth_ == 2 && array_) {
      if (index_ > 3) throw json::JsonError("trailing elements, expected at most 4", line, column);
      field_ = index_++;
    }
    if (depth_ == 2 && field_ >= 0) {
      json::Value shape = json::Value::object();
      if (k == json::Value::Kind::Array) shape = json::Value::array();
      take_field(std::move(shape), line, column);
    }
  }
  void key(std::string&& k) override {
    if (depth_ != 1) return;
    field_ = json_rows::column_of(kTrackFields, k);
    if (keys_.repeated(field_, k)) throw json::JsonError("duplicate field `" + k + "`", line_, column_);
  }
  void scalar(json::Value&& v) override {
    if (depth_ == 0) v.type_error("a track preference object or array");
    if (depth_ != 1) return;
    if (array_) {
      if (index_ > 3) throw json::JsonError("trailing elements, expected at most 4", v.line(), v.column());
      field_ = index_++;
    }
    if (field_ >= 0) take_field(std::move(v), v.line(), v.column());
  }
  void end() override {
    if (--depth_ == 0 && array_ && index_ < 2) {
      throw json::JsonError("invalid length " + std::to_string(index_) + ", expected 2 to 4 elements", line_, column_);
    }
  }

 private:
  void take_field(json::Value&& v, size_t, size_t) {
    switch (field_) {
      case 0:
        if (!v.is_null()) t_.language = v.as_string();
        break;
      case 1:
        if (v.is_null()) v.type_error("a string for `title`");
        title_ = v.as_string();
        break;
      case 2:
        if (!v.is_null()) t_.codec = v.as_string();
        break;
      case 3:
        if (!v.is_null()) t_.stream_index = v.as_i64();
        break;
    }
  }

  TrackPreference t_;
  std::optional<std::string> title_;
  json_rows::RowKeys keys_;
  int depth_ = 0;
  int field_ = -1;
  int index_ = 0;
  bool array_ = false;
  size_t line_ = 1;
  size_t column_ = 1;
};

// The form the writer stores, read without the general reader: the four keys in their order,
// strings without escapes, a plain integer. Anything else (and every fault) is left to the
// general reader, so both accept and refuse the same texts.
class StoredTrack {
 public:
  explicit StoredTrack(std::string_view t) : t_(t) {}

  // False when the text is not in that form; `out` is then partly filled.
  bool read(StoredTrackView& out) {
    if (!word("{\"language\":")) return false;
    if (!word("null") && !string(out.language.emplace())) return false;
    if (!word(",\"title\":") || !string(out.title)) return false;
    if (word(",\"codec\":") && !string(out.codec.emplace())) return false;
    if (word(",\"stream_index\":") && !integer(out.stream_index.emplace())) return false;
    return word("}") && pos_ == t_.size();
  }

 private:
  template <size_t N>
  bool word(const char (&w)[N]) {
    if (t_.size() - pos_ < N - 1 || std::memcmp(t_.data() + pos_, w, N - 1) != 0) return false;
    pos_ += N - 1;
    return true;
  }
  bool string(std::string_view& out) {
    if (!word("\"")) return false;
    const size_t from = pos_;
    while (pos_ < t_.size()) {
      // Names are mostly plain ASCII: the shared scan skips to the first byte that needs a look.
      pos_ = text::jsonPlainRunEnd(t_, pos_, true);
      if (pos_ == t_.size()) break;
      const auto c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        out = t_.substr(from, pos_ - from);
        ++pos_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      char32_t cp = 0;
      const size_t n =
          text::decodeUtf8Sequence(reinterpret_cast<const unsigned char*>(t_.data()) + pos_, t_.size() - pos_, cp);
      if (n == 0) return false;
      pos_ += n;
    }
    return false;
  }
  // At most 18 digits: never outside the 64-bit range.
  bool integer(int64_t& out) {
    const bool negative = word("-");
    const size_t from = pos_;
    int64_t v = 0;
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9' && pos_ - from < 18) v = v * 10 + (t_[pos_++] - '0');
    const size_t digits = pos_ - from;
    if (digits == 0 || (digits > 1 && t_[from] == '0')) return false;
    if (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') return false;
    out = negative ? -v : v;
    return true;
  }

  std::string_view t_;
  size_t pos_ = 0;
};

}  // namespace

bool reaches_finish(int64_t position_ms, std::optional<int64_t> duration_ms) {
  if (!duration_ms || *duration_ms <= 0 || position_ms <= 0) return false;
  using u128 = unsigned __int128;
  return static_cast<u128>(position_ms) * 100 >= static_cast<u128>(*duration_ms) * 95;
}

int64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

std::string write_track_preference_json(const TrackPreference& t) {
  std::string out = "{\"language\":";
  if (t.language) {
    json::write_string(out, *t.language);
  } else {
    out += "null";
  }
  out += ",\"title\":";
  json::write_string(out, t.title);
  if (t.codec) {
    out += ",\"codec\":";
    json::write_string(out, *t.codec);
  }
  if (t.stream_index) out += ",\"stream_index\":" + std::to_string(*t.stream_index);
  out.push_back('}');
  return out;
}

bool read_stored_track(std::string_view text, StoredTrackView& out) {
  out = StoredTrackView{};
  return StoredTrack(text).read(out);
}

TrackPreference read_track_preference_json(std::string_view text) {
  if (StoredTrackView v; read_stored_track(text, v)) {
    TrackPreference stored;
    if (v.language) stored.language.emplace(*v.language);
    stored.title.assign(v.title);
    if (v.codec) stored.codec.emplace(*v.codec);
    stored.stream_index = v.stream_index;
    return stored;
  }
  TrackReader reader;
  json::read(text, json::ParseOptions{}, reader);
  return reader.take();
}

std::optional<TrackPreference> read_track_column(const Statement& row, int column) {
  const std::optional<std::string_view> text = row.optional_text_view(column);
  if (!text) return std::nullopt;
  try {
    return read_track_preference_json(*text);
  } catch (const json::JsonError& e) {
    throw StoreFailure::sql("Conversion error from type Text at index: " + std::to_string(column) +
                            ", invalid track preference: " + e.what());
  }
}

void write_progress_row(Connection& c, const WatchProgress& p, int64_t updated_ms) {
  std::optional<std::string> audio, subtitle;
  if (p.audio_track) audio = write_track_preference_json(*p.audio_track);
  if (p.subtitle_track) subtitle = write_track_preference_json(*p.subtitle_track);
  Statement st = c.prepare(kInsertRow);
  st.bind(1, std::string_view(p.identity_key))
      .bind(2, std::string_view(p.path))
      .bind(3, p.position_ms)
      .bind(4, p.duration_ms)
      .bind(5, int64_t{p.finished ? 1 : 0})
      .bind(6, audio)
      .bind(7, subtitle)
      .bind(8, p.sub_delay_ms)
      .bind(9, std::clamp<int64_t>(p.audio_delay_ms, -2000, 2000))
      .bind(10, updated_ms);
  st.run();
}

HistoryEntry read_progress_row(const Statement& row) {
  HistoryEntry h;
  h.updated_ms = read_progress_row_into(row, h.progress);
  return h;
}

void record_progress(Store& s, WatchProgress entry) {
  entry.position_ms = std::max<int64_t>(entry.position_ms, 0);
  entry.finished = entry.finished || reaches_finish(entry.position_ms, entry.duration_ms);
  const int64_t updated_ms = wall_clock_ms();
  s.locked([&](Connection& c) {
    Transaction tx(c, Transaction::Kind::Immediate);
    c.prepare(
         "INSERT INTO media_file (identity_key,path) VALUES (?1,?2) ON CONFLICT(identity_key) DO UPDATE SET "
         "path=excluded.path")
        .bind(1, std::string_view(entry.identity_key))
        .bind(2, std::string_view(entry.path))
        .run();
    write_progress_row(c, entry, updated_ms);
    tx.commit();
  });
}

std::optional<HistoryEntry> history_item(Store& s, std::string_view identity_key) {
  return s.locked([&](Connection& c) -> std::optional<HistoryEntry> {
    Statement st = c.prepare(kSelectOne);
    st.bind(1, identity_key);
    if (!st.step()) return std::nullopt;
    return read_progress_row(st);
  });
}

std::optional<WatchProgress> get_progress(Store& s, std::string_view identity_key) {
  auto h = history_item(s, identity_key);
  if (!h) return std::nullopt;
  return std::move(h->progress);
}

void for_each_recent(Store& s, uint32_t limit, const std::function<void(const Statement&)>& row) {
  s.locked([&](Connection& c) {
    Statement st = c.prepare(kSelectRecent);
    st.bind(1, static_cast<int64_t>(limit));
    while (st.step()) row(st);
  });
}

std::vector<HistoryEntry> recent_history(Store& s, uint32_t limit) {
  std::vector<HistoryEntry> out;
  for_each_recent(s, limit, [&](const Statement& row) { out.push_back(read_progress_row(row)); });
  return out;
}

void forget_history(Store& s, const std::optional<std::string>& identity_key) {
  s.locked([&](Connection& c) {
    if (identity_key) {
      c.prepare("DELETE FROM watch_progress WHERE identity_key = ?1").bind(1, std::string_view(*identity_key)).run();
    } else {
      c.prepare("DELETE FROM watch_progress").run();
    }
  });
}

}  // namespace zandrel::storage

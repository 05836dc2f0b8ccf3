#include "zandrel/player/media_store.h"

#include <algorithm>
#include <utility>

#include "zandrel/shared/library_rules.h"
#include "zandrel/shared/store_glossary.h"
#include "zandrel/shared/store_library.h"
#include "zandrel/shared/store_subtitles.h"
#include "zandrel/shared/store_sync.h"

namespace zandrel::store {

namespace {

// Every store failure reaches the host as its display text.
template <class F>
decltype(auto) guarded(F&& f) {
  try {
    return f();
  } catch (const storage::StoreFailure& e) {
    throw StoreError{StoreError::Storage{e.what()}};
  }
}

std::optional<storage::TrackPreference> to_store(const std::optional<player::TrackPreference>& t) {
  if (!t) return std::nullopt;
  return storage::TrackPreference{t->language, t->title, t->codec, t->stream_index};
}
std::optional<player::TrackPreference> to_host(std::optional<storage::TrackPreference>&& t) {
  if (!t) return std::nullopt;
  return player::TrackPreference{std::move(t->language), std::move(t->title), std::move(t->codec), t->stream_index};
}

storage::WatchProgress to_store(WatchProgressRecord r) {
  return storage::WatchProgress{
      std::move(r.identity_key), std::move(r.path),          r.position_ms,  r.duration_ms,   r.finished,
      to_store(r.audio_track),   to_store(r.subtitle_track), r.sub_delay_ms, r.audio_delay_ms};
}
WatchProgressRecord to_host(storage::WatchProgress&& p) {
  return WatchProgressRecord{std::move(p.identity_key),
                             std::move(p.path),
                             p.position_ms,
                             p.duration_ms,
                             p.finished,
                             to_host(std::move(p.audio_track)),
                             to_host(std::move(p.subtitle_track)),
                             p.sub_delay_ms,
                             p.audio_delay_ms};
}
HistoryItem to_host(storage::HistoryEntry&& h) { return HistoryItem{to_host(std::move(h.progress)), h.updated_ms}; }

GlossaryEntry to_host(storage::GlossaryRow&& g) {
  return GlossaryEntry{g.id, std::move(g.scope_key), std::move(g.source), std::move(g.target), g.enabled, g.updated_ms};
}
std::vector<GlossaryEntry> to_host(std::vector<storage::GlossaryRow>&& rows) {
  std::vector<GlossaryEntry> out;
  out.reserve(rows.size());
  for (auto& g : rows) out.push_back(to_host(std::move(g)));
  return out;
}
SubtitleCacheStats to_host(const storage::SubtitleCacheUsage& u) {
  return SubtitleCacheStats{u.size_bytes, u.entries, u.quota_bytes};
}
SyncChanges to_host(const storage::SyncRunCounts& c) {
  return SyncChanges{c.progress, c.glossary, c.published_progress, c.published_glossary};
}
std::string_view text_of(const ffi::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

void write_optional_text(ffi::Writer& w, const std::optional<std::string_view>& text) {
  w.u8(text ? 1 : 0);
  if (text) w.string(*text);
}

// A track column as the host's optional track preference: the stored form is copied from
// SQLite's text as it stands; every other form goes through the general reader.
void write_track_column(ffi::Writer& w, const storage::Statement& row, int column) {
  const std::optional<std::string_view> text = row.optional_text_view(column);
  w.u8(text ? 1 : 0);
  if (!text) return;
  if (storage::StoredTrackView v; storage::read_stored_track(*text, v)) {
    write_optional_text(w, v.language);
    w.string(v.title);
    write_optional_text(w, v.codec);
    ffi::Codec<std::optional<int64_t>>::write(w, v.stream_index);
  } else {
    ffi::Codec<player::TrackPreference>::write(w, *to_host(storage::read_track_column(row, column)));
  }
}

// A row of the progress columns as the host's HistoryItem, field for field in its wire order.
void write_history_row(ffi::Writer& w, const storage::Statement& row) {
  w.string(row.text_view(0));
  w.string(row.text_view(1));
  w.i64(row.i64(2));
  ffi::Codec<std::optional<int64_t>>::write(w, row.optional_i64(3));
  w.boolean(row.i64(4) != 0);
  write_track_column(w, row, 5);
  write_track_column(w, row, 6);
  w.i64(row.i64(7));
  w.i64(row.i64(8));
  w.i64(row.i64(9));
}

}  // namespace

ffi::Ref<MediaStore> MediaStore::ctor_open(std::string db_path) {
  return guarded([&] { return ffi::Ref<MediaStore>::make(storage::Store::open(db_path)); });
}

std::string MediaStore::media_identity(std::string path, std::optional<std::string> cache_key) {
  if (cache_key) return external_media_identity(std::move(*cache_key));
  // Hashing needs no database: no lock is taken.
  return guarded([&] { return storage::fingerprint_local_file(path); });
}

int64_t MediaStore::resume_position(WatchProgressRecord entry) { return resume_threshold(entry); }

void MediaStore::record_progress(WatchProgressRecord entry) {
  guarded([&] { storage::record_progress(*store_, to_store(std::move(entry))); });
}

std::optional<WatchProgressRecord> MediaStore::get_progress(std::string identity_key) {
  return guarded([&]() -> std::optional<WatchProgressRecord> {
    auto p = storage::get_progress(*store_, identity_key);
    if (!p) return std::nullopt;
    return to_host(std::move(*p));
  });
}

std::optional<HistoryItem> MediaStore::history_item(std::string identity_key) {
  return guarded([&]() -> std::optional<HistoryItem> {
    auto h = storage::history_item(*store_, identity_key);
    if (!h) return std::nullopt;
    return to_host(std::move(*h));
  });
}

ffi::Written<std::vector<HistoryItem>> MediaStore::recent_history(uint32_t limit) {
  return guarded([&] {
    ffi::Writer w;
    const size_t count_at = w.size();
    w.length(0);
    size_t count = 0;
    storage::for_each_recent(*store_, limit, [&](const storage::Statement& row) {
      write_history_row(w, row);
      ++count;
    });
    w.length_at(count_at, count);
    return ffi::Written<std::vector<HistoryItem>>(w);
  });
}

void MediaStore::forget_history(std::optional<std::string> identity_key) {
  guarded([&] { storage::forget_history(*store_, identity_key); });
}

std::optional<std::string> MediaStore::load_setting(std::string key) {
  return guarded([&] { return storage::load_setting(*store_, key); });
}

void MediaStore::save_setting(std::string key, std::string value_json) {
  guarded([&] { storage::save_setting(*store_, key, value_json); });
}

std::vector<Playlist> MediaStore::list_playlists() {
  return guarded([&] {
    auto rows = storage::list_playlists(*store_);
    std::vector<Playlist> out;
    out.reserve(rows.size());
    for (auto& p : rows) out.push_back(Playlist{p.id, std::move(p.title)});
    return out;
  });
}

std::vector<std::string> MediaStore::playlist_items(int64_t id) {
  return guarded([&] { return storage::playlist_items(*store_, id); });
}

int64_t MediaStore::create_playlist(std::string title, std::vector<std::string> paths) {
  return guarded([&] { return storage::create_playlist(*store_, title, paths); });
}

int64_t MediaStore::replace_playlist(std::string title, std::vector<std::string> paths) {
  return guarded([&] { return storage::replace_playlist(*store_, title, paths); });
}

int64_t MediaStore::add_library_folder(std::string path, std::optional<ffi::Bytes> bookmark) {
  return guarded([&] { return storage::add_library_folder(*store_, path, bookmark); });
}

std::vector<LibraryFolder> MediaStore::library_folders() {
  return guarded([&] {
    auto rows = storage::library_folders(*store_);
    std::vector<LibraryFolder> out;
    out.reserve(rows.size());
    for (auto& f : rows) out.push_back(LibraryFolder{f.id, std::move(f.path), std::move(f.bookmark)});
    return out;
  });
}

std::vector<LibraryItem> MediaStore::list_library_items(std::optional<int64_t> folder_id) {
  return guarded([&] {
    auto rows = storage::list_library_items(*store_, folder_id);
    std::vector<LibraryItem> out;
    out.reserve(rows.size());
    for (auto& i : rows) out.push_back(LibraryItem{std::move(i.identity_key), std::move(i.path), i.folder_id});
    return out;
  });
}

void MediaStore::remove_library_folder(int64_t id) {
  guarded([&] { storage::remove_library_folder(*store_, id); });
}

void MediaStore::scan_library() {
  guarded([&] { storage::scan_library(*store_); });
}

// Listing the folder needs no database: no lock is taken.
std::optional<std::string> MediaStore::find_next_episode(std::string current_path) {
  return guarded([&] { return library::find_adjacent_episode(current_path, true); });
}

std::optional<std::string> MediaStore::find_previous_episode(std::string current_path) {
  return guarded([&] { return library::find_adjacent_episode(current_path, false); });
}

void MediaStore::save_cached_subtitles(std::string cache_key, std::string language,
                                       std::vector<player::SubtitleCue> cues) {
  guarded([&] {
    std::vector<storage::StoredCue> stored;
    stored.reserve(cues.size());
    for (auto& c : cues) {
      stored.push_back(
          storage::StoredCue{c.id, c.start_ms, c.end_ms, std::move(c.text), std::move(c.translated_text), c.is_final});
    }
    storage::save_cached_subtitles(*store_, cache_key, language, stored);
  });
}

std::vector<player::SubtitleCue> MediaStore::load_cached_subtitles(std::string cache_key, std::string language) {
  return guarded([&] {
    auto stored = storage::load_cached_subtitles(*store_, cache_key, language);
    std::vector<player::SubtitleCue> out;
    out.reserve(stored.size());
    for (auto& c : stored) {
      out.push_back(
          player::SubtitleCue{c.id, c.start_ms, c.end_ms, std::move(c.text), std::move(c.translated_text), c.is_final});
    }
    return out;
  });
}

void MediaStore::save_downloaded_subtitle(std::string key, std::string format, ffi::Bytes body) {
  guarded([&] { storage::save_downloaded_subtitle(*store_, key, format, body); });
}

std::optional<ffi::Bytes> MediaStore::load_downloaded_subtitle(std::string key, std::string format) {
  return guarded([&] { return storage::load_downloaded_subtitle(*store_, key, format); });
}

void MediaStore::clear_subtitle_cache() {
  guarded([&] { storage::clear_subtitle_cache(*store_); });
}

SubtitleCacheStats MediaStore::subtitle_cache_stats() {
  return guarded([&] { return to_host(storage::subtitle_cache_stats(*store_)); });
}

SubtitleCacheStats MediaStore::set_subtitle_cache_quota(uint64_t bytes) {
  return guarded([&] { return to_host(storage::set_subtitle_cache_quota(*store_, bytes)); });
}

void MediaStore::save_glossary_entry(GlossaryEntry entry) {
  guarded([&] {
    storage::save_glossary_entry(*store_,
                                 storage::GlossaryRow{entry.id, std::move(entry.scope_key), std::move(entry.source),
                                                      std::move(entry.target), entry.enabled, entry.updated_ms});
  });
}

void MediaStore::remove_glossary_entry(std::string scope, int64_t id) {
  guarded([&] { storage::remove_glossary_entry(*store_, scope, id); });
}

std::vector<GlossaryEntry> MediaStore::glossary_entries(std::string scope) {
  return guarded([&] { return to_host(storage::glossary_entries(*store_, scope)); });
}

std::string MediaStore::export_glossary(std::string scope, bool json) {
  return guarded([&] { return storage::export_glossary(*store_, scope, json); });
}

void MediaStore::import_glossary(std::string scope, std::string document, bool json) {
  guarded([&] { storage::import_glossary(*store_, scope, document, json); });
}

EffectiveGlossary MediaStore::effective_glossary(std::string scope) {
  return guarded([&] {
    auto e = storage::effective_glossary(*store_, scope);
    return EffectiveGlossary{to_host(std::move(e.entries)), std::move(e.fingerprint)};
  });
}

void MediaStore::associate_sync_server(SyncServerIdentity server) {
  guarded([&] {
    storage::associate_sync_server(
        *store_, storage::SyncServerRegistration{std::move(server.local_identity), std::move(server.kind),
                                                 std::move(server.server_id), std::move(server.item_id),
                                                 std::move(server.series_id), std::move(server.glossary_scope)});
  });
}

// Encoding checks the snapshot again: a document other devices would refuse is never handed out.
ffi::Bytes MediaStore::export_sync(std::string device_id) {
  return guarded([&] {
    const std::string bytes =
        storage::encode_sync_snapshot(storage::export_sync_snapshot(*store_, std::move(device_id)));
    return ffi::Bytes(bytes.begin(), bytes.end());
  });
}

SyncChanges MediaStore::merge_sync(ffi::Bytes payload) {
  return guarded([&] { return to_host(storage::merge_sync(*store_, text_of(payload))); });
}

SyncChanges MediaStore::complete_sync(ffi::Bytes peers, ffi::Bytes published) {
  return guarded([&] { return to_host(storage::complete_sync(*store_, text_of(peers), text_of(published))); });
}

SyncChanges MediaStore::sync_folder(std::string directory, std::string device_id) {
  return guarded([&] { return to_host(storage::sync_folder(*store_, directory, std::move(device_id))); });
}

std::string external_media_identity(std::string cache_key) { return "external:" + cache_key; }

int64_t resume_threshold(const WatchProgressRecord& entry) {
  const int64_t p = entry.position_ms;
  if (p < 30001 || entry.finished) return 0;
  if (entry.duration_ms && *entry.duration_ms > 0) {
    using u128 = unsigned __int128;
    if (static_cast<u128>(p) * 100 >= static_cast<u128>(*entry.duration_ms) * 95) return 0;
  }
  return p;
}

}  // namespace zandrel::store

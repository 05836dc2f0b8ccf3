#pragma once
// The exported media store: a thin boundary over the store's operations that copies records
// across and turns every failure into a StoreError.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store_types.h"
#include "zandrel/ffi/call.h"
#include "zandrel/shared/store.h"

namespace zandrel::store {

class MediaStore : public ffi::RefCounted {
 public:
  explicit MediaStore(std::shared_ptr<storage::Store> store) : store_(std::move(store)) {}
  static ffi::Ref<MediaStore> ctor_open(std::string db_path);

  std::string media_identity(std::string path, std::optional<std::string> cache_key);
  int64_t resume_position(WatchProgressRecord entry);
  void record_progress(WatchProgressRecord entry);
  std::optional<WatchProgressRecord> get_progress(std::string identity_key);
  std::optional<HistoryItem> history_item(std::string identity_key);
  // Written row by row into the host's buffer, with no record in between.
  ffi::Written<std::vector<HistoryItem>> recent_history(uint32_t limit);
  void forget_history(std::optional<std::string> identity_key);
  std::optional<std::string> load_setting(std::string key);
  void save_setting(std::string key, std::string value_json);
  std::vector<Playlist> list_playlists();
  std::vector<std::string> playlist_items(int64_t id);
  int64_t create_playlist(std::string title, std::vector<std::string> paths);
  int64_t replace_playlist(std::string title, std::vector<std::string> paths);

  int64_t add_library_folder(std::string path, std::optional<ffi::Bytes> bookmark);
  std::vector<LibraryFolder> library_folders();
  std::vector<LibraryItem> list_library_items(std::optional<int64_t> folder_id);
  void remove_library_folder(int64_t id);
  void scan_library();
  std::optional<std::string> find_next_episode(std::string current_path);
  std::optional<std::string> find_previous_episode(std::string current_path);

  void save_cached_subtitles(std::string cache_key, std::string language, std::vector<player::SubtitleCue> cues);
  std::vector<player::SubtitleCue> load_cached_subtitles(std::string cache_key, std::string language);
  void save_downloaded_subtitle(std::string key, std::string format, ffi::Bytes body);
  std::optional<ffi::Bytes> load_downloaded_subtitle(std::string key, std::string format);
  void clear_subtitle_cache();
  SubtitleCacheStats subtitle_cache_stats();
  SubtitleCacheStats set_subtitle_cache_quota(uint64_t bytes);

  void save_glossary_entry(GlossaryEntry entry);
  void remove_glossary_entry(std::string scope, int64_t id);
  std::vector<GlossaryEntry> glossary_entries(std::string scope);
  std::string export_glossary(std::string scope, bool json);
  void import_glossary(std::string scope, std::string document, bool json);
  EffectiveGlossary effective_glossary(std::string scope);

  void associate_sync_server(SyncServerIdentity server);
  ffi::Bytes export_sync(std::string device_id);
  SyncChanges merge_sync(ffi::Bytes payload);
  SyncChanges complete_sync(ffi::Bytes peers, ffi::Bytes published);
  SyncChanges sync_folder(std::string directory, std::string device_id);

 private:
  std::shared_ptr<storage::Store> store_;
};

std::string external_media_identity(std::string cache_key);
// The start position for a saved record: 0 up to 30 s, when finished or at 95 % or more.
int64_t resume_threshold(const WatchProgressRecord& entry);

}  // namespace zandrel::store

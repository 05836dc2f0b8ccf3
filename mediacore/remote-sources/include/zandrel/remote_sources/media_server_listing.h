#pragma once
// The Jellyfin/Emby listings: the library views, the children of a folder, the seasons of a
// series and the episodes of a season, as entries under the virtual paths the listing hands out
// ("/" the views, any deeper path names a server item by its last segment). Beside them the item
// fetch, the paged episode query and the continue-watching URL that other operations share.
//
// Every request follows the re-login rule of `authorised_send`. Pages hold 200 items; paging
// stops once a page adds no new id, once the reported total is reached or, without a total, on
// a short page, and after 10000 pages at most. Any failure ends the call with nothing partial.
// Dropping an operation (its cancellation) stops it at its current wait and records nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zandrel/remote_sources/error.h"
#include "zandrel/remote_sources/media_server.h"
#include "zandrel/remote_sources/models.h"
#include "zandrel/remote_sources/records.h"
#include "zandrel/shared/url.h"

namespace zandrel::remote {

inline constexpr uint64_t MEDIA_SERVER_PAGE_SIZE = 200;
inline constexpr int32_t MEDIA_SERVER_MAX_PAGES = 10000;
// The "Fields" of pages and of the continue-watching row; an item request adds its chapters.
inline constexpr std::string_view MEDIA_SERVER_PAGE_FIELDS =
    "Overview,MediaSources,MediaStreams,ParentId,ChildCount,RecursiveItemCount";
inline constexpr std::string_view MEDIA_SERVER_ITEM_FIELDS =
    "Overview,MediaSources,MediaStreams,ParentId,ChildCount,RecursiveItemCount,Chapters";

// ---- Request URLs (each fails only as build_url_with_query does) ----------------------------

// Shows/{series}/Episodes: userId, Fields, StartIndex, Limit, then SeasonId when given.
Outcome<Url> jellyfin_episodes_query(const MediaServerBackend& backend, std::string_view series_id,
                                     const std::optional<std::string>& season_id, std::string_view user_id,
                                     uint64_t start);
// Shows/{series}/Seasons: userId, Fields, StartIndex, Limit.
Outcome<Url> jellyfin_seasons_query(const MediaServerBackend& backend, std::string_view series_id,
                                    std::string_view user_id, uint64_t start);
// Jellyfin Items, Emby Users/{user}/Items: userId, ParentId, Fields, StartIndex, Limit.
Outcome<Url> jellyfin_items_query(const MediaServerBackend& backend, std::string_view folder_id,
                                  std::string_view user_id, uint64_t start);
// Jellyfin UserViews?userId=, Emby Users/{user}/Views.
Outcome<Url> media_server_views_url(const MediaServerBackend& backend, std::string_view user_id);
// Jellyfin Items/{id}, Emby Users/{user}/Items/{id}: userId, Fields (with chapters).
Outcome<Url> media_server_item_url(const MediaServerBackend& backend, std::string_view item_id,
                                   std::string_view user_id);
// Jellyfin UserItems/Resume, Emby Users/{user}/Items/Resume: userId, Limit (below 1 taken as 1),
// MediaTypes=Video, Fields.
Outcome<Url> continue_watching_url(int64_t limit, const MediaServerBackend& backend, std::string_view user_id);

// ---- Pages ----------------------------------------------------------------------------------

using SeenItemIds = std::unordered_set<std::string>;

// The items whose ids `seen` does not hold yet, in page order (a repeat within the page keeps
// its first copy); every id is added to `seen`.
std::vector<MediaServerItem> unique_entries(std::vector<MediaServerItem> items, SeenItemIds& seen);

// The ids of a listing's collected items, each held as its item's place in the list, so that
// no id is copied and a look-up touches one slot of a flat table.
class CollectedIds {
 public:
  void reserve(size_t n);
  // Whether no item of `items` has `id`; when none has, `id` is recorded as the item that is to
  // be appended to `items` next.
  bool insert(const std::vector<MediaServerItem>& items, std::string_view id);
  size_t size() const { return count_; }

 private:
  void grow(size_t slots);
  // Each slot: the id's hash in its upper half, its place + 1 in the lower; 0 when free.
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

// The paging state of one listing.
struct ItemPaging {
  std::vector<MediaServerItem> collected;
  CollectedIds seen;
  uint64_t offset = 0;  // items received, repeats included: the next StartIndex
  int32_t pages = 0;

  // Takes one page in; whether another page is to be asked for.
  bool take(MediaServerItems page);
};

// Each item as an entry below `parent_path` (every one a library when `views`), in order. Every
// directory entry with a kind is recorded in `known_folders` under its id, replacing an earlier
// record. The caller holds the backend's folders_lock.
std::vector<RemoteMediaEntry> entries_with_folder_index(std::vector<MediaServerItem> items, std::string_view server_id,
                                                        std::string_view parent_path, bool views,
                                                        std::map<std::string, KnownFolder>& known_folders);

// The JSON array of entries_with_folder_index's entries, sorted as sort_entries sorts them
// unless `views`, byte for byte as serialize_remote_media_entries writes it, with the same
// records in `known_folders`; no list of entries is held. The items' ids are distinct, as paging
// leaves them (the views, in server order, may repeat one).
std::string entries_json_with_folder_index(std::vector<MediaServerItem> items, std::string_view server_id,
                                           std::string_view parent_path, bool views,
                                           std::map<std::string, KnownFolder>& known_folders);

// Episodes as entries: below `series_path` and the requested season when one is given, else
// below the episode's own season when it has one, else below `series_path`.
std::vector<RemoteMediaEntry> episode_entries(std::vector<MediaServerItem> items, std::string_view server_id,
                                              std::string_view series_path,
                                              const std::optional<std::string>& season_id);

// ---- Operations -----------------------------------------------------------------------------

// Every page `page_url` makes (from the session's user id and the offset), until the paging
// rules stop; the items without repeats.
using PageUrl = std::function<Outcome<Url>(const std::string& user_id, uint64_t offset)>;
Task<Outcome<std::vector<MediaServerItem>>> media_server_collect_pages(std::shared_ptr<MediaServerBackend> backend,
                                                                       RemoteCredentials credentials, PageUrl page_url);

// One item by id. An id that cannot be a path segment is InvalidPath before anything is sent
// (no sign-in either).
Task<Outcome<MediaServerItem>> media_server_get_item(std::shared_ptr<MediaServerBackend> backend, std::string item_id,
                                                     RemoteCredentials credentials);

// All episodes of a series, or of one of its seasons, in server order without repeats. A series
// id that cannot be a path segment is InvalidPath before anything is sent.
Task<Outcome<std::vector<MediaServerItem>>> media_server_list_episodes(std::shared_ptr<MediaServerBackend> backend,
                                                                       std::string series_id,
                                                                       RemoteCredentials credentials,
                                                                       std::optional<std::string> season_id = {});

// One folder of the virtual tree: "/" (also "" and "//") the views in the server's order; a
// series its seasons, a season its episodes, anything else its children, sorted. A path that
// fails path_is_safe is InvalidPath before anything is sent.
Task<Outcome<std::vector<RemoteMediaEntry>>> media_server_list(std::shared_ptr<MediaServerBackend> backend,
                                                               RemoteCredentials credentials, std::string path);
// The same listing as the JSON array of its entries (entries_json_with_folder_index).
Task<Outcome<std::string>> media_server_list_json(std::shared_ptr<MediaServerBackend> backend,
                                                  RemoteCredentials credentials, std::string path);

}  // namespace zandrel::remote

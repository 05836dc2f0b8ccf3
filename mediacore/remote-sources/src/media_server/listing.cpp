// The Jellyfin/Emby listing of the virtual tree: the views at "/", and below it a folder, series
// or season named by the last segment, its kind known from an earlier listing or fetched.
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "zandrel/remote_sources/media_server.h"
#include "zandrel/remote_sources/media_server_listing.h"
#include "zandrel/remote_sources/paths.h"

namespace zandrel::remote {

namespace listing_detail {

struct ListedFolder {
  std::string item_id;      // empty for the root
  std::string parent_path;  // the path before the last segment ("" for one segment)
  std::string path;         // the normalised listing path
};

// The folders lock guards a lookup or a conversion, never a request. A dropped listing leaves
// the lock's queue with its wait.
Task<Outcome<AsyncMutex::Guard>> lock_folders(MediaServerBackend& backend) {
  auto ex = co_await asio::this_coro::executor;
  auto [ec, guard] = co_await backend.folders_lock.async_acquire(ex, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return SourcesBridgeError::of(SourcesErrorKind::Cancelled, "listing dropped");
  co_return std::move(guard);
}

Task<Outcome<std::optional<KnownFolder>>> known_folder(std::shared_ptr<MediaServerBackend> backend,
                                                       std::string item_id) {
  auto guard = co_await lock_folders(*backend);
  if (!guard) co_return guard.error();
  const auto found = backend->known_folders.find(item_id);
  if (found == backend->known_folders.end()) co_return std::optional<KnownFolder>{};
  co_return std::optional<KnownFolder>(found->second);
}

// A listing's items before they become entries.
struct Listed {
  std::vector<MediaServerItem> items;
  std::string parent_path;
  bool views = false;
};

Task<Outcome<std::vector<RemoteMediaEntry>>> finish(std::shared_ptr<MediaServerBackend> backend, Listed listed) {
  auto guard = co_await lock_folders(*backend);
  if (!guard) co_return guard.error();
  auto entries = entries_with_folder_index(std::move(listed.items), backend->config.id, listed.parent_path,
                                           listed.views, backend->known_folders);
  // The views keep the server's order.
  if (!listed.views) sort_entries(entries);
  co_return entries;
}

Task<Outcome<std::string>> finish_json(std::shared_ptr<MediaServerBackend> backend, Listed listed) {
  auto guard = co_await lock_folders(*backend);
  if (!guard) co_return guard.error();
  co_return entries_json_with_folder_index(std::move(listed.items), backend->config.id, listed.parent_path,
                                           listed.views, backend->known_folders);
}

Task<Outcome<Listed>> list_views(std::shared_ptr<MediaServerBackend> backend, RemoteCredentials credentials) {
  const MediaServerBackend& b = *backend;
  auto body = co_await authorised_send(backend, std::move(credentials),
                                       [&b](const MediaServerSession& s) -> Outcome<MediaServerRequest> {
                                         auto url = media_server_views_url(b, s.user_id);
                                         if (!url) return url.error();
                                         MediaServerRequest request;
                                         request.url = std::move(*url);
                                         return request;
                                       });
  if (!body) co_return body.error();
  auto page = parse_items_reply(*body);
  if (!page) co_return page.error();
  co_return Listed{std::move(page->items), "/", true};
}

std::string last_segment(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace listing_detail

namespace listing_detail {

void record_folder(const RemoteMediaEntry& entry, std::map<std::string, KnownFolder>& known_folders) {
  if (entry.isDirectory && entry.itemKind) {
    known_folders.insert_or_assign(entry.id, KnownFolder{*entry.itemKind, entry.serverSeriesId});
  }
}

}  // namespace listing_detail

std::vector<RemoteMediaEntry> entries_with_folder_index(std::vector<MediaServerItem> items, std::string_view server_id,
                                                        std::string_view parent_path, bool views,
                                                        std::map<std::string, KnownFolder>& known_folders) {
  std::vector<RemoteMediaEntry> entries;
  entries.reserve(items.size());
  for (auto& item : items) {
    auto entry = media_server_entry_from_item(std::move(item), server_id, parent_path, views);
    listing_detail::record_folder(entry, known_folders);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string entries_json_with_folder_index(std::vector<MediaServerItem> items, std::string_view server_id,
                                           std::string_view parent_path, bool views,
                                           std::map<std::string, KnownFolder>& known_folders) {
  std::vector<uint32_t> order;
  if (views) {
    order.resize(items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  } else {
    std::vector<EntryOrderKey> keys;
    keys.reserve(items.size());
    for (const auto& item : items) keys.push_back(media_server_order_key(item));
    order = entry_order(keys);
  }
  // About the reply's size, as entries_json reckons it: the 25 keys and short values some 480
  // bytes, the id four times and the other texts once; a longer reply grows once. Reserving the
  // full size measured slower: glibc then handed each listing fresh pages, a fault every 4 KiB.
  size_t bytes = 2;
  for (const auto& item : items) {
    bytes += 480 + 4 * item.id.size() + parent_path.size() + server_id.size() + (item.name ? item.name->size() : 0) +
             (item.overview ? item.overview->size() : 0);
  }
  std::string out;
  out.reserve(bytes);
  out.push_back('[');
  for (size_t j = 0; j < order.size(); ++j) {
    // Made, written and let go in turn: the entry's texts are written while they are still in
    // the caches, and their memory is what the next entry's are made in. A whole list of entries
    // would be written from cold memory and then freed at once in a long walk of the heap.
    const RemoteMediaEntry entry =
        media_server_entry_from_item(std::move(items[order[j]]), server_id, parent_path, views);
    listing_detail::record_folder(entry, known_folders);
    if (j) out.push_back(',');
    serialize_remote_media_entry(out, entry);
  }
  out.push_back(']');
  return out;
}

std::vector<RemoteMediaEntry> episode_entries(std::vector<MediaServerItem> items, std::string_view server_id,
                                              std::string_view series_path,
                                              const std::optional<std::string>& season_id) {
  std::vector<RemoteMediaEntry> entries;
  entries.reserve(items.size());
  for (auto& item : items) {
    std::string parent;
    if (season_id) {
      parent = append_path(series_path, *season_id);
    } else if (item.seasonid) {
      parent = append_path(series_path, *item.seasonid);
    } else {
      parent = std::string(series_path);
    }
    entries.push_back(media_server_entry_from_item(std::move(item), server_id, parent, false));
  }
  return entries;
}

namespace listing_detail {

Task<Outcome<Listed>> collect(std::shared_ptr<MediaServerBackend> backend, RemoteCredentials credentials,
                              std::string path) {
  if (!path_is_safe(path)) co_return SourcesBridgeError::of(SourcesErrorKind::InvalidPath, "unsafe listing path");
  ListedFolder folder;
  folder.path = normalize_path(path);
  const size_t slash = folder.path.rfind('/');
  if (slash + 1 >= folder.path.size()) co_return co_await list_views(backend, std::move(credentials));
  folder.item_id = folder.path.substr(slash + 1);
  folder.parent_path = folder.path.substr(0, slash);

  auto known = co_await known_folder(backend, folder.item_id);
  if (!known) co_return known.error();
  KnownFolder kind;
  if (*known) {
    kind = std::move(**known);
  } else {
    auto item = co_await media_server_get_item(backend, folder.item_id, credentials);
    if (!item) co_return item.error();
    kind = KnownFolder{media_server_item_kind(*item), std::move(item->seriesid)};
  }

  const MediaServerBackend& b = *backend;
  const std::string& id = folder.item_id;
  Outcome<std::vector<MediaServerItem>> items;
  switch (kind.kind) {
    case RemoteItemKind::series:
      items = co_await media_server_collect_pages(backend, credentials,
                                                  [&b, &id](const std::string& user_id, uint64_t offset) {
                                                    return jellyfin_seasons_query(b, id, user_id, offset);
                                                  });
      break;
    case RemoteItemKind::season: {
      // A season whose series the server does not name lies below its series in the tree.
      std::string series_id = kind.series_id ? *kind.series_id : last_segment(folder.parent_path);
      if (series_id.empty()) {
        co_return SourcesBridgeError::of(SourcesErrorKind::InvalidPath, "season without a series");
      }
      items = co_await media_server_list_episodes(backend, std::move(series_id), credentials, id);
      break;
    }
    default:
      items = co_await media_server_collect_pages(backend, credentials,
                                                  [&b, &id](const std::string& user_id, uint64_t offset) {
                                                    return jellyfin_items_query(b, id, user_id, offset);
                                                  });
      break;
  }
  if (!items) co_return items.error();
  co_return Listed{std::move(*items), std::move(folder.path), false};
}

}  // namespace listing_detail

Task<Outcome<std::vector<RemoteMediaEntry>>> media_server_list(std::shared_ptr<MediaServerBackend> backend,
                                                               RemoteCredentials credentials, std::string path) {
  auto listed = co_await listing_detail::collect(backend, std::move(credentials), std::move(path));
  if (!listed) co_return listed.error();
  co_return co_await listing_detail::finish(backend, std::move(*listed));
}

Task<Outcome<std::string>> media_server_list_json(std::shared_ptr<MediaServerBackend> backend,
                                                  RemoteCredentials credentials, std::string path) {
  auto listed = co_await listing_detail::collect(backend, std::move(credentials), std::move(path));
  if (!listed) co_return listed.error();
  co_return co_await listing_detail::finish_json(backend, std::move(*listed));
}

}  // namespace zandrel::remote

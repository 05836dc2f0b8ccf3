// The request forms several Jellyfin/Emby operations share: the paged queries, the item fetch,
// the episode pages and the continue-watching row, and the paging rules of every listing.
#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

#include "zandrel/remote_sources/media_server.h"
#include "zandrel/remote_sources/media_server_listing.h"
#include "zandrel/remote_sources/paths.h"

namespace zandrel::remote {

namespace items_detail {

const std::string PAGE_LIMIT = std::to_string(MEDIA_SERVER_PAGE_SIZE);
constexpr uint64_t kReservedItems = 100 * MEDIA_SERVER_PAGE_SIZE;

// The ids that become path segments are checked before the sign-in: an unusable one must not
// cost a request, least of all an AuthenticateByName.
std::optional<SourcesBridgeError> unusable_segment(const MediaServerBackend& backend, const std::string& segment) {
  auto url = push_url_segments(backend.server_url, {segment});
  if (!url) return url.error();
  return std::nullopt;
}

RequestFromSession get_from(std::function<Outcome<Url>(const MediaServerSession&)> make_url) {
  return [make_url = std::move(make_url)](const MediaServerSession& session) -> Outcome<MediaServerRequest> {
    auto url = make_url(session);
    if (!url) return url.error();
    MediaServerRequest request;
    request.url = std::move(*url);
    return request;
  };
}

}  // namespace items_detail

Outcome<Url> jellyfin_episodes_query(const MediaServerBackend& backend, std::string_view series_id,
                                     const std::optional<std::string>& season_id, std::string_view user_id,
                                     uint64_t start) {
  QueryPairs query{{"userId", std::string(user_id)},
                   {"Fields", std::string(MEDIA_SERVER_PAGE_FIELDS)},
                   {"StartIndex", std::to_string(start)},
                   {"Limit", items_detail::PAGE_LIMIT}};
  if (season_id) query.emplace_back("SeasonId", *season_id);
  return build_url_with_query(backend, {"Shows", std::string(series_id), "Episodes"}, query);
}

Outcome<Url> jellyfin_seasons_query(const MediaServerBackend& backend, std::string_view series_id,
                                    std::string_view user_id, uint64_t start) {
  return build_url_with_query(backend, {"Shows", std::string(series_id), "Seasons"},
                              {{"userId", std::string(user_id)},
                               {"Fields", std::string(MEDIA_SERVER_PAGE_FIELDS)},
                               {"StartIndex", std::to_string(start)},
                               {"Limit", items_detail::PAGE_LIMIT}});
}

Outcome<Url> jellyfin_items_query(const MediaServerBackend& backend, std::string_view folder_id,
                                  std::string_view user_id, uint64_t start) {
  std::vector<std::string> segments;
  if (backend.jellyfin()) {
    segments = {"Items"};
  } else {
    segments = {"Users", std::string(user_id), "Items"};
  }
  return build_url_with_query(backend, segments,
                              {{"userId", std::string(user_id)},
                               {"ParentId", std::string(folder_id)},
                               {"Fields", std::string(MEDIA_SERVER_PAGE_FIELDS)},
                               {"StartIndex", std::to_string(start)},
                               {"Limit", items_detail::PAGE_LIMIT}});
}

Outcome<Url> media_server_views_url(const MediaServerBackend& backend, std::string_view user_id) {
  if (backend.jellyfin()) return build_url_with_query(backend, {"UserViews"}, {{"userId", std::string(user_id)}});
  return build_url_with_query(backend, {"Users", std::string(user_id), "Views"});
}

Outcome<Url> media_server_item_url(const MediaServerBackend& backend, std::string_view item_id,
                                   std::string_view user_id) {
  std::vector<std::string> segments;
  if (backend.jellyfin()) {
    segments = {"Items", std::string(item_id)};
  } else {
    segments = {"Users", std::string(user_id), "Items", std::string(item_id)};
  }
  return build_url_with_query(backend, segments,
                              {{"userId", std::string(user_id)}, {"Fields", std::string(MEDIA_SERVER_ITEM_FIELDS)}});
}

Outcome<Url> continue_watching_url(int64_t limit, const MediaServerBackend& backend, std::string_view user_id) {
  if (limit < 1) limit = 1;
  std::vector<std::string> segments;
  if (backend.jellyfin()) {
    segments = {"UserItems", "Resume"};
  } else {
    segments = {"Users", std::string(user_id), "Items", "Resume"};
  }
  return build_url_with_query(backend, segments,
                              {{"userId", std::string(user_id)},
                               {"Limit", std::to_string(limit)},
                               {"MediaTypes", "Video"},
                               {"Fields", std::string(MEDIA_SERVER_PAGE_FIELDS)}});
}

std::vector<MediaServerItem> unique_entries(std::vector<MediaServerItem> items, SeenItemIds& seen) {
  std::vector<MediaServerItem> kept;
  kept.reserve(items.size());
  for (auto& item : items) {
    if (seen.insert(item.id).second) kept.push_back(std::move(item));
  }
  return kept;
}

// Places are held in 32 bits.
static_assert(uint64_t{MEDIA_SERVER_MAX_PAGES} * MEDIA_SERVER_PAGE_SIZE < UINT32_MAX);

void CollectedIds::reserve(size_t n) {
  if (n * 2 > slots_.size()) grow(std::bit_ceil(std::max<size_t>(n * 2, 16)));
}

// The slots keep their hashes, so growing reads no id.
void CollectedIds::grow(size_t slots) {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (const uint64_t s : old) {
    if (!s) continue;
    size_t at = static_cast<size_t>(s >> 32) & mask;
    while (slots_[at]) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

bool CollectedIds::insert(const std::vector<MediaServerItem>& items, std::string_view id) {
  if ((count_ + 1) * 2 > slots_.size()) grow(std::max<size_t>(slots_.size() * 2, 16));
  const uint64_t hash = std::hash<std::string_view>{}(id) >> 32 << 32;
  const size_t mask = slots_.size() - 1;
  for (size_t at = static_cast<size_t>(hash >> 32) & mask;; at = (at + 1) & mask) {
    const uint64_t s = slots_[at];
    if (!s) {
      slots_[at] = hash | (items.size() + 1);
      ++count_;
      return true;
    }
    if ((s >> 32 << 32) == hash && items[(s & 0xffffffffu) - 1].id == id) return false;
  }
}

bool ItemPaging::take(MediaServerItems page) {
  const uint64_t received = page.items.size();
  if (pages <= 1 && page.totalrecordcount) {
    // Room for the announced listing at once, so that the items are not moved again as it
    // grows; bounded, as the total is only the server's word.
    const auto room = static_cast<size_t>(std::min<uint64_t>(*page.totalrecordcount, items_detail::kReservedItems));
    collected.reserve(room);
    seen.reserve(room);
  }
  offset += received;
  // unique_entries' rule, each new item moved once, straight into the listing.
  bool fresh = false;
  for (auto& item : page.items) {
    if (!seen.insert(collected, item.id)) continue;
    collected.push_back(std::move(item));
    fresh = true;
  }
  if (!fresh) return false;  // a server that ignores StartIndex repeats itself
  if (page.totalrecordcount) return offset < *page.totalrecordcount;
  return received >= MEDIA_SERVER_PAGE_SIZE;
}

Task<Outcome<std::vector<MediaServerItem>>> media_server_collect_pages(std::shared_ptr<MediaServerBackend> backend,
                                                                       RemoteCredentials credentials,
                                                                       PageUrl page_url) {
  ItemPaging paging;
  while (paging.pages < MEDIA_SERVER_MAX_PAGES) {
    ++paging.pages;
    const uint64_t offset = paging.offset;
    auto body = co_await authorised_send(backend, credentials,
                                         items_detail::get_from([&page_url, offset](const MediaServerSession& s) {
                                           return page_url(s.user_id, offset);
                                         }));
    if (!body) co_return body.error();
    auto page = parse_items_reply(*body);
    if (!page) co_return page.error();
    if (!paging.take(std::move(*page))) break;
  }
  co_return std::move(paging.collected);
}

Task<Outcome<MediaServerItem>> media_server_get_item(std::shared_ptr<MediaServerBackend> backend, std::string item_id,
                                                     RemoteCredentials credentials) {
  if (auto bad = items_detail::unusable_segment(*backend, item_id)) co_return *bad;
  const MediaServerBackend& b = *backend;
  auto body = co_await authorised_send(backend, std::move(credentials),
                                       items_detail::get_from([&b, &item_id](const MediaServerSession& s) {
                                         return media_server_item_url(b, item_id, s.user_id);
                                       }));
  if (!body) co_return body.error();
  co_return parse_media_server_item(*body);
}

Task<Outcome<std::vector<MediaServerItem>>> media_server_list_episodes(std::shared_ptr<MediaServerBackend> backend,
                                                                       std::string series_id,
                                                                       RemoteCredentials credentials,
                                                                       std::optional<std::string> season_id) {
  if (auto bad = items_detail::unusable_segment(*backend, series_id)) co_return *bad;
  const MediaServerBackend& b = *backend;
  PageUrl page_url = [&b, &series_id, &season_id](const std::string& user_id, uint64_t offset) {
    return jellyfin_episodes_query(b, series_id, season_id, user_id, offset);
  };
  auto items = co_await media_server_collect_pages(backend, std::move(credentials), std::move(page_url));
  co_return items;
}

}  // namespace zandrel::remote

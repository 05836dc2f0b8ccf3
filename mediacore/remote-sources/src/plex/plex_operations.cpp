// The item operations on a Plex server, over the Plex requests: each checks what it was given,
// sends its one or two requests and writes the host's reply bytes.
#include "zandrel/remote_sources/plex_operations.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zandrel/remote_sources/paths.h"

namespace zandrel::remote {

namespace plex_operations_detail {

// Plex serves at most this many continue-watching items to one request.
constexpr uint64_t kContinueWatchingMax = 100;

SourcesBridgeError error_of(SourcesErrorKind kind, const char* cause) { return SourcesBridgeError::of(kind, cause); }

// A failure found before any request, as an awaitable like the others.
Task<Outcome<std::string>> refused(SourcesBridgeError error) { co_return error; }

std::string entries_json(const std::vector<RemoteMediaEntry>& entries) {
  std::string out;
  serialize_remote_media_entries(out, entries);
  return out;
}

// Path segments and query pairs are built outside the coroutines: GCC 12 cannot keep a braced
// list of literals in a coroutine frame.
std::vector<std::string> episodes_path(const std::string& key, bool season) {
  return {"library", "metadata", key, season ? "children" : "allLeaves"};
}
std::vector<std::string> continue_watching_path() { return {"hubs", "continueWatching"}; }
std::vector<std::string> on_deck_path() { return {"library", "onDeck"}; }
QueryPairs container_size(uint64_t n) { return {{"X-Plex-Container-Size", std::to_string(n)}}; }
std::vector<std::string> timeline_path() { return {":", "timeline"}; }

uint64_t continue_watching_size(int64_t limit) {
  if (limit < 2) return 1;
  return std::min(static_cast<uint64_t>(limit), kContinueWatchingMax);
}

Task<Outcome<std::string>> item(std::shared_ptr<const PlexBackend> backend, std::string id,
                                RemoteCredentials credentials) {
  auto fetched = co_await plex_item(backend, std::move(id), std::move(credentials));
  if (!fetched) co_return fetched.error();
  auto entry = plex_entry_from_item(*backend, *fetched, kPlexMetadataParent);
  if (!entry) co_return error_of(SourcesErrorKind::InvalidResponse, "the item has no entry");
  std::string out;
  serialize_remote_media_entry(out, *entry);
  co_return out;
}

Task<Outcome<std::string>> episodes(std::shared_ptr<const PlexBackend> backend, std::vector<std::string> segments,
                                    std::string parent_path, RemoteCredentials credentials) {
  auto entries =
      co_await plex_fetch_pages(backend, std::move(segments), std::move(parent_path), std::move(credentials));
  if (!entries) co_return entries.error();
  co_return entries_json(*entries);
}

Task<Outcome<std::string>> continue_watching(std::shared_ptr<const PlexBackend> backend, uint64_t n,
                                             RemoteCredentials credentials) {
  auto container = co_await plex_get(backend, continue_watching_path(), container_size(n), credentials);
  // Servers without the hub answer 404; their on-deck list is the same row.
  if (!container && container.error() == SourcesBridgeError::http(404))
    container = co_await plex_get(backend, on_deck_path(), container_size(n), std::move(credentials));
  if (!container) co_return container.error();
  PlexMetadataEntries candidates(std::move(*container), *backend, n);
  std::vector<RemoteMediaEntry> entries;
  while (auto e = candidates.next()) entries.push_back(std::move(*e));
  co_return entries_json(entries);
}

Task<Outcome<std::string>> mark_played(std::shared_ptr<const PlexBackend> backend, std::string id, bool played,
                                       RemoteCredentials credentials) {
  auto marked = co_await plex_mark_played(backend, std::move(id), played, std::move(credentials));
  if (!marked) co_return marked.error();
  co_return std::string{};
}

// One timeline report, with the numbers already bounded.
struct Timeline {
  std::string item_id;
  std::string_view state;  // one of the literals of `state_of`
  int64_t time = 0;
  int64_t duration = 0;  // 0: unknown

  // Stopped within the last tenth of a known duration: the item counts as watched.
  bool finishes() const { return state == "stopped" && duration > 0 && time >= duration - duration / 10; }
};

std::optional<std::string_view> state_of(std::string_view event, bool paused) {
  if (event == "Playing" || event == "Playing/Progress") return paused ? "paused" : "playing";
  if (event == "Playing/Stopped") return "stopped";
  return std::nullopt;
}

Timeline timeline_of(const op::Report& r, std::string_view state) {
  Timeline t;
  t.item_id = r.report.itemId;
  t.state = state;
  t.duration = r.report.durationMs && *r.report.durationMs > 0 ? *r.report.durationMs : 0;
  t.time = std::max<int64_t>(r.position, 0);
  if (t.duration > 0) t.time = std::min(t.time, t.duration);
  return t;
}

QueryPairs timeline_query(const Timeline& t) {
  return {{"ratingKey", t.item_id},
          {"key", std::string(kPlexMetadataPrefix) + t.item_id},
          {"state", std::string(t.state)},
          {"time", std::to_string(t.time)},
          {"duration", std::to_string(t.duration)}};
}

Task<Outcome<std::string>> report(std::shared_ptr<const PlexBackend> backend, Url url, Timeline timeline,
                                  RemoteCredentials credentials) {
  auto sent = co_await plex_send(backend, std::move(url), credentials);
  if (!sent) co_return sent.error();
  if (timeline.finishes()) {
    auto marked = co_await plex_mark_played(backend, timeline.item_id, true, std::move(credentials));
    if (!marked) co_return marked.error();
  }
  co_return std::string{};
}

// Everything an operation needs is copied into its coroutine here, before the caller's
// operation can go away.
struct Start {
  std::shared_ptr<const PlexBackend>& backend;
  RemoteCredentials& credentials;

  Task<Outcome<std::string>> operator()(const op::Item& o) const {
    return item(std::move(backend), o.id, std::move(credentials));
  }

  Task<Outcome<std::string>> operator()(const op::Episodes& o) const {
    const std::string& key = o.season ? *o.season : o.series;
    if (!is_valid_plex_key(o.series) || !is_valid_plex_key(key))
      return refused(error_of(SourcesErrorKind::InvalidPath, "bad Plex series or season key"));
    return episodes(std::move(backend), episodes_path(key, o.season.has_value()),
                    std::string(kPlexMetadataParent) + "/" + o.series, std::move(credentials));
  }

  Task<Outcome<std::string>> operator()(const op::ContinueWatching& o) const {
    return continue_watching(std::move(backend), continue_watching_size(o.limit), std::move(credentials));
  }

  Task<Outcome<std::string>> operator()(const op::Image& o) const {
    auto url = plex_path_url(*backend, o.path, {kPlexMetadataPrefix, kPlexSectionPrefix});
    if (!url) return refused(url.error());
    return plex_send(std::move(backend), std::move(*url), std::move(credentials));
  }

  Task<Outcome<std::string>> operator()(const op::MarkPlayed& o) const {
    return mark_played(std::move(backend), o.id, o.played, std::move(credentials));
  }

  Task<Outcome<std::string>> operator()(const op::Report& o) const {
    if (!is_valid_plex_key(o.report.itemId))
      return refused(error_of(SourcesErrorKind::InvalidPath, "bad Plex rating key"));
    const auto state = state_of(o.event, o.paused);
    if (!state) return refused(error_of(SourcesErrorKind::InvalidResponse, "unknown playback event"));
    Timeline timeline = timeline_of(o, *state);
    auto url = plex_url(*backend, timeline_path(), timeline_query(timeline));
    if (!url) return refused(url.error());
    return report(std::move(backend), std::move(*url), std::move(timeline), std::move(credentials));
  }

  template <class Other>
  Task<Outcome<std::string>> operator()(const Other&) const {
    return refused(error_of(SourcesErrorKind::InvalidConfiguration, "not an item operation"));
  }
};

}  // namespace plex_operations_detail

Task<Outcome<std::string>> plex_item_operation(const Operation& op, std::shared_ptr<const PlexBackend> backend,
                                               RemoteCredentials credentials) {
  using namespace plex_operations_detail;
  if (!backend) return refused(error_of(SourcesErrorKind::InvalidConfiguration, "no Plex backend"));
  return std::visit(Start{backend, credentials}, op);
}

}  // namespace zandrel::remote

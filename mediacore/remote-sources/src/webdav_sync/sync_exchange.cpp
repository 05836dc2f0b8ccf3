// The sync exchange (read, merge, conditional write, again on 412) and the folder test.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zandrel/remote_sources/http.h"
#include "zandrel/remote_sources/webdav_sync.h"
#include "zandrel/shared/sync_document.h"

namespace zandrel::remote {

namespace sync_exchange_detail {

using storage::SyncSnapshot;

constexpr std::string_view kPropfindBody =
    R"(<d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/></d:prop></d:propfind>)";
static_assert(kPropfindBody.size() == 74);

SourcesBridgeError error_of(SourcesErrorKind kind, std::string cause = {}) {
  return SourcesBridgeError::of(kind, std::move(cause));
}

struct Call {
  WebDavSyncTarget target;
  std::string username;
  std::string password;
  WebDavSyncSettings settings;
};

// The sync file as read: absent (404), or its snapshot with the tag exactly as received.
struct SyncFile {
  std::optional<SyncSnapshot> snapshot;
  std::string etag;
};

std::optional<SyncSnapshot> parse_snapshot(std::string_view bytes) {
  try {
    return storage::parse_sync_snapshot(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

asio::awaitable<LimitedResponse> send(const Call& call, HttpRequest request, uint64_t limit) {
  request.body_only_on_success = true;
  co_return co_await read_body_limited(call.target.client, std::move(request), limit, asio::use_awaitable);
}

// The failures every request shares: none, or the error.
std::optional<SourcesBridgeError> transport_failure(const LimitedResponse& r, const char* what) {
  if (r.failure == BodyFailure::Cancelled) return error_of(SourcesErrorKind::Cancelled);
  if (r.failure == BodyFailure::Send)
    return error_of(SourcesErrorKind::Unavailable, std::string(what) + " not answered");
  return std::nullopt;
}

SourcesBridgeError status_error(uint16_t status) {
  if (status == 401 || status == 403) return error_of(SourcesErrorKind::Unauthorized);
  return SourcesBridgeError::http(status);
}

// Waits `delay`; false when the wait was cancelled.
asio::awaitable<bool> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// One GET of the sync file. A tag that comes weak is read again after the settings' delay: a
// server may tag a file it has just written weakly for a moment.
asio::awaitable<Outcome<SyncFile>> read_sync_file(const Call& call) {
  for (int read = 0;; ++read) {
    const LimitedResponse r = co_await send(
        call, webdav_sync_request("GET", call.target.file_url, call.username, call.password), kWebDavSyncFileLimit);
    if (auto e = transport_failure(r, "sync file read")) co_return *e;
    if (r.status == 404) co_return SyncFile{};
    if (r.status != 200) co_return status_error(r.status);
    const std::string* tag = nullptr;
    size_t tags = 0;
    for (const auto& h : r.headers.entries()) {
      if (h.name != "etag") continue;
      ++tags;
      tag = &h.value;
    }
    if (tags != 1) co_return error_of(SourcesErrorKind::InvalidResponse, "sync file read without exactly one ETag");
    if (!is_strong_etag(*tag)) {
      if (tag->starts_with("W/") && read < call.settings.weak_tag_rereads) {
        if (!co_await pause(call.settings.weak_tag_delay)) co_return error_of(SourcesErrorKind::Cancelled);
        continue;
      }
      co_return error_of(SourcesErrorKind::InvalidResponse, "sync file read with no strong ETag");
    }
    if (r.failure == BodyFailure::TooLarge)
      co_return error_of(SourcesErrorKind::InvalidResponse, "sync file over 4 MiB");
    if (r.failure == BodyFailure::Read) co_return error_of(SourcesErrorKind::Unavailable, "sync file read broke off");
    auto snapshot = parse_snapshot(r.body);
    if (!snapshot) co_return error_of(SourcesErrorKind::InvalidResponse, "sync file is no valid snapshot");
    co_return SyncFile{std::move(snapshot), *tag};
  }
}

// The local snapshot goes into the first merge as it is; a later attempt reads its bytes again,
// which spares the common single attempt a copy of every record.
asio::awaitable<Outcome<std::string>> attempts(const Call& call, std::string_view local_bytes, SyncSnapshot local) {
  const std::string device = local.device_id;
  for (int attempt = 0; attempt < kWebDavSyncAttempts; ++attempt) {
    auto file = co_await read_sync_file(call);
    if (!file) co_return file.error();
    std::vector<SyncSnapshot> peers;
    HttpRequest put = webdav_sync_request("PUT", call.target.file_url, call.username, call.password);
    put.headers.set("Content-Type", "application/json");
    if (file->snapshot) {
      peers.push_back(std::move(*file->snapshot));
      put.headers.set("If-Match", file->etag);
    } else {
      put.headers.set("If-None-Match", "*");
    }
    std::string body;
    try {
      peers.push_back(attempt == 0 ? std::move(local) : storage::parse_sync_snapshot(local_bytes));
      // Every device's records in one file: past one document's limits, the newest that fit.
      body = storage::encode_sync_snapshot(
          storage::fit_sync_snapshot(storage::merge_all_sync_snapshots(device, std::move(peers))));
    } catch (const std::exception&) {
      co_return error_of(SourcesErrorKind::InvalidResponse, "the merged snapshot is refused");
    }
    if (call.settings.before_write) co_await call.settings.before_write(attempt);
    put.body = body;
    const LimitedResponse r = co_await send(call, std::move(put), kWebDavSyncFolderReplyLimit);
    if (auto e = transport_failure(r, "sync file write")) co_return *e;
    // The status decides: what the server says beside it changes nothing.
    if (r.status == 200 || r.status == 201 || r.status == 204) co_return body;
    if (r.status == 412 && attempt + 1 < kWebDavSyncAttempts) continue;
    co_return status_error(r.status);
  }
  co_return SourcesBridgeError::http(412);  // not reached: the last attempt returns
}

asio::awaitable<void> expire(std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);  // a cancelled wait throws: this branch lost
}

}  // namespace sync_exchange_detail

asio::awaitable<Outcome<std::string>> webdav_sync_exchange(std::string address, bool allow_http, std::string username,
                                                           std::string password, std::string snapshot,
                                                           WebDavSyncSettings settings) {
  using namespace sync_exchange_detail;
  using namespace asio::experimental::awaitable_operators;
  auto target = webdav_sync_target(address, allow_http);
  if (!target) co_return target.error();
  auto local = parse_snapshot(snapshot);
  if (!local) co_return error_of(SourcesErrorKind::InvalidResponse, "local snapshot is no valid snapshot");
  const Call call{std::move(*target), std::move(username), std::move(password), std::move(settings)};
  // The losing branch is cancelled: a passed deadline drops the request in flight.
  auto ended = co_await (attempts(call, snapshot, std::move(*local)) || expire(call.settings.deadline));
  if (ended.index() == 1) co_return error_of(SourcesErrorKind::Unavailable, "sync exchange past its deadline");
  co_return std::get<0>(std::move(ended));
}

asio::awaitable<Outcome<std::monostate>> webdav_sync_test(std::string address, bool allow_http, std::string username,
                                                          std::string password, WebDavSyncSettings settings) {
  using namespace sync_exchange_detail;
  auto target = webdav_sync_target(address, allow_http);
  if (!target) co_return target.error();
  const Call call{std::move(*target), std::move(username), std::move(password), std::move(settings)};
  auto file = co_await read_sync_file(call);
  if (!file) co_return file.error();
  if (file->snapshot) co_return std::monostate{};

  HttpRequest propfind = webdav_sync_request("PROPFIND", call.target.folder_url, call.username, call.password);
  propfind.headers.set("Depth", "0");
  propfind.headers.set("Content-Type", "application/xml; charset=utf-8");
  propfind.body = std::string(kPropfindBody);
  const LimitedResponse r = co_await send(call, std::move(propfind), kWebDavSyncFolderReplyLimit);
  if (auto e = transport_failure(r, "folder check")) co_return *e;
  if (r.status != 207) co_return status_error(r.status);
  if (r.failure == BodyFailure::TooLarge)
    co_return error_of(SourcesErrorKind::InvalidResponse, "folder reply over 64 KiB");
  if (r.failure == BodyFailure::Read) co_return error_of(SourcesErrorKind::Unavailable, "folder reply broke off");
  co_return check_sync_folder_reply(r.body);
}

}  // namespace zandrel::remote

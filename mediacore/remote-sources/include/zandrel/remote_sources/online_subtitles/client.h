#pragma once
// The online subtitle service: one client per provider (OpenSubtitles or Assrt) bound to one
// base address, with an API client that follows no redirect, a download client that follows at
// most four to allowed links, and one rate-limit pause shared by every call of the object.
// Every API call goes through one pipeline (pause, key, headers, status, 2 MiB, JSON); a
// download is read within 16 MiB and decoded on a blocking worker of the shared runtime.
//
// Operations are Asio awaitables on the shared I/O runtime; each holds its own reference to the
// client, and dropping one (its cancellation) is safe at every wait.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zandrel/remote_sources/online_subtitles/archive.h"
#include "zandrel/remote_sources/online_subtitles/models.h"
#include "zandrel/shared/url.h"
#include "zandrel/source/http_client.h"

namespace zandrel::remote::subtitles {

template <class T>
using Task = asio::awaitable<T>;

enum class SubtitleProvider : uint8_t { OpenSubtitles, Assrt };

// "OpenSubtitles" or "Assrt", exactly; none for any other text.
std::optional<SubtitleProvider> subtitle_provider_of(std::string_view text);

// The failures of the service, in this order; the exported object reports each under the
// same name.
enum class SubtitleErrorKind : uint8_t {
  Unauthorized,
  Forbidden,
  RateLimited,
  Http,
  InvalidResponse,
  InvalidConfiguration,
  Unavailable,
  InsecureLink,
  Unsupported,
  Archive,
  SizeLimit,
  InvalidSubtitle,
};

struct SubtitleServiceError {
  SubtitleErrorKind kind = SubtitleErrorKind::Unavailable;
  uint32_t seconds = 0;  // RateLimited only
  uint16_t status = 0;   // Http only
  // Why, for the library's log: never a key, a bearer or a URL's query. No part in comparisons.
  std::string cause;

  static SubtitleServiceError of(SubtitleErrorKind kind, std::string cause = {}) {
    return {kind, 0, 0, std::move(cause)};
  }
  static SubtitleServiceError rate_limited(uint32_t seconds) {
    return {SubtitleErrorKind::RateLimited, seconds, 0, {}};
  }
  static SubtitleServiceError http(uint16_t status) { return {SubtitleErrorKind::Http, 0, status, {}}; }
  bool operator==(const SubtitleServiceError& o) const {
    return kind == o.kind && seconds == o.seconds && status == o.status;
  }
};

// "RateLimited 60", "Http 503", "Archive", ...: for logs and test messages.
std::string to_string(const SubtitleServiceError& e);
SubtitleServiceError error_of_decoding(SubtitleDecodeError e);

struct Done {
  bool operator==(const Done&) const = default;
};

// A value or the service error that ended the step (an unfinished one is Unavailable).
template <class T>
using SubtitleOutcome = Outcome<T, SubtitleServiceError>;

// The clocks of one client: the monotonic one behind the pause, the wall clock that Retry-After
// dates and quota reset times are measured from. Tests drive their own.
struct SubtitleClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;
};

inline constexpr uint64_t kSubtitleApiBodyLimit = 2'097'152;
inline constexpr uint64_t kSubtitleDownloadLimit = 16'777'216;
inline constexpr size_t kSubtitleTitleChars = 400;
inline constexpr size_t kAssrtMatchLimit = 15;
inline constexpr size_t kAssrtFileListLimit = 128;
inline constexpr uint32_t kDefaultRateLimitSeconds = 60;
inline constexpr uint32_t kLongestRateLimitSeconds = 86'400;
inline constexpr const char* kSubtitleUserAgent = "Zandrel v1.0.0";

// Scheme exactly "http" and a host of 127.x.y.z or [::1]; a name (even "localhost") is not.
bool is_loopback_http(const Url& url);
// A host, no user name, password or fragment, and https (a fixture: loopback http instead).
bool is_allowed_link(const Url& url, bool fixture);

// A Retry-After value as a wait: whole seconds (an optional '+', digits only) or an HTTP date
// after `now`; none for anything else, a date not in the future, or bytes outside visible
// ASCII, space and tab.
std::optional<std::chrono::duration<double>> retry_after_wait(std::string_view value,
                                                              std::chrono::system_clock::time_point now);
// The status of every Assrt reply: none for 0, else its kind (30900 pauses, so see the client).
std::optional<SubtitleServiceError> assrt_status_kind(int32_t status);
// The language code OpenSubtitles searches by ("zh-cn", "zh-tw", or the primary subtag).
std::string opensubtitles_language(std::string_view tag);
// The Unicode White_Space-trimmed title cut to its first 400 characters.
std::string search_title(std::string_view title);
// The Assrt search words: the title, with " SxxEyy" when an episode is given.
std::string assrt_keyword(const std::string& title, std::optional<uint32_t> season, std::optional<uint32_t> episode);
// The OpenSubtitles query pairs in their order; InvalidConfiguration without query, tmdb_id or
// moviehash.
SubtitleOutcome<std::vector<std::pair<std::string, std::string>>> opensubtitles_search_pairs(const Query& q);

// The download an Assrt item gives: the link and the file name, else InsecureLink (a refused
// or unreadable address was met) or Unsupported.
struct DownloadTarget {
  std::string link;
  std::string file_name;
};
SubtitleOutcome<DownloadTarget> assrt_pick_download(const AssrtItem& item, bool fixture);

// The hint handed to the decoding: the preference unless blank, the match's language, "zh-Hans"
// for Assrt, or none.
std::optional<std::string> download_language_hint(SubtitleProvider provider,
                                                  const std::optional<std::string>& preference, const Match& item);

class OnlineSubtitleClient : public std::enable_shared_from_this<OnlineSubtitleClient> {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  // The object `new` makes: the provider's built-in base, or a fixture base (plain http to a
  // loopback address, proxies ignored). InvalidConfiguration for an unusable address,
  // Unavailable when a client cannot be built.
  static SubtitleOutcome<std::shared_ptr<OnlineSubtitleClient>> create(SubtitleProvider provider,
                                                                       std::optional<std::string_view> fixture_base,
                                                                       SubtitleClocks clocks = {});
  // Tests only: any http(s) base (an https test server trusted through the HTTP client's test
  // certificate), with the link rules of a non-fixture object unless `fixture`; no proxies.
  static SubtitleOutcome<std::shared_ptr<OnlineSubtitleClient>> create_for_test(SubtitleProvider provider,
                                                                                std::string_view base, bool fixture,
                                                                                SubtitleClocks clocks = {});

  SubtitleProvider provider() const { return provider_; }
  bool fixture() const { return fixture_; }
  const Url& base() const { return base_; }

  // The pause gate: RateLimited with the remaining whole seconds (1 at least) while it runs.
  std::optional<SubtitleServiceError> paused() const;
  // Pauses the object for `wait` clamped to 1..86400 s (a later pause already set stays), and
  // returns RateLimited with the clamped whole seconds.
  SubtitleServiceError note_rate_limit(std::chrono::duration<double> wait);
  // 2xx: none; 401, 403; 429 and 503 with their pause; others Http.
  std::optional<SubtitleServiceError> http_status_error(int status, const HeaderMap& headers);
  // assrt_status_kind, with the pause of 30900.
  std::optional<SubtitleServiceError> assrt_status_error(int32_t status);

  // One API call through the pipeline; the body of a 2xx answer. `json_body` is sent as is.
  // `method` and `path` are literals.
  Task<SubtitleOutcome<std::string>> api_call(const char* method, const char* path, Pairs query,
                                              std::optional<std::string> json_body, const Credentials& credentials);
  // GET of a link on the download client, judged and read within 16 MiB, then decoded on a
  // blocking worker.
  Task<SubtitleOutcome<std::vector<SubtitleDocument>>> download(std::string link, std::string file_name,
                                                                std::optional<std::string> hint);

  std::chrono::steady_clock::time_point monotonic_now() const;
  std::chrono::system_clock::time_point wall_now() const;

  OnlineSubtitleClient(SubtitleProvider provider, Url base, bool fixture, SubtitleClocks clocks,
                       std::shared_ptr<HttpClient> api, std::shared_ptr<HttpClient> download);

 private:
  const SubtitleProvider provider_;
  const Url base_;
  const bool fixture_;
  const SubtitleClocks clocks_;
  const std::shared_ptr<HttpClient> api_;
  const std::shared_ptr<HttpClient> download_;
  mutable std::mutex gate_m_;
  std::optional<std::chrono::steady_clock::time_point> rate_limited_until_;  // guarded by gate_m_
};

// The three operations; each holds `client` until it ends.
Task<SubtitleOutcome<Done>> online_subtitles_check(std::shared_ptr<OnlineSubtitleClient> client,
                                                   Credentials credentials);
Task<SubtitleOutcome<std::vector<Match>>> search_subtitles(std::shared_ptr<OnlineSubtitleClient> client, Query query,
                                                           Credentials credentials);
Task<SubtitleOutcome<std::vector<SubtitleDocument>>> fetch_subtitles(std::shared_ptr<OnlineSubtitleClient> client,
                                                                     Match item, std::optional<std::string> preference,
                                                                     Credentials credentials);

}  // namespace zandrel::remote::subtitles

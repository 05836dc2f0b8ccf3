// The online subtitle service's common part: construction, the pause, the status rules, the
// one API pipeline and the download with its decoding on a blocking worker.

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cmath>
#include <limits>

#include "platform/text.h"
#include "zandrel/remote_sources/http.h"
#include "zandrel/remote_sources/online_subtitles/client.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/shared/io_runtime.h"
#include "zandrel/shared/unicode_text.h"
#include "zandrel/source/http_policy.h"

// The built-in bases are a build setting (CMake: ZANDREL_OPENSUBTITLES_BASE, ZANDREL_ASSRT_BASE).
#ifndef ZANDREL_OPENSUBTITLES_BASE
#error "ZANDREL_OPENSUBTITLES_BASE is set by the build"
#endif
#ifndef ZANDREL_ASSRT_BASE
#error "ZANDREL_ASSRT_BASE is set by the build"
#endif

namespace zandrel::remote::subtitles {

namespace service_detail {

using std::chrono::milliseconds;

using Documents = std::vector<SubtitleDocument>;
using DecodeResult = std::optional<DecodeOutcome<Documents>>;

SubtitleServiceError fail(SubtitleErrorKind kind, std::string cause = {}) {
  return SubtitleServiceError::of(kind, std::move(cause));
}

bool visible_ascii(std::string_view s) { return text::isVisibleAsciiOrTab(s); }

bool is_text_html(const HeaderMap& headers) {
  auto type = headers.get("content-type");
  if (!type || !visible_ascii(*type)) return false;
  std::string lower = *type;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("text/html") != std::string::npos;
}

std::shared_ptr<HttpClient> build_client(bool follow_links, bool fixture, bool use_proxy) {
  HttpClientOptions o;
  o.connect_timeout = milliseconds(8000);
  o.read_timeout = milliseconds(8000);
  o.total_timeout = milliseconds(20000);
  o.referer = false;
  o.use_proxy = use_proxy;
  // At most four redirects (five addresses, the first included), each to an allowed link.
  if (follow_links)
    o.redirect_rule = [fixture](const std::vector<Url>& visited, const Url& target) {
      return visited.size() <= 4 && is_allowed_link(target, fixture);
    };
  return HttpClient::create(std::move(o));
}

SubtitleOutcome<Url> usable_base(std::string_view text, bool require_loopback) {
  auto url = parse_url(text);
  if (!url) return fail(SubtitleErrorKind::InvalidConfiguration, "the base address does not parse");
  if (require_loopback && !is_loopback_http(*url))
    return fail(SubtitleErrorKind::InvalidConfiguration, "a fixture base must be plain http to a loopback address");
  if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty() || url->has_credentials() ||
      url->fragment || url->query)
    return fail(SubtitleErrorKind::InvalidConfiguration,
                "the base address has no host, or has user, query or fragment");
  if (url->path.empty() || url->path.back() != '/') url->path += '/';
  return std::move(*url);
}

SubtitleOutcome<std::shared_ptr<OnlineSubtitleClient>> make_client(SubtitleProvider provider, Url base, bool fixture,
                                                                   bool use_proxy, SubtitleClocks clocks) {
  auto api = build_client(false, fixture, use_proxy);
  auto download = build_client(true, fixture, use_proxy);
  if (!api || !download) return fail(SubtitleErrorKind::Unavailable, kCannotInitClient);
  return std::make_shared<OnlineSubtitleClient>(provider, std::move(base), fixture, std::move(clocks), std::move(api),
                                                std::move(download));
}

std::optional<uint64_t> plain_seconds(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// One result of a blocking job handed back once to an awaiting coroutine: by the job, by its
// loss (the job dropped unrun or thrown), or by the coroutine's cancellation, whoever is first.
template <class Handler>
struct Courier {
  using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
  Handler handler;
  Executor ex;
  asio::executor_work_guard<Executor> work;
  asio::cancellation_slot slot;
  std::atomic<bool> finished{false};

  Courier(Handler h, Executor e, asio::cancellation_slot s)
      : handler(std::move(h)), ex(e), work(asio::make_work_guard(e)), slot(s) {}

  static void finish(const std::shared_ptr<Courier>& self, DecodeResult r) {
    if (self->finished.exchange(true)) return;
    asio::post(self->ex, [self, r = std::move(r)]() mutable {
      if (self->slot.is_connected()) self->slot.clear();
      auto h = std::move(self->handler);
      self->work.reset();
      std::move(h)(std::move(r));
    });
  }
};

template <class Handler>
struct LossGuard {
  std::shared_ptr<Courier<Handler>> courier;
  ~LossGuard() {
    if (courier) Courier<Handler>::finish(courier, std::nullopt);
  }
};

struct DecodeInput {
  std::string name;
  std::string bytes;
  std::optional<std::string> hint;
};

// Runs the decoding on a blocking worker; completes with none when the worker is lost.
template <class CompletionToken>
auto decode_on_blocking_worker(IoRuntime& rt, std::shared_ptr<DecodeInput> input, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(DecodeResult)>(
      [&rt](auto handler, std::shared_ptr<DecodeInput> input) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, asio::any_io_executor(rt.executor()));
        auto courier = std::make_shared<Courier<H>>(std::move(handler), ex, slot);
        if (slot.is_connected())
          slot.assign([courier](asio::cancellation_type) { Courier<H>::finish(courier, std::nullopt); });
        auto guard = std::make_shared<LossGuard<H>>();
        guard->courier = courier;
        rt.spawn_blocking([guard, input] {
          std::optional<std::string_view> hint;
          if (input->hint) hint = *input->hint;
          auto r = extract_subtitle_archive(input->name, input->bytes, hint);
          Courier<H>::finish(guard->courier, std::move(r));
        });
      },
      token, std::move(input));
}

}  // namespace service_detail

using service_detail::fail;

std::optional<SubtitleProvider> subtitle_provider_of(std::string_view text) {
  if (text == "OpenSubtitles") return SubtitleProvider::OpenSubtitles;
  if (text == "Assrt") return SubtitleProvider::Assrt;
  return std::nullopt;
}

std::string to_string(const SubtitleServiceError& e) {
  static constexpr std::string_view kNames[] = {
      "Unauthorized", "Forbidden",    "RateLimited", "Http",    "InvalidResponse", "InvalidConfiguration",
      "Unavailable",  "InsecureLink", "Unsupported", "Archive", "SizeLimit",       "InvalidSubtitle"};
  std::string out(kNames[static_cast<size_t>(e.kind)]);
  if (e.kind == SubtitleErrorKind::RateLimited) out += " " + std::to_string(e.seconds);
  if (e.kind == SubtitleErrorKind::Http) out += " " + std::to_string(e.status);
  return out;
}

SubtitleServiceError error_of_decoding(SubtitleDecodeError e) {
  switch (e) {
    case SubtitleDecodeError::Unsupported:
      return fail(SubtitleErrorKind::Unsupported, "no subtitle in the download");
    case SubtitleDecodeError::Archive:
      return fail(SubtitleErrorKind::Archive, "a damaged archive");
    case SubtitleDecodeError::SizeLimit:
      return fail(SubtitleErrorKind::SizeLimit, "the download is over a limit");
    case SubtitleDecodeError::InvalidSubtitle:
      return fail(SubtitleErrorKind::InvalidSubtitle, "not a subtitle of its format");
  }
  return fail(SubtitleErrorKind::Unavailable);
}

bool is_loopback_http(const Url& url) {
  if (url.scheme != "http" || !url.host) return false;
  const std::string& h = *url.host;
  if (h == "[::1]") return true;
  // The parser serialises IPv4 hosts as dotted decimal; a name never starts with "127." and
  // ends in a digit (the last label of a domain is never numeric for the URL parser).
  if (h.rfind("127.", 0) != 0) return false;
  return std::count(h.begin(), h.end(), '.') == 3 &&
         std::all_of(h.begin(), h.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool is_allowed_link(const Url& url, bool fixture) {
  if (!url.host || url.host->empty() || url.has_credentials() || url.fragment) return false;
  return fixture ? is_loopback_http(url) : url.scheme == "https";
}

std::optional<std::chrono::duration<double>> retry_after_wait(std::string_view value,
                                                              std::chrono::system_clock::time_point now) {
  if (!service_detail::visible_ascii(value)) return std::nullopt;
  if (auto n = service_detail::plain_seconds(value)) return std::chrono::duration<double>(static_cast<double>(*n));
  auto date = parse_http_date(value);
  if (!date) return std::nullopt;
  // In seconds as doubles: a date centuries away overflows the clock's own nanoseconds.
  const double at = static_cast<double>(date->time_since_epoch().count());
  const double from = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (!(at > from)) return std::nullopt;
  return std::chrono::duration<double>(at - from);
}

std::optional<SubtitleServiceError> assrt_status_kind(int32_t status) {
  switch (status) {
    case 0:
      return std::nullopt;
    case 1:
    case 20001:
      return fail(SubtitleErrorKind::Unauthorized, "Assrt refused the key");
    case 101:
    case 20000:
      return fail(SubtitleErrorKind::InvalidConfiguration, "Assrt refused the request");
    case 20400:
    case 20900:
      return SubtitleServiceError::http(404);
    case 30900:
      return SubtitleServiceError::rate_limited(kDefaultRateLimitSeconds);
    default:
      return fail(SubtitleErrorKind::Unavailable, "Assrt status " + std::to_string(status));
  }
}

std::optional<std::string> download_language_hint(SubtitleProvider provider,
                                                  const std::optional<std::string>& preference, const Match& item) {
  if (preference && !unicode::is_blank(*preference)) return preference;
  if (item.language) return item.language;
  if (provider == SubtitleProvider::Assrt) return std::string("zh-Hans");
  return std::nullopt;
}

std::string search_title(std::string_view title) {
  const std::string_view t = unicode::trim(title);
  size_t at = 0;
  for (size_t n = 0; n < kSubtitleTitleChars && at < t.size(); ++n) unicode::next_char(t, at);
  return std::string(t.substr(0, at));
}

// ---- The client ----

OnlineSubtitleClient::OnlineSubtitleClient(SubtitleProvider provider, Url base, bool fixture, SubtitleClocks clocks,
                                           std::shared_ptr<HttpClient> api, std::shared_ptr<HttpClient> download)
    : provider_(provider),
      base_(std::move(base)),
      fixture_(fixture),
      clocks_(std::move(clocks)),
      api_(std::move(api)),
      download_(std::move(download)) {}

SubtitleOutcome<std::shared_ptr<OnlineSubtitleClient>> OnlineSubtitleClient::create(
    SubtitleProvider provider, std::optional<std::string_view> fixture_base, SubtitleClocks clocks) {
  const std::string_view text = fixture_base                                  ? *fixture_base
                                : provider == SubtitleProvider::OpenSubtitles ? ZANDREL_OPENSUBTITLES_BASE
                                                                              : ZANDREL_ASSRT_BASE;
  auto base = service_detail::usable_base(text, fixture_base.has_value());
  if (!base) return base.error();
  const bool fixture = fixture_base.has_value();
  return service_detail::make_client(provider, std::move(base.value()), fixture, !fixture, std::move(clocks));
}

SubtitleOutcome<std::shared_ptr<OnlineSubtitleClient>> OnlineSubtitleClient::create_for_test(SubtitleProvider provider,
                                                                                             std::string_view base,
                                                                                             bool fixture,
                                                                                             SubtitleClocks clocks) {
  auto url = service_detail::usable_base(base, false);
  if (!url) return url.error();
  return service_detail::make_client(provider, std::move(url.value()), fixture, false, std::move(clocks));
}

std::chrono::steady_clock::time_point OnlineSubtitleClient::monotonic_now() const {
  return clocks_.monotonic ? clocks_.monotonic() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point OnlineSubtitleClient::wall_now() const {
  return clocks_.wall ? clocks_.wall() : std::chrono::system_clock::now();
}

std::optional<SubtitleServiceError> OnlineSubtitleClient::paused() const {
  const auto now = monotonic_now();
  std::chrono::steady_clock::duration left{};
  {
    std::lock_guard lock(gate_m_);
    if (!rate_limited_until_ || *rate_limited_until_ <= now) return std::nullopt;
    left = *rate_limited_until_ - now;
  }
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  const auto seconds = std::clamp<int64_t>(whole, 1, std::numeric_limits<uint32_t>::max());
  return SubtitleServiceError::rate_limited(static_cast<uint32_t>(seconds));
}

SubtitleServiceError OnlineSubtitleClient::note_rate_limit(std::chrono::duration<double> wait) {
  double s = wait.count();
  if (!(s > 1.0)) s = 1.0;  // NaN too
  if (s > kLongestRateLimitSeconds) s = kLongestRateLimitSeconds;
  const auto until = monotonic_now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
  {
    std::lock_guard lock(gate_m_);
    if (!rate_limited_until_ || *rate_limited_until_ <= until) rate_limited_until_ = until;
  }
  return SubtitleServiceError::rate_limited(static_cast<uint32_t>(std::floor(s)));
}

std::optional<SubtitleServiceError> OnlineSubtitleClient::http_status_error(int status, const HeaderMap& headers) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401) return fail(SubtitleErrorKind::Unauthorized, "401");
  if (status == 403) return fail(SubtitleErrorKind::Forbidden, "403");
  std::optional<std::chrono::duration<double>> wait;
  if (auto v = headers.get("retry-after")) wait = retry_after_wait(*v, wall_now());
  if (status == 429) return note_rate_limit(wait.value_or(std::chrono::seconds(kDefaultRateLimitSeconds)));
  if (status == 503 && wait) return note_rate_limit(*wait);
  return SubtitleServiceError::http(static_cast<uint16_t>(std::clamp(status, 0, 65535)));
}

std::optional<SubtitleServiceError> OnlineSubtitleClient::assrt_status_error(int32_t status) {
  auto e = assrt_status_kind(status);
  if (e && e->kind == SubtitleErrorKind::RateLimited) return note_rate_limit(std::chrono::seconds(e->seconds));
  return e;
}

Task<SubtitleOutcome<std::string>> OnlineSubtitleClient::api_call(const char* method, const char* path, Pairs query,
                                                                  std::optional<std::string> json_body,
                                                                  const Credentials& credentials) {
  auto self = shared_from_this();  // held across the waits
  if (auto p = paused()) co_return *p;
  const std::string key(unicode::trim(credentials.key));
  if (key.empty()) co_return fail(SubtitleErrorKind::InvalidConfiguration, "the key is empty");
  auto url = parse_url(path, &base_);
  if (!url) co_return fail(SubtitleErrorKind::InvalidConfiguration, "the path does not join the base");
  append_form_query(*url, query);

  HttpRequest req;
  req.method = method;
  req.url = std::move(*url);
  req.headers.set("accept", "application/json");
  req.headers.set("user-agent", kSubtitleUserAgent);
  if (provider_ == SubtitleProvider::Assrt) {
    // A control byte here is refused by the HTTP layer before anything is sent.
    req.headers.set("authorization", "Bearer " + key, true);
  } else {
    if (!is_header_value(key)) co_return fail(SubtitleErrorKind::InvalidConfiguration, "the key holds a control byte");
    req.headers.set("api-key", key, true);
    if (credentials.bearer && !credentials.bearer->empty())
      req.headers.set("authorization", "Bearer " + *credentials.bearer, true);
  }
  if (json_body) {
    req.headers.set("content-type", "application/json");
    req.body = std::move(json_body);
  }
  const bool assrt = provider_ == SubtitleProvider::Assrt;
  // Only a body that is judged is read: a 2xx reply's, or an Assrt 5xx's status without Retry-After.
  req.body_wanted = [assrt](int status, const HeaderMap& h) {
    return (status >= 200 && status <= 299) || (assrt && status >= 500 && status <= 599 && !h.has("retry-after"));
  };
  const std::string where = req.url.loggable();
  LimitedResponse r = co_await read_body_limited(api_, std::move(req), kSubtitleApiBodyLimit, asio::use_awaitable);
  if (r.failure == BodyFailure::Send || r.failure == BodyFailure::Cancelled || r.status == 0)
    co_return fail(SubtitleErrorKind::Unavailable, "no answer from " + where);
  if (assrt && r.status >= 500 && r.status <= 599 && !r.headers.has("retry-after")) {
    if (r.failure == BodyFailure::TooLarge) co_return fail(SubtitleErrorKind::SizeLimit, "reply over 2 MiB");
    if (r.failure == BodyFailure::Read) co_return fail(SubtitleErrorKind::Unavailable, "the reply broke off");
    auto s = deserialize_assrt_status(r.body);
    if (s.ok())
      if (auto e = assrt_status_error(s.value().status)) co_return *e;
    co_return SubtitleServiceError::http(r.status);
  }
  if (auto e = http_status_error(r.status, r.headers)) co_return *e;
  if (r.failure == BodyFailure::TooLarge) co_return fail(SubtitleErrorKind::SizeLimit, "reply over 2 MiB");
  if (r.failure != BodyFailure::None) co_return fail(SubtitleErrorKind::Unavailable, "the reply broke off");
  co_return std::move(r.body);
}

Task<SubtitleOutcome<std::vector<SubtitleDocument>>> OnlineSubtitleClient::download(std::string link,
                                                                                    std::string file_name,
                                                                                    std::optional<std::string> hint) {
  auto self = shared_from_this();
  auto url = parse_url(link);
  if (!url) co_return fail(SubtitleErrorKind::InvalidResponse, "the download link does not parse");
  if (!is_allowed_link(*url, fixture_)) co_return fail(SubtitleErrorKind::InsecureLink, url->loggable());

  HttpRequest req;
  req.method = "GET";
  req.url = std::move(*url);
  req.headers.set("user-agent", kSubtitleUserAgent);
  req.no_accept = true;
  // A page or a refusal is judged by its head alone.
  req.body_wanted = [](int status, const HeaderMap& h) {
    return status >= 200 && status <= 299 && !service_detail::is_text_html(h);
  };
  LimitedResponse r =
      co_await read_body_limited(download_, std::move(req), kSubtitleDownloadLimit, asio::use_awaitable);
  if (r.failure == BodyFailure::Send || r.failure == BodyFailure::Cancelled || r.status == 0)
    co_return fail(SubtitleErrorKind::Unavailable, "the download was not answered");
  if (r.status >= 300 && r.status <= 399) {
    if (auto loc = r.headers.get("location"); loc && service_detail::visible_ascii(*loc)) {
      auto next = parse_url(*loc, &r.url);
      if (next && !is_allowed_link(*next, fixture_))
        co_return fail(SubtitleErrorKind::InsecureLink, "redirect to " + next->loggable());
    }
  }
  if (auto e = http_status_error(r.status, r.headers)) co_return *e;
  if (service_detail::is_text_html(r.headers))
    co_return fail(SubtitleErrorKind::InvalidSubtitle, "the download is a page");
  if (r.failure == BodyFailure::TooLarge) co_return fail(SubtitleErrorKind::SizeLimit, "download over 16 MiB");
  if (r.failure != BodyFailure::None) co_return fail(SubtitleErrorKind::Unavailable, "the download broke off");

  auto rt = shared_io_runtime();
  if (!std::holds_alternative<IoRuntime*>(rt)) co_return fail(SubtitleErrorKind::Unavailable, "no I/O runtime");
  auto input = std::make_shared<service_detail::DecodeInput>(
      service_detail::DecodeInput{std::move(file_name), std::move(r.body), std::move(hint)});
  service_detail::DecodeResult decoded = co_await service_detail::decode_on_blocking_worker(
      *std::get<IoRuntime*>(rt), std::move(input), asio::use_awaitable);
  if (!decoded) co_return fail(SubtitleErrorKind::Unavailable, "the decoding worker was lost");
  if (!decoded->ok()) co_return error_of_decoding(decoded->error());
  co_return std::move(*decoded).value();
}

// ---- The operations ----

Task<SubtitleOutcome<Done>> online_subtitles_check(std::shared_ptr<OnlineSubtitleClient> client,
                                                   Credentials credentials) {
  if (client->provider() == SubtitleProvider::OpenSubtitles) {
    // Named first: GCC 12 cannot build a braced list of literals inside a co_await.
    OnlineSubtitleClient::Pairs probe{{"query", "Zandrel"}, {"languages", "en"}};
    auto body = co_await client->api_call("GET", "subtitles", std::move(probe), std::nullopt, credentials);
    if (!body) co_return body.error();
    if (!deserialize_open_search(body.value()).ok())
      co_return fail(SubtitleErrorKind::InvalidResponse, "not a search reply");
    co_return Done{};
  }
  auto body = co_await client->api_call("GET", "user/quota", {}, std::nullopt, credentials);
  if (!body) co_return body.error();
  auto quota = deserialize_assrt_quota(body.value());
  if (!quota.ok()) co_return fail(SubtitleErrorKind::InvalidResponse, "not a quota reply");
  if (auto e = client->assrt_status_error(quota.value().status)) co_return *e;
  if (quota.value().user && quota.value().user->quota == 0)
    co_return client->note_rate_limit(std::chrono::seconds(kDefaultRateLimitSeconds));
  co_return Done{};
}

Task<SubtitleOutcome<std::vector<Match>>> opensubtitles_search(std::shared_ptr<OnlineSubtitleClient> client,
                                                               const Query& query, const Credentials& credentials);
Task<SubtitleOutcome<std::vector<Match>>> assrt_search(std::shared_ptr<OnlineSubtitleClient> client, const Query& query,
                                                       const Credentials& credentials);
Task<SubtitleOutcome<DownloadTarget>> opensubtitles_download_target(std::shared_ptr<OnlineSubtitleClient> client,
                                                                    const Match& item, const Credentials& credentials);
Task<SubtitleOutcome<DownloadTarget>> assrt_download_target(std::shared_ptr<OnlineSubtitleClient> client,
                                                            const Match& item, const Credentials& credentials);

Task<SubtitleOutcome<std::vector<Match>>> search_subtitles(std::shared_ptr<OnlineSubtitleClient> client, Query query,
                                                           Credentials credentials) {
  if (client->provider() == SubtitleProvider::OpenSubtitles)
    co_return co_await opensubtitles_search(client, query, credentials);
  co_return co_await assrt_search(client, query, credentials);
}

Task<SubtitleOutcome<std::vector<SubtitleDocument>>> fetch_subtitles(std::shared_ptr<OnlineSubtitleClient> client,
                                                                     Match item, std::optional<std::string> preference,
                                                                     Credentials credentials) {
  if (item.id == 0) co_return fail(SubtitleErrorKind::InvalidConfiguration, "the match has no id");
  std::optional<SubtitleOutcome<DownloadTarget>> target;
  if (client->provider() == SubtitleProvider::OpenSubtitles) {
    target.emplace(co_await opensubtitles_download_target(client, item, credentials));
  } else {
    target.emplace(co_await assrt_download_target(client, item, credentials));
  }
  if (!*target) co_return target->error();
  auto hint = download_language_hint(client->provider(), preference, item);
  co_return co_await client->download(std::move(target->value().link), std::move(target->value().file_name),
                                      std::move(hint));
}

}  // namespace zandrel::remote::subtitles

// The OpenSubtitles branch: the search's query pairs and matches, and a match's download link.

#include <asio/use_awaitable.hpp>
#include <cctype>

#include "zandrel/remote_sources/online_subtitles/client.h"
#include "zandrel/source/http_policy.h"

namespace zandrel::remote::subtitles {

namespace opensubtitles_detail {

bool is_movie_hash(std::string_view h) {
  return h.size() == 16 && std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// An RFC 3339 date-time (it starts with a four-digit year and '-'), never an HTTP date.
std::optional<int64_t> rfc3339_ms(std::string_view text) {
  if (text.size() < 10 || text[4] != '-') return std::nullopt;
  for (size_t i = 0; i < 4; ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  return parse_http_date_ms(text);
}

}  // namespace opensubtitles_detail

std::string opensubtitles_language(std::string_view tag) {
  std::string t(tag);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "zh-hans" || t == "zh" || t == "zh-cn") return "zh-cn";
  if (t == "zh-hant" || t == "zh-tw") return "zh-tw";
  return t.substr(0, t.find('-'));
}

SubtitleOutcome<std::vector<std::pair<std::string, std::string>>> opensubtitles_search_pairs(const Query& q) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const std::string title = search_title(q.title);
  if (!title.empty()) pairs.emplace_back("query", title);
  if (q.tmdbId) pairs.emplace_back("tmdb_id", std::to_string(*q.tmdbId));
  if (q.season) pairs.emplace_back("season_number", std::to_string(*q.season));
  if (q.episode) pairs.emplace_back("episode_number", std::to_string(*q.episode));
  if (q.language && !q.language->empty()) pairs.emplace_back("languages", opensubtitles_language(*q.language));
  const bool hash = q.movieHash && opensubtitles_detail::is_movie_hash(*q.movieHash);
  if (hash) pairs.emplace_back("moviehash", *q.movieHash);
  if (title.empty() && !q.tmdbId && !hash)
    return SubtitleServiceError::of(SubtitleErrorKind::InvalidConfiguration, "no title, TMDB id or file hash");
  return pairs;
}

Task<SubtitleOutcome<std::vector<Match>>> opensubtitles_search(std::shared_ptr<OnlineSubtitleClient> client,
                                                               const Query& query, const Credentials& credentials) {
  auto pairs = opensubtitles_search_pairs(query);
  if (!pairs) co_return pairs.error();
  auto body = co_await client->api_call("GET", "subtitles", std::move(pairs.value()), std::nullopt, credentials);
  if (!body) co_return body.error();
  auto reply = deserialize_open_search(body.value());
  if (!reply.ok()) co_return SubtitleServiceError::of(SubtitleErrorKind::InvalidResponse, "not a search reply");
  co_return open_search_matches(reply.value(), kOpenSearchMatchLimit);
}

Task<SubtitleOutcome<DownloadTarget>> opensubtitles_download_target(std::shared_ptr<OnlineSubtitleClient> client,
                                                                    const Match& item, const Credentials& credentials) {
  std::optional<std::string> json = "{\"file_id\":" + std::to_string(item.id) + "}";
  auto body = co_await client->api_call("POST", "download", {}, std::move(json), credentials);
  if (!body) co_return body.error();
  auto reply = deserialize_open_download(body.value());
  if (!reply.ok()) co_return SubtitleServiceError::of(SubtitleErrorKind::InvalidResponse, "not a download reply");
  OpenDownload& d = reply.value();
  // The last download of the quota: this one goes on, later calls wait for the reset.
  if (d.remaining && *d.remaining == 0) {
    std::chrono::duration<double> wait = std::chrono::seconds(kDefaultRateLimitSeconds);
    if (d.reset_time_utc)
      if (auto at = opensubtitles_detail::rfc3339_ms(*d.reset_time_utc)) {
        const auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(client->wall_now().time_since_epoch()).count();
        if (*at > now) wait = std::chrono::duration<double>(static_cast<double>(*at - now) / 1000.0);
      }
    (void)client->note_rate_limit(wait);
  }
  co_return DownloadTarget{std::move(d.link), d.file_name ? std::move(*d.file_name) : item.name};
}

}  // namespace zandrel::remote::subtitles

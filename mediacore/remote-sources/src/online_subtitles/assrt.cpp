// The Assrt branch: the search keyword and matches, and the download a detail reply offers.

#include <asio/use_awaitable.hpp>
#include <cstdio>

#include "zandrel/remote_sources/online_subtitles/client.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel::remote::subtitles {

namespace assrt_detail {

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t at = 0; at < s.size(); ++n) unicode::next_char(s, at);
  return n;
}

std::string two_digits(uint32_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

bool is_archive_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "gz" || ext == "zip";
}

SubtitleServiceError no_link(bool refused) {
  return SubtitleServiceError::of(refused ? SubtitleErrorKind::InsecureLink : SubtitleErrorKind::Unsupported,
                                  refused ? "no allowed download address" : "no subtitle file offered");
}

// A reply's status judged, then its results; InvalidResponse without them.
SubtitleOutcome<AssrtResults> results_of(OnlineSubtitleClient& client, std::string_view body) {
  auto reply = deserialize_assrt_response(body);
  if (!reply.ok()) return SubtitleServiceError::of(SubtitleErrorKind::InvalidResponse, "not an Assrt reply");
  if (auto e = client.assrt_status_error(reply.value().status)) return *e;
  if (!reply.value().sub) return SubtitleServiceError::of(SubtitleErrorKind::InvalidResponse, "the reply has no sub");
  return std::move(*reply.value().sub);
}

}  // namespace assrt_detail

std::string assrt_keyword(const std::string& title, std::optional<uint32_t> season, std::optional<uint32_t> episode) {
  if (!episode) return title;
  return title + " S" + assrt_detail::two_digits(season.value_or(1)) + "E" + assrt_detail::two_digits(*episode);
}

SubtitleOutcome<DownloadTarget> assrt_pick_download(const AssrtItem& item, bool fixture) {
  bool refused = false;
  const size_t walk = std::min(item.filelist.size(), kAssrtFileListLimit);
  for (size_t i = 0; i < walk; ++i) {
    const AssrtFile& f = item.filelist[i];
    if (!subtitle_extension(f.name) || !f.url) continue;
    auto url = parse_url(*f.url);
    if (!url || !is_allowed_link(*url, fixture)) {
      refused = true;
      continue;
    }
    return DownloadTarget{*f.url, f.name};
  }
  if (!item.url) return assrt_detail::no_link(refused);
  auto url = parse_url(*item.url);
  if (!url || !is_allowed_link(*url, fixture))
    return SubtitleServiceError::of(SubtitleErrorKind::InsecureLink, "the item's address is not allowed");
  std::string name = item.filename.value_or(std::string());
  if (subtitle_extension(name) || assrt_detail::is_archive_name(name))
    return DownloadTarget{*item.url, std::move(name)};
  return assrt_detail::no_link(refused);
}

Task<SubtitleOutcome<std::vector<Match>>> assrt_search(std::shared_ptr<OnlineSubtitleClient> client, const Query& query,
                                                       const Credentials& credentials) {
  const std::string title = search_title(query.title);
  if (assrt_detail::char_count(title) < 3)
    co_return SubtitleServiceError::of(SubtitleErrorKind::InvalidConfiguration, "the title is shorter than 3");
  OnlineSubtitleClient::Pairs pairs{{"q", assrt_keyword(title, query.season, query.episode)},
                                    {"cnt", std::to_string(kAssrtMatchLimit)}};
  auto body = co_await client->api_call("GET", "sub/search", std::move(pairs), std::nullopt, credentials);
  if (!body) co_return body.error();
  auto results = assrt_detail::results_of(*client, body.value());
  if (!results) co_return results.error();
  std::vector<Match> out;
  const auto& subs = results.value().subs;
  out.reserve(std::min(subs.size(), kAssrtMatchLimit));
  for (size_t i = 0; i < subs.size() && i < kAssrtMatchLimit; ++i) out.push_back(assrt_item_match(subs[i]));
  co_return out;
}

Task<SubtitleOutcome<DownloadTarget>> assrt_download_target(std::shared_ptr<OnlineSubtitleClient> client,
                                                            const Match& item, const Credentials& credentials) {
  OnlineSubtitleClient::Pairs pairs{{"id", std::to_string(item.id)}};
  auto body = co_await client->api_call("GET", "sub/detail", std::move(pairs), std::nullopt, credentials);
  if (!body) co_return body.error();
  auto results = assrt_detail::results_of(*client, body.value());
  if (!results) co_return results.error();
  for (const AssrtItem& it : results.value().subs)
    if (it.id == item.id) co_return assrt_pick_download(it, client->fixture());
  co_return SubtitleServiceError::of(SubtitleErrorKind::InvalidResponse, "the detail lacks the item");
}

}  // namespace zandrel::remote::subtitles

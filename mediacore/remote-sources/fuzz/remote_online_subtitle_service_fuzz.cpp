// The online subtitle service's readers of provider bytes on arbitrary input; the first byte
// picks one:
// - 0: a Retry-After value gives no wait, or one of exactly its seconds for plain digits, and
//   never one for bytes outside visible ASCII, space and tab;
// - 1: a link allowed for a fixture is plain http to a loopback host, one allowed otherwise is
//   https, and neither has user information or a fragment;
// - 2: an Assrt detail reply's items each give a download that passes the link check under the
//   same flag and names a subtitle, gzip or ZIP file, or InsecureLink, or Unsupported;
// - 3: a host query that reads gives OpenSubtitles pairs in their fixed order with one that
//   identifies, a title of at most 400 characters, and an Assrt keyword that starts with it.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds and exits.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zandrel/remote_sources/online_subtitles/client.h"
#include "zandrel/shared/unicode_text.h"

using velmora::fuzz::check;
namespace subs = zandrel::remote::subtitles;

namespace {

bool visible(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

void retry_after(const std::string& text) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto wait = subs::retry_after_wait(text, now);
  if (!wait) return;
  check(visible(text), "a wait from bytes outside visible ASCII");
  check(wait->count() >= 0, "a negative wait");
  std::string_view digits(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.size() < 16 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    check(wait->count() == static_cast<double>(std::stoull(std::string(digits))), "digits read as another wait");
}

bool loopback(const zandrel::Url& u) { return u.host && (*u.host == "[::1]" || u.host->rfind("127.", 0) == 0); }

void check_link(const zandrel::Url& u, bool fixture) {
  check(u.host && !u.host->empty() && !u.has_credentials() && !u.fragment, "an allowed link with user or fragment");
  if (fixture) {
    check(u.scheme == "http" && loopback(u), "a fixture's link off loopback http");
  } else {
    check(u.scheme == "https", "a link that is not https");
  }
}

void link(const std::string& text) {
  auto u = zandrel::parse_url(text);
  if (!u) return;
  for (bool fixture : {false, true})
    if (subs::is_allowed_link(*u, fixture)) check_link(*u, fixture);
}

bool archive_or_subtitle(std::string_view name) {
  if (zandrel::remote::subtitle_extension(name)) return true;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == "gz" || ext == "zip";
}

void detail(const std::string& text) {
  auto reply = subs::deserialize_assrt_response(text);
  if (!reply.ok() || !reply.value().sub) return;
  for (const auto& item : reply.value().sub->subs) {
    for (bool fixture : {false, true}) {
      auto pick = subs::assrt_pick_download(item, fixture);
      if (!pick.ok()) {
        check(pick.error().kind == subs::SubtitleErrorKind::InsecureLink ||
                  pick.error().kind == subs::SubtitleErrorKind::Unsupported,
              "a download choice failing another way");
        continue;
      }
      auto u = zandrel::parse_url(pick.value().link);
      check(u && subs::is_allowed_link(*u, fixture), "a chosen link the check refuses");
      check_link(*u, fixture);
      check(archive_or_subtitle(pick.value().file_name), "a chosen file of another kind");
    }
  }
}

void query(const std::string& text) {
  auto q = subs::deserialize_subtitle_query(text);
  if (!q.ok()) return;
  const std::string title = subs::search_title(q.value().title);
  size_t chars = 0;
  for (size_t at = 0; at < title.size(); ++chars) zandrel::unicode::next_char(title, at);
  check(chars <= subs::kSubtitleTitleChars, "a title over 400 characters");
  check(subs::assrt_keyword(title, q.value().season, q.value().episode).rfind(title, 0) == 0,
        "a keyword that does not start with the title");
  auto pairs = subs::opensubtitles_search_pairs(q.value());
  if (!pairs.ok()) {
    check(pairs.error().kind == subs::SubtitleErrorKind::InvalidConfiguration, "a refusal of another kind");
    return;
  }
  static constexpr std::string_view kOrder[] = {"query",          "tmdb_id",   "season_number",
                                                "episode_number", "languages", "moviehash"};
  size_t next = 0;
  bool identifies = false;
  for (const auto& [key, value] : pairs.value()) {
    while (next < std::size(kOrder) && kOrder[next] != key) ++next;
    check(next < std::size(kOrder), "a pair out of its order or unknown");
    ++next;
    identifies = identifies || key == "query" || key == "tmdb_id" || key == "moviehash";
  }
  check(identifies, "pairs with nothing that identifies");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    for (const char* text :
         {"0", "+30", "100000", "-5", "Sun, 06 Nov 1994 08:49:37 GMT", "Wed, 01 Jan 2031 00:00:00 GMT"})
      seeds.add(0, text);
    for (const char* text : {"https://dl.example/a.srt?x=1", "http://127.0.0.1:9/a", "http://[::1]:9/a",
                             "https://u@h/a", "http://localhost/a", "https://h/a#f"})
      seeds.add(1, text);
    seeds.add(
        2, R"({"status":0,"sub":{"subs":[{"id":9,"filename":"subs.ZIP","url":"https://dl.example/s.zip",)"
           R"("filelist":[{"f":"a.srt","url":"http://dl.example/a"},{"f":"b.ass","url":"https://dl.example/b"}]}]}})");
    seeds.add(2, R"({"status":0,"sub":{"subs":[{"id":1,"filename":"movie.rar","url":"http://127.0.0.1:1/x.rar"}]}})");
    seeds.add(3, R"({"title":"Two Words","season":1,"episode":2,"language":"zh-Hant","movieHash":"0123456789ABCDEF"})");
    seeds.add(3, R"({"title":"  ","tmdbId":0})");
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr velmora::fuzz::Reader kReaders[] = {retry_after, link, detail, query};
  velmora::fuzz::runPicked(data, size, kReaders);
  return 0;
}

#pragma once
// The online subtitle documents: what the host hands the subtitle service (`Credentials`,
// `Query`, a `Match` back for a fetch) and what the service writes (`Match` lists), and the
// replies of the two providers (OpenSubtitles, Assrt). Every record is read strictly: an object
// with exact keys (unknown keys skipped with a well-formed value, a declared key given twice
// refused) or an array of exactly its fields in declaration order; a failure anywhere refuses
// the whole document.
//
// Two reader forms: whole documents (bytes, only JSON white space around the value) give an
// Outcome whose error carries no detail, InvalidConfiguration for the host's documents and
// InvalidResponse for provider replies; readers of parsed content (`const json::Value&`) throw
// json::JsonError and leave the value unchanged.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/remote_sources/error.h"
#include "zandrel/remote_sources/records.h"  // AssrtFile, deserialize_assrt_file
#include "zandrel/shared/json.h"

namespace zandrel::remote::subtitles {

// ---- The host's documents ----

// The caller's access to the provider.
struct Credentials {
  std::string key{};                    // required; the clients trim it and refuse an empty one
  std::optional<std::string> bearer{};  // the user's login token (OpenSubtitles)
  bool operator==(const Credentials&) const = default;
};

// What to search for.
struct Query {
  std::string title{};  // required, may be empty
  std::optional<uint64_t> tmdbId{};
  std::optional<uint32_t> season{};
  std::optional<uint32_t> episode{};
  std::optional<std::string> language{};   // a language tag
  std::optional<std::string> movieHash{};  // sent only as 16 hexadecimal digits
  bool operator==(const Query&) const = default;
};

// One search result; handed back unchanged to fetch.
struct Match {
  uint64_t id = 0;  // OpenSubtitles: the file id; Assrt: the subtitle id
  std::string name{};
  std::optional<std::string> language{};
  std::optional<std::string> format{};
  bool exact = false;  // matched by the media file's hash
  std::optional<double> rating{};
  std::optional<uint64_t> downloads{};
  bool operator==(const Match&) const = default;
};

// Whole documents; InvalidConfiguration without detail when they do not read.
Outcome<Credentials> deserialize_subtitle_credentials(std::string_view bytes);
Outcome<Query> deserialize_subtitle_query(std::string_view bytes);
Outcome<Match> deserialize_subtitle_match(std::string_view bytes);

// One compact object, all seven keys in field order, absent values as null, a rating that is
// not finite as null, a whole rating with ".0" (8.0). Appended to `out`.
void serialize_subtitle_match(std::string& out, const Match& m);
// The result list: one compact array of the matches in order ("[]" when empty).
void serialize_subtitle_match_list(std::string& out, std::span<const Match> matches);
std::string serialize_subtitle_match_list(std::span<const Match> matches);

// ---- OpenSubtitles replies ----

struct OpenFile {
  uint64_t file_id = 0;
  std::string file_name{};
  bool operator==(const OpenFile&) const = default;
};

struct OpenAttributes {
  std::optional<std::string> language{};
  bool moviehash_match = false;  // missing: false; null fails
  std::optional<double> ratings{};
  std::optional<uint64_t> download_count{};
  std::vector<OpenFile> files{};  // required
  bool operator==(const OpenAttributes&) const = default;
};

struct OpenItem {
  OpenAttributes attributes{};
  bool operator==(const OpenItem&) const = default;
};

// The search reply.
struct OpenSearch {
  std::vector<OpenItem> data{};  // required
  bool operator==(const OpenSearch&) const = default;
};

// The download reply.
struct OpenDownload {
  std::string link{};
  std::optional<std::string> file_name{};
  std::optional<uint32_t> remaining{};
  std::optional<std::string> reset_time_utc{};  // RFC 3339, unchecked here
  bool operator==(const OpenDownload&) const = default;
};

// Whole reply bodies; InvalidResponse without detail when they do not read.
Outcome<OpenSearch> deserialize_open_search(std::string_view body);
Outcome<OpenDownload> deserialize_open_download(std::string_view body);

// Parsed content; throw json::JsonError.
OpenSearch deserialize_open_search(const json::Value& v);
OpenDownload deserialize_open_download(const json::Value& v);
OpenItem deserialize_open_item(const json::Value& v);
OpenAttributes deserialize_open_attributes(const json::Value& v);
OpenFile deserialize_open_file(const json::Value& v);
std::vector<OpenItem> read_open_item_list(const json::Value& v);
std::vector<OpenFile> read_open_file_list(const json::Value& v);

// The matches a search reply gives: hits in order, each file of a hit one match, at most
// `limit` of them. The format is the file name's extension after its last '.', lower-cased,
// when that is srt, ass, ssa or vtt.
inline constexpr size_t kOpenSearchMatchLimit = 100;
std::vector<Match> open_search_matches(const OpenSearch& reply, size_t limit = kOpenSearchMatchLimit);

// ---- Assrt replies ----

// The status head of any reply, read on its own.
struct AssrtStatus {
  int32_t status = 0;  // 0 is success
  bool operator==(const AssrtStatus&) const = default;
};

struct AssrtUser {
  uint32_t quota = 0;
  bool operator==(const AssrtUser&) const = default;
};

// The user quota reply.
struct AssrtQuota {
  int32_t status = 0;
  std::optional<AssrtUser> user{};
  bool operator==(const AssrtQuota&) const = default;
};

struct AssrtLanguage {
  std::map<std::string, bool> langlist{};  // every member kept; a repeated key keeps the last value
  bool operator==(const AssrtLanguage&) const = default;
};

struct AssrtItem {
  uint64_t id = 0;
  std::optional<std::string> native_name{};
  std::optional<std::string> filename{};
  std::optional<std::string> subtype{};
  std::optional<double> vote_score{};
  std::optional<uint64_t> down_count{};
  std::optional<AssrtLanguage> lang{};
  std::optional<std::string> url{};
  std::vector<AssrtFile> filelist{};  // missing: empty; null fails
  bool operator==(const AssrtItem&) const = default;
};

struct AssrtResults {
  std::vector<AssrtItem> subs{};  // required
  bool operator==(const AssrtResults&) const = default;
};

// The search and detail reply.
struct AssrtResponse {
  int32_t status = 0;
  std::optional<AssrtResults> sub{};
  bool operator==(const AssrtResponse&) const = default;
};

// Whole reply bodies; InvalidResponse without detail when they do not read.
Outcome<AssrtStatus> deserialize_assrt_status(std::string_view body);
Outcome<AssrtQuota> deserialize_assrt_quota(std::string_view body);
Outcome<AssrtResponse> deserialize_assrt_response(std::string_view body);

// Parsed content; throw json::JsonError. (deserialize_assrt_file is in records.h.)
AssrtStatus deserialize_assrt_status(const json::Value& v);
AssrtQuota deserialize_assrt_quota(const json::Value& v);
AssrtResponse deserialize_assrt_response(const json::Value& v);
AssrtUser deserialize_assrt_user(const json::Value& v);
AssrtResults deserialize_assrt_results(const json::Value& v);
AssrtItem deserialize_assrt_item(const json::Value& v);
AssrtLanguage deserialize_assrt_language(const json::Value& v);
std::vector<AssrtItem> read_assrt_item_list(const json::Value& v);
std::vector<AssrtFile> read_assrt_file_list(const json::Value& v);

// The key matcher of AssrtItem: the field's index in declaration order ("id" 0 ... "filelist"
// 8), or none for a key that is skipped.
std::optional<size_t> assrt_item_field(std::string_view key);

// An item's language from its langlist: "zh-Hans" (langchs, langzhs or langdou true), else
// "zh-Hant" (langcht or langzht true), else "en" (langen true), else none.
std::optional<std::string> assrt_item_language(const AssrtItem& item);
// One item as a match: name from native_name, else filename, else empty; format the subtype;
// never exact.
Match assrt_item_match(const AssrtItem& item);

}  // namespace zandrel::remote::subtitles

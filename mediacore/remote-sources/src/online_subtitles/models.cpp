// The online subtitle documents and provider replies on the record reader core, and the match
// writer.

#include "zandrel/remote_sources/online_subtitles/models.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include "../model_reader.h"
#include "../record_reader.h"

namespace zandrel::remote::subtitles {

namespace subtitle_models_detail {

using json::Value;
using models::content_mode;
using models::into;
using models::read_content_of;
using reader::Mode;
using reader::Shape;

// Every array form takes exactly its fields, except where a trailing default-empty field may be
// left out (AssrtItem's filelist, AssrtLanguage's langlist).
constexpr std::array<std::string_view, 2> kCredentialsKeys = {"key", "bearer"};
const Shape kCredentialsShape{"struct Credentials", kCredentialsKeys, 0b01, 2, "struct Credentials with 2 elements"};

constexpr std::array<std::string_view, 6> kQueryKeys = {"title",   "tmdbId",   "season",
                                                        "episode", "language", "movieHash"};
const Shape kQueryShape{"struct Query", kQueryKeys, 0b000001, 6, "struct Query with 6 elements"};

constexpr std::array<std::string_view, 7> kMatchKeys = {"id",    "name",   "language", "format",
                                                        "exact", "rating", "downloads"};
const Shape kMatchShape{"struct Match", kMatchKeys, 0b0010011, 7, "struct Match with 7 elements"};

constexpr std::array<std::string_view, 1> kOpenSearchKeys = {"data"};
const Shape kOpenSearchShape{"struct OpenSearch", kOpenSearchKeys, 0b1, 1, "struct OpenSearch with 1 element"};

constexpr std::array<std::string_view, 1> kOpenItemKeys = {"attributes"};
const Shape kOpenItemShape{"struct OpenItem", kOpenItemKeys, 0b1, 1, "struct OpenItem with 1 element"};

constexpr std::array<std::string_view, 5> kOpenAttributesKeys = {"language", "moviehash_match", "ratings",
                                                                 "download_count", "files"};
const Shape kOpenAttributesShape{"struct OpenAttributes", kOpenAttributesKeys, 0b10000, 5,
                                 "struct OpenAttributes with 5 elements"};

constexpr std::array<std::string_view, 2> kOpenFileKeys = {"file_id", "file_name"};
const Shape kOpenFileShape{"struct OpenFile", kOpenFileKeys, 0b11, 2, "struct OpenFile with 2 elements"};

constexpr std::array<std::string_view, 4> kOpenDownloadKeys = {"link", "file_name", "remaining", "reset_time_utc"};
const Shape kOpenDownloadShape{"struct OpenDownload", kOpenDownloadKeys, 0b0001, 4,
                               "struct OpenDownload with 4 elements"};

constexpr std::array<std::string_view, 1> kAssrtStatusKeys = {"status"};
const Shape kAssrtStatusShape{"struct AssrtStatus", kAssrtStatusKeys, 0b1, 1, "struct AssrtStatus with 1 element"};

constexpr std::array<std::string_view, 2> kAssrtQuotaKeys = {"status", "user"};
const Shape kAssrtQuotaShape{"struct AssrtQuota", kAssrtQuotaKeys, 0b01, 2, "struct AssrtQuota with 2 elements"};

constexpr std::array<std::string_view, 1> kAssrtUserKeys = {"quota"};
const Shape kAssrtUserShape{"struct AssrtUser", kAssrtUserKeys, 0b1, 1, "struct AssrtUser with 1 element"};

constexpr std::array<std::string_view, 2> kAssrtResponseKeys = {"status", "sub"};
const Shape kAssrtResponseShape{"struct AssrtResponse", kAssrtResponseKeys, 0b01, 2,
                                "struct AssrtResponse with 2 elements"};

constexpr std::array<std::string_view, 1> kAssrtResultsKeys = {"subs"};
const Shape kAssrtResultsShape{"struct AssrtResults", kAssrtResultsKeys, 0b1, 1, "struct AssrtResults with 1 element"};

constexpr std::array<std::string_view, 9> kAssrtItemKeys = {
    "id", "native_name", "filename", "subtype", "vote_score", "down_count", "lang", "url", "filelist"};
const Shape kAssrtItemShape{"struct AssrtItem", kAssrtItemKeys, 0b1, 8, "struct AssrtItem with 8 elements"};

constexpr std::array<std::string_view, 1> kAssrtLanguageKeys = {"langlist"};
const Shape kAssrtLanguageShape{"struct AssrtLanguage", kAssrtLanguageKeys, 0, 0,
                                "struct AssrtLanguage with 0 elements"};

// ---- field rules ----

uint64_t count64(const Value& v, const Mode& m) { return models::unsigned_int(v, m, UINT64_MAX, "u64"); }
uint32_t count32(const Value& v, const Mode& m) {
  return static_cast<uint32_t>(models::unsigned_int(v, m, UINT32_MAX, "u32"));
}
std::optional<uint32_t> optional_count32(const Value& v, const Mode& m) {
  if (v.is_null()) return std::nullopt;
  return count32(v, m);
}

// A whole number without fraction or exponent within the signed 32-bit range.
int32_t int32(const Value& v, const Mode& m) {
  if (v.kind() != Value::Kind::Number) reader::invalid_type(m, v, "i32");
  const std::string& t = v.number_text();
  if (t.find_first_of(".eE") != std::string::npos) reader::invalid_type(m, v, "i32");
  int32_t n = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) reader::fail(m, v, "invalid value: integer, expected i32");
  return n;
}

// A JSON object of flags; every member kept, a repeated key keeping its last value.
std::map<std::string, bool> flag_map(Value& v, const Mode& m) {
  if (v.kind() != Value::Kind::Object) reader::invalid_type(m, v, "a map");
  std::map<std::string, bool> out;
  for (json::Member& member : v.members()) {
    const bool flag = reader::boolean(member.second, m);
    out.insert_or_assign(m.take ? std::move(member.first) : member.first, flag);
  }
  return out;
}

template <auto Read>
auto optional_of(Value& v, const Mode& m) {
  using T = std::invoke_result_t<decltype(Read), Value&, const Mode&>;
  if (v.is_null()) return std::optional<T>();
  return std::optional<T>(Read(v, m));
}

// ---- the host's documents ----

Credentials read_credentials(Value& v, const Mode& m) {
  Credentials r;
  models::read_fields(v, kCredentialsShape, m, into<reader::text>(r.key), into<reader::optional_text>(r.bearer));
  return r;
}

Query read_query(Value& v, const Mode& m) {
  Query r;
  models::read_fields(v, kQueryShape, m, into<reader::text>(r.title), into<models::optional_count>(r.tmdbId),
                      into<optional_count32>(r.season), into<optional_count32>(r.episode),
                      into<reader::optional_text>(r.language), into<reader::optional_text>(r.movieHash));
  return r;
}

Match read_match(Value& v, const Mode& m) {
  Match r;
  models::read_fields(v, kMatchShape, m, into<count64>(r.id), into<reader::text>(r.name),
                      into<reader::optional_text>(r.language), into<reader::optional_text>(r.format),
                      into<reader::boolean>(r.exact), into<reader::optional_f64>(r.rating),
                      into<models::optional_count>(r.downloads));
  return r;
}

// ---- OpenSubtitles ----

OpenFile read_open_file(Value& v, const Mode& m) {
  OpenFile r;
  models::read_fields(v, kOpenFileShape, m, into<count64>(r.file_id), into<reader::text>(r.file_name));
  return r;
}

OpenAttributes read_open_attributes(Value& v, const Mode& m) {
  OpenAttributes r;
  models::read_fields(v, kOpenAttributesShape, m, into<reader::optional_text>(r.language),
                      into<reader::boolean>(r.moviehash_match), into<reader::optional_f64>(r.ratings),
                      into<models::optional_count>(r.download_count), into<models::list_of<read_open_file>>(r.files));
  return r;
}

OpenItem read_open_item(Value& v, const Mode& m) {
  OpenItem r;
  models::read_fields(v, kOpenItemShape, m, into<read_open_attributes>(r.attributes));
  return r;
}

OpenSearch read_open_search(Value& v, const Mode& m) {
  OpenSearch r;
  models::read_fields(v, kOpenSearchShape, m, into<models::list_of<read_open_item>>(r.data));
  return r;
}

OpenDownload read_open_download(Value& v, const Mode& m) {
  OpenDownload r;
  models::read_fields(v, kOpenDownloadShape, m, into<reader::text>(r.link), into<reader::optional_text>(r.file_name),
                      into<optional_count32>(r.remaining), into<reader::optional_text>(r.reset_time_utc));
  return r;
}

// ---- Assrt ----

AssrtStatus read_assrt_status(Value& v, const Mode& m) {
  AssrtStatus r;
  models::read_fields(v, kAssrtStatusShape, m, into<int32>(r.status));
  return r;
}

AssrtUser read_assrt_user(Value& v, const Mode& m) {
  AssrtUser r;
  models::read_fields(v, kAssrtUserShape, m, into<count32>(r.quota));
  return r;
}

AssrtQuota read_assrt_quota(Value& v, const Mode& m) {
  AssrtQuota r;
  models::read_fields(v, kAssrtQuotaShape, m, into<int32>(r.status), into<optional_of<read_assrt_user>>(r.user));
  return r;
}

AssrtLanguage read_assrt_language(Value& v, const Mode& m) {
  AssrtLanguage r;
  models::read_fields(v, kAssrtLanguageShape, m, into<flag_map>(r.langlist));
  return r;
}

// The file records have their own reader; it only reads the value it is given.
AssrtFile read_assrt_file(Value& v, const Mode&) { return deserialize_assrt_file(v); }

AssrtItem read_assrt_item(Value& v, const Mode& m) {
  AssrtItem r;
  models::read_fields(v, kAssrtItemShape, m, into<count64>(r.id), into<reader::optional_text>(r.native_name),
                      into<reader::optional_text>(r.filename), into<reader::optional_text>(r.subtype),
                      into<reader::optional_f64>(r.vote_score), into<models::optional_count>(r.down_count),
                      into<optional_of<read_assrt_language>>(r.lang), into<reader::optional_text>(r.url),
                      into<models::list_of<read_assrt_file>>(r.filelist));
  return r;
}

AssrtResults read_assrt_results(Value& v, const Mode& m) {
  AssrtResults r;
  models::read_fields(v, kAssrtResultsShape, m, into<models::list_of<read_assrt_item>>(r.subs));
  return r;
}

AssrtResponse read_assrt_response(Value& v, const Mode& m) {
  AssrtResponse r;
  models::read_fields(v, kAssrtResponseShape, m, into<int32>(r.status), into<optional_of<read_assrt_results>>(r.sub));
  return r;
}

// ---- the two reader forms ----

template <auto Read>
auto read_document(std::string_view text, SourcesErrorKind refusal, const char* cause)
    -> Outcome<std::invoke_result_t<decltype(Read), Value&, const Mode&>> {
  try {
    Value v = json::parse(text, models::reply_parse_options());
    return Read(v, Mode::of_text(text, /*redact=*/true));
  } catch (const json::JsonError&) {
    return SourcesBridgeError::of(refusal, cause);
  }
}

// ---- the writer ----

// Shortest round-trip form, ".0" on bare digits so that it reads back as a floating-point value.
void write_rating(std::string& out, const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, *v);
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out += s;
  if (s.find_first_not_of("-0123456789") == std::string_view::npos) out += ".0";
}

void write_count(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---- matches of provider records ----

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// The text after the last '.', lower-cased, when it names a subtitle format.
std::optional<std::string> subtitle_format_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view known : {"srt", "ass", "ssa", "vtt"}) {
    if (ascii_iequal(ext, known)) return std::string(known);
  }
  return std::nullopt;
}

bool flag_set(const std::map<std::string, bool>& list, std::string_view key) {
  const auto it = list.find(std::string(key));
  return it != list.end() && it->second;
}

}  // namespace subtitle_models_detail

namespace smd = subtitle_models_detail;

Outcome<Credentials> deserialize_subtitle_credentials(std::string_view bytes) {
  return smd::read_document<smd::read_credentials>(bytes, SourcesErrorKind::InvalidConfiguration,
                                                   "unreadable subtitle credentials");
}
Outcome<Query> deserialize_subtitle_query(std::string_view bytes) {
  return smd::read_document<smd::read_query>(bytes, SourcesErrorKind::InvalidConfiguration,
                                             "unreadable subtitle query");
}
Outcome<Match> deserialize_subtitle_match(std::string_view bytes) {
  return smd::read_document<smd::read_match>(bytes, SourcesErrorKind::InvalidConfiguration,
                                             "unreadable subtitle match");
}

void serialize_subtitle_match(std::string& out, const Match& m) {
  out += "{\"id\":";
  smd::write_count(out, m.id);
  out += ",\"name\":";
  json::write_string(out, m.name);
  out += ",\"language\":";
  reader::write_opt_string(out, m.language);
  out += ",\"format\":";
  reader::write_opt_string(out, m.format);
  out += m.exact ? ",\"exact\":true" : ",\"exact\":false";
  out += ",\"rating\":";
  smd::write_rating(out, m.rating);
  out += ",\"downloads\":";
  if (m.downloads) {
    smd::write_count(out, *m.downloads);
  } else {
    out += "null";
  }
  out.push_back('}');
}

void serialize_subtitle_match_list(std::string& out, std::span<const Match> matches) {
  out.push_back('[');
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i) out.push_back(',');
    serialize_subtitle_match(out, matches[i]);
  }
  out.push_back(']');
}

std::string serialize_subtitle_match_list(std::span<const Match> matches) {
  std::string out;
  serialize_subtitle_match_list(out, matches);
  return out;
}

Outcome<OpenSearch> deserialize_open_search(std::string_view body) {
  return smd::read_document<smd::read_open_search>(body, SourcesErrorKind::InvalidResponse,
                                                   "unreadable OpenSubtitles search reply");
}
Outcome<OpenDownload> deserialize_open_download(std::string_view body) {
  return smd::read_document<smd::read_open_download>(body, SourcesErrorKind::InvalidResponse,
                                                     "unreadable OpenSubtitles download reply");
}
OpenSearch deserialize_open_search(const json::Value& v) { return smd::read_content_of<smd::read_open_search>(v); }
OpenDownload deserialize_open_download(const json::Value& v) {
  return smd::read_content_of<smd::read_open_download>(v);
}
OpenItem deserialize_open_item(const json::Value& v) { return smd::read_content_of<smd::read_open_item>(v); }
OpenAttributes deserialize_open_attributes(const json::Value& v) {
  return smd::read_content_of<smd::read_open_attributes>(v);
}
OpenFile deserialize_open_file(const json::Value& v) { return smd::read_content_of<smd::read_open_file>(v); }
std::vector<OpenItem> read_open_item_list(const json::Value& v) {
  return smd::read_content_of<models::list_of<smd::read_open_item>>(v);
}
std::vector<OpenFile> read_open_file_list(const json::Value& v) {
  return smd::read_content_of<models::list_of<smd::read_open_file>>(v);
}

std::vector<Match> open_search_matches(const OpenSearch& reply, size_t limit) {
  std::vector<Match> out;
  for (const OpenItem& hit : reply.data) {
    const OpenAttributes& a = hit.attributes;
    for (const OpenFile& file : a.files) {
      if (out.size() >= limit) return out;
      Match m;
      m.id = file.file_id;
      m.name = file.file_name;
      m.language = a.language;
      m.format = smd::subtitle_format_of(file.file_name);
      m.exact = a.moviehash_match;
      m.rating = a.ratings;
      m.downloads = a.download_count;
      out.push_back(std::move(m));
    }
  }
  return out;
}

Outcome<AssrtStatus> deserialize_assrt_status(std::string_view body) {
  return smd::read_document<smd::read_assrt_status>(body, SourcesErrorKind::InvalidResponse, "unreadable Assrt status");
}
Outcome<AssrtQuota> deserialize_assrt_quota(std::string_view body) {
  return smd::read_document<smd::read_assrt_quota>(body, SourcesErrorKind::InvalidResponse,
                                                   "unreadable Assrt quota reply");
}
Outcome<AssrtResponse> deserialize_assrt_response(std::string_view body) {
  return smd::read_document<smd::read_assrt_response>(body, SourcesErrorKind::InvalidResponse,
                                                      "unreadable Assrt reply");
}
AssrtStatus deserialize_assrt_status(const json::Value& v) { return smd::read_content_of<smd::read_assrt_status>(v); }
AssrtQuota deserialize_assrt_quota(const json::Value& v) { return smd::read_content_of<smd::read_assrt_quota>(v); }
AssrtResponse deserialize_assrt_response(const json::Value& v) {
  return smd::read_content_of<smd::read_assrt_response>(v);
}
AssrtUser deserialize_assrt_user(const json::Value& v) { return smd::read_content_of<smd::read_assrt_user>(v); }
AssrtResults deserialize_assrt_results(const json::Value& v) {
  return smd::read_content_of<smd::read_assrt_results>(v);
}
AssrtItem deserialize_assrt_item(const json::Value& v) { return smd::read_content_of<smd::read_assrt_item>(v); }
AssrtLanguage deserialize_assrt_language(const json::Value& v) {
  return smd::read_content_of<smd::read_assrt_language>(v);
}
std::vector<AssrtItem> read_assrt_item_list(const json::Value& v) {
  return smd::read_content_of<models::list_of<smd::read_assrt_item>>(v);
}
std::vector<AssrtFile> read_assrt_file_list(const json::Value& v) {
  return smd::read_content_of<models::list_of<smd::read_assrt_file>>(v);
}

std::optional<size_t> assrt_item_field(std::string_view key) {
  const size_t f = reader::field_index(smd::kAssrtItemShape, key, 0);
  if (f == reader::kNoField) return std::nullopt;
  return f;
}

std::optional<std::string> assrt_item_language(const AssrtItem& item) {
  if (!item.lang) return std::nullopt;
  const auto& list = item.lang->langlist;
  if (smd::flag_set(list, "langchs") || smd::flag_set(list, "langzhs") || smd::flag_set(list, "langdou")) {
    return "zh-Hans";
  }
  if (smd::flag_set(list, "langcht") || smd::flag_set(list, "langzht")) return "zh-Hant";
  if (smd::flag_set(list, "langen")) return "en";
  return std::nullopt;
}

Match assrt_item_match(const AssrtItem& item) {
  Match m;
  m.id = item.id;
  if (item.native_name) {
    m.name = *item.native_name;
  } else if (item.filename) {
    m.name = *item.filename;
  }
  m.language = assrt_item_language(item);
  m.format = item.subtype;
  m.exact = false;
  m.rating = item.vote_score;
  m.downloads = item.down_count;
  return m;
}

}  // namespace zandrel::remote::subtitles

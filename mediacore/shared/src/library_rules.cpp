// File-name rules of the media library: the extension table, episode markers, the natural key and
// the episode order, and the neighbouring episode beside a local file.
#include "zandrel/shared/library_rules.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <pcre2.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/text.h"
#include "zandrel/shared/store.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel::library {

const char* const kMediaExtensionTable =
    "video mp4 mkv mov m4v webm avi ts m2ts mts mpg mpeg wmv asf flv f4v ogv vob mxf rmvb rm 3gp\n"
    "subtitle ass ssa srt vtt sup\n"
    "playback m3u8 mp3 flac m4a wav aac";

namespace {
namespace rules_detail {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (text::asciiLower(a[i]) != text::asciiLower(b[i])) return false;
  }
  return true;
}

// The next word of `line` at or after `at` (empty at the end).
std::string_view next_word(std::string_view line, size_t& at) {
  while (at < line.size() && ascii_space(line[at])) ++at;
  const size_t start = at;
  while (at < line.size() && !ascii_space(line[at])) ++at;
  return line.substr(start, at - start);
}

// The last component of a "/"-separated path: empty pieces and "." are not components; ".."
// names no file.
std::optional<std::string_view> file_name(std::string_view path) {
  size_t end = path.size();
  while (end > 0) {
    while (end > 0 && path[end - 1] == '/') --end;
    size_t start = path.rfind('/', end == 0 ? 0 : end - 1);
    start = (start == std::string_view::npos || end == 0) ? 0 : start + 1;
    if (end == 0) break;
    std::string_view piece = path.substr(start, end - start);
    if (piece == ".") {
      end = start;
      continue;
    }
    if (piece == "..") return std::nullopt;
    return piece;
  }
  return std::nullopt;
}

// The text after the last "." of a name; none without one, with only a leading one, or for "..".
std::optional<std::string_view> extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view stem_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::optional<uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// `\s` is spelled as White_Space: with UCP, PCRE's `\s` also takes U+180E, which Unicode no
// longer counts as white space. `$` must not accept a final newline.
constexpr const char* kMarkedPattern =
    "(?:(?:^|[ ._-])(?:s([0-9]+)[ ._-]*e([0-9]+)|ep[ ._-]*([0-9]+))|"
    "\xE7\xAC\xAC\\p{White_Space}*([0-9]+)\\p{White_Space}*[\xE9\x9B\x86\xE8\xAF\x9D\xE8\xA9\xB1])";
constexpr const char* kNumberedPattern = "(?:^|[ ._-])([0-9]+)$";

struct Pattern {
  pcre2_code* code = nullptr;
  explicit Pattern(const char* text) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
  }
  ~Pattern() { pcre2_code_free(code); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
};

// Built on first use, shared by every thread.
const pcre2_code* marked_pattern() {
  static const Pattern p(kMarkedPattern);
  if (!p.code) throw std::logic_error("valid marked episode pattern");
  return p.code;
}
const pcre2_code* numbered_pattern() {
  static const Pattern p(kNumberedPattern);
  if (!p.code) throw std::logic_error("valid numbered episode pattern");
  return p.code;
}

struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!data) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  // The group's text, none when it took no part.
  std::optional<std::string_view> group(std::string_view subject, uint32_t n) const {
    const PCRE2_SIZE* v = pcre2_get_ovector_pointer(data);
    if (n >= pcre2_get_ovector_count(data) || v[2 * n] == PCRE2_UNSET) return std::nullopt;
    return subject.substr(v[2 * n], v[2 * n + 1] - v[2 * n]);
  }
  size_t start() const { return pcre2_get_ovector_pointer(data)[0]; }
};

bool search(const pcre2_code* code, std::string_view stem, MatchData& m) {
  // The stem was checked to be UTF-8.
  const int rc =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(stem.data()), stem.size(), 0, PCRE2_NO_UTF_CHECK, m.data, nullptr);
  return rc > 0;
}

std::string series_key(std::string_view stem, size_t match_start) {
  std::string_view front = stem.substr(0, match_start);
  while (!front.empty() && (front.back() == ' ' || front.back() == '.' || front.back() == '_' || front.back() == '-')) {
    front.remove_suffix(1);
  }
  return unicode::lower_text(front);
}

int compare_chunks(const std::vector<NameChunk>& a, const std::vector<NameChunk>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const NameChunk& x = a[i];
    const NameChunk& y = b[i];
    if (x.number.has_value() != y.number.has_value()) return x.number ? 1 : -1;
    if (x.number && *x.number != *y.number) return *x.number < *y.number ? -1 : 1;
    if (const int c = x.text.compare(y.text); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) out.push_back(path.substr(start, i - start));
  }
  return out;
}

storage::StoreFailure listing_failure(int err) {
  return storage::StoreFailure::io(std::system_category().message(err) + " (os error " + std::to_string(err) + ")");
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace rules_detail
}  // namespace

using namespace rules_detail;

std::string lossy_utf8(std::string_view bytes) {
  if (text::isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) unicode::append_char(out, unicode::next_char(bytes, i));
  return out;
}

std::optional<std::string_view> last_component(std::string_view path) { return file_name(path); }

bool media_extension_in(std::string_view category, std::string_view extension) {
  std::string_view table(kMediaExtensionTable);
  while (!table.empty()) {
    const size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t at = 0;
    if (next_word(line, at) != category) continue;
    for (std::string_view word = next_word(line, at); !word.empty(); word = next_word(line, at)) {
      if (equal_ignoring_ascii_case(word, extension)) return true;
    }
    return false;
  }
  return false;
}

bool is_video_extension(std::string_view extension) { return media_extension_in("video", extension); }
bool is_subtitle_extension(std::string_view extension) { return media_extension_in("subtitle", extension); }

bool is_video_file(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return false;
  const auto ext = extension_of(*name);
  if (!ext || !text::isValidUtf8(*ext)) return false;
  return is_video_extension(*ext);
}

std::optional<EpisodeMarker> episode_marker(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  const std::string_view stem = stem_of(*name);
  if (stem.empty() || !text::isValidUtf8(stem)) return std::nullopt;
  {
    MatchData m(marked_pattern());
    if (search(marked_pattern(), stem, m)) {
      EpisodeMarker out;
      const auto season = m.group(stem, 1);
      out.season = season ? parse_u64(*season).value_or(1) : 1;
      std::optional<std::string_view> episode;
      for (uint32_t g : {2u, 3u, 4u}) {
        if ((episode = m.group(stem, g))) break;
      }
      const auto number = episode ? parse_u64(*episode) : std::nullopt;
      if (!number) return std::nullopt;
      out.episode = *number;
      out.series_key = series_key(stem, m.start());
      return out;
    }
  }
  MatchData m(numbered_pattern());
  if (!search(numbered_pattern(), stem, m)) return std::nullopt;
  const auto number = parse_u64(m.group(stem, 1).value_or(""));
  if (!number) return std::nullopt;
  return EpisodeMarker{series_key(stem, m.start()), 1, *number};
}

std::vector<NameChunk> natural_sort_key(std::string_view path) {
  const std::string name = unicode::lower_text(lossy_utf8(file_name(path).value_or("")));
  std::vector<NameChunk> out;
  size_t i = 0;
  while (i < name.size()) {
    const bool digits = name[i] >= '0' && name[i] <= '9';
    const size_t start = i;
    while (i < name.size() && (name[i] >= '0' && name[i] <= '9') == digits) ++i;
    NameChunk chunk{name.substr(start, i - start), std::nullopt};
    if (digits) chunk.number = parse_u64(chunk.text);
    out.push_back(std::move(chunk));
  }
  if (out.empty()) out.push_back(NameChunk{});
  return out;
}

bool episode_order_less(const EpisodeEntry& a, const EpisodeEntry& b) {
  if (a.season_episode != b.season_episode) {
    if (!a.season_episode || !b.season_episode) return !a.season_episode;
    return *a.season_episode < *b.season_episode;
  }
  if (const int c = compare_chunks(a.name, b.name); c != 0) return c < 0;
  const auto x = components(a.path);
  const auto y = components(b.path);
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

std::optional<std::string> find_adjacent_episode(std::string_view current_path, bool forward) {
  const auto current_name = file_name(current_path);
  if (!current_name) return std::nullopt;
  // The folder: everything in front of the name, without its trailing separators.
  std::string_view front = current_path.substr(0, static_cast<size_t>(current_name->data() - current_path.data()));
  while (front.size() > 1 && front.back() == '/') front.remove_suffix(1);
  const std::string folder = front.empty() ? "." : std::string(front);
  if (folder.find('\0') != std::string::npos) throw storage::StoreFailure::io("the path contains a NUL character");
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";

  const auto current = episode_marker(current_path);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) throw listing_failure(errno);
  std::vector<EpisodeEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) throw listing_failure(errno);
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw listing_failure(errno);
    if (!S_ISREG(st.st_mode) || !is_video_file(name)) continue;
    EpisodeEntry entry;
    const auto marker = episode_marker(name);
    if (current && (!marker || marker->series_key != current->series_key)) continue;
    if (marker) entry.season_episode = std::pair{marker->season, marker->episode};
    entry.name = natural_sort_key(name);
    entry.path = prefix + std::string(name);
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), episode_order_less);
  const auto at = std::find_if(entries.begin(), entries.end(),
                               [&](const EpisodeEntry& e) { return file_name(e.path) == current_name; });
  if (at == entries.end()) return std::nullopt;
  if (forward) {
    if (at + 1 == entries.end()) return std::nullopt;
    return lossy_utf8((at + 1)->path);
  }
  if (at == entries.begin()) return std::nullopt;
  return lossy_utf8((at - 1)->path);
}

}  // namespace zandrel::library

#include "zandrel/remote_sources/paths.h"

#include <algorithm>
#include <limits>

#include "platform/text.h"
#include "zandrel/shared/library_rules.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel::remote {

namespace {
namespace path_rules {

// A missing season or episode number sorts last.
constexpr int64_t kLast = std::numeric_limits<int64_t>::max();

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Both texts under the full lower-case mapping (root locale), compared as bytes. ASCII needs no
// ICU call: its full mapping is the ASCII one, and names are mostly ASCII.
std::strong_ordering compare_lowered(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
      const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
      if (x != y) return x <=> y;
    }
    return a.size() <=> b.size();
  }
  return compare_bytes(unicode::lower_text(a), unicode::lower_text(b));
}

// The run starting at `at`: a maximal stretch of ASCII digits or of anything else.
std::string_view next_run(std::string_view s, size_t& at) {
  const size_t start = at;
  const bool digits = is_ascii_digit(s[at]);
  while (at < s.size() && is_ascii_digit(s[at]) == digits) ++at;
  return s.substr(start, at - start);
}

std::strong_ordering compare_digit_runs(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() <=> b.size();
  return compare_bytes(a, b);
}

bool valid_utf8(std::string_view s) { return text::isValidUtf8(s); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Bytes a pushed segment never carries as themselves: the URL Standard's path set, and "%" and
// "/" so that the segment stays one segment and reads back as written ("\" too where the parser
// takes it for "/").
bool must_encode(unsigned char c, bool special) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '%':
    case '/':
      return true;
    case '\\':
      return special;
    default:
      return false;
  }
}

void append_encoded(std::string& out, std::string_view segment, bool special) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (must_encode(c, special)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The address as the URL parser reads it: C0 controls and spaces gone from both ends, every tab,
// LF and CR gone from inside. The checks on the raw text must see what the parser sees.
std::string as_parser_reads(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

SourcesBridgeError bad_address(const char* why) {
  return SourcesBridgeError::of(SourcesErrorKind::InvalidConfiguration, why);
}

}  // namespace path_rules
}  // namespace

namespace {
namespace path_rules {

// normalize_path(path) appended to `out`: each segment after one "/", the empty ones dropped.
// A segment goes in one append; listings make several such paths an entry.
void append_normalized(std::string& out, std::string_view path) {
  const size_t at = out.size();
  for (size_t i = 0; i < path.size();) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const size_t end = std::min(path.find('/', i), path.size());
    out += '/';
    out.append(path.data() + i, end - i);
    i = end;
  }
  if (out.size() == at) out += '/';
}

}  // namespace path_rules
}  // namespace

std::string normalize_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  path_rules::append_normalized(out, path);
  return out;
}

std::string append_path(std::string_view root, std::string_view child) {
  std::string out;
  out.reserve(root.size() + child.size() + 2);
  path_rules::append_normalized(out, root);
  // The root's own normal form ends in "/" only when it is "/".
  if (out.size() == 1) out.clear();
  const size_t at = out.size();
  path_rules::append_normalized(out, child);
  if (out.size() == at + 1 && at > 0) out.resize(at);  // an empty child adds nothing
  return out;
}

std::string relative_path(std::string_view path, std::string_view root) {
  std::string p = normalize_path(path);
  const std::string r = normalize_path(root);
  if (p == r) return {};
  if (r == "/") return p.substr(1);
  if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/') return p.substr(r.size() + 1);
  return p;
}

bool path_is_safe(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (piece == "." || piece == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::pair<std::string_view, std::string_view>> split_first_segment(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, slash), text.substr(slash + 1)};
}

std::strong_ordering compare_entry_names(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool a_digits = path_rules::is_ascii_digit(a[i]);
    const bool b_digits = path_rules::is_ascii_digit(b[j]);
    const std::string_view ra = path_rules::next_run(a, i);
    const std::string_view rb = path_rules::next_run(b, j);
    std::strong_ordering c = std::strong_ordering::equal;
    if (a_digits && b_digits) {
      c = path_rules::compare_digit_runs(ra, rb);
    } else if (a_digits != b_digits) {
      c = a_digits ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = path_rules::compare_lowered(ra, rb);
    }
    if (c != 0) return c;
  }
  // Runs alternate in kind, so the name with runs left over is the one with more runs.
  if (i < a.size()) return std::strong_ordering::greater;
  if (j < b.size()) return std::strong_ordering::less;
  if (const auto c = path_rules::compare_lowered(a, b); c != 0) return c;
  return path_rules::compare_bytes(a, b);
}

namespace {
namespace path_rules {

// The names of a list as compare_entry_names sees them, made once per sort: each name's runs,
// digit runs without their leading zeros and other runs lowered, in one shared text.
class NameKeys {
 public:
  explicit NameKeys(const std::vector<EntryOrderKey>& keys) : keys_(keys) {
    size_t bytes = 0;
    for (const auto& k : keys) bytes += k.name.size();
    text_.reserve(bytes + bytes / 4);
    names_.reserve(keys.size());
    for (const auto& k : keys) add(k.name);
  }

  std::strong_ordering compare(size_t x, size_t y) const {
    const Name& a = names_[x];
    const Name& b = names_[y];
    const uint32_t n = std::min(a.count, b.count);
    for (uint32_t k = 0; k < n; ++k) {
      const Run& ra = runs_[a.first + k];
      const Run& rb = runs_[b.first + k];
      if (ra.digits != rb.digits) return ra.digits ? std::strong_ordering::less : std::strong_ordering::greater;
      // Digit runs by value: the longer number is the greater.
      if (ra.digits && ra.size != rb.size) return ra.size <=> rb.size;
      if (const auto c = compare_bytes(view(ra), view(rb)); c != 0) return c;
    }
    if (a.count != b.count) return a.count <=> b.count;
    // Alike run by run (case, leading zeros): rare, so the whole names are lowered here.
    const std::string_view na = keys_[x].name, nb = keys_[y].name;
    if (const auto c = compare_lowered(na, nb); c != 0) return c;
    return compare_bytes(na, nb);
  }

 private:
  struct Run {
    uint32_t at;
    uint32_t size;
    bool digits;
  };
  struct Name {
    uint32_t first;
    uint32_t count;
  };

  std::string_view view(const Run& r) const { return std::string_view(text_).substr(r.at, r.size); }

  void add(std::string_view name) {
    Name n{static_cast<uint32_t>(runs_.size()), 0};
    for (size_t i = 0; i < name.size();) {
      const bool digits = is_ascii_digit(name[i]);
      std::string_view run = next_run(name, i);
      const size_t at = text_.size();
      if (digits) {
        run.remove_prefix(std::min(run.find_first_not_of('0'), run.size()));
        text_.append(run);
      } else {
        unicode::append_lower_text(text_, run);
      }
      runs_.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(text_.size() - at), digits});
      ++n.count;
    }
    names_.push_back(n);
  }

  const std::vector<EntryOrderKey>& keys_;
  std::string text_;
  std::vector<Run> runs_;
  std::vector<Name> names_;
};

// Puts entry order[j] at place j, in place: each cycle of the permutation is followed once,
// so an entry moves once (and one more per cycle). `order` is used up.
void arrange(std::vector<RemoteMediaEntry>& entries, std::vector<uint32_t>& order) {
  constexpr uint32_t kPlaced = UINT32_MAX;
  for (uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == kPlaced || order[start] == start) continue;
    RemoteMediaEntry first = std::move(entries[start]);
    uint32_t at = start;
    while (order[at] != start) {
      const uint32_t from = order[at];
      entries[at] = std::move(entries[from]);
      order[at] = kPlaced;
      at = from;
    }
    entries[at] = std::move(first);
    order[at] = kPlaced;
  }
}

}  // namespace path_rules
}  // namespace

std::vector<uint32_t> entry_order(const std::vector<EntryOrderKey>& keys) {
  std::vector<uint32_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  if (keys.size() < 2) return order;
  const bool by_episode = std::all_of(keys.begin(), keys.end(), [](const EntryOrderKey& k) { return k.episodic; });
  const path_rules::NameKeys names(keys);
  if (by_episode) {
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      const EntryOrderKey& a = keys[x];
      const EntryOrderKey& b = keys[y];
      const auto sx = a.season.value_or(path_rules::kLast), sy = b.season.value_or(path_rules::kLast);
      if (sx != sy) return sx < sy;
      const auto ex = a.episode.value_or(path_rules::kLast), ey = b.episode.value_or(path_rules::kLast);
      if (ex != ey) return ex < ey;
      return names.compare(x, y) < 0;
    });
  } else {
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return names.compare(x, y) < 0; });
  }
  return order;
}

void sort_entries(std::vector<RemoteMediaEntry>& entries) {
  if (entries.size() < 2) return;
  std::vector<EntryOrderKey> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) {
    keys.push_back({e.name, e.itemKind == RemoteItemKind::season || e.itemKind == RemoteItemKind::episode,
                    e.seasonNumber, e.episodeNumber});
  }
  std::vector<uint32_t> order = entry_order(keys);
  path_rules::arrange(entries, order);
}

RemoteMediaKind media_kind_for_name(std::string_view name, bool is_directory) {
  if (is_directory) return RemoteMediaKind::directory;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return RemoteMediaKind::other;
  const std::string_view ext = name.substr(dot + 1);
  if (is_subtitle_extension(ext)) return RemoteMediaKind::subtitle;
  if (is_video_extension(ext)) return RemoteMediaKind::video;
  return RemoteMediaKind::other;
}

bool is_subtitle_extension(std::string_view extension) { return library::is_subtitle_extension(extension); }
bool is_video_extension(std::string_view extension) { return library::is_video_extension(extension); }

std::string stable_cache_key(std::string_view server_id, std::string_view path, std::optional<int64_t> size) {
  static constexpr std::string_view kPrefix = "zandrel-src:";
  std::string key;
  key.reserve(kPrefix.size() + server_id.size() + path.size() + 24);
  key += kPrefix;
  for (char c : server_id) key += path_rules::ascii_lower(c);
  key += ':';
  path_rules::append_normalized(key, path);
  key += ':';
  key += size ? std::to_string(*size) : "-";
  return key;
}

std::vector<const RemoteMediaEntry*> sibling_subtitles(const RemoteMediaEntry& video,
                                                       const std::vector<RemoteMediaEntry>& entries) {
  std::vector<const RemoteMediaEntry*> out;
  if (video.mediaKind != RemoteMediaKind::video) return out;
  auto stem = [](std::string_view name) { return name.substr(0, name.rfind('.')); };
  auto folder = [](std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  };
  const std::string_view video_stem = stem(video.name);
  const std::string_view video_folder = folder(video.path);
  for (const auto& e : entries) {
    if (e.mediaKind != RemoteMediaKind::subtitle || folder(e.path) != video_folder) continue;
    const std::string_view s = stem(e.name);
    if (s == video_stem || (s.size() > video_stem.size() && s.starts_with(video_stem) && s[video_stem.size()] == '.'))
      out.push_back(&e);
  }
  std::stable_sort(out.begin(), out.end(), [](const RemoteMediaEntry* x, const RemoteMediaEntry* y) {
    return compare_entry_names(x->name, y->name) < 0;
  });
  return out;
}

RemoteMediaEntry file_entry(std::string_view server_id, std::string name, std::string path, bool is_directory,
                            std::optional<int64_t> size) {
  RemoteMediaEntry e;
  e.id = path;
  e.mediaKind = media_kind_for_name(name, is_directory);
  e.stableCacheKey = stable_cache_key(server_id, path, size);
  e.name = std::move(name);
  e.path = std::move(path);
  e.isDirectory = is_directory;
  e.sizeBytes = size;
  return e;
}

Outcome<std::string> decode_url_path(std::string_view url_path) {
  std::string joined;
  joined.reserve(url_path.size());
  size_t start = 0;
  while (start <= url_path.size()) {
    size_t end = url_path.find('/', start);
    if (end == std::string_view::npos) end = url_path.size();
    const std::string piece = path_rules::percent_decode(url_path.substr(start, end - start));
    if (!path_rules::valid_utf8(piece) || !path_is_safe(piece) || piece.find('/') != std::string::npos)
      return SourcesBridgeError::of(SourcesErrorKind::InvalidPath, "unsafe piece in a URL path");
    if (start > 0) joined += '/';
    joined += piece;
    start = end + 1;
  }
  return normalize_path(joined);
}

bool is_acceptable_server_url(const Url& url, bool allow_http) {
  if (url.scheme != "https" && !(url.scheme == "http" && allow_http)) return false;
  return url.host && !url.host->empty() && url.username.empty() && url.password.empty();
}

Outcome<Url> parse_server_address(std::string_view text, bool allow_insecure_http) {
  const std::string read = path_rules::as_parser_reads(text);
  auto url = parse_url(read);
  if (!url) return path_rules::bad_address("server address does not parse");
  // The parser takes "https:h" and "https:///h" for "https://h"; the checks below read the
  // authority after "://", so anything else would slip past them.
  const size_t sep = read.find("://");
  if (path_rules::is_special_scheme(url->scheme) &&
      (sep != url->scheme.size() || (read.size() > sep + 3 && (read[sep + 3] == '/' || read[sep + 3] == '\\'))))
    return path_rules::bad_address("server address without \"//\" and a host after its scheme");
  const std::string_view after = sep == std::string::npos ? std::string_view() : std::string_view(read).substr(sep + 3);
  const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return path_rules::bad_address("server address with user information");
  if (read.find('\\') != std::string::npos) return path_rules::bad_address("server address with a backslash");
  if (!is_acceptable_server_url(*url, allow_insecure_http))
    return path_rules::bad_address("server address of another scheme, without a host or with credentials");
  if (url->query || url->fragment) return path_rules::bad_address("server address with a query or fragment");
  if (const size_t slash = after.find('/'); slash != std::string_view::npos) {
    if (!decode_url_path(after.substr(slash + 1)))
      return path_rules::bad_address("server address with an unsafe base path");
  }
  return std::move(*url);
}

Outcome<Url> push_url_segments(const Url& base, const std::vector<std::string>& segments) {
  for (const auto& s : segments) {
    if (s.empty() || s.find('/') != std::string::npos || !path_is_safe(s))
      return SourcesBridgeError::of(SourcesErrorKind::InvalidPath, "unsafe path segment");
  }
  if (base.opaque_path) return path_rules::bad_address("base URL without a hierarchical path");
  Url url = base;
  if (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  // Encoded here rather than re-parsed: the parser would drop tabs and line breaks, and "\t.."
  // would come back as "..".
  const bool special = url.special();
  for (const auto& s : segments) {
    url.path += '/';
    path_rules::append_encoded(url.path, s, special);
  }
  return url;
}

void append_form_query(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return;
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto append = [](std::string& out, std::string_view text) {
    for (const unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  };
  std::string q = url.query.value_or("");
  for (const auto& [name, value] : pairs) {
    if (!q.empty()) q += '&';
    append(q, name);
    q += '=';
    append(q, value);
  }
  url.query = std::move(q);
}

Outcome<Url> url_with_segments(const Url& base, const std::vector<std::string>& leading, std::string_view remote_path) {
  if (!path_is_safe(remote_path)) return SourcesBridgeError::of(SourcesErrorKind::InvalidPath, "unsafe remote path");
  std::vector<std::string> segments = leading;
  size_t start = 0;
  while (start <= remote_path.size()) {
    size_t end = remote_path.find('/', start);
    if (end == std::string_view::npos) end = remote_path.size();
    if (end > start) segments.emplace_back(remote_path.substr(start, end - start));
    start = end + 1;
  }
  return push_url_segments(base, segments);
}

}  // namespace zandrel::remote

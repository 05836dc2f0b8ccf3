#include "zandrel/player_core/subtitles/text_subtitles.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>

#include "platform/text.h"

namespace zandrel::player_core {

namespace {

constexpr const char* kInvalidEncoding = "invalid subtitle encoding";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Decodes with ICU's converter; any malformed or unmappable input fails.
TextResult<std::string> convert(std::string_view bytes, const char* encoding) {
  if (bytes.empty()) return std::string();
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) return TextError{kInvalidEncoding};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(encoding, &status), ucnv_close);
  if (U_FAILURE(status) || !conv) return TextError{kInvalidEncoding};
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return TextError{kInvalidEncoding};
  const int32_t in_len = static_cast<int32_t>(bytes.size());
  std::u16string wide(static_cast<size_t>(in_len) * 2 + 2, u'\0');
  const int32_t n = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                                  bytes.data(), in_len, &status);
  if (U_FAILURE(status) || n < 0 || n > static_cast<int32_t>(wide.size())) return TextError{kInvalidEncoding};
  int32_t out_len = 0;
  UErrorCode s2 = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, reinterpret_cast<const UChar*>(wide.data()), n, &s2);
  if (s2 != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(s2)) return TextError{kInvalidEncoding};
  std::string out(static_cast<size_t>(out_len), '\0');
  s2 = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_len, nullptr, reinterpret_cast<const UChar*>(wide.data()), n, &s2);
  if (U_FAILURE(s2)) return TextError{kInvalidEncoding};
  return out;
}

const char* hinted_encoding(const std::string& hint) {
  if (hint == "cn") return "GB18030";
  if (hint == "tw") return "Big5";
  if (hint == "jp") return "Shift_JIS";
  return nullptr;
}

// ICU's detector guesses; a name hint prefers its region's legacy encoding when the detector
// counts it among the candidates.
TextResult<std::string> detect_and_convert(std::string_view bytes, const std::string& hint) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, void (*)(UCharsetDetector*)> det(ucsdet_open(&status), ucsdet_close);
  if (U_FAILURE(status) || !det) return TextError{kInvalidEncoding};
  const int32_t len = static_cast<int32_t>(std::min<size_t>(bytes.size(), std::numeric_limits<int32_t>::max()));
  ucsdet_setText(det.get(), bytes.data(), len, &status);
  int32_t found = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(det.get(), &found, &status);
  if (U_FAILURE(status) || !matches || found <= 0) return TextError{kInvalidEncoding};
  std::string name;
  if (const char* wanted = hinted_encoding(hint)) {
    for (int32_t i = 0; i < found; ++i) {
      UErrorCode s = U_ZERO_ERROR;
      const char* n = ucsdet_getName(matches[i], &s);
      if (U_SUCCESS(s) && n && ucnv_compareNames(n, wanted) == 0) name = wanted;
    }
  }
  if (name.empty()) {
    UErrorCode s = U_ZERO_ERROR;
    const char* n = ucsdet_getName(matches[0], &s);
    if (U_FAILURE(s) || !n) return TextError{kInvalidEncoding};
    name = n;
  }
  return convert(bytes, name.c_str());
}

}  // namespace

std::string detector_hint(std::string_view name_hint) {
  const size_t last = name_hint.rfind('.');
  if (last == std::string_view::npos) return "";
  const std::string_view rest = name_hint.substr(0, last);
  const size_t before = rest.rfind('.');
  const std::string_view piece = before == std::string_view::npos ? rest : rest.substr(before + 1);
  if (piece == "chs" || piece == "zh") return "cn";
  if (piece == "cht") return "tw";
  if (piece == "jpn" || piece == "ja") return "jp";
  return "";
}

TextResult<std::string> decode_subtitle_text(std::string_view bytes, std::string_view name_hint) {
  auto starts = [&](std::string_view prefix) {
    return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
  };
  if (bytes.size() >= 3 && starts("\xEF\xBB\xBF")) return convert(bytes.substr(3), "UTF-8");
  if (starts("\xFF\xFE")) return convert(bytes.substr(2), "UTF-16LE");
  if (starts("\xFE\xFF")) return convert(bytes.substr(2), "UTF-16BE");
  if (bytes.find('\0') == std::string_view::npos && ::text::isValidUtf8(bytes)) return std::string(bytes);
  const size_t pairs = std::min<size_t>(bytes.size() / 2, 512);
  size_t even = 0, odd = 0;
  for (size_t i = 0; i < pairs; ++i) {
    even += bytes[2 * i] == '\0';
    odd += bytes[2 * i + 1] == '\0';
  }
  if (odd > 8 && odd > 3 * even) return convert(bytes, "UTF-16LE");
  if (even > 8 && even > 3 * odd) return convert(bytes, "UTF-16BE");
  return detect_and_convert(bytes, detector_hint(name_hint));
}

std::string choose_subtitle_format(std::string_view name_hint, std::string_view text) {
  const size_t dot = name_hint.rfind('.');
  const std::string ext = lowercase(dot == std::string_view::npos ? name_hint : name_hint.substr(dot + 1));
  for (const char* f : {"ass", "ssa", "srt", "vtt"})
    if (ext == f) return f;
  std::string_view body = text;
  while (!body.empty() && is_space(body.front())) body.remove_prefix(1);
  if (body.substr(0, 13) == "[Script Info]") return "ass";
  if (body.substr(0, 6) == "WEBVTT") return "vtt";
  if (text.find("-->") != std::string_view::npos) return "srt";
  return "";
}

namespace {

const char* static_format(const std::string& f) {
  if (f == "ass") return "ass";
  if (f == "ssa") return "ssa";
  if (f == "srt") return "srt";
  return "vtt";
}

}  // namespace

TextResult<std::pair<SubtitleDocument, std::string>> read_subtitle_document(ByteSource& reader,
                                                                            std::string_view name_hint) {
  std::vector<uint8_t> buffer(32768);
  std::string bytes;
  uint64_t offset = 0;
  for (;;) {
    auto r = reader.read_at(offset, buffer.data(), buffer.size());
    if (!r.ok()) return TextError{source_error_text(r.error())};
    const size_t n = std::min(r.value(), buffer.size());
    if (n == 0) break;
    const uint64_t total = bytes.size() + static_cast<uint64_t>(n);
    if (total > kMaxSubtitleDocumentBytes) return TextError{"subtitle document exceeds 32 MiB"};
    bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
    offset += n;
  }
  auto decoded = decode_subtitle_text(bytes, name_hint);
  if (!decoded.ok()) return TextError{decoded.error()};
  std::string text = std::move(decoded.value());
  const std::string format = choose_subtitle_format(name_hint, text);
  if (format.empty()) return TextError{"unsupported subtitle format"};
  SubtitleDocument doc;
  doc.format = static_format(format);
  doc.ass_text = (format == "ass" || format == "ssa") ? text : cues_to_ass_script(parse_srt_vtt_cues(text));
  doc.source_text = std::move(text);
  return std::pair<SubtitleDocument, std::string>(std::move(doc), format);
}

TextResult<SubtitleDocument> read_subtitle_document_into(ByteSource& reader, std::string_view name_hint) {
  auto r = read_subtitle_document(reader, name_hint);
  if (!r.ok()) return TextError{r.error()};
  return std::move(r.value().first);
}

std::optional<int64_t> parse_cue_timestamp(std::string_view text) {
  const size_t sep = text.find_first_of(",.");
  if (sep == std::string_view::npos) return std::nullopt;
  auto parse_int = [](std::string_view s) -> std::optional<int64_t> {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) neg = s.front() == '-', s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return std::nullopt;
    }
    return neg ? -v : v;
  };
  int64_t seconds = 0;
  std::string_view head = text.substr(0, sep);
  for (;;) {
    const size_t colon = head.find(':');
    const auto field = parse_int(head.substr(0, colon));
    if (!field) return std::nullopt;
    if (__builtin_mul_overflow(seconds, 60, &seconds) || __builtin_add_overflow(seconds, *field, &seconds))
      return std::nullopt;
    if (colon == std::string_view::npos) break;
    head.remove_prefix(colon + 1);
  }
  const std::string_view frac = text.substr(sep + 1);
  if (frac.empty() || frac.size() > 3) return std::nullopt;
  const auto f = parse_int(frac);
  if (!f) return std::nullopt;
  const int64_t scale = frac.size() == 1 ? 100 : frac.size() == 2 ? 10 : 1;
  int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, 1000, &ms) || __builtin_add_overflow(ms, *f * scale, &ms)) return std::nullopt;
  return ms;
}

std::optional<SubtitleCue> parse_cue_block(std::string_view block) {
  size_t at = 0;
  while (at <= block.size()) {
    size_t nl = block.find('\n', at);
    if (nl == std::string_view::npos) nl = block.size();
    const std::string_view line = block.substr(at, nl - at);
    const size_t arrow = line.find("-->");
    if (arrow != std::string_view::npos) {
      const auto start = parse_cue_timestamp(trim(line.substr(0, arrow)));
      std::string_view after = line.substr(arrow + 3);
      while (!after.empty() && is_space(after.front())) after.remove_prefix(1);
      size_t word = 0;
      while (word < after.size() && !is_space(after[word])) ++word;
      const auto end = parse_cue_timestamp(after.substr(0, word));
      if (!start || !end || *start >= *end) return std::nullopt;
      SubtitleCue cue;
      cue.start_ms = *start;
      cue.end_ms = *end;
      cue.is_final = true;
      // Line by line: a final line feed ends the last line rather than starting an empty one.
      if (nl < block.size()) {
        std::string_view rest = block.substr(nl + 1);
        if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
        cue.text = std::string(rest);
      }
      return cue;
    }
    at = nl + 1;
  }
  return std::nullopt;
}

std::vector<SubtitleCue> parse_srt_vtt_cues(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text.push_back(raw[i]);
    }
  }
  std::vector<SubtitleCue> cues;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find("\n\n", at);
    if (end == std::string::npos) end = text.size();
    if (auto cue = parse_cue_block(std::string_view(text).substr(at, end - at))) cues.push_back(std::move(*cue));
    at = end + 2;
  }
  return cues;
}

std::string format_ass_time(int64_t ms) {
  if (ms < 0) ms = 0;
  const int64_t cs = (ms % 1000) / 10;
  const int64_t s = (ms / 1000) % 60;
  const int64_t m = (ms / 60000) % 60;
  const int64_t h = ms / 3600000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%02lld", static_cast<long long>(h), static_cast<long long>(m),
                static_cast<long long>(s), static_cast<long long>(cs));
  return buf;
}

namespace {

void append_escaped(std::string& out, char c) {
  switch (c) {
    case '\\':
      out += "\\\xEF\xBB\xBF";
      break;
    case '{':
      out += "\\{";
      break;
    case '}':
      out += "\\}";
      break;
    case '\r':
      break;
    case '\n':
      out += "\\N";
      break;
    default:
      out.push_back(c);
  }
}

}  // namespace

std::string escape_ass_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) append_escaped(out, c);
  return out;
}

namespace {

// The colour names of HTML, with the few aliases subtitle files use, as RRGGBB.
constexpr std::pair<std::string_view, std::string_view> kColourNames[] = {
    {"black", "000000"},  {"silver", "C0C0C0"}, {"gray", "808080"},   {"grey", "808080"},    {"white", "FFFFFF"},
    {"maroon", "800000"}, {"red", "FF0000"},    {"purple", "800080"}, {"fuchsia", "FF00FF"}, {"magenta", "FF00FF"},
    {"green", "008000"},  {"lime", "00FF00"},   {"olive", "808000"},  {"yellow", "FFFF00"},  {"navy", "000080"},
    {"blue", "0000FF"},   {"teal", "008080"},   {"aqua", "00FFFF"},   {"cyan", "00FFFF"},    {"orange", "FFA500"},
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "#RRGGBB", "RRGGBB" or a colour name as ASS's "&HBBGGRR&"; nothing for anything else.
std::optional<std::string> ass_colour(std::string_view value) {
  value = trim(value);
  std::string_view rgb;
  for (const auto& [name, hex] : kColourNames)
    if (iequals(value, name)) rgb = hex;
  if (rgb.empty()) {
    if (!value.empty() && value.front() == '#') value.remove_prefix(1);
    if (value.size() != 6 || !std::all_of(value.begin(), value.end(), is_hex)) return std::nullopt;
    rgb = value;
  }
  std::string out = "&H";
  for (size_t at : {4, 2, 0}) {
    out.push_back(upper(rgb[at]));
    out.push_back(upper(rgb[at + 1]));
  }
  out.push_back('&');
  return out;
}

// The colour attribute of a font tag's attribute text, quoted with either quote or not at all.
std::optional<std::string> font_colour(std::string_view attrs) {
  size_t at = 0;
  auto skip_blanks = [&] {
    while (at < attrs.size() && is_space(attrs[at])) ++at;
  };
  while (at < attrs.size()) {
    skip_blanks();
    const size_t name_start = at;
    while (at < attrs.size() && attrs[at] != '=' && !is_space(attrs[at])) ++at;
    const std::string_view name = attrs.substr(name_start, at - name_start);
    skip_blanks();
    if (at >= attrs.size() || attrs[at] != '=') {
      if (name.empty()) ++at;
      continue;
    }
    ++at;
    skip_blanks();
    std::string_view value;
    if (at < attrs.size() && (attrs[at] == '"' || attrs[at] == '\'')) {
      const size_t close = attrs.find(attrs[at], at + 1);
      const size_t end = close == std::string_view::npos ? attrs.size() : close;
      value = attrs.substr(at + 1, end - at - 1);
      at = end + 1;
    } else {
      const size_t start = at;
      while (at < attrs.size() && !is_space(attrs[at])) ++at;
      value = attrs.substr(start, at - start);
    }
    if (iequals(name, "color")) return ass_colour(value);
  }
  return std::nullopt;
}

// Styling state of one cue while its tags are translated.
struct CueStyle {
  int depth[4] = {};                 // open b, i, u and s tags
  std::vector<std::string> colours;  // colour in effect inside each open font tag, "" for the style's own
};

constexpr char kToggles[] = {'b', 'i', 'u', 's'};

// Translates the tag between '<' and '>' into `out`; false when it is none of ours, so that it is
// drawn as text.
bool translate_tag(std::string_view tag, CueStyle& style, std::string& out) {
  const bool closing = !tag.empty() && tag.front() == '/';
  if (closing) tag.remove_prefix(1);
  size_t end = 0;
  while (end < tag.size() && !is_space(tag[end]) && tag[end] != '/' && tag[end] != '.') ++end;
  const std::string_view name = tag.substr(0, end);
  for (int k = 0; k < 4; ++k) {
    if (name.size() != 1 || lower(name[0]) != kToggles[k]) continue;
    // Counted, so that a nested pair does not end the outer one.
    int& depth = style.depth[k];
    if (!closing && depth++ == 0) out += std::string("{\\") + kToggles[k] + "1}";
    if (closing && depth > 0 && --depth == 0) out += std::string("{\\") + kToggles[k] + "0}";
    return true;
  }
  if (!iequals(name, "font")) return false;
  auto& colours = style.colours;
  const std::string outer = colours.empty() ? "" : colours.back();
  if (!closing) {
    const auto colour = font_colour(tag.substr(end));
    colours.push_back(colour ? *colour : outer);
    if (colours.back() != outer) out += "{\\c" + colours.back() + "}";
  } else if (!colours.empty()) {
    colours.pop_back();
    const std::string restored = colours.empty() ? "" : colours.back();
    if (restored != outer) out += "{\\c" + restored + "}";
  }
  return true;
}

}  // namespace

std::string srt_text_to_ass(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  CueStyle style;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      // A tag stays on its line and holds no other '<'; stopping the search there keeps long
      // runs of brackets linear.
      const size_t close = text.find_first_of("<>\n", i + 1);
      if (close != std::string_view::npos && text[close] == '>' &&
          translate_tag(text.substr(i + 1, close - i - 1), style, out)) {
        i = close + 1;
        continue;
      }
    }
    append_escaped(out, text[i]);
    ++i;
  }
  return out;
}

bool has_visible_text(std::string_view text) { return !trim(text).empty(); }

void append_dialogue_line(std::string& script, int64_t start_ms, int64_t end_ms, std::string_view text) {
  const int64_t start = std::max<int64_t>(start_ms, 0);
  int64_t min_end;
  if (__builtin_add_overflow(start_ms, 10, &min_end)) min_end = std::numeric_limits<int64_t>::max();
  const int64_t end = std::max<int64_t>(std::max(min_end, end_ms), 0);
  script += "Dialogue: 0,";
  script += format_ass_time(start);
  script += ',';
  script += format_ass_time(end);
  script += ",Default,,0,0,0,,";
  script += text;
  script += '\n';
}

std::string cues_to_ass_script(const std::vector<SubtitleCue>& cues) {
  std::string script(kBuiltinAssHeader);
  for (const auto& cue : cues) {
    std::string text = srt_text_to_ass(cue.text);
    if (cue.translated_text && has_visible_text(*cue.translated_text)) {
      text += kSecondLineOverride;
      text += escape_ass_text(*cue.translated_text);
    }
    append_dialogue_line(script, cue.start_ms, cue.end_ms, text);
  }
  return script;
}

std::string plain_cue_text(std::string_view text, bool ass_markup) {
  std::string out;
  out.reserve(text.size());
  bool drawing = false;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (ass_markup && c == '{' && i + 1 < n && text[i + 1] == '\\') {
      const size_t close = text.find('}', i);
      if (close != std::string_view::npos) {
        const std::string_view block = text.substr(i + 1, close - i - 1);
        size_t at = 0;
        while (at <= block.size()) {
          size_t bs = block.find('\\', at);
          if (bs == std::string_view::npos) bs = block.size();
          const std::string_view piece = block.substr(at, bs - at);
          if (!piece.empty() && piece.front() == 'p') {
            uint64_t v = 0;
            size_t d = 1;
            bool overflow = false;
            while (d < piece.size() && piece[d] >= '0' && piece[d] <= '9') {
              v = v * 10 + static_cast<uint64_t>(piece[d] - '0');
              if (v > std::numeric_limits<uint32_t>::max()) overflow = true;
              ++d;
            }
            if (d > 1 && !overflow) drawing = v != 0;
          }
          at = bs + 1;
        }
        i = close + 1;
        continue;
      }
    }
    if (ass_markup && drawing) {
      ++i;
      continue;
    }
    if (ass_markup && c == '\\' && i + 1 < n && (text[i + 1] == 'N' || text[i + 1] == 'n' || text[i + 1] == 'h')) {
      out.push_back(text[i + 1] == 'h' ? ' ' : '\n');
      i += 2;
      continue;
    }
    if (c == '<') {
      const size_t close = text.find('>', i + 1);
      if (close != std::string_view::npos) {
        size_t at = i + 1;
        while (at < close && text[at] == '/') ++at;
        size_t e = at;
        while (e < close && text[e] != ' ' && text[e] != '\t' && text[e] != '.' && text[e] != '/') ++e;
        const std::string_view name = text.substr(at, e - at);
        bool drop = false;
        for (const char* known : {"b", "c", "i", "s", "u", "v", "rt", "font", "ruby", "lang"})
          if (iequals(name, known)) drop = true;
        if (drop || iequals(name, "br")) {
          if (!drop) out.push_back('\n');
          i = close + 1;
          continue;
        }
      }
    }
    if (c == '&') {
      const size_t semi = text.find(';', i + 1);
      if (semi != std::string_view::npos) {
        const std::string_view name = text.substr(i + 1, semi - i - 1);
        const char* rep = name == "lt"     ? "<"
                          : name == "gt"   ? ">"
                          : name == "amp"  ? "&"
                          : name == "quot" ? "\""
                          : name == "apos" ? "'"
                          : name == "nbsp" ? " "
                                           : nullptr;
        if (rep) {
          out += rep;
          i = semi + 1;
          continue;
        }
      }
    }
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7F) {
      ++i;
      continue;
    }
    if (u == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      i += 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  std::string result;
  size_t at = 0;
  while (at <= out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    const std::string_view line = trim(std::string_view(out).substr(at, nl - at));
    if (!line.empty()) {
      if (!result.empty()) result.push_back('\n');
      result += line;
    }
    at = nl + 1;
  }
  return result;
}

std::optional<std::string> CueCollector::push(int64_t start_ms, int64_t end_ms, std::string text) {
  const int64_t start = std::max<int64_t>(start_ms, 0);
  if (text.empty() || start >= end_ms) return std::nullopt;
  byte_total_ =
      byte_total_ + text.size() < byte_total_ ? std::numeric_limits<uint64_t>::max() : byte_total_ + text.size();
  if (byte_total_ > kMaxCueTextBytes || cues_.size() >= kMaxCues) return std::string(kTrackExceedsLimits);
  uint64_t& count = occurrences_[{start, end_ms, text}];
  const uint64_t occurrence = count++;
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t k = 0; k < len; ++k) h = (h ^ p[k]) * 1099511628211ull;
  };
  auto mix_le = [&](uint64_t v) {
    unsigned char b[8];
    for (int k = 0; k < 8; ++k) b[k] = static_cast<unsigned char>(v >> (8 * k));
    mix(b, 8);
  };
  mix_le(static_cast<uint64_t>(start));
  mix_le(static_cast<uint64_t>(end_ms));
  mix_le(occurrence);
  mix(text.data(), text.size());
  SubtitleCue cue;
  cue.id = h & ~(1ull << 63);
  cue.start_ms = start;
  cue.end_ms = end_ms;
  cue.text = std::move(text);
  cues_.push_back(std::move(cue));
  return std::nullopt;
}

std::vector<SubtitleCue> CueCollector::finish() && {
  std::sort(cues_.begin(), cues_.end(), [](const SubtitleCue& a, const SubtitleCue& b) {
    return std::tie(a.start_ms, a.end_ms, a.id) < std::tie(b.start_ms, b.end_ms, b.id);
  });
  occurrences_.clear();
  return std::move(cues_);
}

namespace {

// Cues of the [Events] section of an ASS or SSA script.
TextResult<std::vector<SubtitleCue>> ass_cues(std::string_view text) {
  CueCollector collector;
  bool events = false;
  std::vector<std::string> fields;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty() && line.front() == '[') {
      events = line.size() == 8 && iequals(line, "[Events]");
      continue;
    }
    if (!events) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (iequals(key, "Format")) {
      fields.clear();
      size_t p = 0;
      while (p <= value.size()) {
        size_t comma = value.find(',', p);
        if (comma == std::string_view::npos) comma = value.size();
        fields.push_back(lowercase(trim(value.substr(p, comma - p))));
        p = comma + 1;
      }
    } else if (iequals(key, "Dialogue")) {
      const std::string_view v = trim(value);
      const size_t max_pieces = std::max<size_t>(fields.size(), 10);
      std::vector<std::string_view> pieces;
      size_t p = 0;
      while (pieces.size() + 1 < max_pieces) {
        const size_t comma = v.find(',', p);
        if (comma == std::string_view::npos) break;
        pieces.push_back(v.substr(p, comma - p));
        p = comma + 1;
      }
      pieces.push_back(v.substr(p));
      auto index_of = [&](const char* name, size_t fallback) {
        const auto it = std::find(fields.begin(), fields.end(), name);
        return it == fields.end() ? fallback : static_cast<size_t>(it - fields.begin());
      };
      const size_t si = index_of("start", 1), ei = index_of("end", 2), ti = index_of("text", 9);
      if (si >= pieces.size() || ei >= pieces.size() || ti >= pieces.size()) continue;
      const auto start = parse_cue_timestamp(trim(pieces[si]));
      const auto end = parse_cue_timestamp(trim(pieces[ei]));
      if (!start || !end) continue;
      if (auto err = collector.push(*start, *end, plain_cue_text(pieces[ti], true))) return TextError{*err};
    }
  }
  return std::move(collector).finish();
}

}  // namespace

TextResult<std::vector<SubtitleCue>> parse_document_cues(std::string_view text, std::string_view format) {
  if (format == "ass" || format == "ssa") return ass_cues(text);
  CueCollector collector;
  for (auto& cue : parse_srt_vtt_cues(text))
    if (auto err = collector.push(cue.start_ms, cue.end_ms, plain_cue_text(cue.text, false))) return TextError{*err};
  return std::move(collector).finish();
}

SourceResult<size_t> MemorySource::read_at(uint64_t offset, uint8_t* dst, size_t len) {
  if (offset >= bytes_.size()) return size_t{0};
  const size_t n = std::min<uint64_t>(len, bytes_.size() - offset);
  std::memcpy(dst, bytes_.data() + offset, n);
  return n;
}

SourceResult<size_t> MemorySource::read_at_with_token(uint64_t offset, uint8_t* dst, size_t len,
                                                      const CancelToken& token) {
  if (token.is_cancelled()) return SourceError::cancelled();
  return read_at(offset, dst, len);
}

}  // namespace zandrel::player_core

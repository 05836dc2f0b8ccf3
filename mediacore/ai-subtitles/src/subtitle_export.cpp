#include "zandrel/ai_subtitles/subtitle_export.h"

#include <algorithm>
#include <cstdio>

#include "zandrel/ai_subtitles/coverage.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel {

namespace {

// The cues a file shows, by start and then id.
std::vector<const Cue*> kept_cues(const std::vector<Cue>& cues) {
  std::vector<const Cue*> kept;
  for (const Cue& c : cues)
    if (c.start_ms >= 0 && c.start_ms < c.end_ms && !unicode::is_blank(c.text)) kept.push_back(&c);
  std::stable_sort(kept.begin(), kept.end(), [](const Cue* a, const Cue* b) {
    return a->start_ms != b->start_ms ? a->start_ms < b->start_ms : a->id < b->id;
  });
  return kept;
}

std::optional<std::string_view> usable_translation(const Cue& c, bool bilingual) {
  if (!bilingual || !c.translated_text) return std::nullopt;
  const std::string_view t = unicode::trim(*c.translated_text);
  if (t.empty()) return std::nullopt;
  return t;
}

void append_padded(std::string& out, int64_t v, int width) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out.append(buf, static_cast<size_t>(n));
}

void append_srt_time(std::string& out, int64_t ms) {
  const int64_t hours = ms / 3600000;
  append_padded(out, hours, 2);
  out += ':';
  append_padded(out, ms / 60000 - hours * 60, 2);
  out += ':';
  append_padded(out, ms / 1000 - (ms / 60000) * 60, 2);
  out += ',';
  append_padded(out, ms % 1000, 3);
}

void append_ass_time(std::string& out, int64_t ms) {
  const int64_t hours = ms / 3600000;
  append_padded(out, hours, 1);
  out += ':';
  append_padded(out, ms / 60000 - hours * 60, 2);
  out += ':';
  append_padded(out, ms / 1000 - (ms / 60000) * 60, 2);
  out += '.';
  append_padded(out, (ms % 1000) / 10, 2);
}

// A blank line ends an SRT block, so lines that are blank after trimming are left out; the
// others are written as they are.
void append_srt_lines(std::string& out, std::string_view text) {
  const std::string normal = normalize_line_breaks(text);
  std::string_view rest = normal;
  while (true) {
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    if (!unicode::is_blank(line)) {
      out += line;
      out += '\n';
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
}

}  // namespace

std::string normalize_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c != '\0') {
      out += c;
    }
  }
  return out;
}

std::string escape_ass_text(std::string_view text) {
  const std::string normal = normalize_line_breaks(text);
  std::string out;
  out.reserve(normal.size() + 8);
  for (char c : normal) {
    switch (c) {
      case '\\':
        out += "\xEF\xBC\xBC";
        break;
      case '{':
        out += "\\{";
        break;
      case '}':
        out += "\\}";
        break;
      case '\n':
        out += "\\N";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string export_srt(const std::vector<Cue>& cues, bool bilingual) {
  std::string out;
  size_t number = 0;
  for (const Cue* c : kept_cues(cues)) {
    if (number) out += '\n';
    out += std::to_string(++number);
    out += '\n';
    append_srt_time(out, c->start_ms);
    out += " --> ";
    append_srt_time(out, c->end_ms);
    out += '\n';
    if (auto t = usable_translation(*c, bilingual)) append_srt_lines(out, *t);
    append_srt_lines(out, c->text);
  }
  return out;
}

std::string export_ass(const std::vector<Cue>& cues, std::string_view title, bool bilingual) {
  std::string clean = normalize_line_breaks(title);
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  std::string out;
  out += "[Script Info]\nTitle: ";
  out += clean;
  out +=
      "\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\nWrapStyle: 0\nScaledBorderAndShadow: yes\n\n"
      "[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding\n"
      "Style: Primary,Arial,52,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,3,1,2,48,48,114,1\n"
      "Style: Secondary,Arial,39,&H00E0E0E0,&H00FFFFFF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,2,48,48,55,1\n"
      "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (const Cue* c : kept_cues(cues)) {
    std::string times;
    append_ass_time(times, c->start_ms);
    times += ',';
    // Rounded up to the centisecond so a cue never ends earlier than in the index.
    const int64_t rest = c->end_ms % 10;
    append_ass_time(times, rest == 0 ? c->end_ms : saturating_add(c->end_ms, 10 - rest));
    if (auto t = usable_translation(*c, bilingual)) {
      out += "Dialogue: 0," + times + ",Primary,,0,0,0,," + escape_ass_text(*t) + "\n";
      out += "Dialogue: 1," + times + ",Secondary,,0,0,0,," + escape_ass_text(c->text) + "\n";
    } else {
      out += "Dialogue: 0," + times + ",Primary,,0,0,55,," + escape_ass_text(c->text) + "\n";
    }
  }
  return out;
}

std::string export_subtitles(const std::vector<Cue>& cues, const std::optional<std::string>& title, bool bilingual) {
  return title ? export_ass(cues, *title, bilingual) : export_srt(cues, bilingual);
}

}  // namespace zandrel

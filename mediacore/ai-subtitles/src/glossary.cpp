#include "zandrel/ai_subtitles/glossary.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "zandrel/shared/json.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel {

namespace {

// Kana, CJK symbols, ideographs and Hangul syllables join running text without spaces.
bool joins_without_space(UChar32 c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF);
}

bool blocks_boundary(UChar32 edge, UChar32 neighbour) {
  if (edge < 0x80) {
    return neighbour == '_' || (neighbour < 0x80 && unicode::is_alphanumeric(neighbour));
  }
  if (joins_without_space(edge)) return false;
  return neighbour == '_' || unicode::is_alphanumeric(neighbour);
}

bool is_letter(UChar32 c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}
bool is_upper(UChar32 c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return c >= 0xC0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE);
}
bool is_lower(UChar32 c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return c >= 0xAA && u_hasBinaryProperty(c, UCHAR_LOWERCASE);
}

const char* const kStopWords[] = {"i",     "we",   "you",  "he",    "she",  "they",  "the", "a",     "an",     "and",
                                  "but",   "yes",  "no",   "what",  "when", "where", "why", "if",    "please", "hey",
                                  "hello", "this", "that", "there", "here", "okay",  "can", "could", "will",   "would",
                                  "don't", "let",  "look", "it's",  "how",  "are",   "was", "do",    "did"};

bool is_stop_word(std::string_view lower) {
  return std::any_of(std::begin(kStopWords), std::end(kStopWords), [&](const char* w) { return lower == w; });
}

size_t count_exact(std::string_view text, const std::string& target) {
  size_t n = 0;
  for (const TermMatch& m : find_term_matches(text, target))
    if (text.substr(m.start, m.end - m.start) == target) ++n;
  return n;
}

size_t count_lf(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

std::vector<TermMatch> find_term_matches(std::string_view text, std::string_view term) {
  std::vector<TermMatch> out;
  if (term.empty()) return out;
  size_t at = 0;
  const UChar32 first = unicode::next_char(term, at);
  at = term.size();
  const UChar32 last = unicode::previous_char(term, at);
  const std::string needle = unicode::lower_text(term);
  if (needle.empty()) return out;
  // The lower-cased text with, for every character boundary, its offset in the given text.
  std::string lowered;
  lowered.reserve(text.size());
  std::unordered_map<size_t, size_t> boundary;
  boundary.emplace(0, 0);
  for (size_t i = 0; i < text.size();) {
    unicode::append_lower_char(lowered, unicode::next_char(text, i));
    boundary.emplace(lowered.size(), i);
  }
  size_t from = 0;
  while (from <= lowered.size()) {
    const size_t hit = lowered.find(needle, from);
    if (hit == std::string::npos) break;
    const size_t hit_end = hit + needle.size();
    from = hit_end;
    auto s = boundary.find(hit);
    auto e = boundary.find(hit_end);
    if (s == boundary.end() || e == boundary.end()) continue;
    const size_t start = s->second, end = e->second;
    if (start > 0) {
      size_t p = start;
      if (blocks_boundary(first, unicode::previous_char(text, p))) continue;
    }
    if (end < text.size()) {
      size_t p = end;
      if (blocks_boundary(last, unicode::next_char(text, p))) continue;
    }
    out.push_back({start, end});
  }
  return out;
}

std::vector<const Term*> select_glossary_terms(const std::vector<Term>& terms, const std::vector<std::string>& texts) {
  std::vector<const Term*> kept;
  const size_t looked = std::min<size_t>(terms.size(), 1024);
  for (size_t i = 0; i < looked; ++i) {
    const Term& t = terms[i];
    if (std::any_of(texts.begin(), texts.end(),
                    [&](const std::string& text) { return !find_term_matches(text, t.source).empty(); }))
      kept.push_back(&t);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Term* a, const Term* b) { return a->source.size() > b->source.size(); });
  std::vector<const Term*> out;
  std::vector<std::string> seen;
  for (const Term* t : kept) {
    std::string lower = unicode::lower_text(t->source);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    out.push_back(t);
    if (out.size() == 24) break;
  }
  return out;
}

std::optional<std::string> glossary_text_pass(std::string_view source, std::string_view translation,
                                              const std::vector<const Term*>& terms) {
  std::string out(translation);
  for (const Term* t : terms) {
    const size_t expected = find_term_matches(source, t->source).size();
    const size_t present = count_exact(out, t->target);
    const size_t missing = present >= expected ? 0 : expected - present;
    const std::vector<TermMatch> left = find_term_matches(out, t->source);
    if (left.size() < missing) return std::nullopt;
    for (size_t k = missing; k-- > 0;) out.replace(left[k].start, left[k].end - left[k].start, t->target);
  }
  const std::string_view trimmed = unicode::trim(out);
  if (trimmed.empty() || trimmed == unicode::trim(source)) return std::nullopt;
  std::string folded(out);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  if (folded.find("<think>") != std::string::npos || folded.find("</think>") != std::string::npos) return std::nullopt;
  if (count_lf(out) != count_lf(source)) return std::nullopt;
  return out;
}

std::vector<std::string> glossary_candidates(const std::vector<std::string>& lines) {
  struct Entry {
    size_t count;
    std::string spelling;
  };
  std::unordered_map<std::string, Entry> counts;
  const size_t looked = std::min<size_t>(lines.size(), 100000);
  auto consider = [&](std::string_view word) {
    if (word.size() < 3 || word.size() > 64) return;
    size_t i = 0;
    if (!is_upper(unicode::next_char(word, i))) return;
    bool lower_seen = false;
    for (size_t j = 0; j < word.size() && !lower_seen;) lower_seen = is_lower(unicode::next_char(word, j));
    if (!lower_seen) return;
    std::string lower = unicode::lower_text(word);
    if (is_stop_word(lower)) return;
    auto it = counts.find(lower);
    if (it != counts.end()) {
      ++it->second.count;
    } else if (counts.size() < 4096) {
      counts.emplace(std::move(lower), Entry{1, std::string(word)});
    }
  };
  for (size_t n = 0; n < looked; ++n) {
    const std::string_view line = lines[n];
    size_t word_start = 0;
    bool in_word = false;
    for (size_t i = 0; i < line.size();) {
      const size_t at = i;
      const UChar32 c = unicode::next_char(line, i);
      const bool part = c == '\'' || is_letter(c);
      if (part && !in_word) {
        word_start = at;
        in_word = true;
      } else if (!part && in_word) {
        consider(line.substr(word_start, at - word_start));
        in_word = false;
      }
    }
    if (in_word) consider(line.substr(word_start));
  }
  std::vector<const Entry*> kept;
  for (const auto& [key, entry] : counts)
    if (entry.count >= 2) kept.push_back(&entry);
  std::sort(kept.begin(), kept.end(), [](const Entry* a, const Entry* b) {
    return a->count != b->count ? a->count > b->count : a->spelling < b->spelling;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < kept.size() && i < 32; ++i) out.push_back(kept[i]->spelling);
  return out;
}

}  // namespace zandrel

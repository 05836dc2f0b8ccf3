#pragma once
// Glossary terms: how names of a medium must be translated. Checking a term, proposing
// candidates from subtitle lines, finding a term as a whole word regardless of case, choosing
// the terms a batch needs, and enforcing them on a translated text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/shared/glossary_term.h"

namespace zandrel {

struct TermMatch {
  size_t start = 0;  // byte offsets of the searched text, on character boundaries
  size_t end = 0;
  bool operator==(const TermMatch&) const = default;
};

// Recurring capitalised words of the lines, most frequent first, at most 32.
std::vector<std::string> glossary_candidates(const std::vector<std::string>& lines);
std::vector<TermMatch> find_term_matches(std::string_view text, std::string_view term);
// The terms (at most 24, longest sources first) whose source occurs in one of the texts.
std::vector<const Term*> select_glossary_terms(const std::vector<Term>& terms, const std::vector<std::string>& texts);
// The translation with the terms' target spellings enforced, or none when it is unusable.
std::optional<std::string> glossary_text_pass(std::string_view source, std::string_view translation,
                                              const std::vector<const Term*>& terms);

}  // namespace zandrel

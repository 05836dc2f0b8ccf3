#pragma once
// The rule every glossary term passes, wherever it is kept or used: both texts trimmed of
// Unicode White_Space, 1 to 192 bytes, without control characters.

#include <optional>
#include <string>
#include <string_view>

namespace zandrel {

struct Term {
  std::string source;
  std::string target;
  bool operator==(const Term&) const = default;
};

// Whether one trimmed text is a valid term text.
bool valid_glossary_text(std::string_view trimmed);
// Both texts trimmed and valid; none otherwise.
std::optional<Term> validate_glossary_term(Term term);

}  // namespace zandrel

#include "zandrel/shared/glossary_term.h"

#include "zandrel/shared/unicode_text.h"

namespace zandrel {

bool valid_glossary_text(std::string_view t) {
  if (t.empty() || t.size() > 192) return false;
  for (size_t i = 0; i < t.size();) {
    const UChar32 c = unicode::next_char(t, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

std::optional<Term> validate_glossary_term(Term term) {
  const std::string_view source = unicode::trim(term.source);
  const std::string_view target = unicode::trim(term.target);
  if (!valid_glossary_text(source) || !valid_glossary_text(target)) return std::nullopt;
  return Term{std::string(source), std::string(target)};
}

}  // namespace zandrel

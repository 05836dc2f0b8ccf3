// Glossary terms: validation, whole-word matching regardless of case, selection per batch,
// enforcement on translations, and candidate proposals.
#include "zandrel/ai_subtitles/glossary.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zandrel {
namespace {

TEST(GlossaryTermTest, ValidatesTrimmedLengthsAndControlCharacters) {
  struct Case {
    std::string source, target;
    std::optional<Term> expected;
  };
  const std::string b192(192, 'a');
  const std::vector<Case> cases = {
      {"  Anna ", "\xE5\xAE\x89\xE5\xA8\x9C", Term{"Anna", "\xE5\xAE\x89\xE5\xA8\x9C"}},
      {" " + b192 + " ", "x", Term{b192, "x"}},
      {b192 + "a", "x", std::nullopt},
      {"Anna", "   ", std::nullopt},
      {"An\tna", "x", std::nullopt},
      {"An\xC2\x85na", "x", std::nullopt},  // U+0085
      {"An\x7Fna", "x", std::nullopt},
      {"Anna",
       "a\xC2\xA0"
       "b",
       Term{"Anna",
            "a\xC2\xA0"
            "b"}},  // U+00A0 is not a control
  };
  for (const Case& c : cases) EXPECT_EQ(validate_glossary_term({c.source, c.target}), c.expected) << c.source;
}

TEST(GlossaryMatchTest, FindsWholeWordsRegardlessOfCase) {
  struct Case {
    std::string text, term;
    std::vector<TermMatch> expected;
  };
  const std::vector<Case> cases = {
      {"Anna and ANNA met Annabel", "Anna", {{0, 4}, {9, 13}}},
      {"anna's", "Anna", {{0, 4}}},
      {"Anna,", "Anna", {{0, 4}}},
      {"Anna_2", "Anna", {}},
      {"\xC3\xA9"
       "Anna",
       "Anna",
       {{2, 6}}},  // an ASCII edge is blocked by ASCII word characters only
      {"X\xC3\x89"
       "cole",
       "\xC3\x89"
       "cole",
       {}},
      {"_\xC3\x89"
       "cole",
       "\xC3\x89"
       "cole",
       {}},
      {"\xC3\xA9"
       "cole!",
       "\xC3\x89"
       "cole",
       {{0, 6}}},
      {"\xE5\xA5\xB9\xE5\x92\x8C\xE5\xAE\x89\xE5\xA8\x9C\xE8\xB5\xB0\xE4\xBA\x86",
       "\xE5\xAE\x89\xE5\xA8\x9C",
       {{6, 12}}},
      {"STRASSE",
       "stra\xC3\x9F"
       "e",
       {}},  // the term lowers to itself; the text lowers letter by letter
      {"\xC4\xB0"
       "z",
       "i",
       {}},  // İ lowers to i + U+0307: the match would end inside a character
      {"aa-aa", "aa", {{0, 2}, {3, 5}}},
      {"x", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_term_matches(c.text, c.term), c.expected) << c.text << " / " << c.term;
}

TEST(GlossarySelectTest, KeepsTheLongestMatchingTermsOncePerSpelling) {
  const std::vector<Term> terms = {{"Anna", "A1"}, {"ANNA", "A2"}, {"Bob", "B"}};
  auto picked = select_glossary_terms(terms, {"anna"});
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0], &terms[0]);

  std::vector<Term> many;
  std::string text;
  for (int i = 0; i < 30; ++i) {
    many.push_back({"w" + std::string(static_cast<size_t>(i + 1), 'x'), "t"});
    text += many.back().source + " ";
  }
  picked = select_glossary_terms(many, {"nothing", text});
  ASSERT_EQ(picked.size(), 24u);
  EXPECT_EQ(picked.front(), &many[29]);
  EXPECT_EQ(picked.back(), &many[6]);
}

TEST(GlossaryTextPassTest, EnforcesTargetsAndRejectsUnusableTranslations) {
  const Term anna{"Anna", "\xE5\xAE\x89\xE5\xA8\x9C"};
  struct Case {
    std::string source, translation;
    std::optional<std::string> expected;
  };
  const std::string an = anna.target;
  const std::vector<Case> cases = {
      {"Anna is here", "Anna\xE5\x9C\xA8\xE8\xBF\x99\xE9\x87\x8C", an + "\xE5\x9C\xA8\xE8\xBF\x99\xE9\x87\x8C"},
      {"Anna is here", "\xE5\xA5\xB9\xE5\x9C\xA8\xE8\xBF\x99\xE9\x87\x8C", std::nullopt},
      {"Anna saw Anna", an + " saw Anna", an + " saw " + an},  // one target present, one replaced
      {"Anna and Anna", "Anna and Anna x", an + " and " + an + " x"},
      {"no term", "  no term \n", std::nullopt},  // same as the source after trimming; line count differs too
      {"no term", "no term", std::nullopt},
      {"hello", "<THINK>x</think> hi", std::nullopt},
      {"line one\nline two", "eins", std::nullopt},
      {"a\nb", "x\ny", std::string("x\ny")},
      {"hello", "   ", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glossary_text_pass(c.source, c.translation, {&anna}), c.expected) << c.source << " / " << c.translation;
}

TEST(GlossaryCandidatesTest, ProposesRecurringCapitalisedWords) {
  EXPECT_EQ(glossary_candidates({"Anna met Tom.", "Anna left.", "TOM and Tom"}),
            (std::vector<std::string>{"Anna", "Tom"}));
  EXPECT_EQ(glossary_candidates({"Hello Al", "Hello Al", "Hello Al"}), std::vector<std::string>{});
  EXPECT_EQ(glossary_candidates(
                {"\xC3\x89milie a dit", "\xC3\xA9milie? \xC3\x89milie!", "Zo\xC3\xAB's Zo\xC3\xAB's Bob2Bob"}),
            (std::vector<std::string>{"Bob", "Zo\xC3\xAB's", "\xC3\x89milie"}));
}

}  // namespace
}  // namespace zandrel

#pragma once
// Translation glossaries: terms per scope with tombstones and a 512-term limit, their TSV and
// JSON documents, and the effective glossary of a scope with its fingerprint.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/shared/store.h"

namespace zandrel::storage {

struct GlossaryRow {
  int64_t id = 0;
  std::string scope_key;
  std::string source;
  std::string target;
  bool enabled = true;
  int64_t updated_ms = 0;
  bool operator==(const GlossaryRow&) const = default;
};

struct EffectiveGlossaryRows {
  std::vector<GlossaryRow> entries;
  std::string fingerprint;  // empty when there are no entries
};

// The most terms one scope holds.
inline constexpr size_t kGlossaryScopeLimit = 512;

// The one text of every glossary validation failure.
inline constexpr const char* kInvalidGlossary = "Invalid glossary term, scope, or document size.";

// A term's identity in its scope: the trimmed source, lower-cased by the full default mapping.
std::string glossary_source_key(std::string_view trimmed_source);

// Under the caller's connection lock and transaction.
void upsert_glossary_entry(Connection& c, std::string_view scope, const GlossaryRow& entry);
void check_glossary_scope_limit(Connection& c, std::string_view scope);
std::vector<GlossaryRow> load_glossary_scope(Connection& c, std::string_view scope);

void save_glossary_entry(Store& s, const GlossaryRow& entry);
void remove_glossary_entry(Store& s, std::string_view scope, int64_t id);
std::vector<GlossaryRow> glossary_entries(Store& s, std::string_view scope);

std::vector<GlossaryRow> parse_glossary_tsv(std::string_view document);
std::vector<GlossaryRow> parse_glossary_json(std::string_view document);
std::string write_glossary_json(const std::vector<GlossaryRow>& entries);
std::string export_glossary(Store& s, std::string_view scope, bool json);
void import_glossary(Store& s, std::string_view scope, std::string_view document, bool json);

EffectiveGlossaryRows effective_glossary(Store& s, std::string_view scope);

}  // namespace zandrel::storage

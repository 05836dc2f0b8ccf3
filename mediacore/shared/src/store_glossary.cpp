// Glossaries (being built).
#include "zandrel/shared/store_glossary.h"

namespace zandrel::storage {
namespace {
[[noreturn]] void glossary_missing() { throw StoreFailure::io("glossaries are not available yet"); }
}  // namespace
std::string glossary_source_key(std::string_view) { glossary_missing(); }
void upsert_glossary_entry(Connection&, std::string_view, const GlossaryRow&) { glossary_missing(); }
void check_glossary_scope_limit(Connection&, std::string_view) { glossary_missing(); }
std::vector<GlossaryRow> load_glossary_scope(Connection&, std::string_view) { glossary_missing(); }
void save_glossary_entry(Store&, const GlossaryRow&) { glossary_missing(); }
void remove_glossary_entry(Store&, std::string_view, int64_t) { glossary_missing(); }
std::vector<GlossaryRow> glossary_entries(Store&, std::string_view) { glossary_missing(); }
std::vector<GlossaryRow> parse_glossary_tsv(std::string_view) { glossary_missing(); }
std::vector<GlossaryRow> parse_glossary_json(std::string_view) { glossary_missing(); }
std::string write_glossary_json(const std::vector<GlossaryRow>&) { glossary_missing(); }
std::string export_glossary(Store&, std::string_view, bool) { glossary_missing(); }
void import_glossary(Store&, std::string_view, std::string_view, bool) { glossary_missing(); }
EffectiveGlossaryRows effective_glossary(Store&, std::string_view) { glossary_missing(); }
}  // namespace zandrel::storage

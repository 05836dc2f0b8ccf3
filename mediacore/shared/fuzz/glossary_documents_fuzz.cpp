// The glossary's TSV and JSON readers on arbitrary bytes (the first byte picks the form). A
// reader either returns entries or fails with its one kind of failure: the validation text for
// TSV, a JSON failure with its position for JSON. Accepted JSON entries must write to the
// export's form and read back to themselves; accepted TSV terms, once valid, must write to the
// export's lines and read back to the same terms.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the readers' test cases and exits.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "zandrel/shared/glossary_term.h"
#include "zandrel/shared/json.h"
#include "zandrel/shared/store_glossary.h"

using velmora::fuzz::check;
namespace st = zandrel::storage;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    for (const char* doc : {"a\tb\nc\td", "a\tb\r\nc\td\r\n", "a\tb\tc\n", "a\rb\tc\r\r\n", "\n \n\t\r\n",
                            "no tab here\n", " a \t b \t\n"}) {
      seeds.add(0, doc);
    }
    for (const char* doc :
         {"[]", "[{\"source\":\"a\",\"target\":\"b\"}]",
          "[{\"updated_ms\":-3,\"enabled\":false,\"target\":\"b\",\"source\":\"a\",\"id\":7}]",
          "[[5,\"k\",\"a\",\"b\"],[6,\"\",\"c\",\"d\",false,9]]", "[[1,\"k\",\"a\"]]",
          "[{\"x\":{\"source\":1,\"y\":[{}]},\"source\":\"a\",\"target\":\"b\"}]",
          "[\n  {\"target\": \"}\\\"]\"\n  }\n]", "[{\"source\":\"a\",\"target\":\"b\",\"target\":\"c\"}]",
          "[[1,\"k\",\"a\",\"b\",true,0,1]]", "{\"source\":\"a\"}"}) {
      seeds.add(1, doc);
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    std::vector<st::GlossaryRow> rows;
    try {
      rows = st::parse_glossary_json(text);
    } catch (const st::StoreFailure& e) {
      check(e.kind() == st::StoreFailure::Kind::Json, "a JSON document failed with another kind");
      check(std::string_view(e.what()).find(" at line ") != std::string_view::npos, "a JSON failure without position");
      return 0;
    }
    try {
      zandrel::json::check(text);
    } catch (const zandrel::json::JsonError&) {
      velmora::fuzz::fail("entries read from a document the JSON reader refuses");
    }
    const std::string written = st::write_glossary_json(rows);
    try {
      check(st::parse_glossary_json(written) == rows, "written entries read back otherwise");
    } catch (const st::StoreFailure&) {
      velmora::fuzz::fail("written entries are refused");
    }
    return 0;
  }
  std::vector<st::GlossaryRow> rows;
  try {
    rows = st::parse_glossary_tsv(text);
  } catch (const st::StoreFailure& e) {
    check(e.kind() == st::StoreFailure::Kind::Io && std::string_view(e.what()) == st::kInvalidGlossary,
          "a TSV document failed with another failure");
    return 0;
  }
  std::string lines;
  std::vector<zandrel::Term> terms;
  for (const auto& row : rows) {
    check(row.enabled && row.id == 0, "a TSV term that is not new and enabled");
    check(row.source.find('\n') == std::string::npos && row.target.find('\n') == std::string::npos,
          "a TSV term holds a line feed");
    check(row.source.find('\t') == std::string::npos, "a TSV source holds a TAB");
    auto term = zandrel::validate_glossary_term({row.source, row.target});
    if (!term) continue;
    lines += term->source + "\t" + term->target + "\n";
    terms.push_back(std::move(*term));
  }
  const std::vector<st::GlossaryRow> again = st::parse_glossary_tsv(lines);
  check(again.size() == terms.size(), "written TSV lines read back to another number of terms");
  for (size_t i = 0; i < again.size(); ++i) {
    check(again[i].source == terms[i].source && again[i].target == terms[i].target,
          "a written TSV line reads back otherwise");
  }
  return 0;
}

// The stored cue-list reader on arbitrary bytes, against a second reading of the same rules over
// the strict reader's tree: both must take and refuse the same texts and read them alike; every
// refusal names a position; every accepted list must write to a form that reads back to itself.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds and exits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "zandrel/shared/json.h"
#include "zandrel/shared/store_subtitles.h"

using velmora::fuzz::check;
namespace json = zandrel::json;
namespace storage = zandrel::storage;

namespace {

storage::StoredCue cue_from_values(const std::array<const json::Value*, 6>& v) {
  storage::StoredCue c;
  c.id = v[0]->as_u64();
  c.start_ms = v[1]->as_i64();
  c.end_ms = v[2]->as_i64();
  c.text = v[3]->as_string();
  if (v[4] && !v[4]->is_null()) c.translated_text = v[4]->as_string();
  c.is_final = v[5]->as_bool();
  return c;
}

std::optional<std::vector<storage::StoredCue>> read_by_tree(std::string_view text) {
  try {
    const json::Value doc = json::parse(text);
    std::vector<storage::StoredCue> out;
    for (const json::Value& e : doc.as_array()) {
      std::array<const json::Value*, 6> v{};
      if (e.kind() == json::Value::Kind::Object) {
        // A repeated member of the cue itself is refused; inside a skipped value it is not.
        const auto& members = e.as_object();
        for (size_t i = 0; i < members.size(); ++i) {
          for (size_t j = 0; j < i; ++j) {
            if (members[i].first == members[j].first) return std::nullopt;
          }
        }
        static constexpr const char* kNames[] = {"id", "start_ms", "end_ms", "text", "translated_text", "is_final"};
        for (size_t i = 0; i < 6; ++i) {
          v[i] = e.find(kNames[i]);
          if (!v[i] && i != 4) return std::nullopt;
        }
      } else {
        const auto& items = e.as_array();
        if (items.size() != 6) return std::nullopt;
        for (size_t i = 0; i < 6; ++i) v[i] = &items[i];
      }
      if (v[4] && !v[4]->is_null() && v[4]->kind() != json::Value::Kind::String) return std::nullopt;
      out.push_back(cue_from_values(v));
    }
    return out;
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    for (const char* doc :
         {"[]", R"([{"id":7,"start_ms":500,"end_ms":900,"text":"Hello","translated_text":null,"is_final":true}])",
          R"([{"x":{"a":[1,{"b":2}]},"is_final":false,"text":"t","end_ms":2,"start_ms":1,"id":3}])",
          " [ [4,-5,6,\"\\u00e9\\ud83d\\ude00\",\"v\\/\",true] ]\n", R"([{"id":3,"id":3}])", R"([[1,2,3,"t",null]])",
          R"([{"id":1.5}])",
          R"([{"id":18446744073709551615,"start_ms":-9223372036854775808,)"
          R"("end_ms":9223372036854775807,"text":"","is_final":false}])"}) {
      seeds.add(doc);
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::vector<storage::StoredCue>> read;
  try {
    read = storage::read_cue_list_json(text);
  } catch (const storage::StoreFailure& e) {
    check(e.kind() == storage::StoreFailure::Kind::Json, "a refusal that is not a JSON failure");
    check(std::string_view(e.what()).find(" at line ") != std::string_view::npos, "a refusal without a position");
  }
  check(read == read_by_tree(text), "the event reader and the tree reading disagree");
  if (!read) return 0;
  const std::string written = storage::write_cue_list_json(*read);
  try {
    check(storage::read_cue_list_json(written) == *read, "a written list reads back otherwise");
  } catch (const storage::StoreFailure&) {
    velmora::fuzz::fail("a written list is refused");
  }
  return 0;
}

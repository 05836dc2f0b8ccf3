// The translation documents' readers and the chat reply reader on arbitrary bytes. The first
// byte picks the reader: texts to translate and translation maps must read back equal once
// written; an endpoint configuration and glossary terms are read or refused whole; a chat reply
// gives InvalidResponse or only allowed ids with non-empty trimmed texts, and its translations
// read back through the strict map reader once written.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the readers' test cases and exits.

#include <cstdint>
#include <set>
#include <string>
#include <variant>

#include "fuzz_support.h"
#include "zandrel/ai_subtitles/records.h"
#include "zandrel/ai_subtitles/translation_records.h"
#include "zandrel/ai_subtitles_ffi/chat.h"
#include "zandrel/shared/json.h"
#include "zandrel/shared/unicode_text.h"

namespace {

using velmora::fuzz::check;
namespace json = zandrel::json;

void segments_reader(const std::string& bytes) {
  std::vector<zandrel::TranslationSegment> segments;
  try {
    segments = zandrel::decode_translation_segments(bytes);
  } catch (const json::JsonError&) {
    return;
  }
  std::string written;
  zandrel::encode_translation_segments(written, segments);
  try {
    check(zandrel::decode_translation_segments(written) == segments, "written segments read back otherwise");
  } catch (const json::JsonError&) {
    velmora::fuzz::fail("written segments are refused");
  }
}

void map_reader(const std::string& bytes) {
  zandrel::TranslationMap map;
  try {
    map = zandrel::decode_translation_map(bytes);
  } catch (const json::JsonError&) {
    return;
  }
  try {
    check(zandrel::decode_translation_map(zandrel::encode_translation_map(map)) == map,
          "a written map reads back otherwise");
  } catch (const json::JsonError&) {
    velmora::fuzz::fail("a written map is refused");
  }
}

void config_reader(const std::string& bytes) {
  try {
    const auto c = zandrel::decode_endpoint_config(bytes);
    check(c.retries <= 255, "retries beyond 255 were read");
  } catch (const json::JsonError&) {
  }
}

void terms_reader(const std::string& bytes) {
  try {
    zandrel::decode_glossary_terms(bytes);
  } catch (const json::JsonError&) {
  }
}

void chat_reply_reader(const std::string& bytes) {
  const std::set<int64_t> allowed = {-1, 0, 1, 2, 99};
  const auto r = zandrel::ai_subtitles_ffi::decode_chat_reply(bytes, allowed);
  if (const auto* e = std::get_if<zandrel::AiBridgeError>(&r)) {
    check(e->kind == zandrel::AiBridgeError::Kind::InvalidResponse, "a reply failed with another kind");
    return;
  }
  const auto& map = std::get<zandrel::TranslationMap>(r);
  for (const auto& [id, text] : map) {
    check(allowed.count(id) == 1, "an id that was not sent");
    check(!text.empty() && zandrel::unicode::trim(text) == text, "a text not trimmed or empty");
  }
  try {
    check(zandrel::decode_translation_map(zandrel::encode_translation_map(map)) == map,
          "translations read back otherwise");
  } catch (const json::JsonError&) {
    velmora::fuzz::fail("written translations are refused");
  }
}

const velmora::fuzz::Reader kReaders[] = {segments_reader, map_reader, config_reader, terms_reader, chat_reply_reader};

std::string reply(const std::string& content) {
  std::string out = R"({"choices":[{"message":{"role":"assistant","content":)";
  json::write_string(out, content);
  return out + "}}]}";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    seeds.add(0, R"([{"cueId":1,"text":"Hi"},[-7,""],{"text":"x","cueId":9223372036854775807,"y":[{}]}])");
    seeds.add(1, R"({"-5":"a","0":"z","12":"b","12":"c"})");
    seeds.add(1, R"({"+5":"a","05":"b"})");
    seeds.add(2, R"({"endpoint":"https://x.test/v1","model":"m","headers":{"X-A":"1","X-A":"3"},)"
                 R"("timeoutMs":0,"retries":255,"backoffMs":18446744073709551615})");
    seeds.add(3, R"([{"source":"Mirefield","target":"米尔菲尔德"},["Osk","奥斯克"]])");
    seeds.add(4, reply(R"({"translations":{"1":" uno ","x":"ex","99":"nn","2":"  ","+1":"b","01":"c"}})"));
    seeds.add(4, reply("```json\n{\"translations\":{\"-1\":\"x\"}}\n```"));
    seeds.add(4, reply("<think>a</think>{\"translations\":{}}"));
    seeds.add(4, R"({"choices":[{"message":{"content":7}}]})");
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::fuzz::runPicked(data, size, kReaders);
  return 0;
}

// The AI engine's readers of host documents on arbitrary bytes. The first byte picks the
// reader: an Update in its object or positional form applied to a scheduler that has a job
// running (its result must be a JSON document, and a refused update must leave the result of a
// later update unchanged), a cue
// list in object or positional forms (written cues must read back equal), segments, the
// id-to-text object, a glossary.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the readers' test cases and exits.

#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_support.h"
#include "zandrel/ai_subtitles/glossary.h"
#include "zandrel/ai_subtitles/records.h"
#include "zandrel/ai_subtitles/scheduler.h"
#include "zandrel/ai_subtitles/translation_records.h"
#include "zandrel/shared/json.h"

namespace {

using velmora::fuzz::check;
namespace json = zandrel::json;

const char* kStart =
    R"({"kind":"start","playback":{"revision":1,"position":0,"duration":60000,"seeking":false,"ready":true,)"
    R"("ended":false,"now":0},"job":{"mode":"live","cacheKey":"k","language":"en","target":"zh","force":false,)"
    R"("recognize":true,"translate":true,"persist":true}})";
const char* kObserve =
    R"({"kind":"observe","playback":{"revision":1,"position":2000,"duration":60000,"seeking":false,"ready":true,)"
    R"("ended":false,"now":500}})";

std::string result_of(zandrel::Scheduler& s, const std::string& update) {
  auto r = s.apply(update, {0.5f, -0.5f});
  check(std::holds_alternative<std::string>(r), "a valid update was refused");
  return std::get<std::string>(r);
}

void update_reader(const std::string& bytes) {
  zandrel::Scheduler s(zandrel::normalize_window_config(4000, 1000, 2, 0.01f));
  zandrel::Scheduler twin(zandrel::normalize_window_config(4000, 1000, 2, 0.01f));
  result_of(s, kStart);
  result_of(twin, kStart);
  auto r = s.apply(bytes, {0.25f, 1e30f, -0.0f});
  if (std::holds_alternative<std::string>(r)) {
    json::check(std::get<std::string>(r));
    return;
  }
  check(result_of(s, kObserve) == result_of(twin, kObserve), "a refused update changed the scheduler");
}

void cue_reader(const std::string& bytes) {
  std::vector<zandrel::Cue> cues;
  try {
    cues = zandrel::read_cues(bytes);
  } catch (const json::JsonError&) {
    return;
  }
  try {
    check(zandrel::read_cues(zandrel::write_cues(cues)) == cues, "written cues read back otherwise");
  } catch (const json::JsonError&) {
    velmora::fuzz::fail("written cues are refused");
  }
}

void segment_reader(const std::string& bytes) {
  try {
    zandrel::read_segments(bytes);
  } catch (const json::JsonError&) {
  }
}

void id_text_reader(const std::string& bytes) {
  try {
    for (const auto& [name, text] : zandrel::read_id_texts(bytes)) zandrel::parse_cue_id_name(name);
  } catch (const json::JsonError&) {
  }
}

void glossary_reader(const std::string& bytes) {
  std::vector<zandrel::Term> terms;
  try {
    terms = zandrel::decode_glossary_terms(bytes);
  } catch (const json::JsonError&) {
    return;
  }
  std::vector<zandrel::Term> valid;
  std::vector<std::string> sources;
  for (auto& t : terms) {
    if (auto v = zandrel::validate_glossary_term(std::move(t))) {
      sources.push_back(v->source + " and " + v->target);
      valid.push_back(std::move(*v));
    }
  }
  const auto picked = zandrel::select_glossary_terms(valid, sources);
  for (const auto& s : sources) zandrel::glossary_text_pass(s, s + "!", picked);
  zandrel::glossary_candidates(sources);
}

const velmora::fuzz::Reader kReaders[] = {update_reader, cue_reader, segment_reader, id_text_reader, glossary_reader};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    const std::string playback =
        R"({"revision":1,"position":0,"duration":60000,"seeking":false,"ready":true,"ended":false,"now":0})";
    for (
        const std::string& u :
        {std::string(R"({"kind":"mediaChange"})"), std::string(kObserve), std::string(kStart),
         R"({"kind":"reply","playback":)" + playback +
             R"(,"run":1,"revision":1,"id":1,"reply":{"kind":"audio","end":4000,"rate":16000,"channels":1}})",
         R"({"kind":"reply","playback":)" + playback +
             R"(,"run":1,"revision":1,"id":1,"reply":{"kind":"cache","cues":[{"id":1,"startMs":0,"endMs":5,"text":"x","translatedText":"y","isFinal":true}]}})",
         R"({"kind":"reply","playback":)" + playback +
             R"(,"run":1,"revision":1,"id":2,"reply":{"kind":"translated","values":{"007":"a"}}})",
         R"({"kind":"startText","playback":)" + playback +
             R"(,"job":{"force":false,"recognize":true,"translate":true,"persist":true,"target":"de"},"track":2})",
         R"({"kind":"cancel","playback":)" + playback + "}",
         // The positional forms, the mode as an object and a translation naming one id twice.
         std::string(R"(["mediaChange"])"), std::string(R"(["observe",[1,2000,60000,false,true,false,500]])"),
         R"(["start",)" + playback + R"(,["live","k","en","zh",false,true,true,true]])",
         R"({"kind":"start","playback":)" + playback +
             R"(,"job":{"mode":{"offline":{}},"force":false,"recognize":true,"translate":true,"persist":false}})",
         R"(["reply",)" + playback + R"(,1,1,1,["audio",4000,16000,1]])",
         R"(["reply",)" + playback + R"(,1,1,2,["translated",{"7":"a","7":"b"}]])",
         R"({"kind":"reply","playback":)" + playback + R"(,"run":1,"revision":1,"id":3,"reply":["failed"]})"})
      seeds.add(0, u);
    seeds.add(1, R"([{"id":1,"startMs":-5,"endMs":9,"text":"a\n","translatedText":null,"isFinal":false}])");
    seeds.add(1, R"([[18446744073709551615,0,9,"b","c",true],{"x":{"y":1,"y":2},"id":2,"startMs":1,"endMs":0,)"
                 R"("text":"","isFinal":true}])");
    seeds.add(2, R"([{"startMs":1,"endMs":2,"text":"Don't go!","detectedLanguage":"en"}])");
    seeds.add(2, R"([[1,2,"a",null],{"id":7,"startMs":3,"endMs":4,"text":"b"}])");
    seeds.add(3, R"({"1":"a","+2":"b","x":"c"})");
    seeds.add(4, R"([{"source":"Anna","target":"\u5b89\u5a1c"},{"source":" \u00c9cole ","target":"x"}])");
    seeds.add(4, R"([["Anna","\u5b89\u5a1c"],{"target":"y","source":"Anna"},["a"]])");
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::fuzz::runPicked(data, size, kReaders);
  return 0;
}

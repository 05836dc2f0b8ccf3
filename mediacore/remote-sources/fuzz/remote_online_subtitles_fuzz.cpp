// The online subtitle readers on arbitrary bytes: the host's documents read or give
// InvalidConfiguration, provider replies read or give InvalidResponse and agree with the reader
// of the same value parsed first (which leaves it unchanged), and every match read or made from
// a reply is written compactly and reads back equal.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the readers' test cases and exits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zandrel/remote_sources/online_subtitles/models.h"

using velmora::fuzz::check;
namespace json = zandrel::json;
namespace rs = zandrel::remote;
namespace subs = zandrel::remote::subtitles;

namespace {

void check_round_trip(const subs::Match& m) {
  std::string out;
  subs::serialize_subtitle_match(out, m);
  const auto back = subs::deserialize_subtitle_match(out);
  check(back.ok(), "a written match does not read back");
  check(*back == m, "a written match reads back otherwise");
}

template <class Parse>
auto check_host_document(Parse&& parse, std::string_view bytes) {
  const auto got = parse(bytes);
  if (!got) check(got.error().kind == rs::SourcesErrorKind::InvalidConfiguration, "a host document failed otherwise");
  return got;
}

template <class Parse, class Read>
auto check_reply(Parse&& parse, Read&& read, std::string_view bytes, const std::optional<json::Value>& parsed) {
  const auto got = parse(bytes);
  if (!got) check(got.error().kind == rs::SourcesErrorKind::InvalidResponse, "a reply reader failed otherwise");
  if (!parsed) {
    check(!got, "a reply reader read text that does not parse");
    return got;
  }
  const json::Value before = *parsed;
  std::optional<decltype(read(*parsed))> again;
  try {
    again = read(*parsed);
  } catch (const json::JsonError&) {
  }
  check(*parsed == before, "a content reader changed parsed content");
  check(got.ok() == again.has_value(), "the body and content readers disagree");
  if (got && again) check(*got == *again, "the body and content readers read otherwise");
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    for (
        const char* doc : {
            "",
            R"({"key":"k","bearer":null})",
            R"(["k","b"])",
            R"({"title":"Film","tmdbId":603,"season":0,"episode":4294967295,"language":"zh-Hant","movieHash":"8E245D9679D31E12"})",
            R"(["Film",null,null,null,null,null])",
            R"({"id":7,"name":"a\n.srt","language":"en","format":"srt","exact":true,"rating":8,"downloads":9})",
            R"([7,"a.srt",null,null,false,null,null])",
            R"({"data":[{"attributes":{"language":"en","moviehash_match":true,"ratings":8,"download_count":42,)"
            R"("files":[{"file_id":11,"file_name":"Movie.SRT"},[12,"b.vtt"]]}}]})",
            R"([[[[null,false,null,null,[]]]]])",
            R"({"link":"https://h/f","file_name":"f.srt","remaining":0,"reset_time_utc":"2026-12-21T00:00:00Z"})",
            R"({"status":0,"user":{"quota":30}})",
            R"({"status":0,"sub":{"subs":[{"id":6,"native_name":"n","filename":"a.zip","subtype":"ASS",)"
            R"("vote_score":8,"down_count":12,"lang":{"langlist":{"langchs":true,"langen":false}},)"
            R"("url":"https://h/a.zip","filelist":[{"f":"a.ass","url":"https://h/a.ass"},{"f":"b.srt"}]}]}})",
            R"([0,[[[5,null,null,null,null,null,[],null]]]])",
            "\n{\"status\":30900,\"status\":0}\n",
        }) {
      seeds.add(doc);
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<json::Value> parsed;
  try {
    parsed = json::parse(bytes);
  } catch (const json::JsonError&) {
  }
  check_host_document(subs::deserialize_subtitle_credentials, bytes);
  check_host_document(subs::deserialize_subtitle_query, bytes);
  if (const auto m = check_host_document(subs::deserialize_subtitle_match, bytes)) check_round_trip(*m);

  const auto search = check_reply([](std::string_view b) { return subs::deserialize_open_search(b); },
                                  [](const json::Value& v) { return subs::deserialize_open_search(v); }, bytes, parsed);
  if (search) {
    const auto matches = subs::open_search_matches(*search);
    check(matches.size() <= subs::kOpenSearchMatchLimit, "a search gave more matches than its cap");
    for (const auto& m : matches) check_round_trip(m);
  }
  check_reply([](std::string_view b) { return subs::deserialize_open_download(b); },
              [](const json::Value& v) { return subs::deserialize_open_download(v); }, bytes, parsed);
  check_reply([](std::string_view b) { return subs::deserialize_assrt_status(b); },
              [](const json::Value& v) { return subs::deserialize_assrt_status(v); }, bytes, parsed);
  check_reply([](std::string_view b) { return subs::deserialize_assrt_quota(b); },
              [](const json::Value& v) { return subs::deserialize_assrt_quota(v); }, bytes, parsed);
  const auto response =
      check_reply([](std::string_view b) { return subs::deserialize_assrt_response(b); },
                  [](const json::Value& v) { return subs::deserialize_assrt_response(v); }, bytes, parsed);
  if (response && response->sub) {
    for (const auto& item : response->sub->subs) check_round_trip(subs::assrt_item_match(item));
  }
  return 0;
}

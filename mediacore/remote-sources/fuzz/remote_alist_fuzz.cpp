// The AList reply readers on arbitrary bytes: each body reader gives its envelope or
// InvalidResponse and nothing else, and agrees with the reader of the same value parsed first,
// which leaves that value unchanged.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the readers' test cases and exits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "zandrel/remote_sources/alist_models.h"

using velmora::fuzz::check;
namespace json = zandrel::json;
namespace rs = zandrel::remote;

namespace {

template <class Parse, class Read>
void check_reader(Parse&& parse, Read&& read, std::string_view bytes, const std::optional<json::Value>& parsed) {
  const auto got = parse(bytes);
  if (!got) check(got.error().kind == rs::SourcesErrorKind::InvalidResponse, "a reply reader failed otherwise");
  if (!parsed) {
    check(!got, "a reply reader read text that does not parse");
    return;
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
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    for (const char* doc : {
             "",
             R"({"code":200,"message":"success","data":{"content":null,"total":0}})",
             R"({"code":200,"data":{"provider":"Local","content":[{"name":"a","is_dir":false,"size":-1,)"
             R"("modified":"x"},{"name":"b","is_dir":true,"size":null}],"total":18446744073709551615}})",
             R"([200,[[["a",true,5]],null]])",
             R"({"code":401,"data":null})",
             R"({"code":200,"data":{"raw_url":"","sign":"s=","header":{"Referer":"x","Referer":"y"}}})",
             R"({"code":200,"data":[null,"https://h/x",null,null]})",
             R"({"code":200,"data":{"token":"t"}})",
             R"([200,["tok"]])",
             R"({"code":70000,"data":{"content":[{"name":"a","is_dir":0}]}})",
             "\n{\"code\":200,\"code\":200}\n",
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
  check_reader(rs::parse_alist_listing_reply, rs::deserialize_alist_listing_envelope, bytes, parsed);
  check_reader(rs::parse_alist_file_reply, rs::deserialize_alist_file_envelope, bytes, parsed);
  check_reader(rs::parse_alist_login_reply, rs::deserialize_alist_login_envelope, bytes, parsed);
  return 0;
}

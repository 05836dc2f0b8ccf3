// The media_preview channel's readers of what the app sends: a method call as the standard
// codec decodes it, then `open`'s map, `failureReason`'s map and `attachPlayerJob`'s process id;
// a bare string argument also goes to the URL rule, and the first eight bytes
// to the time text. Checks: an accepted open has a 36-byte id and a loopback URL with a port of
// 1..65535 followed by "/", no control character, valid UTF-8 texts without NUL of at most
// 32,768 bytes; a process id is at least 1; a time text is "--:--" or digits and colons.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes the readers' test cases and exits.

#include <cstdint>
#include <cstring>
#include <string>

#include "channels/argument_reader.h"
#include "channels/standard_codec.h"
#include "fuzz_support.h"
#include "media_preview_rules.h"

using namespace velmora::channels;
using velmora::fuzz::check;
namespace host = velmora::host;

namespace {

void checkText(const std::string& text) {
  check(text.size() <= host::kMaxPreviewTextBytes, "a text over the limit was taken");
  check(text.find('\0') == std::string::npos, "a text with NUL was taken");
  check(isValidUtf8(text), "a text that is not UTF-8 was taken");
}

void checkUrl(const std::string& url) {
  check(url.rfind(host::kPreviewUrlPrefix, 0) == 0, "a URL off the loopback prefix was taken");
  const std::size_t slash = url.find('/', host::kPreviewUrlPrefix.size());
  check(slash != std::string::npos, "a URL without a path was taken");
  const std::string digits = url.substr(host::kPreviewUrlPrefix.size(), slash - host::kPreviewUrlPrefix.size());
  check(!digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos,
        "a port that is not 1 to 5 digits was taken");
  const long port = std::stol(digits);
  check(port >= 1 && port <= 65535, "a port out of range was taken");
  for (const char c : url) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a control character was taken");
}

EncodableValue map(std::initializer_list<std::pair<const char*, EncodableValue>> members) {
  EncodableMap m;
  for (const auto& [key, value] : members) m.emplace_back(EncodableValue(key), value);
  return EncodableValue(std::move(m));
}

void addCall(velmora::fuzz::Seeds& seeds, const std::string& method, const EncodableValue& arguments) {
  seeds.add(StandardMethodCodec::encodeMethodCall(MethodCall{method, arguments}));
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  const std::string id = "00000000-0000-4000-8000-000000000001";
  addCall(seeds, "open", map({{"id", id}, {"title", "片名"}, {"url", "http://127.0.0.1:65535/media/1"}}));
  addCall(seeds, "open", map({{"id", id}, {"title", "\xC3("}, {"url", "http://127.0.0.1:000080/a"}}));
  addCall(seeds, "open", map({{"id", id + "0"}, {"url", "http://localhost:8080/a"}}));
  addCall(seeds, "open", map({{"id", id}, {"url", "http://127.0.0.1:8080/a\r\nHost: x"}}));
  addCall(seeds, "close", EncodableValue(id));
  addCall(seeds, "failureReason", map({{"id", id}, {"message", "文件校验失败"}}));
  addCall(seeds, "attachPlayerJob", EncodableValue(std::int32_t{4242}));
  addCall(seeds, "attachPlayerJob", EncodableValue(std::int64_t{4242}));
  addCall(seeds, "attachPlayerJob", EncodableValue("/opt/velmora/ORVANE_Player"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= sizeof(double)) {
    double seconds;
    std::memcpy(&seconds, data, sizeof seconds);
    const std::string text = host::formatMediaTime(seconds);
    check(text == "--:--" ||
              (!text.empty() && text.size() <= 11 && text.find_first_not_of("0123456789:") == std::string::npos),
          "a time text out of shape");
  }
  MethodCall call;
  try {
    call = StandardMethodCodec::decodeMethodCall(Bytes(data, data + size));
  } catch (const CodecError&) {
    return 0;
  }
  if (const auto request = host::readOpenRequest(call.arguments)) {
    check(request->id.size() == host::kPreviewIdBytes, "an id of another length was taken");
    checkText(request->title);
    checkText(request->url);
    checkUrl(request->url);
  }
  const host::FailureReason reason = host::readFailureReason(call.arguments);
  checkText(reason.message);
  if (const auto pid = host::readPlayerProcessId(call.arguments)) check(*pid >= 1, "a process id below 1 was taken");
  if (call.arguments.is<std::string>()) {
    const std::string& text = call.arguments.as<std::string>();
    if (host::isPreviewUrl(text)) checkUrl(text);
  }
  return 0;
}

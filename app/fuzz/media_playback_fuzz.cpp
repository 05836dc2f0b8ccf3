// The readers of what a local player sends the app: the player program's standard output, and
// the proxy's test of a player's request and of a content type. The first byte picks the reader.
// Checks: the player's events are the same however its output is cut, and each stands for a
// whole line that is exactly one of the two event texts; a request is admitted only with the
// exact path, host and peer; a content type is read only as type "/" subtype.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the tests and exits.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "application/remote_files/player_process.h"
#include "application/remote_files/remote_media_stream_proxy.h"
#include "fuzz_support.h"

using velmora::PlayerEvent;
using velmora::PlayerOutputReader;
using velmora::fuzz::check;

namespace {

enum Reader : std::uint8_t { kPlayerOutput, kProxyRequest, kContentType, kReaders };

std::vector<PlayerEvent> readAll(const std::vector<std::string_view>& chunks) {
  PlayerOutputReader reader;
  std::vector<PlayerEvent> events;
  for (std::string_view chunk : chunks)
    for (PlayerEvent event : reader.feed(chunk)) events.push_back(event);
  if (const PlayerEvent last = reader.finish(); last != PlayerEvent::none) events.push_back(last);
  return events;
}

// The first byte is the cut pattern's length, the pattern follows, then the output.
void playerOutput(const std::string& input) {
  if (input.empty()) return;
  const std::size_t patternLength = std::min<std::size_t>(static_cast<std::uint8_t>(input[0]) % 8, input.size() - 1);
  const std::string_view pattern(input.data() + 1, patternLength);
  const std::string_view stream(input.data() + 1 + patternLength, input.size() - 1 - patternLength);
  const std::vector<PlayerEvent> whole = readAll({stream});
  const std::vector<PlayerEvent> cut = readAll(
      velmora::fuzz::splitBy(stream, std::span(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size())));
  check(whole == cut, "the player's events depend on how its output was cut");
  // Each event is a line of its own: count the lines that are exactly an event text.
  std::size_t expected = 0;
  std::size_t at = 0;
  while (at <= stream.size()) {
    std::size_t end = stream.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = stream.size();
    if (PlayerOutputReader::eventOf(stream.substr(at, end - at)) != PlayerEvent::none) ++expected;
    at = end + 1;
  }
  check(whole.size() == expected, "an event was read from no whole event line");
}

// Fields separated by NUL: peer, target, path, host values, host; the authority and expected
// path are fixed.
void proxyRequest(const std::string& input) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (fields.size() < 4) {
    const std::size_t end = input.find('\0', at);
    if (end == std::string::npos) return;
    fields.emplace_back(input.data() + at, end - at);
    at = end + 1;
  }
  fields.emplace_back(input.data() + at, input.size() - at);
  const velmora::MediaProxyRequest request{fields[0], fields[1], fields[2], fields[3].empty() ? 0 : fields[3][0] % 3,
                                           fields[4]};
  const std::string_view authority = "127.0.0.1:8080";
  const std::string_view path = "/tok=/media.mkv";
  if (!velmora::RemoteMediaStreamProxy::admits(request, authority, path)) return;
  check(request.peerAddress == "127.0.0.1" && request.hostValues == 1 && request.host == authority &&
            request.path == path && request.target.find('?') == std::string_view::npos,
        "a request other than the player's was admitted");
}

void contentType(const std::string& input) {
  const auto type = velmora::RemoteMediaStreamProxy::contentType(QString::fromUtf8(input.data(), input.size()));
  if (!type) return;
  check(type->indexOf('/') > 0 && !type->contains('\r') && !type->contains('\n'), "a content type without its form");
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  for (const char* s : {"\x02\r\n{\"event\":\"ready\"}\r\n{\"event\":\"download\"}", "\x08{ \"event\" : \"ready\" }\n",
                        "\x01\n{\"event\":\"ready\"}\r{\"event\":\"download\"}\r\n\xff\xfe\n"}) {
    seeds.add(kPlayerOutput, s);
  }
  seeds.add(kProxyRequest, std::string("127.0.0.1\0/tok=/media.mkv\0/tok=/media.mkv\0\x01\0127.0.0.1:8080", 55));
  seeds.add(kProxyRequest, std::string("127.0.0.1\0/tok=/media.mkv?\0/tok=/media.mkv\0\x01\0127.0.0.1:8080", 56));
  for (const char* s : {"video/x-matroska", "text/plain; charset=\"utf-8\"", "video/", "a/b;c=d\r\nx: y"}) {
    seeds.add(kContentType, s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr velmora::fuzz::Reader kPicked[] = {playerOutput, proxyRequest, contentType};
  static_assert(std::size(kPicked) == kReaders);
  velmora::fuzz::runPicked(data, size, kPicked);
  return 0;
}

// The readers of the native RTC wire: signalling frames from the service, "rtc\t" lines of the
// program and ICE list bodies. The first byte picks the reader. Checks: a reader refuses only
// with its declared failure, every line it makes for the program is five ASCII fields within the
// engine's limits, and every message it makes for the service is JSON of this session.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the wire tests and exits.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "transport/remote_desktop/native_rtc_ice.h"
#include "transport/remote_desktop/native_rtc_wire.h"

using namespace velmora::native_rtc;
using nlohmann::ordered_json;
using velmora::fuzz::check;

namespace {

enum Reader : std::uint8_t { kInbound, kProgramLine, kIceBody, kReaders };

void checkProgramLine(const std::string& line) {
  int spaces = 0;
  for (unsigned char c : line) {
    check(c >= 0x20 && c < 0x7f, "a program line carries a byte that is not printable ASCII");
    if (c == ' ') ++spaces;
  }
  check(spaces == 4, "a program line is not five fields");
  check(line.size() <= 262144, "a program line is over the engine's limit");
}

void inbound(const std::string& frame) {
  try {
    const InboundSignal signal = readInboundSignal(frame, 7);
    if (const auto* in = std::get_if<InboundLine>(&signal)) {
      check(in->generation >= 0, "a negative generation was accepted");
      if (!in->line.empty()) checkProgramLine(in->line);
    }
  } catch (const NativeRtcFormatError&) {
  }
}

void programLine(const std::string& line) {
  const auto out = relayProgramLine(line, 7);
  if (!out) return;
  const ordered_json message = ordered_json::parse(out->json, nullptr, false);
  check(message.is_object() && message.value("session_id", "") == "7", "a relayed message is not of the session");
  check(out->generation >= 1, "a relayed message has generation 0");
}

void iceBody(const std::string& body) {
  try {
    const NativeRtcIceConfiguration list =
        NativeRtcIceConfiguration::fromBody(QByteArray(body.data(), static_cast<qsizetype>(body.size())));
    check(list.servers().size() <= NativeRtcIceConfiguration::kMaxServers, "too many servers were accepted");
    for (bool refreshing : {false, true}) {
      try {
        checkProgramLine(list.command(refreshing));
      } catch (const NativeRtcIceFormatError&) {
      }
    }
  } catch (const NativeRtcIceFormatError&) {
  }
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  for (
      const char* f :
      {R"({"type":"remote_signal.offer","session_id":"7","generation":2,"sdp":"v=0"})",
       R"({"type":"remote_signal.ice_candidate","session_id":"7","generation":3,"candidate":{"candidate":"c","sdp_mid":"0","sdp_mline_index":1}})",
       R"({"type":"remote_signal.bye","session_id":"7"})", R"({"type":"remote_signal.ready","session_id":7})",
       R"({"type":"remote_signal.ready","session_id":"7","generation":-1})", "[1]", "{"}) {
    seeds.add(kInbound, f);
  }
  for (const char* l : {"rtc\toffer\t1\t0\t\t763d30", "rtc\tcandidate\t3\t1\t30\t63", "rtc\toffer\t0\t0\t\t76",
                        "rtc\tanswer\t2\t0\t\tff"}) {
    seeds.add(kProgramLine, l);
  }
  for (const char* b :
       {R"({"servers":[]})", R"({"servers":[{"urls":["stun:a:3478"]}]})",
        R"({"servers":[{"urls":["turn:[2001:db8::1]:3478?transport=tcp"],"username":"u","credential":"p"}]})",
        R"({"servers":[{"urls":["turns:t?transport=udp"],"username":"u","credential":"p"}]})"}) {
    seeds.add(kIceBody, b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr velmora::fuzz::Reader kPicked[] = {inbound, programLine, iceBody};
  static_assert(std::size(kPicked) == kReaders);
  velmora::fuzz::runPicked(data, size, kPicked);
  return 0;
}

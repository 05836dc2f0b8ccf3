// The readers of a peer's data-channel texts: control messages (within their size and depth
// limits), acknowledgements, range requests as the responder takes them, and ICE candidate
// texts from the session record. The first byte picks the reader. Checks: nothing above the size
// limit is taken, an acknowledgement is never negative, the responder never queues more than its
// limit and refuses only with its two texts, and a decoded candidate encodes and decodes the same.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the wire format's test cases and exits.

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "transport/p2p/p2p_range_transfer.h"
#include "transport/p2p/p2p_wire_format.h"

using namespace velmora;
using velmora::fuzz::check;

namespace {

enum Reader : std::uint8_t { kControl, kRange, kCandidate, kReaders };

void control(const std::string& text) {
  for (std::size_t limit : {p2p::kSenderControlLimit, p2p::kReceiverControlLimit}) {
    auto object = decodeP2PControl(text, limit);
    if (!object) continue;
    check(text.size() <= limit, "a control text above its limit was taken");
    check(object->is_object(), "a control message that is not an object was taken");
    (void)p2pControlType(*object);
    if (auto ack = readP2PAck(*object)) check(ack->bytes >= 0, "a negative acknowledgement was taken");
  }
}

void range(const std::string& text) {
  P2PRangeResponder responder(
      1'000'000, 1,
      [](std::int64_t, std::int64_t,
         std::shared_ptr<RemoteFileCancellation>) -> QCoro::Task<std::vector<std::uint8_t>> { co_return {}; });
  // Several messages, one per line, into one responder.
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (auto message = decodeP2PControl(std::string_view(text).substr(at, end - at), p2p::kReceiverControlLimit)) {
      try {
        responder.accept(*message);
      } catch (const P2PFormatFailure& e) {
        check(std::strcmp(e.what(), "无效的预览请求编号") == 0 || std::strcmp(e.what(), "无效的预览读取范围") == 0,
              "a range request was refused with another text");
      }
      check(responder.queued() <= p2p::kMaxQueuedReads, "more reads were queued than allowed");
    }
    at = end + 1;
  }
}

void candidate(const std::string& text) {
  auto decoded = decodeIceCandidate(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
  if (!decoded || decoded->candidate.trimmed().isEmpty()) return;
  auto again = encodeIceCandidate(decoded->candidate, decoded->sdpMLineIndex, decoded->sdpMid);
  check(again.has_value(), "a decoded candidate could not be written");
  auto back = decodeIceCandidate(*again);
  check(back && back->candidate == decoded->candidate && back->sdpMid == decoded->sdpMid &&
            back->sdpMLineIndex == decoded->sdpMLineIndex,
        "a candidate changed on its way through its text");
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  for (const char* text : {R"({"type":"ack","bytes":0,"flow":2})", R"({"type":"ack","bytes":-1})",
                           R"({"type":"ack","bytes":1.5})", R"({"type":"received"})", "[[[[[[[[[]]]]]]]]]",
                           R"({"type":"thumbnail_request","entries":[{"path":"a.jpg","bytes":1,"mtime":"x"}]})"})
    seeds.add(kControl, text);
  seeds.add(kRange,
            "{\"type\":\"range_read\",\"id\":1,\"offset\":0,\"length\":49149}\n"
            "{\"type\":\"range_read\",\"id\":1,\"offset\":0,\"length\":1}\n"
            "{\"type\":\"range_cancel\",\"id\":1}\n{\"type\":\"range_cancel\",\"id\":0}\n"
            "{\"type\":\"range_read\",\"id\":4294967296,\"offset\":999999,\"length\":1}");
  for (const char* text :
       {R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0})",
        R"({"candidate":"c","sdpMLineIndex":1.9})", R"({"candidate":3})"})
    seeds.add(kCandidate, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr velmora::fuzz::Reader kPicked[] = {control, range, candidate};
  static_assert(std::size(kPicked) == kReaders);
  velmora::fuzz::runPicked(data, size, kPicked);
  return 0;
}

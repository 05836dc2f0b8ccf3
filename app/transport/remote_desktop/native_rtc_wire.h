#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::native_rtc {

// A text field of a program line: "-" for the empty text, else two lower-case hex digits per
// UTF-8 byte, so that every line is plain ASCII.
std::string hexField(std::string_view text);
// The text of a hex field; nothing for an odd length, a non-hex digit or bytes that are not
// strict UTF-8. "-" and the empty field are the empty text.
std::optional<std::string> unhexField(std::string_view field);

// A service message or a program line that cannot be relayed; the message is the error's type
// as the diagnostics name it ("Wrong NativeRtc lease", "Unknown NativeRtc signal", ...).
class NativeRtcFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one signalling frame from the service asks of the connection.
struct InboundBye {};
struct InboundLine {
  std::string kind;  // "ready", "offer", "answer" or "candidate"
  int64_t generation = 0;
  std::string line;  // the program line without its line end; empty: nothing to write
};
using InboundSignal = std::variant<InboundBye, InboundLine>;

// Reads one text frame of the signalling socket for the session `sessionId`. Throws
// NativeRtcFormatError for a frame that is not a JSON object of this session (the `session_id`
// must be the decimal text), of an unknown type, or with a generation that is not an integer in
// 0..2^63-1. An ICE candidate without candidate text gives an empty line.
InboundSignal readInboundSignal(std::string_view frame, int64_t sessionId);

// The service message for one "rtc\t" line of the program, as compact JSON; nothing for a line
// that is not six tab-separated fields of a known kind with a generation of at least 1 and
// decodable fields. `type` and `generation` are set for the diagnostic line.
struct OutboundSignal {
  std::string json;
  std::string type;
  int64_t generation = 0;
};
std::optional<OutboundSignal> relayProgramLine(std::string_view line, int64_t sessionId);

// The bye message to the service.
std::string byeMessage(int64_t sessionId, int64_t generation);

}  // namespace velmora::native_rtc

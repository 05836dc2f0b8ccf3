#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::remote {

// Sizes of the message protocol.
inline constexpr std::size_t kMaxRequestBytes = 16384;
inline constexpr std::size_t kMaxRelayMessageBytes = 16384;
inline constexpr std::size_t kMaxHostLineBytes = 262144;
inline constexpr std::size_t kMaxTokenBytes = 16384;
inline constexpr std::size_t kLoggedRequestBytes = 64;
inline constexpr uint32_t kNoConsoleSession = 4294967295u;
inline constexpr uint32_t kNoHostExitCode = 1067;

inline constexpr std::string_view kStatusRequest = R"({"op":"status"})";
inline constexpr std::string_view kStopRequest = R"({"op":"stop_host"})";
inline constexpr std::string_view kStopReply = R"({"ok":true})";
inline constexpr std::string_view kStartReply =
    R"({"ok":true,"host_running":true,"host_rid":16384,"exit_status":true})";
inline constexpr std::string_view kHostExitAck = "host_exit_ack\n";
inline constexpr std::string_view kHostExitPrefix{"\0host_exit ", 11};
inline constexpr std::string_view kEndLine = "bye 0 0 - -\n";

struct StartRequest {
  uint64_t sessionId = 0;
  std::string url;
  std::string token;
};

struct Request {
  enum class Kind { invalid, status, stopHost, startHost };
  Kind kind = Kind::invalid;
  StartRequest start;
};

// One whole request message, byte for byte in one of the three forms.
Request parseRequest(std::string_view message);

// {"service_ok":true,"host_running":B,"host_rid":16384,"active_session":N}
std::string statusReply(bool hostRunning, uint32_t consoleSession);
// {"ok":false,"error":"CODE"}
std::string errorReply(std::string_view code);
// The zero byte, "host_exit " and the code in decimal.
std::string hostExitMessage(uint32_t code);

// What a relay line may be to reach the host: 1 to 262,144 bytes, no CR or LF, and one of the
// allowed command prefixes.
bool isForwardableLine(std::string_view line);

// The client's relay messages joined and cut at line feeds.
class RelayLineBuffer {
 public:
  struct Action {
    enum class Kind { forward, end, refuse };
    Kind kind;
    std::string line;  // for forward
  };
  // Takes one message and returns what it asks for, in order; after an `end` or `refuse` the
  // rest is not looked at. A pending, unfinished line longer than the longest allowed line is
  // refused at once rather than kept.
  std::vector<Action> take(std::string_view message);
  std::size_t pending() const { return pending_.size(); }

 private:
  std::string pending_;
  bool finished_ = false;
};

// Log-safe form of bytes from outside: bytes below 0x20 and 0x7F as \xNN, so no line can be
// forged in the log.
std::string escapeForLog(std::string_view bytes);
// Whether a request may be logged as text: short and without a token in it.
bool mayLogRequestText(std::string_view request);

// The decimal form of a session id of logind; nothing for others ("c1") or above 32 bits.
std::optional<uint32_t> decimalSessionId(std::string_view id);

// The value of `name` in an environment block (entries "NAME=value", each ended by a NUL; the
// last one may lack it), the first entry of that name; nothing when there is none.
std::optional<std::string_view> environmentValue(std::string_view block, std::string_view name);
// An absolute path of printable bytes under 4,096 bytes, fit to hand on as XAUTHORITY.
bool isPlainAbsolutePath(std::string_view value);

// What the host start accepts of a start request beyond its form.
bool isAcceptedSignalUrl(std::string_view url, const std::vector<std::string>& allowedHosts);
bool isAcceptedToken(std::string_view token);

}  // namespace orvane::remote

#pragma once

// The media_preview channel's plain rules: what `open`, `failureReason` and `attachPlayerJob`
// accept and the time texts. No Qt, so that the fuzz harness links them alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channels/encodable_value.h"

namespace velmora::host {

inline constexpr std::size_t kPreviewIdBytes = 36;
inline constexpr std::size_t kMaxPreviewTextBytes = 32768;
inline constexpr std::string_view kPreviewUrlPrefix = "http://127.0.0.1:";

struct OpenRequest {
  std::string id;
  std::string title;
  std::string url;
};

// A text of at most 32,768 bytes, valid UTF-8 and without a zero byte; anything else reads as
// the empty text.
std::string acceptedText(const std::string& text);

// "http://127.0.0.1:" + 1 to 5 digits of a value 1..65535 + "/" + the rest of the path. The rest
// holds no control character (a line break would reach the request line).
bool isPreviewUrl(std::string_view url);

// The map {id, title, url} of `open` when the id is 36 bytes and the URL a preview URL; the
// limit on open previews is the caller's.
std::optional<OpenRequest> readOpenRequest(const channels::EncodableValue& arguments);

struct FailureReason {
  std::string id;
  std::string message;
};
FailureReason readFailureReason(const channels::EncodableValue& arguments);

// A 32-bit integer of at least 1; anything else is no process.
std::optional<std::int32_t> readPlayerProcessId(const channels::EncodableValue& argument);

// "mm:ss" below an hour, "h:mm:ss" from one on; "--:--" for a value that is not finite, is
// negative or reaches 360,000,000 seconds.
std::string formatMediaTime(double seconds);
// "<position> / <duration>"; a duration of -1 shows as "--:--".
std::string timeLabel(double position, double duration);

}  // namespace velmora::host

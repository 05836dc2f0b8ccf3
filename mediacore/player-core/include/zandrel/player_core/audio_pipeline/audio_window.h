#pragma once
// 16 kHz mono windows of a medium's sound for speech recognition, on an input and decoder of
// their own so that playback is not disturbed. Runs on the caller's thread; a cancelled token
// makes the next read fail.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zandrel/shared/cancel_token.h"
#include "zandrel/source/byte_source.h"

namespace zandrel::player_core {

struct AudioWindow {
  std::vector<float> samples;  // mono, 16000 per second
  int64_t start_ms = 0;
  int64_t end_ms = 0;  // how far the samples reach
};

struct AudioWindowRequest {
  SharedSource source;
  std::optional<std::string> name_hint;
  std::optional<int> stream;  // none: automatic
  int64_t start_ms = 0;
  uint64_t duration_ms = 0;
  std::optional<CancelToken> cancel;
};

// The window, or an error text. A window holds duration_ms × 16 samples unless the input ends
// first (then fewer, possibly none), silent where the medium has no sound: before its first
// audio and in gaps. The player's variant opens the decoder as playback does; the
// headless one without the stream-information pass, discarding every other stream.
std::variant<AudioWindow, std::string> extract_audio_window_player(const AudioWindowRequest& request);
std::variant<AudioWindow, std::string> extract_audio_window_headless(const AudioWindowRequest& request);

}  // namespace zandrel::player_core

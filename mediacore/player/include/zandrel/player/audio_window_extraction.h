#pragma once
// Windows of 16 kHz mono audio cut out of the playing media for speech recognition ahead of
// playback, on the host's worker.

#include <cstdint>

#include "player_types.h"
#include "zandrel/shared/cancel_token.h"

namespace zandrel::player {

class Player;

class AudioExtraction : public ffi::RefCounted {
 public:
  static ffi::Ref<AudioExtraction> ctor_new();
  ExtractedAudioChunk extract(ffi::Ref<Player> player, int64_t start_ms, int64_t duration_ms);
  void cancel();

 private:
  CancelToken token_;
};

}  // namespace zandrel::player

#pragma once
// The cues of one of a player's text tracks, read on the host's worker beside playback.

#include <cstdint>
#include <optional>
#include <vector>

#include "player_types.h"
#include "zandrel/shared/cancel_token.h"

namespace zandrel::player {

class Player;

class TextSubtitleExtraction : public ffi::RefCounted {
 public:
  static ffi::Ref<TextSubtitleExtraction> ctor_new();
  std::vector<SubtitleCue> read(ffi::Ref<Player> player, int64_t track_id, std::optional<int64_t> start_ms,
                                std::optional<int64_t> end_ms);
  void cancel();

 private:
  CancelToken token_;
};

}  // namespace zandrel::player

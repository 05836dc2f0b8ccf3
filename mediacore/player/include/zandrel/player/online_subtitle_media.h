#pragma once
// Ties an online subtitle lookup to the media playing when it began: the movie hash over that
// media's bytes, and the attachment of a downloaded subtitle to that very media.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "player_types.h"
#include "zandrel/shared/cancel_token.h"
#include "zandrel/source/byte_source.h"

namespace zandrel::player {

class Player;
struct PlayerShared;

class OnlineSubtitleMedia : public ffi::RefCounted {
 public:
  OnlineSubtitleMedia(ffi::Ref<Player> player, SharedSource source);

  static ffi::Ref<OnlineSubtitleMedia> ctor_capture(ffi::Ref<Player> player);
  std::optional<std::string> movie_hash();
  int64_t attach(std::string label, std::string format, std::optional<std::string> language, ffi::Bytes bytes,
                 bool secondary);
  void cancel();

 private:
  // Both are fixed at capture: the object stays bound to that media generation.
  const ffi::Ref<Player> player_;
  const SharedSource source_;
  const CancelToken token_;
};

}  // namespace zandrel::player

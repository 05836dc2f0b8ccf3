#pragma once
// Local media inspected without a player: its audio and text tracks (companion subtitle files
// first), read on the caller's thread; the cues of a text track and windows of an audio track
// come out of it on the host's own workers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "player_types.h"
#include "zandrel/shared/cancel_token.h"
#include "zandrel/source/byte_source.h"

namespace zandrel::player {

class HeadlessMedia;

// The index into HeadlessMedia::sidecar_paths of sidecar track id -(i + 1): none for ids of
// embedded streams (0 and above) and for INT64_MIN, whose index does not fit.
std::optional<size_t> sidecar_index(int64_t id);

class HeadlessMediaOpen : public ffi::RefCounted {
 public:
  static ffi::Ref<HeadlessMediaOpen> ctor_new();
  ffi::Ref<HeadlessMedia> open(std::string path);
  void cancel();

 private:
  CancelToken token_;
};

class HeadlessMedia : public ffi::RefCounted {
 public:
  HeadlessMediaInfo info();
  std::vector<SubtitleCue> read_text(int64_t track_id);
  ExtractedAudioChunk extract_audio(std::optional<int32_t> track_id, int64_t start_ms, int64_t duration_ms);
  void cancel();

  // Immutable after the open.
  std::optional<int64_t> duration_ms;
  std::string path;
  std::vector<HeadlessMediaTrack> audio;
  std::vector<HeadlessMediaTrack> text;
  std::vector<std::filesystem::path> sidecar_paths;  // sidecar i has track id -(i + 1)
  SharedSource source;
  CancelToken token;
};

}  // namespace zandrel::player

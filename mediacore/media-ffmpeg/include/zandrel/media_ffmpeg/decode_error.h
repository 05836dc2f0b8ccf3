#pragma once
// The one error type of the decoders, and a demuxed packet tagged with its generation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zandrel/media_ffmpeg/media_input.h"

struct AVPacket;

namespace zandrel::media {

struct DecodeError {
  enum class Kind { Input, NoVideoStream, NoAudioStream, InvalidData, Allocation, Ffmpeg };
  Kind kind = Kind::Ffmpeg;
  MediaInputError input;  // Input
  std::string text;       // Allocation: what; Ffmpeg: the cause

  static DecodeError from_input(MediaInputError e) { return {Kind::Input, std::move(e), {}}; }
  static DecodeError no_video() { return {Kind::NoVideoStream, {}, {}}; }
  static DecodeError no_audio() { return {Kind::NoAudioStream, {}, {}}; }
  static DecodeError invalid_data() { return {Kind::InvalidData, {}, {}}; }
  static DecodeError allocation(std::string what) { return {Kind::Allocation, {}, std::move(what)}; }
  static DecodeError ffmpeg(std::string t) { return {Kind::Ffmpeg, {}, std::move(t)}; }
  bool operator==(const DecodeError&) const = default;
};
std::string decode_error_text(const DecodeError& e);

struct PacketDeleter {
  void operator()(AVPacket* p) const;
};

struct MediaPacket {
  std::unique_ptr<AVPacket, PacketDeleter> packet;
  uint64_t generation = 0;
};
Result<MediaPacket, DecodeError> alloc_media_packet(uint64_t generation);

// The input's next packet of one stream, the others passed over; none at the end of the input.
Result<std::optional<MediaPacket>, DecodeError> read_stream_packet(MediaInput& input, int stream_index,
                                                                   uint64_t generation);

}  // namespace zandrel::media

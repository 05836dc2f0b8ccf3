#pragma once
// Embedded subtitle streams: one subtitle stream of a medium on its own input, read packet by
// packet into text events (ASS lines or plain text) or bitmap events whose picture is a
// SubtitleOverlay; optionally with the key frames of the best video stream alongside.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zandrel/media_ffmpeg/audio_decoder.h"
#include "zandrel/media_ffmpeg/decode_error.h"
#include "zandrel/media_ffmpeg/media_input.h"
#include "zandrel/subtitle_ass/subtitle_overlay.h"

struct AVCodecContext;
struct AVCodecParameters;
struct AVPacket;
struct AVSubtitleRect;

namespace zandrel::media {

namespace subtitle_event {
// One dialogue line of an "ass"/"ssa" track, bytes as the container holds them.
struct AssLine {
  int64_t start_ms = 0;
  int64_t duration_ms = 1;
  std::string line;
  bool operator==(const AssLine&) const = default;
};
struct Text {
  int64_t start_ms = 0;
  int64_t duration_ms = 1;
  std::string text;  // UTF-8
  bool operator==(const Text&) const = default;
};
// Without an overlay: nothing is shown from start_ms on.
struct Bitmap {
  subtitles::SharedOverlay overlay;
  int64_t start_ms = 0;
  bool has_end = false;
  int64_t end_ms = 0;
  bool operator==(const Bitmap&) const = default;  // the overlay by identity
};
}  // namespace subtitle_event
using SubtitleEvent = std::variant<subtitle_event::AssLine, subtitle_event::Text, subtitle_event::Bitmap>;

struct VideoKeyframe {
  int64_t pts_ms = 0;
};
struct EndOfStream {};
using SubtitleRead = std::variant<SubtitleEvent, VideoKeyframe, EndOfStream>;

struct FontAttachment {
  std::string file_name;
  std::string data;
  bool operator==(const FontAttachment&) const = default;
};
struct AssTrackSetup {
  std::optional<std::string> header;  // the script header up to the events
  std::vector<FontAttachment> fonts;
};

struct Rational32 {
  int32_t num = 0;
  int32_t den = 1;
};

class SubtitleStream {
 public:
  std::string codec_name;
  bool tracks_video_keyframes = false;
  int32_t video_stream_index = -1;
  Rational32 video_time_base;
  MediaInput input;
  MediaPacket packet;                                            // reused by every read
  std::unique_ptr<AVCodecContext, CodecContextDeleter> decoder;  // bitmap codecs only
  Rational32 time_base;
  int32_t stream_index = 0;
};

enum class SubtitleOpenMode { AllCodecs = 0, TextProbed = 1, TextHeaderOnly = 2 };

Result<SubtitleStream, DecodeError> open_subtitle_stream(SharedSource source, const std::optional<std::string>& name,
                                                         uint64_t stream_index, bool track_video_keyframes,
                                                         SubtitleOpenMode mode);
inline Result<SubtitleStream, DecodeError> open_streaming_subtitle_stream(SharedSource s,
                                                                          const std::optional<std::string>& n,
                                                                          uint64_t index) {
  return open_subtitle_stream(std::move(s), n, index, true, SubtitleOpenMode::AllCodecs);
}
inline Result<SubtitleStream, DecodeError> open_text_subtitle_stream(SharedSource s,
                                                                     const std::optional<std::string>& n,
                                                                     uint64_t index, bool track_video_keyframes) {
  return open_subtitle_stream(std::move(s), n, index, track_video_keyframes, SubtitleOpenMode::TextProbed);
}
inline Result<SubtitleStream, DecodeError> open_headless_subtitle_stream(SharedSource s,
                                                                         const std::optional<std::string>& n,
                                                                         uint64_t index) {
  return open_subtitle_stream(std::move(s), n, index, false, SubtitleOpenMode::TextHeaderOnly);
}

// Blocks on the byte source. A failed read leaves the stream usable.
Result<SubtitleRead, DecodeError> next_subtitle_event(SubtitleStream& stream);
Result<Ok, DecodeError> seek_subtitle_stream(SubtitleStream& stream, int64_t target_ms);
// The stream a seek uses: the subtitle stream unless key frames are tracked on a non-MOV input.
int32_t subtitle_seek_reference(const SubtitleStream& stream);
AssTrackSetup read_ass_track_setup(const SubtitleStream& stream);

Result<std::unique_ptr<AVCodecContext, CodecContextDeleter>, DecodeError> open_bitmap_subtitle_decoder(
    const AVCodecParameters* parameters);
Result<std::optional<subtitle_event::Bitmap>, DecodeError> decode_bitmap_subtitle(AVCodecContext* decoder,
                                                                                  const AVPacket* packet,
                                                                                  int64_t pts_ms, int64_t duration_ms);

// The text event of one packet of a text codec; none for an empty packet.
std::optional<SubtitleEvent> text_subtitle_event(std::string_view codec_name, const uint8_t* data, int size,
                                                 int64_t start_ms, int64_t duration_ms);
// Palette-indexed rectangle to RGBA; none when the rectangle is unusable.
std::optional<subtitles::OverlayRect> bitmap_rect_to_rgba(const AVSubtitleRect* rect);

}  // namespace zandrel::media

#pragma once
// The audio decoder: one audio stream of a medium, on its own input over the byte source,
// decoded into frames with millisecond timestamps (extrapolated where the container gives
// none); and the resampler to interleaved float at the output's rate and channel count.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zandrel/media_ffmpeg/decode_error.h"
#include "zandrel/media_ffmpeg/media_input.h"
#include "zandrel/media_ffmpeg/stream_info.h"

struct AVCodecContext;
struct AVFrame;
struct SwrContext;

namespace zandrel::media {

struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const;
};
struct FrameDeleter {
  void operator()(AVFrame* f) const;
};
struct SwrDeleter {
  void operator()(SwrContext* s) const;
};
using OwnedFrame = std::unique_ptr<AVFrame, FrameDeleter>;

// Start times of frames without timestamps continue from the previous frame's end in
// sample-exact steps: the part of a duration sum not yet divided by the rate is carried.
struct AudioTimestamps {
  int64_t next_pts_us = 0;
  int64_t remainder = 0;  // sample count x 1000000, modulo the rate
  int32_t last_rate = 0;

  void reset(int64_t position_ms);
  // The frame's start in microseconds. `best_effort` is its timestamp in the stream's
  // time base, if it has one; `rate` is 0 when neither the frame nor the codec knows it.
  int64_t advance(std::optional<int64_t> best_effort, int32_t tb_num, int32_t tb_den, int nb_samples, int32_t rate);
};

class AudioCodec {
 public:
  AudioStreamInfo info;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
  uint64_t last_generation = 0;
  AudioTimestamps timestamps;
};

struct DecodedAudio {
  OwnedFrame frame;  // in the decoder's own format, rate and layout
  int64_t pts_ms = 0;
  int64_t pts_us = 0;  // the same time to the microsecond
  uint64_t generation = 0;
};

struct AudioDecoder {
  AudioStreamInfo info;
  MediaInput input;
  bool is_matroska = false;
  AudioCodec codec;
};

enum class AudioOpenMode {
  Strict,    // playback: a given stream is the only candidate
  Fallback,  // a given stream first, then the automatic candidates
  Extract,   // as Strict, without the stream-information pass, every other stream discarded
};

Result<AudioDecoder, DecodeError> open_audio_decoder(SharedSource source, const std::optional<std::string>& name_hint,
                                                     std::optional<int> stream, AudioOpenMode mode);
inline Result<AudioDecoder, DecodeError> open_audio_decoder_strict(SharedSource s, const std::optional<std::string>& n,
                                                                   std::optional<int> stream) {
  return open_audio_decoder(std::move(s), n, stream, AudioOpenMode::Strict);
}
inline Result<AudioDecoder, DecodeError> open_audio_decoder_fallback(SharedSource s,
                                                                     const std::optional<std::string>& n,
                                                                     std::optional<int> stream) {
  return open_audio_decoder(std::move(s), n, stream, AudioOpenMode::Fallback);
}
inline Result<AudioDecoder, DecodeError> open_audio_decoder_extract(SharedSource s, const std::optional<std::string>& n,
                                                                    std::optional<int> stream) {
  return open_audio_decoder(std::move(s), n, stream, AudioOpenMode::Extract);
}

// A packet of the decoder's stream; none at the end of the stream.
Result<std::optional<MediaPacket>, DecodeError> read_audio_packet(AudioDecoder& decoder, uint64_t generation);
Result<Ok, DecodeError> audio_seek(AudioDecoder& decoder, int64_t position_ms);
void audio_flush(AudioCodec& codec, uint64_t generation, int64_t position_ms);
// True when the decoder is full: receive frames, then send the same packet again. No packet
// sends the drain signal. InvalidData marks a damaged packet the caller may skip.
Result<bool, DecodeError> audio_send_packet(AudioCodec& codec, const MediaPacket* packet);
Result<std::optional<DecodedAudio>, DecodeError> audio_receive_frame(AudioCodec& codec);

class AudioResampler {
 public:
  std::unique_ptr<SwrContext, SwrDeleter> swr;
  uint16_t channels = 0;
};

// To packed float at the rate and FFmpeg's default layout for the channel count.
Result<AudioResampler, DecodeError> create_resampler(const AVFrame& frame, const AudioCodec& codec,
                                                     uint32_t output_rate, uint16_t output_channels);
// Whether the resampler's input format still fits the frame.
bool resampler_matches(const AudioResampler& resampler, const AVFrame& frame, const AudioCodec& codec);
// Writes frames x channels values into `out` (whose storage is only ever enlarged) and
// returns that count; no frame flushes the resampler's delayed samples.
Result<size_t, DecodeError> resample_into(AudioResampler& resampler, const AVFrame* frame, std::vector<float>& out);

}  // namespace zandrel::media

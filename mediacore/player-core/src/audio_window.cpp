#include "zandrel/player_core/audio_pipeline/audio_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

extern "C" {
#include <libavutil/frame.h>
}

#include "zandrel/media_ffmpeg/audio_decoder.h"

namespace zandrel::player_core {

namespace {

using namespace zandrel::media;

constexpr uint64_t kSamplesPerMs = 16;

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The 16 kHz sample index of a time in microseconds, to the nearest sample, saturating.
int64_t sample_at(double us) {
  const double at = std::round(us * 0.016);
  if (at >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (at <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(at);
}

// The source wrapped with the source's own cancellation and, when given, the request's.
class RequestSource final : public ByteSource {
 public:
  RequestSource(SharedSource inner, CancelToken token) : inner_(std::move(inner)), token_(std::move(token)) {}
  SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) override {
    return read_at_with_token(offset, dst, len, token_);
  }
  SourceResult<size_t> read_at_with_token(uint64_t offset, uint8_t* dst, size_t len, const CancelToken& t) override {
    if (token_.is_cancelled() || t.is_cancelled()) return SourceError::cancelled();
    return inner_->read_at_with_token(offset, dst, len, t);
  }
  SourceResult<SharedSource> open_related(const std::string& url, const CancelToken& t) override {
    if (token_.is_cancelled()) return SourceError::cancelled();
    return inner_->open_related(url, t);
  }
  std::optional<std::string> hls_playlist_url() override { return inner_->hls_playlist_url(); }
  std::optional<CancelToken> cancel_token() override { return token_.clone(); }
  std::optional<uint64_t> size() override { return inner_->size(); }
  bool is_seekable() override { return inner_->is_seekable(); }
  void cancel() override {
    token_.cancel();
    inner_->cancel();
  }

 private:
  SharedSource inner_;
  CancelToken token_;
};

std::variant<AudioWindow, std::string> extract(const AudioWindowRequest& request, AudioOpenMode mode) {
  if (request.duration_ms == 0 || request.duration_ms > 300000)
    return std::string("audio window must be between 1 and 300000 ms");
  const int64_t start = std::max<int64_t>(request.start_ms, 0);

  SharedSource source = cancellable_source(request.source);
  if (request.cancel) source = std::make_shared<RequestSource>(source, *request.cancel);
  const bool seekable = source->is_seekable();
  // FFmpeg only hears "exit" from a cancelled read: the text is the source's own.
  auto fail = [&](const DecodeError& e) {
    if (auto token = source->cancel_token(); token && token->is_cancelled())
      return source_error_text(SourceError::cancelled());
    return decode_error_text(e);
  };

  auto opened = open_audio_decoder(source, request.name_hint, request.stream, mode);
  if (!opened) return fail(opened.error());
  AudioDecoder& decoder = opened.value();
  if (start > 0 && seekable) {
    auto sought = audio_seek(decoder, std::max<int64_t>(start - 100, 0));
    if (!sought) return fail(sought.error());
  }

  AudioWindow window;
  window.start_ms = start;
  const size_t capacity = request.duration_ms * kSamplesPerMs;
  window.samples.reserve(capacity);
  std::optional<AudioResampler> resampler;
  std::vector<float> converted;
  const int64_t start_at = sample_at(static_cast<double>(start) * 1000.0);
  int64_t output_at = 0;  // 16 kHz sample index of the resampler's next output sample
  double next_input_us = 0;
  bool complete = false;
  while (!complete) {
    auto read = read_audio_packet(decoder, 0);
    if (!read) {
      return fail(read.error());
    }
    const MediaPacket* packet = read.value() ? &*read.value() : nullptr;
    for (;;) {
      auto sent = audio_send_packet(decoder.codec, packet);
      if (!sent) return fail(sent.error());
      bool received = false;
      for (;;) {
        auto frame = audio_receive_frame(decoder.codec);
        if (!frame) return fail(frame.error());
        if (!frame.value()) break;
        received = true;
        DecodedAudio& audio = *frame.value();
        // A frame at or past the window's end is still converted: it pushes out the tail the
        // resampler holds back from earlier frames, and when it comes after the end the
        // stretch before it (all of a window before the first audio) is silence.
        // The resampler's output is one contiguous timeline that lags its input by the filter's
        // delay: chunks are placed by that timeline, anchored at the frame that created it, not
        // by their frame's time. A gap in the input moves the timeline on by the gap. Times are
        // taken to the microsecond: a frame starts between two milliseconds as often as not.
        const double expected = next_input_us;
        const int32_t rate = audio.frame->sample_rate;
        const auto pts_us = static_cast<double>(audio.pts_us);
        next_input_us = pts_us + (rate > 0 ? audio.frame->nb_samples * 1e6 / rate : 0.0);
        if (!resampler || !resampler_matches(*resampler, *audio.frame, decoder.codec)) {
          auto made = create_resampler(*audio.frame, decoder.codec, 16000, 1);
          if (!made) return fail(made.error());
          resampler = std::move(made.value());
          output_at = sample_at(pts_us);
        } else if (pts_us - expected > 1000.0) {
          output_at = sat_add(output_at, sample_at(pts_us - expected));
        }
        auto n = resample_into(*resampler, audio.frame.get(), converted);
        if (!n) return fail(n.error());
        const int64_t chunk_at = sat_sub(output_at, start_at);
        output_at = sat_add(output_at, static_cast<int64_t>(n.value()));
        const auto written = static_cast<int64_t>(window.samples.size());
        // Sound that starts after the write position (a late first frame, a gap) is placed at
        // its own time: the stretch before it is silence, never past the window's end.
        if (chunk_at > written + static_cast<int64_t>(kSamplesPerMs))
          window.samples.resize(std::min<size_t>(static_cast<size_t>(chunk_at), capacity), 0.0f);
        const int64_t skip = std::max<int64_t>(sat_sub(static_cast<int64_t>(window.samples.size()), chunk_at), 0);
        if (static_cast<size_t>(skip) < n.value()) {
          const size_t take = std::min(n.value() - static_cast<size_t>(skip), capacity - window.samples.size());
          window.samples.insert(window.samples.end(), converted.begin() + skip,
                                converted.begin() + skip + static_cast<std::ptrdiff_t>(take));
        }
        if (window.samples.size() >= capacity) {
          complete = true;
          break;
        }
      }
      if (complete) break;
      if (!sent.value()) {
        if (!packet) complete = true;
        break;
      }
      if (!received) return std::string("audio decoder returned EAGAIN without audio");
    }
  }
  const uint64_t reach = window.samples.size() / kSamplesPerMs;
  if (__builtin_add_overflow(start, static_cast<int64_t>(reach), &window.end_ms))
    window.end_ms = std::numeric_limits<int64_t>::max();
  return window;
}

}  // namespace

std::variant<AudioWindow, std::string> extract_audio_window_player(const AudioWindowRequest& request) {
  return extract(request, AudioOpenMode::Strict);
}

std::variant<AudioWindow, std::string> extract_audio_window_headless(const AudioWindowRequest& request) {
  return extract(request, AudioOpenMode::Extract);
}

}  // namespace zandrel::player_core

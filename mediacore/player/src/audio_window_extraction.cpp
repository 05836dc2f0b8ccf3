// 16 kHz mono windows of a player's media or a headless media, cut on the caller's thread by an
// extractor with its own demuxer and decoder; the control thread only names the source.
#include "zandrel/player/audio_window_extraction.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "controller.h"
#include "zandrel/player/headless_media.h"
#include "zandrel/player/player.h"
#include "zandrel/player/player_error.h"
#include "zandrel/player_core/audio_pipeline/audio_window.h"

namespace zandrel::player {

namespace {
namespace audio_window_extraction_detail {

constexpr uint32_t kSampleRate = 16000;
constexpr int64_t kSamplesPerMs = 16;

PlayerError decoder_error(std::string message) { return PlayerError{PlayerError::Decoder{std::move(message)}}; }

// A negative duration reaches the extractor as 0, which it refuses with its own text.
uint64_t duration_of(int64_t duration_ms) { return static_cast<uint64_t>(std::max<int64_t>(duration_ms, 0)); }

ExtractedAudioChunk to_chunk(pc::AudioWindow window) {
  ExtractedAudioChunk chunk;
  chunk.start_ms = window.start_ms;
  const auto reach = static_cast<int64_t>(window.samples.size()) / kSamplesPerMs;
  if (__builtin_add_overflow(window.start_ms, reach, &chunk.end_ms)) chunk.end_ms = std::numeric_limits<int64_t>::max();
  chunk.sample_rate = kSampleRate;
  chunk.channels = 1;
  chunk.samples = std::move(window.samples);
  return chunk;
}

pc::AudioWindow take_window(std::variant<pc::AudioWindow, std::string> result) {
  if (auto* error = std::get_if<std::string>(&result)) throw decoder_error(std::move(*error));
  return std::get<pc::AudioWindow>(std::move(result));
}

ExtractedAudioChunk request_player_audio_window(Player& player, const std::optional<CancelToken>& token,
                                                int64_t start_ms, int64_t duration_ms) {
  if (token && token->is_cancelled()) throw source_error("audio extraction cancelled");
  auto answer = player.ask_answer<std::optional<command::ActiveAudioSource>>(
      [](auto reply) { return command::QueryAudioSource{std::move(reply)}; });
  if (!answer) throw source_error("no active media for audio extraction");
  auto& active = *answer;
  pc::AudioWindowRequest request;
  request.source = std::move(active.source);
  request.name_hint = std::move(active.location);
  if (active.audio_track) request.stream = *active.audio_track;
  request.start_ms = start_ms;
  request.duration_ms = duration_of(duration_ms);
  request.cancel = token;
  return to_chunk(take_window(pc::extract_audio_window_player(request)));
}

}  // namespace audio_window_extraction_detail
}  // namespace

namespace detail_audio = audio_window_extraction_detail;

ffi::Ref<AudioExtraction> AudioExtraction::ctor_new() { return ffi::Ref<AudioExtraction>::make(); }

ExtractedAudioChunk AudioExtraction::extract(ffi::Ref<Player> player, int64_t start_ms, int64_t duration_ms) {
  return detail_audio::request_player_audio_window(*player, token_, start_ms, duration_ms);
}

void AudioExtraction::cancel() { token_.cancel(); }

ExtractedAudioChunk Player::extract_audio_window(int64_t start_ms, int64_t duration_ms) {
  return detail_audio::request_player_audio_window(*this, std::nullopt, start_ms, duration_ms);
}

ExtractedAudioChunk HeadlessMedia::extract_audio(std::optional<int32_t> track_id, int64_t start_ms,
                                                 int64_t duration_ms) {
  // Headless media has one cancellation message for all its readings.
  constexpr const char* kCancelled = "subtitle extraction cancelled";
  if (token.is_cancelled()) throw source_error(kCancelled);
  pc::AudioWindowRequest request;
  request.source = source;
  request.name_hint = path;
  if (track_id) request.stream = *track_id;
  request.start_ms = start_ms;
  request.duration_ms = detail_audio::duration_of(duration_ms);
  request.cancel = token.child();
  auto window = detail_audio::take_window(pc::extract_audio_window_headless(request));
  if (token.is_cancelled()) throw source_error(kCancelled);
  return detail_audio::to_chunk(std::move(window));
}

namespace control_impl {

void Controller::on(command::QueryAudioSource& c) {
  std::optional<command::ActiveAudioSource> answer;
  if (st_.media) {
    answer = command::ActiveAudioSource{st_.media->location, st_.media->source, std::nullopt};
    const auto audio = std::find_if(st_.tracks.begin(), st_.tracks.end(),
                                    [](const TrackInfo& t) { return t.kind == TrackKind::Audio && t.selected; });
    if (audio != st_.tracks.end() && audio->id >= std::numeric_limits<int32_t>::min() &&
        audio->id <= std::numeric_limits<int32_t>::max())
      answer->audio_track = static_cast<int32_t>(audio->id);
  }
  (void)c.reply.try_send(std::move(answer));
}

}  // namespace control_impl

}  // namespace zandrel::player

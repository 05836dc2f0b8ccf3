#include "zandrel/player_core/worker_events.h"

namespace zandrel::player_core {

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

WorkerEventMerge::WorkerEventMerge(std::shared_ptr<PlaybackClock> clock, Receiver<PresenterMessage> presenter,
                                   Receiver<VideoEvent> video, std::optional<Receiver<AudioWorkerEvent>> audio,
                                   std::shared_ptr<std::atomic<bool>> software_decoding)
    : clock_(std::move(clock)),
      presenter_(std::move(presenter)),
      video_(std::move(video)),
      audio_(std::move(audio)),
      software_decoding_(std::move(software_decoding)) {}

std::optional<WorkerEvent> WorkerEventMerge::next() {
  const auto& generation = *clock_->generation();
  RecvError error{};
  // Senders gone for good: an empty channel that stays ready, which only `closed` tells apart
  // from one a new message just reached.
  const auto note_closed = [&] {
    if (error == RecvError::Disconnected) closed_ = true;
    error = RecvError{};
  };
  while (auto m = presenter_.try_recv(&error)) {
    const bool any_generation = std::holds_alternative<event::ShaderHookDisabled>(m->event) ||
                                std::holds_alternative<event::CustomShaderFailed>(m->event) ||
                                std::holds_alternative<event::DeviceLost>(m->event);
    if (any_generation || m->generation == generation.current()) return std::move(m->event);
  }
  note_closed();
  while (auto v = video_.try_recv(&error)) {
    std::optional<WorkerEvent> out = std::visit(
        Overload{
            [](video_event::SeekCompleted& e) -> std::optional<WorkerEvent> {
              return event::SeekCompleted{e.generation, e.position_ms};
            },
            [](video_event::StreamOpened& e) -> std::optional<WorkerEvent> {
              return event::VideoStreamChanged{std::move(e.info)};
            },
            [](video_event::Ended& e) -> std::optional<WorkerEvent> { return event::VideoEnded{e.generation}; },
            [](video_event::Error& e) -> std::optional<WorkerEvent> { return event::Error{std::move(e.message)}; },
            [&](video_event::SeekFailed& e) -> std::optional<WorkerEvent> {
              if (e.generation != generation.current()) return std::nullopt;
              return event::Error{std::move(e.message)};
            },
            [&](video_event::HwDecodeFallback& e) -> std::optional<WorkerEvent> {
              if (software_decoding_) software_decoding_->store(true);
              return event::HwDecodeFallback{std::move(e.reason)};
            },
        },
        *v);
    if (out) return out;
  }
  note_closed();
  if (!audio_) return std::nullopt;
  while (auto a = audio_->try_recv(&error)) {
    std::optional<WorkerEvent> out = std::visit(
        Overload{
            [](audio_event::StreamChanged& e) -> std::optional<WorkerEvent> {
              AudioStreamDescription d;
              if (e.stream) d.codec = e.stream->codec;
              d.stream = std::move(e.stream);
              return event::AudioStreamChanged{std::move(d)};
            },
            [&](audio_event::EndOfStream& e) -> std::optional<WorkerEvent> {
              if (e.generation == generation.current()) clock_->set_audio_ended_generation(e.generation);
              return std::nullopt;
            },
            [](audio_event::Error& e) -> std::optional<WorkerEvent> { return event::Error{std::move(e.message)}; },
            [&](audio_event::SeekFailed& e) -> std::optional<WorkerEvent> {
              if (e.generation != generation.current()) return std::nullopt;
              return event::Error{std::move(e.message)};
            },
        },
        *a);
    if (out) return out;
  }
  note_closed();
  return std::nullopt;
}

}  // namespace zandrel::player_core

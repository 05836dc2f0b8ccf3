// The event thread: the only caller of the host's listener, in queue order.
#include <exception>
#include <utility>

#include "zandrel/player/player.h"
#include "zandrel/shared/library_log.h"

namespace zandrel::player {

namespace {
namespace event_loop_detail {

constexpr const char* kLogTarget = "zandrel::player";

// A failed listener call is logged and the loop goes on.
template <class F>
void call_listener(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    library_log::log(library_log::Level::Warn, kLogTarget, "listener call failed",
                     {library_log::Field::text("error", e.what())});
  } catch (...) {
    library_log::log(library_log::Level::Warn, kLogTarget, "listener call failed",
                     {library_log::Field::text("error", "Unknown panic!")});
  }
}

void note_event(const PlayerEvent& event, SharedRecords& shared) {
  if (const auto* changed = std::get_if<PlayerEvent::StateChanged>(&event.value)) {
    if (library_log::enabled(library_log::Level::Debug)) {
      std::vector<library_log::Field> fields{library_log::Field::text("state", variant_name(changed->state))};
      if (changed->reason) fields.push_back(library_log::Field::text("reason", *changed->reason));
      library_log::log(library_log::Level::Debug, kLogTarget, "playback state changed", std::move(fields));
    }
    if (changed->state == PlaybackState::Idle || changed->state == PlaybackState::Loading) {
      shared.last_media_info.with([](std::optional<MediaInfo>& info) { info.reset(); });
    }
  } else if (const auto* ready = std::get_if<PlayerEvent::MediaInfoReady>(&event.value)) {
    if (library_log::enabled(library_log::Level::Info)) {
      std::vector<library_log::Field> fields;
      if (ready->info.duration_ms) {
        fields.push_back(library_log::Field::integer("duration_ms", *ready->info.duration_ms));
      }
      fields.push_back(library_log::Field::integer("chapters", ready->info.chapters.size()));
      library_log::log(library_log::Level::Info, kLogTarget, "media ready", std::move(fields));
    }
    MediaInfo copy = ready->info;
    shared.last_media_info.with([&](std::optional<MediaInfo>& info) { info = std::move(copy); });
  }
}

}  // namespace event_loop_detail
}  // namespace

void run_event_loop(Receiver<EventItem> events, ffi::Ref<PlayerListener> listener,
                    std::shared_ptr<SharedRecords> shared) {
  namespace eld = event_loop_detail;
  while (std::optional<EventItem> item = events.recv()) {
    if (const auto* position = std::get_if<int64_t>(&*item)) {
      if (listener) eld::call_listener([&] { listener->on_position(*position); });
      continue;
    }
    PlayerEvent& event = std::get<PlayerEvent>(*item);
    if (shared) eld::note_event(event, *shared);
    if (listener) eld::call_listener([&] { listener->on_event(std::move(event)); });
  }
}

}  // namespace zandrel::player

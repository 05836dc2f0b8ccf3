#pragma once
// The control thread on a thread of its own, fed through the player's queues as the exported
// player feeds them: real files opened and probed by FFmpeg, sessions started on a stepped test
// surface with a recording renderer and a null audio output that never plays unless told, and
// the round's time on a manual clock. Nothing here is timed: tests wait for events, for replies
// and for the queue to be taken.
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "common/ffmpeg_tool.h"
#include "control_thread.h"
#include "zandrel/platform_linux/null_audio_output.h"
#include "zandrel/player/player_error.h"
#include "zandrel/render_placebo/renderer_settings.h"
#include "zandrel/shared/library_log.h"
#include "zandrel/shared/thread_names.h"
#include "zandrel/test_support/cpu_offscreen_renderer.h"
#include "zandrel/test_support/recording_live_renderer.h"
#include "zandrel/test_support/stepped_presenter_host.h"

namespace control_thread_test {

using namespace zandrel::player;
using zandrel::CancelToken;
using namespace std::chrono_literals;
namespace pc = zandrel::player_core;
namespace pl = zandrel::platform_linux;
namespace rp = zandrel::render_placebo;
namespace ts = testing_support;
using zandrel::test_support::RecordingLiveRenderer;
using zandrel::test_support::SteppedPresenterHost;

inline constexpr auto kCap = 30s;  // "it arrived": only against a hang

inline std::filesystem::path fixture_dir() { return ZANDREL_CONTROL_FIXTURE_DIR; }

// 320x240 H.264 with two AAC streams, two seconds; the first audio is English, and titled
// "Main" where the container keeps titles (Matroska does, MP4 does not).
inline std::string clip(const std::string& extension = "mp4") {
  const auto path = ts::ffmpegFixture(fixture_dir(), "clip." + extension,
                                      {"-f",
                                       "lavfi",
                                       "-i",
                                       "testsrc=size=320x240:rate=25",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "sine=frequency=1000:sample_rate=48000",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "sine=frequency=500:sample_rate=48000",
                                       "-map",
                                       "0:v",
                                       "-map",
                                       "1:a",
                                       "-map",
                                       "2:a",
                                       "-t",
                                       "2",
                                       "-c:v",
                                       "libx264",
                                       "-g",
                                       "25",
                                       "-preset",
                                       "veryfast",
                                       "-pix_fmt",
                                       "yuv420p",
                                       "-c:a",
                                       "aac",
                                       "-metadata:s:a:0",
                                       "title=Main",
                                       "-metadata:s:a:0",
                                       "language=eng"});
  EXPECT_FALSE(path.empty());
  return path.string();
}

// Ten seconds of lossless 320x240 video with one audio stream, the index first: the open and
// the session start read only the first block of a host source's cache, the session's reader
// reads on past it.
inline std::string long_clip() {
  const auto path = ts::ffmpegFixture(fixture_dir(), "long.mp4",
                                      {"-f",      "lavfi",    "-i",        "testsrc=size=320x240:rate=25",
                                       "-f",      "lavfi",    "-i",        "sine=frequency=1000:sample_rate=48000",
                                       "-map",    "0:v",      "-map",      "1:a",
                                       "-t",      "10",       "-c:v",      "libx264",
                                       "-qp",     "0",        "-g",        "25",
                                       "-preset", "veryfast", "-pix_fmt",  "yuv420p",
                                       "-c:a",    "aac",      "-movflags", "+faststart"});
  EXPECT_FALSE(path.empty());
  return path.string();
}
constexpr uint64_t kCacheBlock = 256 * 1024;  // a host source's cache block, at the default settings

inline std::string text_file() {
  const auto path = fixture_dir() / "notes.mp4";
  if (!std::filesystem::exists(path)) ts::writeFile(path, "These are notes, not a film.\n");
  return path.string();
}

template <class E>
inline const E* as(const EventItem& item) {
  const auto* event = std::get_if<PlayerEvent>(&item);
  return event ? std::get_if<E>(&event->value) : nullptr;
}

inline std::string describe(const EventItem& item) {
  if (const auto* p = std::get_if<int64_t>(&item)) return "position " + std::to_string(*p);
  if (const auto* s = as<PlayerEvent::StateChanged>(item)) return "state " + std::to_string(static_cast<int>(s->state));
  if (as<PlayerEvent::MediaInfoReady>(item)) return "media info";
  if (const auto* t = as<PlayerEvent::TracksChanged>(item)) return "tracks " + std::to_string(t->tracks.size());
  if (as<PlayerEvent::VideoSizeChanged>(item)) return "video size";
  if (const auto* e = as<PlayerEvent::Error>(item)) {
    return "error " + std::visit([](const auto& v) { return v.message; }, e->error.value);
  }
  return "other event";
}

// What a session takes from the platform, made for tests: a stepped host and a null audio
// output, both on a pacing clock that only the test moves, and one recording renderer.
class TestPlatform final : public SessionPlatform {
 public:
  std::shared_ptr<pl::ManualPacingClock> pacing = std::make_shared<pl::ManualPacingClock>();
  std::shared_ptr<RecordingLiveRenderer> renderer = std::make_shared<RecordingLiveRenderer>();

  zandrel::media::Result<std::unique_ptr<pc::PresenterHost>, std::string> new_vsync_source() override {
    std::lock_guard lock(m_);
    ++vsync_sources_;
    if (vsync_error_) return *vsync_error_;
    auto host = std::make_unique<SteppedPresenterHost>(pacing, 20ms);
    last_host_ = host.get();
    return std::unique_ptr<pc::PresenterHost>(std::move(host));
  }
  std::unique_ptr<pl::AudioOutput> new_audio_output() override {
    return std::make_unique<pl::NullAudioOutput>(pl::NullAudioOutput::Options{{48000, 2}, pacing, 10ms, false, ""});
  }
  pc::LiveRendererFactory renderer_factory() override {
    return [r = renderer](
               const pc::LiveRendererRequest&) -> zandrel::media::Result<pc::CreatedLiveRenderer, pc::RenderError> {
      return pc::CreatedLiveRenderer{r, nullptr};
    };
  }
  const pc::MonotonicClock* presenter_clock() override { return &now_; }
  void present_blank() override {
    std::lock_guard lock(m_);
    ++blanks_;
  }

  void fail_vsync(std::string text) {
    std::lock_guard lock(m_);
    vsync_error_ = std::move(text);
  }
  int vsync_sources() {
    std::lock_guard lock(m_);
    return vsync_sources_;
  }
  int blanks() {
    std::lock_guard lock(m_);
    return blanks_;
  }
  // The host of the running session; only ticked while the test knows the session stays.
  SteppedPresenterHost* host() {
    std::lock_guard lock(m_);
    return last_host_;
  }

 private:
  class PacingNow final : public pc::MonotonicClock {
   public:
    explicit PacingNow(std::shared_ptr<pl::ManualPacingClock> c) : c_(std::move(c)) {}
    pc::MonoInstant now() const override { return c_->now(); }

   private:
    std::shared_ptr<pl::ManualPacingClock> c_;
  };
  PacingNow now_{pacing};
  std::mutex m_;
  std::optional<std::string> vsync_error_;
  SteppedPresenterHost* last_host_ = nullptr;
  int vsync_sources_ = 0;
  int blanks_ = 0;
};

inline std::shared_ptr<SurfaceChanges> test_surface(std::shared_ptr<SessionPlatform> platform) {
  auto s = std::make_shared<SurfaceChanges>();
  s->handle = 7;
  s->platform = std::move(platform);
  s->width = 640;
  s->height = 360;
  return s;
}

// A host's byte stream over a file whose reads, once told to, block until the host's cancel.
class HeldSource final : public CustomDataSource {
 public:
  explicit HeldSource(std::string path, bool seekable = true) : bytes_(ts::readFile(path)), seekable_(seekable) {}
  zandrel::ffi::Bytes read_at(uint64_t offset, uint32_t max_len) override {
    std::unique_lock lock(m_);
    if (hold_ && offset >= hold_from_) {
      ++held_reads_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return cancelled_; });
      ++released_reads_;
      cv_.notify_all();
      throw source_error("host cancelled");
    }
    if (offset >= bytes_.size()) return {};
    const size_t n = std::min<size_t>(max_len, bytes_.size() - offset);
    return zandrel::ffi::Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                               bytes_.begin() + static_cast<std::ptrdiff_t>(offset + n));
  }
  std::optional<uint64_t> size() override { return bytes_.size(); }
  bool is_seekable() override { return seekable_; }
  void cancel() override {
    std::lock_guard lock(m_);
    cancelled_ = true;
    cv_.notify_all();
  }
  // Reads from `from` on block until the host's cancel.
  void hold(uint64_t from = 0) {
    std::lock_guard lock(m_);
    hold_ = true;
    hold_from_ = from;
  }
  bool wait_held() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kCap, [&] { return held_reads_ > 0; });
  }
  // Every read held so far has failed back to its reader.
  bool wait_released() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kCap, [&] { return released_reads_ == held_reads_; });
  }

 private:
  std::string bytes_;
  const bool seekable_;
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  uint64_t hold_from_ = 0;
  bool cancelled_ = false;
  int held_reads_ = 0;
  int released_reads_ = 0;
};

// The control thread with the player's four queues around it; the test plays the player.
struct Control {
  explicit Control(size_t capacity = 1) : capacity(capacity) {
    shared->equalizer = std::make_shared<pc::EqualizerSlot>(std::make_shared<const pc::AudioEqualizerSettings>());
    auto [regular_tx, regular_rx] = zandrel::bounded_channel<PlayerCommand>(capacity);
    auto [priority_tx, priority_rx] = zandrel::unbounded_channel<PlayerCommand>();
    auto [surface_tx, surface_rx] = zandrel::bounded_channel<Completion>(1);
    auto [events_tx, events_rx] = zandrel::unbounded_channel<EventItem>();
    regular = std::move(regular_tx);
    priority = std::move(priority_tx);
    surface_signal = std::move(surface_tx);
    events = std::move(events_rx);
    ControlThreadInputs in{std::move(events_tx),
                           std::move(regular_rx),
                           std::move(priority_rx),
                           std::move(surface_rx),
                           CacheConfig{},
                           shared,
                           clock,
                           offscreen};
    thread = zandrel::start_named_thread(kControlThreadName,
                                         [in = std::move(in)]() mutable { run_control_thread(std::move(in)); });
  }
  ~Control() { shut_down(); }

  void shut_down() {
    if (!thread.joinable()) return;
    (void)priority.try_send(PlayerCommand{command::Shutdown{}, epoch});
    thread.join();
  }
  // The waiting send, as the settings and surface commands use it.
  void send(CommandBody body) { ASSERT_FALSE(regular.send(PlayerCommand{std::move(body), epoch})); }
  void send_priority(CommandBody body) { ASSERT_FALSE(priority.try_send(PlayerCommand{std::move(body), epoch})); }

  // Returns once every regular command sent before has been handled and its round has ended.
  // With the queue full, a waiting send returns only when the thread took a command, at most one
  // a round: the last of capacity + 2 sends returns once the round that took the first is over.
  void barrier() {
    for (size_t i = 0; i < capacity + 2; ++i) send(command::SetUrlRefresh{});
  }

  zandrel::Receiver<Completion> stop() {
    auto [tx, rx] = zandrel::bounded_channel<Completion>(1);
    ++epoch;
    send_priority(command::Stop{std::move(tx)});
    return std::move(rx);
  }
  CancelToken load(LoadSource source, LoadOptions options = {}) {
    CancelToken token;
    send(command::Load{std::move(source), std::move(options), token, 0});
    return token;
  }
  std::optional<PlayerError> attach(std::shared_ptr<SurfaceChanges> surface) {
    auto [tx, rx] = zandrel::bounded_channel<std::optional<PlayerError>>(1);
    send(command::AttachSurface{std::move(surface), control::default_display_environment(), std::move(tx)});
    auto reply = rx.recv_timeout(kCap);
    EXPECT_TRUE(reply.has_value()) << "no reply to the attach";
    return reply ? *reply : std::optional<PlayerError>(internal_error("no reply"));
  }

  // The next item, position reports included.
  EventItem next_item() {
    auto item = events.recv_timeout(kCap);
    if (!item) {
      ADD_FAILURE() << "no event arrived";
      return EventItem{PlayerEvent{PlayerEvent::EndOfFile{}}};
    }
    seen.push_back(*item);
    return *item;
  }
  // The next listener event; position reports on the way are kept in `positions`.
  PlayerEvent next() {
    for (;;) {
      auto item = next_item();
      if (auto* p = std::get_if<int64_t>(&item)) {
        positions.push_back(*p);
        continue;
      }
      return std::get<PlayerEvent>(item);
    }
  }
  // Events up to and including the first that `done` accepts.
  std::vector<PlayerEvent> until(const std::function<bool(const PlayerEvent&)>& done) {
    std::vector<PlayerEvent> out;
    for (;;) {
      out.push_back(next());
      if (done(out.back()) || testing::Test::HasFailure()) return out;
    }
  }
  std::vector<PlayerEvent> until_state(PlaybackState state) {
    return until([state](const PlayerEvent& e) {
      const auto* s = std::get_if<PlayerEvent::StateChanged>(&e.value);
      return s && s->state == state;
    });
  }
  // What arrived without waiting (call after a barrier).
  std::vector<EventItem> already_queued() {
    std::vector<EventItem> out;
    while (auto item = events.try_recv()) out.push_back(*item);
    return out;
  }

  size_t capacity;
  std::shared_ptr<SharedRecords> shared = std::make_shared<SharedRecords>();
  std::shared_ptr<pc::ManualMonotonicClock> clock = std::make_shared<pc::ManualMonotonicClock>();
  // Previews, covers and screenshots render on the CPU.
  std::shared_ptr<zandrel::test_support::CpuOffscreenRenderers> offscreen =
      std::make_shared<zandrel::test_support::CpuOffscreenRenderers>();
  zandrel::Sender<PlayerCommand> regular;
  zandrel::Sender<PlayerCommand> priority;
  zandrel::Sender<Completion> surface_signal;
  zandrel::Receiver<EventItem> events;
  std::thread thread;
  uint64_t epoch = 0;
  std::vector<EventItem> seen;
  std::vector<int64_t> positions;
};

// The kinds of a run of events, for comparing orders.
inline std::vector<std::string> kinds(const std::vector<PlayerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(EventItem{e}));
  return out;
}
inline std::string state_name(PlaybackState s) { return "state " + std::to_string(static_cast<int>(s)); }

}  // namespace control_thread_test

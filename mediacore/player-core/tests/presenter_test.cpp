// The presenter on a stepped host with a recording renderer: real decoded pictures fed through
// the worker's frame channel, the real playback clock driven by a manual clock. Start-up and the
// gate, pacing and drops, generations and the software fallback, settings and resizes, steps,
// pause and occlusion, and the lost device.
#include <gtest/gtest.h>
#include <thread>

#include "common/ffmpeg_tool.h"
#include "zandrel/media_ffmpeg/video_decoder.h"
#include "zandrel/player_core/presentation/presentation.h"
#include "zandrel/source/local_file_source.h"
#include "zandrel/test_support/recording_live_renderer.h"
#include "zandrel/test_support/stepped_presenter_host.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {
namespace presenter_test {

using namespace zandrel::player_core;
using namespace std::chrono_literals;
namespace ts = testing_support;
namespace media = zandrel::media;
namespace subtitles = zandrel::subtitles;
using zandrel::test_support::RecordingLiveRenderer;
using zandrel::test_support::SteppedPresenterHost;

ts::TempDir& dir() {
  static ts::TempDir d("zandrel-presenter");
  return d;
}

// 2 s of 320x240 H.264 at 25 fps, decoded once per test process: pts 0, 40, 80, ...
const std::vector<SharedVideoFrame>& decoded() {
  static const std::vector<SharedVideoFrame> frames = [] {
    const auto path = dir() / "main.mp4";
    EXPECT_EQ(ts::runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "libx264", "-g",
                             "25", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.string()}),
              "");
    std::vector<SharedVideoFrame> out;
    auto source = zandrel::open_local_file(path.string(), zandrel::CancelToken());
    EXPECT_TRUE(source.ok());
    if (!source.ok()) return out;
    auto decoder = media::open_video_decoder_sw(zandrel::SharedSource(source.value()), std::nullopt, std::nullopt);
    EXPECT_TRUE(decoder.ok());
    if (!decoder.ok()) return out;
    auto drain = [&] {
      for (;;) {
        auto got = media::video_receive_frame(decoder->codec);
        if (!got.ok() || !got.value()) return;
        out.push_back(std::make_shared<const media::DecodedVideoFrame>(std::move(*got.value())));
      }
    };
    for (;;) {
      auto packet = media::read_video_packet(decoder.value(), 1);
      if (!packet.ok() || !packet.value()) break;
      for (;;) {
        auto full = media::video_send_packet(decoder->codec, &*packet.value());
        drain();
        if (!full.ok() || !full.value()) break;
      }
    }
    (void)media::video_send_packet(decoder->codec, nullptr);
    drain();
    return out;
  }();
  return frames;
}

// A decoded picture referenced again, with its metadata changed.
SharedVideoFrame variant(size_t index, const std::function<void(media::DecodedVideoFrame&)>& edit) {
  auto copy = media::clone_video_frame(*decoded().at(index));
  EXPECT_TRUE(copy.has_value());
  edit(*copy);
  return std::make_shared<const media::DecodedVideoFrame>(std::move(*copy));
}
SharedVideoFrame with_pts(size_t index, int64_t pts, uint64_t generation = 1) {
  return variant(index, [&](media::DecodedVideoFrame& f) {
    f.pts_ms = pts;
    f.generation = generation;
  });
}

template <class E>
std::vector<E> events_of(const std::vector<PresenterMessage>& messages) {
  std::vector<E> out;
  for (const auto& m : messages)
    if (const auto* e = std::get_if<E>(&m.event)) out.push_back(*e);
  return out;
}

struct RigOptions {
  uint64_t nominal_frame_us = 40000;
  std::function<bool()> audio_active;
  int64_t start_ms = 0;
  std::chrono::nanoseconds period = 20ms;
};

// One presenter with every shared cell a session would give it.
struct Rig {
  explicit Rig(RigOptions o = {}) {
    clock = std::make_shared<PlaybackClock>(generation, nullptr, PlaybackClockStart{o.start_ms, 0, 100, false});
    auto [ftx, frx] = zandrel::bounded_channel<SharedVideoFrame>(8);
    auto [etx, erx] = zandrel::bounded_channel<PresenterMessage>(kPresenterEventCapacity);
    auto [stx, srx] = zandrel::bounded_channel<uint8_t>(kStepRequestCapacity);
    frames = ftx;
    events = erx;
    event_filler = etx;
    steps = stx;
    PresenterSetup s;
    s.renderer = renderer;
    s.frames = frx;
    s.events = etx;
    s.step_requests = srx;
    s.generation = generation;
    s.clock = clock;
    s.output_size = output_size;
    s.video_paused = video_paused;
    s.software_decoding = software_decoding;
    s.render_settings = render_settings;
    s.subtitle_settings = subtitle_settings;
    s.gate = gate;
    s.stats = stats;
    s.presented_slot = slot;
    s.audio_active = o.audio_active;
    s.nominal_frame_us = o.nominal_frame_us;
    s.now_clock = &mono;
    presenter = std::make_shared<Presenter>(std::move(s));
    host.set_period(o.period);
    EXPECT_EQ(host.attach(Presenter::into_callback(presenter)), std::nullopt);
  }
  ~Rig() { host.detach(); }

  void tick(std::chrono::nanoseconds advance = 0ns) {
    mono.advance(advance);
    ASSERT_TRUE(host.tick());
  }
  bool feed(SharedVideoFrame f) { return !frames.try_send(std::move(f)).has_value(); }
  // Feeds decoded pictures [first, first + n) as they are.
  void feed_decoded(size_t first, size_t n) {
    for (size_t i = first; i < first + n; ++i) ASSERT_TRUE(feed(decoded().at(i)));
  }
  std::vector<PresenterMessage> drain() {
    std::vector<PresenterMessage> out;
    while (auto m = events.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  std::optional<int64_t> shown() const {
    auto p = slot->load();
    if (!p) return std::nullopt;
    return p->frame->pts_ms;
  }
  // Feeds the first picture and ticks until it is presented and the clock is anchored.
  void start_presented() {
    feed_decoded(0, 1);
    tick();
    ASSERT_EQ(shown(), 0);
    ASSERT_TRUE(gate->released.load());
    tick();  // anchors the wall clock at this tick's target
  }

  ManualMonotonicClock mono;
  std::shared_ptr<GenerationCounter> generation = std::make_shared<GenerationCounter>();
  std::shared_ptr<PlaybackClock> clock;
  std::shared_ptr<RecordingLiveRenderer> renderer = std::make_shared<RecordingLiveRenderer>();
  std::shared_ptr<std::atomic<uint64_t>> output_size = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> video_paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> software_decoding = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RenderSettingsCell> render_settings = std::make_shared<RenderSettingsCell>();
  std::shared_ptr<SubtitleRenderSettings> subtitle_settings = std::make_shared<SubtitleRenderSettings>();
  std::shared_ptr<StartGate> gate = std::make_shared<StartGate>(1);
  std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>();
  std::shared_ptr<PresentedFrameSlot> slot = std::make_shared<PresentedFrameSlot>();
  zandrel::Sender<SharedVideoFrame> frames;
  zandrel::Receiver<PresenterMessage> events;
  zandrel::Sender<PresenterMessage> event_filler;
  zandrel::Sender<uint8_t> steps;
  std::shared_ptr<Presenter> presenter;
  SteppedPresenterHost host{mono, 20ms};
};

TEST(PresenterFixtureTest, PicturesAreDecoded) {
  ASSERT_EQ(decoded().size(), 50u);
  EXPECT_EQ(decoded()[1]->pts_ms, 40);
  EXPECT_EQ(decoded()[0]->generation, 1u);
}

TEST(PresenterStartTest, FirstPictureAtTheHeldPositionThenPacedByTheClock) {
  Rig rig;
  rig.tick();
  EXPECT_EQ(rig.renderer->count("render"), 0u) << "nothing queued, no audio: the tick ends at the gate";
  EXPECT_TRUE(rig.clock->holding());
  rig.feed_decoded(0, 8);
  rig.tick();
  EXPECT_EQ(rig.shown(), 0);
  EXPECT_FALSE(rig.clock->holding()) << "the first picture releases the gate";
  EXPECT_EQ(rig.stats->rendered_frames.load(), 1u);
  EXPECT_EQ(rig.gate->video_first_ms.load(), 0);
  size_t next = 8;
  for (int i = 0; i < 60; ++i) {
    while (next < decoded().size() && rig.feed(decoded()[next])) ++next;
    rig.tick(20ms);
    const int64_t y = rig.stats->presenter_position_ms.load();
    ASSERT_TRUE(rig.shown().has_value());
    EXPECT_LE(std::abs(*rig.shown() - y), 40 + 20) << "tick " << i << " at " << y;
  }
  EXPECT_EQ(rig.stats->dropped_frames.load(), 0u);
  EXPECT_EQ(rig.slot->position_ms(1), rig.shown());
  EXPECT_EQ(rig.slot->position_ms(2), std::nullopt) << "no position for another generation";
}

TEST(PresenterStartTest, GateOpensHalfASecondAfterAudioIsReadyWhenVideoIsLate) {
  Rig rig({40000, [] { return true; }, 0});
  rig.gate->audio_first_ms.store(120);
  rig.tick();  // sets the deadline: this target + 500 ms
  for (int i = 0; i < 24; ++i) {
    rig.tick(20ms);
    ASSERT_TRUE(rig.clock->holding()) << "tick " << i << ": still inside the 500 ms";
  }
  rig.tick(20ms);  // 500 ms after the first
  EXPECT_FALSE(rig.clock->holding());
  EXPECT_TRUE(rig.gate->released.load());
  EXPECT_EQ(rig.gate->video_first_ms.load(), 120) << "the start is the audio's first time";
  EXPECT_EQ(rig.clock->position_ms(), 120);
}

TEST(PresenterStartTest, VideoWaitsForReadyAudioOnlyUntilTheDeadline) {
  bool active = true;
  Rig rig({40000, [&] { return active; }, 0});
  rig.feed_decoded(0, 4);
  rig.tick();
  EXPECT_EQ(rig.renderer->count("render"), 0u) << "audio runs but has no first time yet";
  rig.gate->audio_first_ms.store(0);
  rig.tick(20ms);
  EXPECT_EQ(rig.shown(), 0) << "audio ready: the gate opens at once";
  EXPECT_TRUE(rig.gate->released.load());
  EXPECT_EQ(rig.gate->video_position_ms.load(), 0) << "generation 1 with audio stores the video position";
}

TEST(PresenterPacingTest, LatenessTable) {
  struct Case {
    const char* what;
    uint64_t nominal_us;
    int64_t lateness_ms;
    bool dropped;
  };
  const Case cases[] = {
      {"16683 us: the threshold is 45 ms, not 33.4", 16683, 34, false},
      {"16683 us at 45 ms", 16683, 45, false},
      {"16683 us at 46 ms", 16683, 46, true},
      {"33333 us: twice the frame, 66 ms", 33333, 66, false},
      {"33333 us at 67 ms", 33333, 67, true},
  };
  for (const auto& c : cases) {
    Rig rig({c.nominal_us, {}, 0});
    rig.start_presented();
    ASSERT_TRUE(rig.feed(with_pts(1, 1000 - c.lateness_ms)));
    rig.tick(1000ms);
    ASSERT_EQ(rig.stats->presenter_position_ms.load(), 1000) << c.what;
    EXPECT_EQ(rig.stats->dropped_frames.load(), c.dropped ? 1u : 0u) << c.what;
    EXPECT_EQ(rig.shown(), c.dropped ? 0 : 1000 - c.lateness_ms) << c.what;
  }
}

// Every picture fed is either rendered or dropped once the last one is on screen; each case
// paces its ticks (a late tick every few) and its speed.
TEST(PresenterPacingTest, PicturesPassedOverByLateTicksAreDroppedNotByDesign) {
  struct Case {
    const char* what;
    uint64_t nominal_us;
    int64_t frame_ms;
    std::chrono::nanoseconds period;
    uint32_t speed;
    int late_every;  // 0: every tick on time
    std::chrono::nanoseconds late_by;
    bool all_counted;  // rendered + dropped == fed; else dropped stays 0
  };
  const Case cases[] = {
      {"25 fps on 20 ms ticks, one tick in seven 50 ms late", 40000, 40, 20ms, 100, 7, 50ms, true},
      {"60 fps on 60 Hz, one tick in five a period late", 16683, 17, 16'683'333ns, 100, 5, 16'683'333ns, true},
      {"60 fps on 60 Hz at 2x, on time", 16683, 17, 16'683'333ns, 200, 0, 0ns, false},
      {"120 fps on 60 Hz, on time", 8341, 8, 16'683'333ns, 100, 0, 0ns, false},
  };
  for (const auto& c : cases) {
    Rig rig({c.nominal_us, {}, 0, c.period});
    rig.clock->set_speed(c.speed);
    constexpr int64_t kPictures = 120;
    int64_t next = 0;
    auto feed_more = [&] {
      while (next < kPictures && rig.feed(with_pts(static_cast<size_t>(next % 50), next * c.frame_ms))) ++next;
    };
    feed_more();
    rig.tick();
    ASSERT_EQ(rig.shown(), 0) << c.what;
    for (int i = 1; i < 2000 && rig.shown() != (kPictures - 1) * c.frame_ms; ++i) {
      feed_more();
      const bool late = c.late_every > 0 && i % c.late_every == 0;
      rig.tick(c.period + (late ? c.late_by : 0ns));
    }
    ASSERT_EQ(rig.shown(), (kPictures - 1) * c.frame_ms) << c.what;
    const uint64_t rendered = rig.stats->rendered_frames.load();
    const uint64_t dropped = rig.stats->dropped_frames.load();
    if (c.all_counted) {
      EXPECT_GT(dropped, 0u) << c.what;
      EXPECT_EQ(rendered + dropped, static_cast<uint64_t>(kPictures)) << c.what;
    } else {
      EXPECT_LT(rendered, static_cast<uint64_t>(kPictures)) << c.what << ": pictures are passed over";
      EXPECT_EQ(dropped, 0u) << c.what;
    }
  }
}

TEST(PresenterPacingTest, LaggingIsReportedAbove500MsOncePerGeneration) {
  struct Case {
    int64_t lateness_ms;
    size_t reports;
  };
  for (const auto& c : {Case{500, 0}, Case{501, 1}}) {
    Rig rig;
    rig.start_presented();
    ASSERT_TRUE(rig.feed(with_pts(1, 2000 - c.lateness_ms)));
    ASSERT_TRUE(rig.feed(with_pts(2, 2000 - c.lateness_ms + 1)));
    rig.tick(2000ms);
    auto lagging = events_of<event::VideoLagging>(rig.drain());
    ASSERT_EQ(lagging.size(), c.reports) << c.lateness_ms;
    if (c.reports) {
      EXPECT_EQ(lagging[0].clock_ms, 2000);
    }
  }
  // A new generation may report again.
  Rig rig;
  rig.start_presented();
  ASSERT_TRUE(rig.feed(with_pts(1, 1000)));
  rig.tick(2000ms);
  EXPECT_EQ(events_of<event::VideoLagging>(rig.drain()).size(), 1u);
  rig.generation->advance();
  rig.clock->rebase(5000);
  ASSERT_TRUE(rig.feed(with_pts(2, 5000, 2)));
  rig.tick();
  rig.tick();
  ASSERT_EQ(rig.shown(), 5000);
  ASSERT_TRUE(rig.feed(with_pts(3, 5000, 2)));
  rig.tick(1000ms);
  auto again = rig.drain();
  EXPECT_EQ(events_of<event::VideoLagging>(again).size(), 1u);
  EXPECT_EQ(again.back().generation, 2u);
}

TEST(PresenterPacingTest, LateFramesBeforeTheFirstPictureAreQueuedNotDropped) {
  Rig rig;
  rig.start_presented();
  rig.generation->advance();  // a seek
  rig.clock->rebase(1000);
  rig.renderer->fail_renders(true);  // nothing of the new generation gets shown for a while
  ASSERT_TRUE(rig.feed(with_pts(0, 1000, 2)));
  rig.tick(20ms);
  rig.tick(20ms);
  rig.tick(200ms);
  ASSERT_EQ(rig.stats->presenter_position_ms.load(), 1220);
  for (int64_t pts : {1040, 1080, 1120}) ASSERT_TRUE(rig.feed(with_pts(0, pts, 2)));
  rig.tick();
  EXPECT_EQ(rig.stats->dropped_frames.load(), 0u) << "up to 180 ms late, but nothing shown yet";
  EXPECT_EQ(rig.renderer->pushed_pts(), (std::vector<int64_t>{0, 1000, 1040, 1080, 1120}));
  rig.renderer->fail_renders(false);
  rig.tick();
  EXPECT_EQ(rig.shown(), 1120);
  ASSERT_TRUE(rig.feed(with_pts(0, 1130, 2)));
  rig.tick();
  EXPECT_EQ(rig.stats->dropped_frames.load(), 1u) << "after the first picture, 90 ms late is dropped (80 at 25 fps)";
}

TEST(PresenterGenerationTest, OlderGenerationsAreFlushedAndNeverCounted) {
  Rig rig;
  rig.feed_decoded(0, 4);
  rig.tick();
  ASSERT_EQ(rig.shown(), 0);
  {
    std::lock_guard lock(rig.stats->m);
    rig.stats->dolby_vision_state = 0;
  }
  const size_t resets = rig.renderer->queue_resets();
  rig.generation->advance();
  rig.clock->rebase(1500);
  rig.feed_decoded(4, 3);  // still generation 1: in flight when the seek came
  rig.tick(20ms);
  EXPECT_EQ(rig.renderer->queue_resets(), resets + 1);
  EXPECT_FALSE(rig.slot->shown());
  EXPECT_EQ(rig.stats->dropped_frames.load(), 0u) << "an older generation's frame is not a drop";
  EXPECT_EQ(rig.renderer->pushed_pts().size(), 4u);
  {
    std::lock_guard lock(rig.stats->m);
    EXPECT_EQ(rig.stats->dolby_vision_state, kDolbyVisionStateUnknown);
  }
  ASSERT_TRUE(rig.feed(with_pts(10, 1600, 2)));
  rig.tick(20ms);
  EXPECT_EQ(rig.shown(), 1600);
  EXPECT_EQ(rig.clock->position_ms(), 1600);
  EXPECT_EQ(rig.presenter->generation(), 2u);
}

TEST(PresenterGenerationTest, DolbyVisionProfileFiveWithoutRpuTable) {
  struct Case {
    bool hardware;
    bool rpu;
    size_t fallbacks;
    size_t unsupported;
    uint64_t dropped;
  };
  const Case cases[] = {{true, false, 1, 0, 2}, {false, false, 0, 1, 2}, {false, true, 0, 0, 0}};
  for (const auto& c : cases) {
    Rig rig;
    for (size_t i = 0; i < 2; ++i)
      ASSERT_TRUE(rig.feed(variant(i, [&](media::DecodedVideoFrame& f) {
        f.has_dolby_vision = true;
        f.dolby_vision_profile = 5;
        f.has_dolby_vision_rpu = c.rpu;
        f.is_hardware = c.hardware;
      })));
    rig.tick();
    auto events = rig.drain();
    auto fallbacks = events_of<event::SoftwareFallbackRequest>(events);
    ASSERT_EQ(fallbacks.size(), c.fallbacks) << c.hardware;
    if (c.fallbacks) {
      EXPECT_EQ(fallbacks[0].position_ms, 0) << "the first frame pts";
    }
    EXPECT_EQ(events_of<event::HdrMetadataUnsupported>(events).size(), c.unsupported);
    EXPECT_EQ(rig.stats->dropped_frames.load(), c.dropped);
    EXPECT_EQ(rig.shown().has_value(), c.dropped == 0);
  }
}

TEST(PresenterGenerationTest, SoftwareFallbackFlushesOnceAndDropsHardwareFramesInFlight) {
  Rig rig;
  rig.feed_decoded(0, 2);
  rig.tick();
  ASSERT_EQ(rig.shown(), 0);
  const size_t resets = rig.renderer->queue_resets();
  rig.software_decoding->store(true);
  auto hw = [](size_t i) { return variant(i, [](media::DecodedVideoFrame& f) { f.is_hardware = true; }); };
  ASSERT_TRUE(rig.feed(hw(2)));
  ASSERT_TRUE(rig.feed(decoded()[3]));
  rig.tick(40ms);
  rig.tick(40ms);
  rig.tick(80ms);  // the clock reaches the software frame
  EXPECT_EQ(rig.renderer->queue_resets(), resets + 1) << "flushed once";
  EXPECT_EQ(rig.stats->dropped_frames.load(), 1u);
  EXPECT_EQ(rig.shown(), 120);
  EXPECT_TRUE(rig.software_decoding->load()) << "the flag is the session's until the next generation";
  rig.generation->advance();
  rig.tick();
  EXPECT_FALSE(rig.software_decoding->load());
}

TEST(PresenterFailureTest, RenderFailureAsksForSoftwareOnlyOnAMappingFailure) {
  for (bool mapping : {false, true}) {
    Rig rig;
    rig.renderer->fail_renders(true, mapping);
    rig.feed_decoded(0, 2);
    rig.tick();
    rig.tick(20ms);
    auto events = rig.drain();
    EXPECT_EQ(events_of<event::Error>(events).size(), 0u) << "a render failure is no Error";
    auto fallbacks = events_of<event::SoftwareFallbackRequest>(events);
    EXPECT_EQ(fallbacks.size(), mapping ? 1u : 0u) << "once while it stays requested";
    EXPECT_FALSE(rig.shown());
    rig.renderer->fail_renders(false);
    rig.tick(20ms);
    EXPECT_TRUE(rig.shown().has_value()) << "the next tick simply tries again";
  }
}

TEST(PresenterFailureTest, PushFailureReportsTheRendererTextAndSkipsTheFrame) {
  Rig rig;
  rig.renderer->fail_pushes(RenderError::invalid_dimensions());
  rig.feed_decoded(0, 1);
  rig.tick();
  auto errors = events_of<event::Error>(rig.drain());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "decoded frame has invalid dimensions");
  EXPECT_EQ(rig.presenter->queued_count(), 0u);
  EXPECT_EQ(rig.stats->dropped_frames.load(), 1u) << "a refused frame counts as dropped";
  rig.renderer->fail_pushes(std::nullopt);
  rig.feed_decoded(1, 1);
  rig.tick(20ms);  // the gate starts the clock at the first queued pts
  rig.tick(20ms);
  EXPECT_EQ(rig.shown(), 40);
}

TEST(PresenterFailureTest, DeviceLostIsDeliveredOnceEvenThroughAFullChannel) {
  Rig rig;
  rig.start_presented();
  for (size_t i = 0; i < kPresenterEventCapacity; ++i)
    ASSERT_FALSE(rig.event_filler.try_send(PresenterMessage{1, event::VideoEnded{1}}).has_value());
  rig.renderer->lose_device(-7);
  rig.renderer->clear_operations();
  rig.tick(20ms);
  EXPECT_FALSE(rig.presenter->stopped()) << "not delivered: offered again";
  EXPECT_EQ(rig.drain().size(), kPresenterEventCapacity);
  rig.tick(20ms);
  rig.tick(20ms);
  auto lost = events_of<event::DeviceLost>(rig.drain());
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].code, -7);
  EXPECT_TRUE(rig.presenter->stopped());
  EXPECT_TRUE(rig.renderer->operations().empty()) << "a lost device is neither rendered nor resized";
}

TEST(PresenterSettingsTest, CompareSplitAloneOnlyMovesTheSplit) {
  Rig rig;
  rig.tick();
  ASSERT_EQ(rig.renderer->count("apply_video_params"), 1u) << "the first settings are applied";
  rig.render_settings->set_compare_split(true, 0.3f);
  rig.tick(20ms);
  rig.render_settings->set_compare_split(true, 0.3f);  // unchanged: no new counter
  rig.tick(20ms);
  EXPECT_EQ(rig.renderer->count("apply_video_params"), 1u);
  ASSERT_EQ(rig.renderer->compare_splits().size(), 1u);
  EXPECT_EQ(rig.renderer->compare_splits()[0], std::make_pair(true, 0.3f));
  auto changed = rig.render_settings->snapshot().first;
  changed.picture_adjustments[0] = 0.25f;
  rig.render_settings->update(changed);
  rig.tick(20ms);
  ASSERT_EQ(rig.renderer->count("apply_video_params"), 2u);
  EXPECT_EQ(rig.renderer->applied_settings().back().picture_adjustments[0], 0.25f);
  EXPECT_TRUE(rig.renderer->applied_settings().back().compare_split_enabled) << "the whole record is applied";
  auto shaders = changed;
  shaders.user_shaders =
      std::make_shared<const std::vector<UserShader>>(std::vector<UserShader>{{7, "hook.glsl", "hook", true}});
  rig.render_settings->update(shaders);
  rig.tick(20ms);
  auto same = shaders;
  same.user_shaders =
      std::make_shared<const std::vector<UserShader>>(std::vector<UserShader>{{7, "hook.glsl", "hook", true}});
  rig.render_settings->update(same);  // another list of the same content
  rig.tick(20ms);
  EXPECT_EQ(rig.renderer->count("apply_video_params"), 3u);
}

TEST(PresenterSettingsTest, ResizeTable) {
  Rig rig;
  rig.start_presented();
  rig.video_paused->store(true);
  rig.clock->set_paused(true);
  rig.tick(20ms);
  struct Step {
    const char* what;
    uint64_t packed;
    bool resize_call;
    bool redraw;
  };
  const Step steps[] = {
      {"a new size", pack_output_size(1280, 720), true, true},
      {"the current size does nothing", pack_output_size(1280, 720), false, false},
      {"a negative height as the session packs it", pack_output_size(1920, static_cast<uint32_t>(-1)), false, false},
      {"a negative width", pack_output_size(static_cast<uint32_t>(-5), 600), false, false},
      {"a zero height", pack_output_size(1920, 0), false, false},
  };
  for (const auto& s : steps) {
    rig.renderer->clear_operations();
    const size_t before = rig.renderer->resizes().size();
    rig.output_size->store(s.packed);
    rig.tick(20ms);
    rig.tick(20ms);  // a refused size is not retried
    EXPECT_EQ(rig.renderer->resizes().size(), before + (s.resize_call ? 1 : 0)) << s.what;
    EXPECT_EQ(rig.renderer->count("render"), s.redraw ? 1u : 0u) << s.what << ": paused, only a redraw renders";
    EXPECT_TRUE(events_of<event::Error>(rig.drain()).empty()) << s.what;
  }
  EXPECT_EQ(rig.renderer->resizes().back(), std::make_pair(1280, 720));
}

TEST(PresenterSettingsTest, FailingResizeIsRetriedWithAnErrorEachTick) {
  Rig rig;
  rig.renderer->fail_resizes(RenderError::render_failed());
  rig.output_size->store(pack_output_size(800, 600));
  rig.tick();
  rig.tick(20ms);
  auto errors = events_of<event::Error>(rig.drain());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "libplacebo failed to render the decoded frame");
  rig.renderer->fail_resizes(std::nullopt);
  rig.tick(20ms);
  rig.tick(20ms);
  EXPECT_EQ(rig.renderer->resizes().size(), 3u);
  EXPECT_EQ(rig.output_size->load(), 0u);
  // A newer size written meanwhile is not overwritten by the failed one.
  rig.renderer->fail_resizes(RenderError::render_failed());
  rig.output_size->store(pack_output_size(640, 480));
  rig.tick(20ms);
  EXPECT_EQ(rig.output_size->load(), pack_output_size(640, 480));
}

TEST(PresenterSettingsTest, LookaheadCapacityTable) {
  struct Case {
    int64_t w, h;
    size_t capacity;
  };
  const Case cases[] = {{1920, 1080, 21}, {3840, 2160, 5}, {1280, 720, 32},       {320, 240, 32},
                        {-4, 100, 32},    {100, -4, 32},   {1 << 20, 1 << 20, 4}, {7680, 4320, 4}};
  for (const auto& c : cases) EXPECT_EQ(lookahead_capacity_for(c.w, c.h), c.capacity) << c.w << "x" << c.h;
}

TEST(PresenterPauseTest, PausedPictureIsNotRenderedUntilARedrawIsNeeded) {
  Rig rig;
  rig.feed_decoded(0, 8);
  rig.tick();
  rig.tick(40ms);
  rig.video_paused->store(true);
  rig.clock->set_paused(true);
  rig.tick(40ms);
  rig.renderer->clear_operations();
  const auto shown = rig.shown();
  for (int i = 0; i < 5; ++i) rig.tick(40ms);
  EXPECT_EQ(rig.renderer->count("render"), 0u);
  EXPECT_EQ(rig.shown(), shown);
  rig.renderer->set_occluded(true);
  rig.tick(40ms);
  rig.renderer->set_occluded(false);
  rig.tick(40ms);
  auto renders = rig.renderer->renders();
  ASSERT_EQ(renders.size(), 1u) << "visible again: one forced redraw";
  EXPECT_TRUE(renders[0].force);
  rig.tick(40ms);
  EXPECT_EQ(rig.renderer->renders().size(), 1u);
}

TEST(PresenterPauseTest, EachSettingsChangeWhilePausedRedrawsTheShownPictureOnce) {
  Rig rig;
  rig.start_presented();
  rig.video_paused->store(true);
  rig.clock->set_paused(true);
  rig.tick(20ms);
  const auto shown = rig.shown();
  struct Change {
    const char* what;
    std::function<void(RenderSettings&)> edit;
  };
  const Change changes[] = {
      {"a user shader",
       [](RenderSettings& s) {
         s.user_shaders = std::make_shared<const std::vector<UserShader>>(
             std::vector<UserShader>{{3, "invert.glsl", "//!HOOK MAIN\n", true}});
       }},
      {"a quarter turn", [](RenderSettings& s) { s.rotation_quarter_turns = 1; }},
      {"an enhancement value", [](RenderSettings& s) { s.enhancement_values[0] = 1.0f; }},
      {"a 4:3 frame", [](RenderSettings& s) { s.aspect_mode = AspectMode::Standard4x3; }},
      {"the compare split alone", [](RenderSettings& s) { s.compare_split = 0.25f; }},
  };
  for (const auto& c : changes) {
    rig.renderer->clear_operations();
    auto settings = rig.render_settings->snapshot().first;
    c.edit(settings);
    rig.render_settings->update(settings);
    rig.tick(20ms);
    auto renders = rig.renderer->renders();
    ASSERT_EQ(renders.size(), 1u) << c.what << ": shown at once";
    EXPECT_TRUE(renders[0].force) << c.what;
    EXPECT_EQ(rig.shown(), shown) << c.what << ": the same picture";
    rig.tick(20ms);
    EXPECT_EQ(rig.renderer->renders().size(), 1u) << c.what << ": once";
  }
}

TEST(PresenterPauseTest, OccludedWindowSkipsTheWholeTick) {
  Rig rig;
  rig.renderer->set_occluded(true);
  rig.feed_decoded(0, 2);
  rig.tick();
  rig.tick(20ms);
  EXPECT_TRUE(rig.renderer->operations().empty());
  EXPECT_EQ(rig.presenter->queued_count(), 0u) << "frames wait in the channel";
  rig.renderer->set_occluded(false);
  rig.tick(20ms);
  EXPECT_EQ(rig.shown(), 0);
}

// Paused on the first of eight queued pictures.
void start_paused(Rig& rig) {
  rig.feed_decoded(0, 8);
  rig.tick();
  ASSERT_EQ(rig.shown(), 0);
  rig.video_paused->store(true);
  rig.clock->set_paused(true);
  rig.tick(20ms);
}

// A seek while paused: the first tick may meet only the old generation's pictures, and the
// forced render shows the old picture again; that is not the seek's answer, the target is.
TEST(PresenterPauseTest, ASeekWhilePausedShowsItsTargetNotTheOldPicture) {
  Rig rig;
  start_paused(rig);
  rig.generation->advance();
  rig.clock->rebase(1500);
  rig.feed_decoded(4, 3);  // still generation 1: in flight when the seek came
  rig.tick(20ms);
  EXPECT_FALSE(rig.slot->shown()) << "the old picture shown again is not published";
  EXPECT_EQ(rig.shown(), std::nullopt);
  ASSERT_TRUE(rig.feed(with_pts(10, 1600, 2)));
  rig.tick(20ms);
  EXPECT_EQ(rig.shown(), 1600);
  rig.renderer->clear_operations();
  rig.tick(20ms);
  EXPECT_EQ(rig.renderer->count("render"), 0u) << "shown and paused: nothing more is rendered";
}

TEST(PresenterStepTest, StepsFromTheLookAheadPresentAndRebaseTheClock) {
  Rig rig;
  start_paused(rig);
  ASSERT_FALSE(rig.steps.try_send(uint8_t{kStepForward}).has_value());
  rig.tick(20ms);
  auto stepped = events_of<event::StepPresented>(rig.drain());
  ASSERT_EQ(stepped.size(), 1u);
  EXPECT_EQ(stepped[0].position_ms, 40);
  EXPECT_EQ(rig.shown(), 40);
  EXPECT_EQ(rig.clock->position_ms(), 40);
  EXPECT_EQ(rig.stats->av_sync_us.load(), 0);

  const size_t resets = rig.renderer->queue_resets();
  ASSERT_FALSE(rig.steps.try_send(uint8_t{kStepBackward}).has_value());
  rig.tick(20ms);
  stepped = events_of<event::StepPresented>(rig.drain());
  ASSERT_EQ(stepped.size(), 1u);
  EXPECT_EQ(stepped[0].position_ms, 0);
  EXPECT_EQ(rig.shown(), 0);
  EXPECT_EQ(rig.renderer->queue_resets(), resets + 1) << "a backward step refills the renderer from the target";
  EXPECT_EQ(rig.clock->position_ms(), 0);
}

TEST(PresenterStepTest, BackwardStepWithNothingEarlierSeeksOneAndAHalfFramesBack) {
  struct Case {
    uint64_t nominal_us;
    int64_t shown_pts;
    int64_t seek_to;
  };
  const Case cases[] = {{40000, 1000, 940}, {33333, 1000, 951}, {16683, 1000, 975}, {40000, 30, 0}};
  for (const auto& c : cases) {
    Rig rig({c.nominal_us, {}, 0});
    ASSERT_TRUE(rig.feed(with_pts(0, c.shown_pts)));
    rig.tick();
    ASSERT_EQ(rig.shown(), c.shown_pts);
    ASSERT_FALSE(rig.steps.try_send(uint8_t{kStepBackward}).has_value());
    rig.tick(20ms);
    auto seeks = events_of<event::StepSeek>(rig.drain());
    ASSERT_EQ(seeks.size(), 1u) << c.nominal_us;
    EXPECT_EQ(seeks[0].position_ms, c.seek_to) << c.nominal_us << " at " << c.shown_pts;
  }
}

TEST(PresenterStepTest, ForwardStepBeyondTheBufferWaitsAtMostHalfASecond) {
  struct Case {
    std::chrono::milliseconds arrival;
    bool presented;
  };
  for (const auto& c : {Case{240ms, true}, Case{480ms, true}, Case{500ms, false}}) {
    Rig rig;
    rig.feed_decoded(0, 1);
    rig.tick();
    rig.video_paused->store(true);
    rig.clock->set_paused(true);
    ASSERT_FALSE(rig.steps.try_send(uint8_t{kStepForward}).has_value());
    rig.tick(20ms);  // taken: its deadline is this target + 500 ms
    rig.tick(c.arrival - 1ms);
    EXPECT_TRUE(events_of<event::StepPresented>(rig.drain()).empty());
    rig.feed_decoded(1, 1);
    rig.tick(1ms);
    auto stepped = events_of<event::StepPresented>(rig.drain());
    EXPECT_EQ(stepped.size(), c.presented ? 1u : 0u) << c.arrival.count();
    EXPECT_EQ(rig.shown(), c.presented ? 40 : 0) << "paused: a dropped step shows nothing new";
  }
}

TEST(PresenterStepTest, EightQueuedRequestsAreServedOnePerTickAndANinthIsRefused) {
  Rig rig;
  start_paused(rig);
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(rig.steps.try_send(uint8_t{kStepForward}).has_value()) << i;
  EXPECT_EQ(rig.steps.try_send(uint8_t{kStepForward}), zandrel::SendError::Full) << "the session's ninth is lost";
  rig.feed_decoded(8, 8);
  std::vector<int64_t> positions;
  for (int i = 0; i < 10; ++i) {
    rig.tick(20ms);
    for (const auto& s : events_of<event::StepPresented>(rig.drain())) positions.push_back(s.position_ms);
  }
  EXPECT_EQ(positions, (std::vector<int64_t>{40, 80, 120, 160, 200, 240, 280, 320}));
}

SharedSubtitleSource bitmap_source(int32_t canvas_w = 320) {
  subtitles::OverlayRect r;
  r.width = 2;
  r.height = 2;
  r.rgba.assign(16, 0xff);
  auto overlay =
      std::make_shared<const subtitles::SubtitleOverlay>(subtitles::SubtitleOverlay{{std::move(r)}, canvas_w, 240});
  return std::make_shared<const SubtitleRenderSource>(BitmapCues{{BitmapCue{std::nullopt, 0, overlay}}});
}

TEST(PresenterSubtitleTest, BitmapSlotsArePlacedUploadedOnceAndRetriedWhenRefused) {
  Rig rig;
  rig.start_presented();
  auto source = bitmap_source();
  SubtitleParams params;
  params.scale = 0.8;
  params.vertical_position = 0.9;
  rig.subtitle_settings->publish({source, params}, {});
  rig.tick(20ms);
  auto overlays = rig.renderer->overlays();
  ASSERT_EQ(overlays.size(), 1u);
  EXPECT_EQ(overlays[0].slot, 0);
  EXPECT_EQ(overlays[0].count, 1);
  EXPECT_FLOAT_EQ(overlays[0].max_scale, 0.8f) << "a bitmap source is placed by its scale and position";
  EXPECT_FLOAT_EQ(overlays[0].anchor, 0.9f);
  EXPECT_FLOAT_EQ(overlays[0].white, 203.0f);
  rig.tick(20ms);
  rig.tick(20ms);
  EXPECT_EQ(rig.renderer->overlays().size(), 1u) << "the same overlay is not uploaded again";
  auto shown = rig.slot->load();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->primary_subtitle.source, source);
  ASSERT_TRUE(shown->primary_overlay);
  EXPECT_EQ(shown->primary_overlay->rects.size(), 1u);
  EXPECT_FALSE(shown->secondary_overlay);

  params.vertical_position = 0.5;
  rig.subtitle_settings->publish({source, params}, {});
  rig.tick(20ms);
  ASSERT_EQ(rig.renderer->overlays().size(), 2u) << "a moved bitmap placement is presented again";
  EXPECT_FLOAT_EQ(rig.renderer->overlays()[1].anchor, 0.5f);

  rig.renderer->refuse_overlays(true);
  rig.subtitle_settings->publish({source, params}, {bitmap_source(), params});
  rig.tick(20ms);
  rig.tick(20ms);
  EXPECT_EQ(rig.renderer->overlays().size(), 4u) << "a refused upload is tried again on every tick";
  EXPECT_EQ(rig.renderer->overlays().back().slot, 1);
  rig.renderer->refuse_overlays(false);
  rig.tick(20ms);
  rig.tick(20ms);
  EXPECT_EQ(rig.renderer->overlays().size(), 5u);

  rig.subtitle_settings->publish({}, {});
  rig.tick(20ms);
  rig.tick(20ms);
  overlays = rig.renderer->overlays();
  ASSERT_EQ(overlays.size(), 7u) << "each slot emptied once";
  EXPECT_EQ(overlays[5].count, 0);
  EXPECT_EQ(overlays[6].count, 0);
}

TEST(PresenterSubtitleTest, AnOverlayChangeWhilePausedRedrawsOnce) {
  Rig rig;
  start_paused(rig);
  rig.renderer->clear_operations();
  rig.subtitle_settings->publish({bitmap_source(), {}}, {});
  rig.tick(20ms);
  rig.tick(20ms);
  auto renders = rig.renderer->renders();
  ASSERT_EQ(renders.size(), 1u);
  EXPECT_TRUE(renders[0].force);
}

TEST(PresenterSubtitleTest, VideoRectangleTable) {
  struct Case {
    const char* what;
    AspectMode mode;
    uint8_t user_rotation;
    uint32_t w, h;
  };
  const Case cases[] = {
      {"the picture's own 4:3", AspectMode::Picture, 0, 960, 720},
      {"turned a quarter: 3:4", AspectMode::Picture, 1, 540, 720},
      {"turned half: still 4:3", AspectMode::Picture, 2, 960, 720},
      {"16:9", AspectMode::Wide16x9, 0, 1280, 720},
      {"4:3", AspectMode::Standard4x3, 0, 960, 720},
      {"2.35:1, rounded", AspectMode::Cinema235, 0, 1280, 545},
      {"no fitting", AspectMode::Fill, 0, 1280, 720},
  };
  for (const auto& c : cases) {
    Rig rig;
    RenderSettings settings;
    settings.aspect_mode = c.mode;
    settings.rotation_quarter_turns = c.user_rotation;
    rig.render_settings->update(settings);
    rig.output_size->store(pack_output_size(1280, 720));
    rig.start_presented();
    auto shown = rig.slot->load();
    ASSERT_TRUE(shown) << c.what;
    EXPECT_EQ(shown->output_width, 1280u) << c.what;
    EXPECT_EQ(shown->output_height, 720u) << c.what;
    EXPECT_EQ(shown->video_rect_width, c.w) << c.what;
    EXPECT_EQ(shown->video_rect_height, c.h) << c.what;
  }
}

TEST(PresenterReportTest, ShaderHooksAndFailuresAreReportedOnceDeliveryAllowsIt) {
  Rig rig;
  rig.start_presented();
  rig.drain();
  PresentedColorInfo info;
  info.hook_signatures = {10, 11, 12, 13, 14, 15, 16};
  info.disabled_hook_mask = 0b101;
  rig.renderer->set_color_info(info);
  CustomShaderFailure failure;
  failure.shader_id = 42;
  failure.message = "unexpected token";
  rig.renderer->add_shader_failure(failure);
  rig.tick(20ms);
  rig.tick(20ms);
  auto events = rig.drain();
  auto hooks = events_of<event::ShaderHookDisabled>(events);
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0].signature, 10u);
  EXPECT_EQ(hooks[1].signature, 12u);
  auto failures = events_of<event::CustomShaderFailed>(events);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].failure, failure);
  EXPECT_EQ(rig.renderer->reported_shader_ids(), std::vector<uint64_t>{42});

  info.disabled_hook_mask = 0b100;  // hook 0 came back ...
  rig.renderer->set_color_info(info);
  rig.tick(20ms);
  info.disabled_hook_mask = 0b101;  // ... and failed again
  rig.renderer->set_color_info(info);
  for (size_t i = 0; i < kPresenterEventCapacity; ++i)
    ASSERT_FALSE(rig.event_filler.try_send(PresenterMessage{1, event::VideoEnded{1}}).has_value());
  rig.tick(20ms);
  EXPECT_EQ(rig.drain().size(), kPresenterEventCapacity) << "a full channel: nothing recorded as delivered";
  rig.tick(20ms);
  hooks = events_of<event::ShaderHookDisabled>(rig.drain());
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].signature, 10u);
}

TEST(PresenterReportTest, DescriptionAndMapPathOfThePresentedPicture) {
  Rig rig;
  PictureDescription description;
  description.primaries = "bt709";
  description.output_mode = "SDR sRGB";
  rig.renderer->set_description(description);
  rig.renderer->set_frame_map_path(FrameMapPath::Copy);
  rig.start_presented();
  std::lock_guard lock(rig.stats->m);
  ASSERT_TRUE(rig.stats->description.has_value());
  EXPECT_EQ(rig.stats->description->picture, description);
  EXPECT_EQ(rig.stats->description->bit_depth, 8u);
  EXPECT_FALSE(rig.stats->description->has_dolby_vision);
  EXPECT_EQ(decode_mode_text(rig.stats->frame_map_path.load()), "d3d11va-copy");
  EXPECT_EQ(decode_mode_text(0), "software");
  EXPECT_EQ(decode_mode_text(1), "d3d11va-zerocopy");
}

TEST(PresenterHostTest, TicksTargetOnePeriodAfterThePacingClock) {
  auto pacing = std::make_shared<zandrel::platform_linux::ManualPacingClock>();
  SteppedPresenterHost host(pacing, 10ms);
  std::vector<VsyncTick> ticks;
  EXPECT_FALSE(host.tick()) << "nothing attached";
  ASSERT_EQ(host.attach([&](const VsyncTick& t) { ticks.push_back(t); }), std::nullopt);
  const auto start = pacing->now();
  host.tick();
  pacing->advance(25ms);
  host.set_period(20ms);
  host.tick();
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0].target, start + 10ms);
  EXPECT_EQ(ticks[0].period, 10ms);
  EXPECT_EQ(ticks[1].target, start + 45ms);
  host.detach();
  host.detach();
  EXPECT_FALSE(host.tick());
  host.set_attach_error("platform unavailable: no test surface");
  EXPECT_EQ(host.attach([](const VsyncTick&) {}), "platform unavailable: no test surface");
  EXPECT_FALSE(host.attached());
}

TEST(PresenterTeardownTest, ThreadedHostDetachesWithFramesAndStepsPending) {
  Rig rig;
  SteppedPresenterHost threaded(rig.mono, 20ms, true);
  rig.host.detach();
  ASSERT_EQ(threaded.attach(Presenter::into_callback(rig.presenter)), std::nullopt);
  EXPECT_NE(threaded.attach([](const VsyncTick&) {}), std::nullopt) << "one callback at a time";
  auto tracked = with_pts(20, 800);
  std::weak_ptr<const media::DecodedVideoFrame> held = tracked;
  rig.feed_decoded(0, 8);
  std::thread producer([&rig, frame = std::move(tracked)]() mutable {
    for (size_t i = 8; i < decoded().size(); ++i) {
      if (rig.frames.send(i == 20 ? std::move(frame) : decoded()[i]).has_value()) return;
    }
  });
  bool ticked = true;
  for (int i = 0; i < 20 && ticked; ++i) {
    rig.mono.advance(40ms);
    threaded.request_ticks(1);
    ticked = threaded.wait_ticks();
  }
  EXPECT_TRUE(ticked);
  (void)rig.steps.try_send(uint8_t{kStepForward});
  threaded.request_ticks(5);
  threaded.detach();
  EXPECT_FALSE(threaded.attached());
  // Dropping the presenter drops the frame channel's receiver: a producer blocked on the full
  // channel returns.
  rig.presenter.reset();
  producer.join();
  // What the session's renderer and presented-frame slot still hold goes with them.
  rig.renderer.reset();
  rig.slot->clear();
  EXPECT_TRUE(held.expired()) << "the presenter let go of every frame it held";
  EXPECT_GE(threaded.ticks_run(), 20u);
  EXPECT_GT(rig.stats->rendered_frames.load(), 0u);
}

}  // namespace presenter_test
}  // namespace

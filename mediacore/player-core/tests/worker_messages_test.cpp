// Worker commands with seek coalescing and the hold of keyframe-seek bursts, and the merge of
// presenter, video and audio events.
#include <gtest/gtest.h>
#include <thread>

#include "zandrel/player_core/worker_commands.h"
#include "zandrel/player_core/worker_events.h"

using namespace zandrel;
using namespace zandrel::player_core;
using namespace std::chrono_literals;

namespace {
namespace worker_messages_test {

TEST(WorkerCommandQueueTest, KeyframeSeekBurstKeepsTheNewestAndHoldsIt) {
  ManualMonotonicClock time;
  WorkerCommandQueue q(time);
  EXPECT_FALSE(q.pop());
  q.push(WorkerCommand::seek(1000, false, 2));
  time.advance(5ms);
  q.push(WorkerCommand::seek(2000, false, 3));
  time.advance(15ms);
  EXPECT_FALSE(q.pop()) << "15 ms after the second push the seek is still held";
  EXPECT_TRUE(q.has_pending());
  time.advance(1ms);
  EXPECT_EQ(q.pop(), WorkerCommand::seek(2000, false, 3));
  EXPECT_FALSE(q.pop());
  EXPECT_FALSE(q.has_pending());
}

TEST(WorkerCommandQueueTest, SpacedKeyframeSeeksAndExactSeeksAreHandedOutAtOnce) {
  ManualMonotonicClock time;
  WorkerCommandQueue q(time);
  q.push(WorkerCommand::seek(1000, false, 2));
  EXPECT_EQ(q.pop(), WorkerCommand::seek(1000, false, 2)) << "a first keyframe seek is not held";
  time.advance(16ms);
  q.push(WorkerCommand::seek(1500, false, 3));
  EXPECT_EQ(q.pop(), WorkerCommand::seek(1500, false, 3)) << "16 ms after the previous one";
  q.push(WorkerCommand::seek(1600, false, 4));
  q.push(WorkerCommand::seek(1700, true, 5));
  EXPECT_EQ(q.pop(), WorkerCommand::seek(1700, true, 5)) << "the exact seek replaced the held one";
  EXPECT_FALSE(q.pop());
  time.advance(1ms);
  q.push(WorkerCommand::seek(1800, false, 6));
  EXPECT_EQ(q.pop(), WorkerCommand::seek(1800, false, 6)) << "the exact seek forgot the last keyframe seek";
}

TEST(WorkerCommandQueueTest, OnlyASeekReplacesASeekAndOthersKeepTheirOrder) {
  ManualMonotonicClock time;
  WorkerCommandQueue q(time);
  q.push(WorkerCommand::switch_track(500, 2, 3u));
  q.push(WorkerCommand::seek(900, true, 3));
  q.push(WorkerCommand::fallback_to_software(-5, 3));
  q.push(WorkerCommand::stop());
  EXPECT_EQ(q.pop(), WorkerCommand::switch_track(500, 2, 3u));
  EXPECT_EQ(q.pop(), WorkerCommand::seek(900, true, 3));
  EXPECT_EQ(q.pop(), WorkerCommand::fallback_to_software(0, 3));
  EXPECT_EQ(q.pop(), WorkerCommand::stop());
  EXPECT_FALSE(q.pop());
  EXPECT_EQ(WorkerCommand::seek(-1, false, 1).position_ms, 0) << "seek targets are never negative";
}

TEST(WorkerCommandQueueTest, HeldSeekBehindAnotherCommandIsNotHeld) {
  ManualMonotonicClock time;
  WorkerCommandQueue q(time);
  q.push(WorkerCommand::seek(1, false, 2));
  time.advance(1ms);
  q.push(WorkerCommand::seek(2, false, 3));  // held, replaces the first
  q.push(WorkerCommand::switch_track(0, 3, std::nullopt));
  EXPECT_EQ(q.pop(), WorkerCommand::seek(2, false, 3)) << "only a lone entry is held back";
  EXPECT_EQ(q.pop(), WorkerCommand::switch_track(0, 3, std::nullopt));
}

// The session pushes from its thread while the worker polls from its own.
TEST(WorkerCommandQueueTest, PushAndPopFromTwoThreads) {
  WorkerCommandQueue q;
  constexpr int kCount = 2000;
  std::thread worker([&] {
    int last = -1;
    while (last < kCount - 1) {
      if (auto c = q.pop()) {
        ASSERT_GT(static_cast<int>(c->generation), last);
        last = static_cast<int>(c->generation);
      } else {
        q.wait_for_command(1ms);
      }
    }
  });
  for (int i = 0; i < kCount; ++i) q.push(WorkerCommand::switch_track(i, static_cast<uint64_t>(i), std::nullopt));
  worker.join();
  EXPECT_FALSE(q.pop());
}

struct MergeFixture {
  MergeFixture() {
    auto [ps, pr] = bounded_channel<PresenterMessage>(kPresenterEventCapacity);
    auto [vs, vr] = bounded_channel<VideoEvent>(kWorkerEventCapacity);
    auto [as, ar] = bounded_channel<AudioWorkerEvent>(kWorkerEventCapacity);
    presenter = ps;
    video = vs;
    audio = as;
    merge.emplace(clock, pr, vr, ar, software);
  }
  std::shared_ptr<GenerationCounter> generation = std::make_shared<GenerationCounter>();
  std::shared_ptr<PlaybackClock> clock = std::make_shared<PlaybackClock>(generation, nullptr, PlaybackClockStart{});
  std::shared_ptr<std::atomic<bool>> software = std::make_shared<std::atomic<bool>>(false);
  Sender<PresenterMessage> presenter;
  Sender<VideoEvent> video;
  Sender<AudioWorkerEvent> audio;
  std::optional<WorkerEventMerge> merge;
};

TEST(WorkerEventMergeTest, PresenterEventsOfOldGenerationsAreDroppedButDeviceEventsPass) {
  MergeFixture f;
  f.generation->advance();  // now 2
  struct Case {
    uint64_t generation;
    WorkerEvent event;
    bool returned;
  };
  const Case cases[] = {
      {1, event::Error{"old"}, false},          {1, event::DeviceLost{-7}, true},
      {1, event::ShaderHookDisabled{42}, true}, {1, event::CustomShaderFailed{{true, 3, "bad", 9, false}}, true},
      {1, event::VideoLagging{900}, false},     {2, event::StepPresented{40}, true},
      {3, event::StepSeek{41}, false},
  };
  for (const auto& c : cases) ASSERT_FALSE(f.presenter.try_send(PresenterMessage{c.generation, c.event}));
  for (const auto& c : cases) {
    if (!c.returned) continue;
    auto e = f.merge->next();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, c.event) << e->index();
  }
  EXPECT_FALSE(f.merge->next());
}

TEST(WorkerEventMergeTest, SourcesAreTakenInTheirFixedOrderAndTranslated) {
  MergeFixture f;
  media::AudioStreamInfo aac{"aac", 1, 48000, 1, 48000, 2};
  media::VideoStreamInfo h264;
  h264.codec = "h264";
  f.audio.try_send(audio_event::Error{"audio broke"});
  f.audio.try_send(audio_event::StreamChanged{aac});
  f.video.try_send(video_event::Ended{1});
  f.video.try_send(video_event::StreamOpened{h264});
  f.presenter.try_send(PresenterMessage{1, event::HdrMetadataUnsupported{}});
  const std::vector<WorkerEvent> expected = {
      event::HdrMetadataUnsupported{},
      event::VideoEnded{1},
      event::VideoStreamChanged{h264},
      event::Error{"audio broke"},
      event::AudioStreamChanged{{std::string("aac"), aac}},
  };
  for (const auto& want : expected) {
    auto e = f.merge->next();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, want) << want.index();
  }
  EXPECT_FALSE(f.merge->next());
  f.audio.try_send(audio_event::StreamChanged{std::nullopt});
  EXPECT_EQ(f.merge->next(), WorkerEvent(event::AudioStreamChanged{{std::nullopt, std::nullopt}}));
}

TEST(WorkerEventMergeTest, StaleSeekFailuresAreDroppedAndFallbackRaisesTheSoftwareFlag) {
  MergeFixture f;
  f.generation->advance();
  f.video.try_send(video_event::SeekFailed{"stale", 1});
  f.video.try_send(video_event::SeekFailed{"current", 2});
  f.video.try_send(video_event::SeekCompleted{1, 300});  // no generation check: the player compares
  f.video.try_send(video_event::HwDecodeFallback{"D3D11VA could not open this stream (x)"});
  f.audio.try_send(audio_event::SeekFailed{"stale audio", 1});
  f.audio.try_send(audio_event::SeekFailed{"current audio", 2});
  EXPECT_EQ(f.merge->next(), WorkerEvent(event::Error{"current"}));
  EXPECT_EQ(f.merge->next(), WorkerEvent(event::SeekCompleted{1, 300}));
  EXPECT_FALSE(f.software->load());
  EXPECT_EQ(f.merge->next(), WorkerEvent(event::HwDecodeFallback{"D3D11VA could not open this stream (x)"}));
  EXPECT_TRUE(f.software->load());
  EXPECT_EQ(f.merge->next(), WorkerEvent(event::Error{"current audio"}));
  EXPECT_FALSE(f.merge->next());
}

TEST(WorkerEventMergeTest, AudioEndOfStreamMarksTheClockOnlyForTheCurrentGeneration) {
  MergeFixture f;
  f.audio.try_send(audio_event::EndOfStream{1});
  EXPECT_FALSE(f.merge->next()) << "never returned to the player";
  EXPECT_EQ(f.clock->audio_ended_generation(), 1u);
  f.generation->advance();
  f.audio.try_send(audio_event::EndOfStream{1});
  EXPECT_FALSE(f.merge->next());
  EXPECT_EQ(f.clock->audio_ended_generation(), 1u) << "a stale end does not move the mark";
  f.audio.try_send(audio_event::EndOfStream{2});
  EXPECT_FALSE(f.merge->next());
  EXPECT_EQ(f.clock->audio_ended_generation(), 2u);
}

// A channel ready again after the merge emptied it may hold a message sent since: only one whose
// senders are all gone is closed, whichever channel it is.
TEST(WorkerEventMergeTest, OnlyAChannelWithoutSendersIsClosedNotOneANewMessageReached) {
  for (const char* which : {"presenter", "video", "audio"}) {
    MergeFixture f;
    f.generation->advance();
    ASSERT_FALSE(f.audio.try_send(audio_event::EndOfStream{1}));  // passed on to nobody
    EXPECT_FALSE(f.merge->next()) << which;
    ASSERT_FALSE(f.audio.try_send(audio_event::EndOfStream{1}));  // sent right after the merge looked
    EXPECT_FALSE(f.merge->closed()) << which;
    EXPECT_FALSE(f.merge->next()) << which;
    EXPECT_FALSE(f.merge->closed()) << which;
    const std::string name = which;
    if (name == "presenter") f.presenter = {};
    if (name == "video") f.video = {};
    if (name == "audio") f.audio = {};
    EXPECT_FALSE(f.merge->next()) << which;
    EXPECT_TRUE(f.merge->closed()) << which;
  }
}

TEST(WorkerEventMergeTest, SessionWithoutAudioWorkerReadsTwoChannels) {
  auto generation = std::make_shared<GenerationCounter>();
  auto clock = std::make_shared<PlaybackClock>(generation, nullptr, PlaybackClockStart{});
  auto [ps, pr] = bounded_channel<PresenterMessage>(kPresenterEventCapacity);
  auto [vs, vr] = bounded_channel<VideoEvent>(kWorkerEventCapacity);
  WorkerEventMerge merge(clock, pr, vr, std::nullopt, nullptr);
  vs.try_send(video_event::HwDecodeFallback{"r"});
  EXPECT_EQ(merge.next(), WorkerEvent(event::HwDecodeFallback{"r"}));
  EXPECT_FALSE(merge.next());
}

}  // namespace worker_messages_test
}  // namespace

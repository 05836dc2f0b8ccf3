// The capture thread on a real X server: frames on change, key repeats for a pending refresh,
// display switches with and without a token, and recovery when the server goes away.

#include "m1/desktop/desktop_capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "x11_fixture.h"

namespace m1 {
namespace {

using namespace std::chrono_literals;
using test::Inbox;
using test::X11Client;
using FramePtr = std::shared_ptr<const Nv12Frame>;

constexpr auto kBound = 20s;  // guards only: every wait ends on its event

struct CaptureRig {
  explicit CaptureRig(const std::string& screen, bool keep_frames = false)
      : xvfb(screen),
        client(xvfb.display()),
        capture(std::make_shared<QualityProfile>(), xvfb.display()),
        keep(keep_frames) {
    // Frames are kept only as far as the test asks: holding them keeps their slots busy.
    capture.set_sink([this](const VideoFrame& f) {
      auto frame = std::dynamic_pointer_cast<const Nv12Frame>(f.native);
      if (!frame) return;
      if (keep) held.put(frame);
      frames.put(Seen{frame->repeat_kind, frame->switch_token, frame->refresh_snapshot, frame->stamp.acquire_us,
                      frame->width, f.timestamp_us, frame->stamp.capture_id});
    });
  }
  ~CaptureRig() { capture.stop(); }
  // Waits until `pred` holds (polled each millisecond, bounded).
  template <typename F>
  static bool eventually(F pred) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  struct Seen {
    uint32_t kind;
    uint16_t token;
    uint64_t snapshot;
    uint64_t acquire_us;
    uint32_t width;
    int64_t delivered_us;
    uint32_t capture_id;
  };
  testing_support::XvfbServer xvfb;
  X11Client client;
  DesktopCapture capture;
  std::atomic<bool> keep;  // the sink holds frames, as an encoder does
  Inbox<Seen> frames;
  Inbox<FramePtr> held;
};

TEST(DesktopCapture, FramesOnChangeAndKeyRepeatsWhileARefreshIsPending) {
  CaptureRig rig("320x240x24");
  ASSERT_TRUE(rig.capture.initialize());
  EXPECT_EQ(rig.capture.width(), 320);
  EXPECT_EQ(rig.capture.current_display().width, 320);
  auto& sv = *rig.capture.static_video();
  rig.capture.start();
  // Not connected: the image at opening, then changes.
  ASSERT_TRUE(rig.frames.wait_for_count(1, kBound));
  rig.client.fill_window(10, 10, 50, 50, {255, 0, 0});
  ASSERT_TRUE(rig.frames.wait_for_count(2, kBound));
  for (const auto& s : rig.frames.take()) EXPECT_EQ(s.kind, kFreshFrame);
  // Connected with a refresh pending: the idle desktop is re-sent as key repeats, 150 ms apart.
  sv.set_connected(true);
  auto repeats = [&] {
    int n = 0;
    for (const auto& s : rig.frames.peek()) n += s.kind == kKeyRepeatFrame;
    return n;
  };
  ASSERT_TRUE(CaptureRig::eventually([&] { return repeats() >= 3; }));
  std::vector<CaptureRig::Seen> kept;
  for (const auto& s : rig.frames.take())
    if (s.kind == kKeyRepeatFrame) kept.push_back(s);
  for (size_t i = 1; i < kept.size(); ++i) {
    EXPECT_GE(kept[i].acquire_us - kept[i - 1].acquire_us, 149000u);
    EXPECT_TRUE(StaticDesktopVideo::refresh_pending(kept[i].snapshot));
  }
  // The refresh answered (as a delivered key frame does): repeats stop, changes still come.
  sv.clear_refresh(sv.refresh_word.load());
  rig.client.fill_window(100, 100, 50, 50, {0, 0, 255});
  ASSERT_TRUE(rig.frames.wait_for_item([](const CaptureRig::Seen& s) { return s.kind == kFreshFrame; }, kBound));
  for (const auto& s : rig.frames.take())
    EXPECT_TRUE(s.kind != kKeyRepeatFrame || StaticDesktopVideo::refresh_pending(s.snapshot));
}

// The encoder's rate control may skip the newest picture, and an idle desktop brings no newer
// one: the capture offers it again at each slot until the encoder sends one; and once the screen
// is quiet its last picture comes once more.
TEST(DesktopCapture, TheNewestPictureComesAgainUntilTheEncoderSendsIt) {
  CaptureRig rig("320x240x24");
  ASSERT_TRUE(rig.capture.initialize());
  auto& sv = *rig.capture.static_video();
  auto& health = *rig.capture.encoder_health();
  health.encode_fps = 30;
  sv.set_connected(true);
  sv.clear_refresh(sv.refresh_word.load());  // no key repeats: the refresh was answered
  rig.capture.start();
  using Seen = CaptureRig::Seen;
  Seen fresh{}, quiet{};
  ASSERT_TRUE(rig.frames.wait_for_item([](const Seen& s) { return s.kind == kFreshFrame; }, kBound, &fresh));
  ASSERT_TRUE(rig.frames.wait_for_item(
      [&](const Seen& s) { return s.kind == kRepeatFrame && s.capture_id == fresh.capture_id; }, kBound, &quiet));
  // The quiet time counts from the change, which the capture sees a little before it delivers
  // the picture: the repeat is well after the next slot (33 ms), not exactly 100 ms after.
  EXPECT_GE(quiet.delivered_us - fresh.delivered_us, 80000);
  EXPECT_LE(quiet.delivered_us - fresh.delivered_us, 200000);
  rig.frames.take();

  // Skipped: the same picture at each slot of 30 fps, never faster.
  health.unsent_capture = fresh.capture_id;
  ASSERT_TRUE(rig.frames.wait_for_count(6, kBound));
  health.unsent_capture = 0;
  const auto again = rig.frames.take();
  for (const Seen& s : again) {
    EXPECT_EQ(s.kind, kRepeatFrame);
    EXPECT_EQ(s.capture_id, fresh.capture_id);
  }
  // The slots are fixed: a first repeat that a loaded machine delivers late (up to one slot)
  // shortens the span to the last one, yet faster repeats would shorten it far more.
  EXPECT_GE(again.back().delivered_us - again.front().delivered_us,
            static_cast<int64_t>(again.size() - 2) * 1000000 / 30 - 5000);

  // Sent: no more of it. A new change comes with its own quiet repeat.
  rig.client.fill_window(10, 10, 50, 50, {255, 0, 0});
  Seen change{};
  ASSERT_TRUE(rig.frames.wait_for_item([](const Seen& s) { return s.kind == kFreshFrame; }, kBound, &change));
  ASSERT_TRUE(rig.frames.wait_for_item(
      [&](const Seen& s) { return s.kind == kRepeatFrame && s.capture_id == change.capture_id; }, kBound));
  size_t old = 0;
  for (const Seen& s : rig.frames.take()) old += s.capture_id == fresh.capture_id;
  EXPECT_LE(old, 1u);  // one may have been on its way
}

class DesktopCaptureSwitch : public testing::Test {
 protected:
  DesktopCaptureSwitch() : rig("640x240x24") {
    rig.client.set_monitors({{"left", 0, 0, 320, 240, true}, {"right", 320, 0, 320, 240, false}});
  }
  // The callback's target goes with the fixture: the thread stops first.
  ~DesktopCaptureSwitch() override { rig.capture.stop(); }
  void start() {
    ASSERT_TRUE(rig.capture.initialize());
    ASSERT_EQ(rig.capture.current_display().name, "left");
    rig.capture.set_on_display_changed([this](const DisplayInfo& d) { changes.put(d); });
    rig.capture.static_video()->set_connected(true);  // key repeats keep frames coming
    rig.capture.start();
  }
  // Lets go of the frames held so far (the encoder has used them).
  void release_held() { rig.held.take(); }
  CaptureRig rig;
  Inbox<DisplayInfo> changes;
};

TEST_F(DesktopCaptureSwitch, WithATokenItIsAppliedAndFramesCarryIt) {
  start();
  ASSERT_TRUE(rig.frames.wait_for_count(1, kBound));
  release_held();
  ASSERT_TRUE(rig.capture.request_display_switch(1, 42));
  EXPECT_FALSE(rig.capture.request_display_switch(DesktopCapture::kNoDisplay, 1));
  ASSERT_TRUE(CaptureRig::eventually([&] {
    release_held();
    return rig.capture.applied_token() == 42;
  }));
  EXPECT_EQ(rig.capture.current_display().name, "right");
  EXPECT_EQ(rig.capture.failed_token(), 0);
  EXPECT_TRUE(rig.frames.wait_for_item([](const CaptureRig::Seen& s) { return s.token == 42; }, kBound));
  EXPECT_EQ(changes.size(), 0u);  // a switch with a token is reported by the token alone
  // The same display again with a token: duplicated anew and reported applied.
  ASSERT_TRUE(rig.capture.request_display_switch(1, 43));
  ASSERT_TRUE(CaptureRig::eventually([&] {
    release_held();
    return rig.capture.applied_token() == 43;
  }));
}

TEST_F(DesktopCaptureSwitch, WithoutATokenTheDisplayChangeIsReported) {
  start();
  ASSERT_TRUE(rig.capture.request_display_switch(1, 0));
  DisplayInfo changed;
  ASSERT_TRUE(changes.wait_for_item([](const DisplayInfo& d) { return d.name == "right"; }, kBound, &changed));
  EXPECT_EQ(changed.id, 1u);
  EXPECT_EQ(rig.capture.current_display().name, "right");
}

TEST_F(DesktopCaptureSwitch, AMissingDisplayFailsAndTheCaptureStays) {
  start();
  ASSERT_TRUE(rig.capture.request_display_switch(5, 9));
  ASSERT_TRUE(CaptureRig::eventually([&] {
    release_held();
    return rig.capture.failed_token() == 9;
  }));
  EXPECT_EQ(rig.capture.applied_token(), 0);
  EXPECT_EQ(rig.capture.current_display().name, "left");
}

TEST_F(DesktopCaptureSwitch, SlotsHeldByTheEncoderTimeTheSwitchOut) {
  rig.keep = true;
  start();
  // The encoder holds all three slots.
  ASSERT_TRUE(rig.held.wait_for_count(3, kBound));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.capture.request_display_switch(1, 6));
  const bool failed = CaptureRig::eventually([&] { return rig.capture.failed_token() == 6; });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  EXPECT_NE(err.find("rtc_display_switch_timeout requested=1\n"), std::string::npos) << err;
  EXPECT_EQ(rig.capture.current_display().name, "left");
  // Once they are free a new request goes through.
  rig.keep = false;
  release_held();
  ASSERT_TRUE(rig.capture.request_display_switch(1, 7));
  EXPECT_TRUE(CaptureRig::eventually([&] {
    release_held();
    return rig.capture.applied_token() == 7;
  }));
}

// A terminal that scrolls as fast as the server takes it: a line of text-like cells at the
// bottom, the rest moved up by one line, on its own connection and thread.
class ScrollingPainter {
 public:
  explicit ScrollingPainter(const std::string& display) : thread_([this, display] { loop(display); }) {}
  ~ScrollingPainter() {
    stop_ = true;
    thread_.join();
  }
  uint64_t steps() const { return steps_.load(); }

 private:
  void loop(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x101418;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 320, 240, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, w);
    GC gc = XCreateGC(d, w, 0, nullptr);
    for (uint32_t line = 0; !stop_; ++line) {
      XCopyArea(d, w, w, gc, 0, 12, 320, 228, 0, 0);
      XSetForeground(d, gc, 0x101418);
      XFillRectangle(d, w, gc, 0, 228, 320, 12);
      XSetForeground(d, gc, 0xe0e0e0);
      for (int cell = 0; cell < 40; ++cell)
        if ((line * 7 + static_cast<uint32_t>(cell) * 13) % 5 < 3) XFillRectangle(d, w, gc, cell * 8, 230, 6, 8);
      XSync(d, False);  // one step at a time, as the server takes them
      ++steps_;
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> steps_{0};
  std::thread thread_;
};

// The display's refresh rate is unknown on X11: the capture paces at the profile's rate and
// never above the rate the encoder announced, however fast the screen changes.
TEST(DesktopCapturePacing, AScrollingTerminalGetsTheAnnouncedRate) {
  struct Case {
    uint32_t profile_fps, announced_fps, expected_fps;
  };
  for (const Case c : {Case{60, 30, 30}, Case{20, 30, 20}, Case{30, 0, 30}}) {
    SCOPED_TRACE(testing::Message() << "profile " << c.profile_fps << " announced " << c.announced_fps);
    CaptureRig rig("320x240x24");
    {
      std::lock_guard lock(rig.capture.quality()->lock);
      rig.capture.quality()->target.fps = c.profile_fps;
    }
    rig.capture.encoder_health()->encode_fps = c.announced_fps;
    ASSERT_TRUE(rig.capture.initialize());
    ASSERT_EQ(rig.capture.current_display().refresh_hz, 0u);
    ScrollingPainter painter(rig.xvfb.display());
    rig.capture.start();
    // A second of frames once the terminal runs (a frame's time is when it was delivered).
    const size_t warm = 5, count = warm + c.expected_fps;
    ASSERT_TRUE(rig.frames.wait_for_count(count + 1, kBound));
    rig.capture.stop();
    const auto frames = rig.frames.take();
    const double seconds = static_cast<double>(frames[count].delivered_us - frames[warm].delivered_us) / 1e6;
    const double fps = static_cast<double>(count - warm) / seconds;
    std::printf("profile %u fps, announced %u: %.2f frames per second, %llu scroll steps\n", c.profile_fps,
                c.announced_fps, fps, static_cast<unsigned long long>(painter.steps()));
    EXPECT_LE(fps, c.expected_fps * 1.05);
    // A loaded machine delivers some frames late, which only lowers the mean: most frames still
    // come one period apart, so the median interval shows the pacing rate.
    std::vector<int64_t> intervals;
    for (size_t i = warm + 1; i <= count; ++i)
      intervals.push_back(static_cast<int64_t>(frames[i].delivered_us - frames[i - 1].delivered_us));
    std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
    const double median_us = static_cast<double>(intervals[intervals.size() / 2]);
    const double period_us = 1e6 / c.expected_fps;
    EXPECT_GE(median_us, period_us * 0.9);
    EXPECT_LE(median_us, period_us * 1.25);
  }
}

// Frames may outlive the capture that made them (an encoder still holding one at teardown).
TEST(DesktopCapture, FramesOutliveTheCapture) {
  FramePtr kept;
  {
    CaptureRig rig("320x240x24", true);
    ASSERT_TRUE(rig.capture.initialize());
    rig.capture.start();
    rig.client.fill_window(0, 0, 40, 40, {10, 200, 10});
    // The first frame may be taken before the fill reaches the screen: keep one that shows it.
    const double green = test::bt709_limited({10, 200, 10}).y;
    ASSERT_TRUE(rig.held.wait_for_item(
        [&](const FramePtr& frame) { return std::abs(frame->picture().y[10 * 320 + 10] - green) <= 2.0; }, kBound,
        &kept));
    rig.held.take();
  }
  EXPECT_EQ(kept->picture().width, 320);
  EXPECT_NEAR(kept->picture().y[10 * 320 + 10], test::bt709_limited({10, 200, 10}).y, 2.0);
  kept.reset();
}

TEST(DesktopCaptureRecovery, ServerGoneStartsRecovery) {
  CaptureRig rig("320x240x24");
  ASSERT_TRUE(rig.capture.initialize());
  const uint64_t epoch = StaticDesktopVideo::epoch_of(rig.capture.static_video()->refresh_word.load());
  testing::internal::CaptureStderr();
  rig.capture.start();
  test::DeadDisplay dead(rig.xvfb);
  const bool recovering = CaptureRig::eventually([&] { return rig.capture.recovering(); });
  rig.capture.stop();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(recovering);
  EXPECT_NE(err.find("rtc_capture_recovering platform=windows\n"), std::string::npos) << err;
  // A capture reset: frames taken before it are of an old epoch.
  EXPECT_GT(StaticDesktopVideo::epoch_of(rig.capture.static_video()->refresh_word.load()), epoch);
}

// 12 s of failed reopening end the thread with `recovery_timed_out` set (slow: real time).
TEST(DesktopCaptureRecovery, DISABLED_ServerGoneForGoodTimesOut) {
  CaptureRig rig("320x240x24");
  ASSERT_TRUE(rig.capture.initialize());
  testing::internal::CaptureStderr();
  rig.capture.start();
  const auto killed = std::chrono::steady_clock::now();
  test::DeadDisplay dead(rig.xvfb);
  const bool timed_out = CaptureRig::eventually([&] { return rig.capture.recovery_timed_out(); });
  const auto took = std::chrono::steady_clock::now() - killed;
  rig.capture.stop();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(timed_out) << err;
  EXPECT_GE(took, 11900ms);
  EXPECT_EQ(err.find("rtc_capture_recovering platform=windows\n"), err.rfind("rtc_capture_recovering"));
  EXPECT_NE(err.find("rtc_capture_recovering platform=windows\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace m1

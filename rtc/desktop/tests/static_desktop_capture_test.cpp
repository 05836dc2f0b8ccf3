// An idle screen under a real X server with static video on and off: repeats every 500 ms, every
// 34 ms while a display switch is pending, one refinement per idle spell when the link allows,
// the host's one-shot key repeat; concurrent refresh requests are never lost.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "m1/desktop/desktop_capture.h"
#include "x11_fixture.h"

namespace m1 {
namespace static_capture_test {

using namespace std::chrono_literals;

constexpr auto kIdleBound = 30s;  // guards only: every wait ends on its event

// The capture's clock (the steady clock), in the record's milliseconds.
int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Seen {
  uint32_t kind;
  uint32_t capture_id;
  uint32_t generation;
  int64_t delivered_us;
  uint16_t switch_token = 0;
  uint32_t epoch = 0;
};

// One capture of the test server's screen; the peer is connected and its first refresh answered,
// so key repeats come only when asked for.
struct IdleCapture {
  IdleCapture(const std::string& display, bool static_video, bool keep_frames = false,
              std::shared_ptr<QualityProfile> profile = std::make_shared<QualityProfile>())
      : capture(std::move(profile), display), keep(keep_frames) {
    auto& sv = *capture.static_video();
    sv.enabled = static_video;  // before the thread starts
    capture.set_sink([this](const VideoFrame& f) {
      auto frame = std::dynamic_pointer_cast<const Nv12Frame>(f.native);
      if (!frame) return;
      if (keep) kept.put(frame);
      frames.put(Seen{frame->repeat_kind, frame->stamp.capture_id, frame->generation, f.timestamp_us,
                      frame->switch_token, StaticDesktopVideo::epoch_of(frame->refresh_snapshot)});
    });
  }
  ~IdleCapture() { capture.stop(); }
  bool start() {
    if (!capture.initialize()) return false;
    auto& sv = *capture.static_video();
    sv.set_connected(true);
    sv.clear_refresh(sv.refresh_word.load());
    capture.start();
    return true;
  }
  // The frames after the last fresh one, and that one.
  std::vector<Seen> since_last_fresh(Seen* fresh = nullptr) {
    const auto all = frames.peek();
    size_t last = all.size();
    for (size_t i = all.size(); i-- > 0;)
      if (all[i].kind == kFreshFrame) {
        last = i;
        break;
      }
    if (last == all.size()) return {};
    if (fresh) *fresh = all[last];
    return {all.begin() + static_cast<std::ptrdiff_t>(last) + 1, all.end()};
  }
  // Repeats of kind `kind` at least `after_us` after the last fresh frame.
  size_t count_since_fresh(uint32_t kind, int64_t after_us = 0) {
    Seen fresh{};
    size_t n = 0;
    for (const Seen& s : since_last_fresh(&fresh))
      n += s.kind == kind && s.delivered_us - fresh.delivered_us >= after_us;
    return n;
  }
  // Until `pred` holds; it is asked again at each delivered frame.
  template <typename F>
  bool eventually(F pred) {
    return frames.wait_until(pred, kIdleBound);
  }
  // The link the engine reports: fresh, direct, healthy, 20 Mbit/s, a short queue.
  void good_link() {
    auto& sv = *capture.static_video();
    std::lock_guard lock(sv.estimate_lock);
    sv.sample_ms = sv.queue_sample_ms = steady_now_ms();
    sv.bps = 20000000;
    sv.queue_ms = 2;
    sv.direct = sv.healthy = true;
  }

  DesktopCapture capture;
  std::atomic<bool> keep;
  test::Inbox<Seen> frames;
  test::Inbox<std::shared_ptr<const Nv12Frame>> kept;
};

std::vector<int64_t> intervals_us(const std::vector<Seen>& seen) {
  std::vector<int64_t> out;
  for (size_t i = 1; i < seen.size(); ++i) out.push_back(seen[i].delivered_us - seen[i - 1].delivered_us);
  return out;
}
int64_t median(std::vector<int64_t> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Two captures of one idle screen, one with static video: it repeats the screen every 500 ms
// counted from the change, the other sends nothing more than its one quiet repeat, until a
// refresh is asked for.
TEST(StaticDesktopCapture, AnIdleScreenIsRepeatedEveryHalfSecondOnlyWithStaticVideo) {
  testing_support::XvfbServer xvfb("320x240x24");
  test::X11Client client(xvfb.display());
  IdleCapture on(xvfb.display(), true), off(xvfb.display(), false);
  ASSERT_TRUE(on.start());
  ASSERT_TRUE(off.start());
  // Four static repeats: two seconds of an idle screen for both.
  ASSERT_TRUE(on.eventually([&] { return on.count_since_fresh(kRepeatFrame, 400000) >= 4; }));
  Seen fresh{};
  std::vector<Seen> repeats;
  for (const Seen& s : on.since_last_fresh(&fresh)) {
    EXPECT_EQ(s.capture_id, fresh.capture_id);
    EXPECT_EQ(s.generation, fresh.generation);
    EXPECT_NE(s.kind, kRefinementFrame);  // no estimate, no refinement
    EXPECT_NE(s.kind, kKeyRepeatFrame);   // no refresh asked for
    if (s.kind == kRepeatFrame && s.delivered_us - fresh.delivered_us >= 400000) repeats.push_back(s);
  }
  EXPECT_GE(fresh.generation, 1u);
  ASSERT_GE(repeats.size(), 4u);
  // Never early; a loaded machine may make them late.
  EXPECT_GE(repeats.front().delivered_us - fresh.delivered_us, 480000);
  const auto gaps = intervals_us(repeats);
  EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), 495000);
  EXPECT_LE(median(gaps), 650000);

  // Without static video: the fresh image and at most its quiet repeat soon after.
  Seen off_fresh{};
  const auto off_after = off.since_last_fresh(&off_fresh);
  EXPECT_LE(off_after.size(), 1u);
  for (const Seen& s : off_after) EXPECT_LE(s.delivered_us - off_fresh.delivered_us, 400000);
  EXPECT_EQ(off_fresh.generation, 0u);
  // A refresh still brings key repeats.
  off.capture.generate_key_frame();
  EXPECT_TRUE(off.eventually([&] { return off.count_since_fresh(kKeyRepeatFrame) >= 2; }));
}

// While a synchronised display switch is pending the viewer waits for the new display's token:
// the idle screen comes far more often, and a good link brings no refinement.
TEST(StaticDesktopCapture, APendingDisplaySwitchRepeatsQuicklyAndBlocksRefinement) {
  testing_support::XvfbServer xvfb("320x240x24");
  IdleCapture on(xvfb.display(), true);
  auto& sv = *on.capture.static_video();
  sv.display_pending = 1;
  ASSERT_TRUE(on.start());
  // Past the quiet repeat of the change (which comes whatever the switch).
  ASSERT_TRUE(on.eventually([&] {
    on.good_link();
    return on.count_since_fresh(kRepeatFrame, 200000) >= 10;
  }));
  Seen fresh{};
  std::vector<Seen> repeats;
  for (const Seen& s : on.since_last_fresh(&fresh)) {
    EXPECT_NE(s.kind, kRefinementFrame);
    if (s.kind == kRepeatFrame && s.delivered_us - fresh.delivered_us >= 200000) repeats.push_back(s);
  }
  const auto gaps = intervals_us(repeats);
  EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), 33000);
  // The capture asks at each turn (a 16 ms acquisition): the first turn past 34 ms.
  EXPECT_LE(median(gaps), 120000);
  // The switch done: back to 500 ms.
  sv.display_pending = 0;
  const size_t before = on.frames.size();
  // One decided before the flag went may still come, and a refinement may follow at once.
  ASSERT_TRUE(on.eventually([&] { return on.frames.size() >= before + 4; }));
  const auto all = on.frames.peek();
  const std::vector<Seen> later(all.begin() + static_cast<std::ptrdiff_t>(before) + 1,
                                all.begin() + static_cast<std::ptrdiff_t>(before) + 4);
  for (const int64_t gap : intervals_us(later)) EXPECT_GE(gap, 495000);
}

// A good link during the idle spell brings one refinement of the held image between 450 and 900 ms
// after its change; a new change brings the next one, of the new image.
TEST(StaticDesktopCapture, OneRefinementPerIdleSpellWhenTheLinkAllows) {
  testing_support::XvfbServer xvfb("320x240x24");
  test::X11Client client(xvfb.display());
  IdleCapture on(xvfb.display(), true);
  ASSERT_TRUE(on.start());
  auto refined_then_repeated = [&] {
    on.good_link();
    return on.count_since_fresh(kRefinementFrame) >= 1 && on.count_since_fresh(kRepeatFrame, 1000000) >= 2;
  };
  std::vector<uint32_t> refined_generations;
  uint32_t previous_fresh = 0;
  for (int spell = 0; spell < 2; ++spell) {
    SCOPED_TRACE(spell);
    if (spell == 1) {
      client.fill_window(20, 20, 60, 60, {200, 40, 40});
      ASSERT_TRUE(on.eventually([&] {
        Seen latest{};
        on.since_last_fresh(&latest);
        return latest.capture_id != previous_fresh;
      }));
    }
    ASSERT_TRUE(on.eventually(refined_then_repeated));
    Seen fresh{};
    const auto after = on.since_last_fresh(&fresh);
    previous_fresh = fresh.capture_id;
    size_t refinements = 0;
    for (const Seen& s : after) {
      if (s.kind != kRefinementFrame) continue;
      ++refinements;
      EXPECT_EQ(s.capture_id, fresh.capture_id);
      EXPECT_EQ(s.generation, fresh.generation);
      EXPECT_GE(s.delivered_us - fresh.delivered_us, 440000);
      refined_generations.push_back(s.generation);
    }
    EXPECT_EQ(refinements, 1u);
  }
  ASSERT_EQ(refined_generations.size(), 2u);
  EXPECT_GT(refined_generations[1], refined_generations[0]);
}

// The host's one-shot request (the link budget changed size or rate): a key repeat of the held
// image at the next idle turn, once.
TEST(StaticDesktopCapture, TheHostsRequestBringsOneKeyRepeat) {
  testing_support::XvfbServer xvfb("320x240x24");
  IdleCapture on(xvfb.display(), true);
  auto& sv = *on.capture.static_video();
  ASSERT_TRUE(on.start());
  ASSERT_TRUE(on.eventually([&] { return on.count_since_fresh(kRepeatFrame, 400000) >= 1; }));
  sv.refresh_now = 1;
  ASSERT_TRUE(on.eventually([&] { return on.count_since_fresh(kKeyRepeatFrame) >= 1; }));
  EXPECT_EQ(sv.refresh_now.load(), 0);
  // Repeats go on, counted from the key repeat; no second key repeat.
  const size_t before = on.count_since_fresh(kRepeatFrame);
  ASSERT_TRUE(on.eventually([&] { return on.count_since_fresh(kRepeatFrame) >= before + 2; }));
  EXPECT_EQ(on.count_since_fresh(kKeyRepeatFrame), 1u);
}

// Repeats the encoder still holds keep their image alive after the capture is gone, and stopping
// while quick repeats are under way is safe.
TEST(StaticDesktopCapture, RepeatsOutliveTheCaptureStoppedWhileTheyFlow) {
  testing_support::XvfbServer xvfb("320x240x24");
  std::vector<std::shared_ptr<const Nv12Frame>> kept;
  {
    IdleCapture on(xvfb.display(), true, true);
    on.capture.static_video()->display_pending = 1;
    ASSERT_TRUE(on.start());
    ASSERT_TRUE(on.eventually([&] { return on.count_since_fresh(kRepeatFrame) >= 3; }));
    on.capture.stop();  // mid-stream
    kept = on.kept.take();
  }
  ASSERT_GE(kept.size(), 4u);
  for (const auto& frame : kept) {
    EXPECT_EQ(frame->picture().width, 320);
    EXPECT_TRUE(frame->repeat_kind != kRepeatFrame || frame->repeated_frame);
  }
  kept.clear();
}

// A one-shot request made before a new image is answered by that image: no key repeat follows it.
TEST(StaticDesktopCapture, ANewImageAnswersTheHostsPendingRequest) {
  testing_support::XvfbServer xvfb("320x240x24");
  IdleCapture on(xvfb.display(), true);
  auto& sv = *on.capture.static_video();
  sv.refresh_now = 1;  // before the first image
  ASSERT_TRUE(on.start());
  ASSERT_TRUE(on.eventually([&] { return on.count_since_fresh(kRepeatFrame, 400000) >= 1; }));
  EXPECT_EQ(sv.refresh_now.load(), 0);
  for (const Seen& s : on.frames.peek()) EXPECT_NE(s.kind, kKeyRepeatFrame);
}

// New images are counted while static video or LAN cadence is on; a capture reset (here a
// synchronised switch to the same display) counts one more, so that what was held before it is of
// an older generation than anything after it, and starts a new epoch.
TEST(StaticDesktopCapture, GenerationsCountUnderLanModeAndAcrossAReset) {
  testing_support::XvfbServer xvfb("320x240x24");
  {
    auto lan = std::make_shared<QualityProfile>();
    lan->target.lan_mode = true;
    IdleCapture cadence(xvfb.display(), false, false, lan);
    ASSERT_TRUE(cadence.start());
    Seen first{};
    ASSERT_TRUE(cadence.frames.wait_for_item([](const Seen& s) { return s.kind == kFreshFrame; }, kIdleBound, &first));
    EXPECT_GE(first.generation, 1u);
  }
  IdleCapture on(xvfb.display(), true);
  ASSERT_TRUE(on.start());
  Seen before{};
  ASSERT_TRUE(on.frames.wait_for_item([](const Seen& s) { return s.kind == kFreshFrame; }, kIdleBound, &before));
  ASSERT_TRUE(on.capture.request_display_switch(on.capture.current_display().id, 1));
  Seen after{};
  ASSERT_TRUE(on.frames.wait_for_item([](const Seen& s) { return s.kind == kFreshFrame && s.switch_token == 1; },
                                      kIdleBound, &after));
  for (const Seen& s : on.frames.peek())
    if (s.kind == kFreshFrame && s.switch_token == 0) before = s;  // the last image before the switch
  EXPECT_EQ(after.generation, before.generation + 2);
  EXPECT_EQ(after.epoch, before.epoch + 1);
  // Repeats after the switch are of the new image only.
  ASSERT_TRUE(
      on.frames.wait_for_item([](const Seen& s) { return s.kind == kRepeatFrame && s.switch_token == 1; }, kIdleBound));
  for (const Seen& s : on.frames.peek())
    if (s.switch_token == 1) {
      EXPECT_EQ(s.generation, after.generation);
    }
}

// Without static video a frame is held only while a refresh is pending: once the refresh is
// answered, the next request takes the desktop afresh instead of repeating the old picture.
TEST(StaticDesktopCapture, WithoutStaticVideoAnAnsweredRefreshReleasesTheHeldPicture) {
  testing_support::XvfbServer xvfb("320x240x24");
  IdleCapture off(xvfb.display(), false);
  auto& sv = *off.capture.static_video();
  sv.stats_log = true;  // the idle-turn counter tells when the capture has seen the answer
  ASSERT_TRUE(off.start());
  off.capture.generate_key_frame();
  ASSERT_TRUE(off.frames.wait_for_item([](const Seen& s) { return s.kind == kKeyRepeatFrame; }, kIdleBound));
  // The encoder answers the refresh.
  const uint64_t word = sv.refresh_word.load();
  ASSERT_TRUE(StaticDesktopVideo::refresh_pending(word));
  ASSERT_TRUE(sv.clear_refresh(word));
  const uint32_t idle = sv.counters[StaticDesktopVideo::kDxgiIdle].load();
  // Two idle turns of the capture after the answer (they deliver nothing: wait on the count).
  for (uint32_t n = idle; n < idle + 2;) {
    sv.counters[StaticDesktopVideo::kDxgiIdle].wait(n);
    n = sv.counters[StaticDesktopVideo::kDxgiIdle].load();
  }
  const size_t mark = off.frames.size();
  const uint32_t held_id = off.frames.peek().back().capture_id;
  off.capture.generate_key_frame();
  Seen next{};
  ASSERT_TRUE(off.eventually([&] {
    const auto all = off.frames.peek();
    for (size_t i = mark; i < all.size(); ++i)
      if (all[i].kind != kRepeatFrame) {
        next = all[i];
        return true;
      }
    return false;
  }));
  EXPECT_EQ(next.kind, kFreshFrame);
  EXPECT_NE(next.capture_id, held_id);
}

// Requests, connection changes and answered refreshes from several threads at once: every request
// is counted, and one made after the last answer is still pending.
TEST(StaticDesktopVideoWord, ConcurrentRequestsAreNeverLost) {
  StaticDesktopVideo sv;
  constexpr uint32_t kThreads = 4, kRequests = 20000, kToggles = 2000;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> cleared{0};
  std::atomic<uint64_t> last_cleared{0};  // the request counter of the last refresh answered
  std::thread answerer([&] {
    // As the encoder does: a key frame made from a snapshot with a pending refresh clears it only
    // while nothing newer came in.
    while (!done) {
      const uint64_t snapshot = sv.refresh_word.load();
      if (StaticDesktopVideo::refresh_pending(snapshot) && sv.clear_refresh(snapshot)) {
        ++cleared;
        last_cleared = (snapshot >> 2) & 0x3FFFFFFFu;
      }
    }
  });
  std::vector<std::thread> requesters;
  for (uint32_t t = 0; t < kThreads; ++t)
    requesters.emplace_back([&] {
      for (uint32_t i = 0; i < kRequests; ++i) sv.request_refresh();
    });
  std::thread toggler([&] {
    for (uint32_t i = 0; i < kToggles; ++i) sv.set_connected(i % 2 == 0);
  });
  for (auto& t : requesters) t.join();
  toggler.join();
  done = true;
  answerer.join();
  const uint64_t word = sv.refresh_word.load();
  const uint64_t counter = (word >> 2) & 0x3FFFFFFFu;
  EXPECT_EQ(counter, kThreads * kRequests + kToggles);
  // Pending exactly when a request came after the last answer.
  EXPECT_EQ(StaticDesktopVideo::refresh_pending(word), counter != last_cleared.load());
  EXPECT_FALSE(StaticDesktopVideo::connected(word));  // the last toggle disconnected
  EXPECT_EQ(StaticDesktopVideo::epoch_of(word), 1u);
  EXPECT_GT(cleared.load(), 0u);
  sv.request_refresh();
  EXPECT_FALSE(sv.clear_refresh(word));  // a stale snapshot clears nothing
  EXPECT_TRUE(StaticDesktopVideo::refresh_pending(sv.refresh_word.load()));
}

}  // namespace static_capture_test
}  // namespace m1

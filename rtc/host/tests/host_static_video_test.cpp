// The host's capture seam over a real X server with static video on: a synchronised display
// switch makes the idle screen come quickly until the viewer acknowledges it, and the host's
// one-shot refresh brings a key repeat only when static video is on.

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/inbox.h"
#include "m1/desktop/desktop_capture.h"
#include "m1/host/display_controller.h"
#include "m1/host/host_capture.h"

namespace m1::host {
namespace {

using namespace std::chrono_literals;

constexpr auto kSeamBound = 30s;  // guards only

struct Delivered {
  uint32_t kind;
  int64_t at_us;
};

class HostStaticVideo : public ::testing::Test {
 protected:
  HostStaticVideo() : capture(make_host_capture(std::make_shared<m1::QualityProfile>(), xvfb.display())) {
    capture->video_source()->set_sink([this](const m1::VideoFrame& f) {
      auto frame = std::dynamic_pointer_cast<const m1::Nv12Frame>(f.native);
      if (!frame) return;
      frames.put({frame->repeat_kind, f.timestamp_us});
    });
  }
  ~HostStaticVideo() override { capture->stop(); }
  void start() {
    auto& sv = *capture->static_video();
    sv.enabled = true;
    ASSERT_TRUE(capture->initialize());
    sv.set_connected(true);
    sv.clear_refresh(sv.refresh_word.load());
    capture->start();
  }
  size_t count(uint32_t kind, size_t from = 0) {
    size_t n = 0;
    for (const auto& d : since(from)) n += d.kind == kind;
    return n;
  }
  size_t size() { return frames.size(); }
  std::vector<Delivered> since(size_t from) {
    const auto all = frames.peek();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  // Until `pred` holds; it is asked again at each delivered frame.
  template <typename F>
  bool eventually(F pred) {
    return frames.wait_until(pred, kSeamBound);
  }

  testing_support::XvfbServer xvfb{"320x240x24"};
  std::unique_ptr<HostCapture> capture;
  testing_support::Inbox<Delivered> frames;
};

TEST_F(HostStaticVideo, ASynchronisedSwitchRepeatsQuicklyUntilAcknowledged) {
  std::vector<std::string> sent;
  DisplayController display(
      *capture,
      [&](std::string_view text) {
        sent.emplace_back(text);
        return true;
      },
      [](bool, std::optional<uint32_t>) {});
  start();
  auto& sv = *capture->static_video();
  ASSERT_TRUE(eventually([&] { return count(m1::kFreshFrame) >= 1; }));
  display.handle_text("display\tselect_sync\t0");
  EXPECT_EQ(sv.display_pending.load(), 1);
  // The capture re-opens the display and repeats the idle screen far faster than every 500 ms.
  ASSERT_TRUE(eventually([&] { return capture->applied_token() == 1; }));
  const size_t mark = size();
  ASSERT_TRUE(eventually([&] { return count(m1::kRepeatFrame, mark) >= 8; }));
  std::vector<Delivered> repeats;
  for (const auto& d : since(mark))
    if (d.kind == m1::kRepeatFrame) repeats.push_back(d);
  const int64_t span = repeats.back().at_us - repeats.front().at_us;
  EXPECT_LT(span / static_cast<int64_t>(repeats.size() - 1), 250000);
  // The viewer saw the new display: back to the idle pace.
  display.handle_text("display\tack\t1\t0");
  EXPECT_EQ(sv.display_pending.load(), 0);
  EXPECT_EQ(sent.back().rfind("display\tlist\t0\t1\t", 0), 0u) << sent.back();
}

TEST_F(HostStaticVideo, TheOneShotRefreshNeedsStaticVideo) {
  // Off: the request is ignored and the refresh word stays as it was.
  auto& sv = *capture->static_video();
  const uint64_t word = sv.refresh_word.load();
  capture->refresh_now();
  EXPECT_EQ(sv.refresh_now.load(), 0);
  EXPECT_EQ(sv.refresh_word.load(), word);
  // On: the next idle turn sends a key repeat.
  start();
  ASSERT_TRUE(eventually([&] { return count(m1::kFreshFrame) >= 1; }));
  capture->refresh_now();
  ASSERT_TRUE(eventually([&] { return count(m1::kKeyRepeatFrame) >= 1; }));
  EXPECT_EQ(sv.refresh_now.load(), 0);
}

}  // namespace
}  // namespace m1::host

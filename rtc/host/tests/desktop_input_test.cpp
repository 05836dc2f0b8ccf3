// The injector's queueing, gate and release rules, over a backend that records what reaches it
// and can hold the input thread inside an injection.

#include "m1/host/desktop_input.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace m1::host;
using namespace std::chrono_literals;

class Recorder final : public InputBackend {
 public:
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    bool hold = false;     // the next injection waits until released
    bool holding = false;  // an injection is waiting
  };
  explicit Recorder(Shared& s) : s_(s) {}
  Rect desktop() override { return {0, 0, 3840, 1080}; }
  void move(int32_t x, int32_t y) override { add("move " + std::to_string(x) + " " + std::to_string(y)); }
  void button(unsigned b, bool down) override { add("button " + std::to_string(b) + (down ? " down" : " up")); }
  void key(uint32_t keycode, bool down) override { add("key " + std::to_string(keycode) + (down ? " down" : " up")); }
  uint32_t keycode_for_keysym(uint32_t keysym) override { return keysym == 0xffeb ? 133 : 0; }
  void reset_idle() override {}
  void flush() override {}

 private:
  void add(std::string e) {
    std::unique_lock lock(s_.lock);
    if (s_.hold) {
      s_.holding = true;
      s_.changed.notify_all();
      s_.changed.wait(lock, [&] { return !s_.hold; });
      s_.holding = false;
    }
    s_.events.push_back(std::move(e));
    s_.changed.notify_all();
  }
  Shared& s_;
};

std::vector<uint8_t> rec(uint8_t kind, uint32_t seq, uint16_t a = 0, uint16_t b = 0, uint8_t flags = 0, int16_t t0 = 0,
                         int16_t t1 = 0) {
  InputRecord r;
  r.kind = kind;
  r.flags = flags;
  r.sequence = seq;
  r.a = a;
  r.b = b;
  r.tail[0] = t0 & 0xff;
  r.tail[1] = (t0 >> 8) & 0xff;
  r.tail[2] = t1 & 0xff;
  r.tail[3] = (t1 >> 8) & 0xff;
  const auto bytes = encode_input_record(r);
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + (kind == 1 ? 12 : 20));
}

class DesktopInputTest : public ::testing::Test {
 protected:
  DesktopInputTest()
      : input(std::make_unique<Recorder>(shared), [this](std::string_view t) {
          std::lock_guard lock(shared.lock);
          diagnostics += t;
        }) {
    input.follow_display({0, 0, 1920, 1080});  // the left one of two displays
  }
  void submit(const std::vector<uint8_t>& r) { input.submit(r.data(), r.size()); }
  // Waits until `n` events arrived; the thread has then also left the injections before them.
  std::vector<std::string> events(size_t n) {
    std::unique_lock lock(shared.lock);
    EXPECT_TRUE(shared.changed.wait_for(lock, 10s, [&] { return shared.events.size() >= n; }))
        << "only " << shared.events.size() << " of " << n << " events";
    return shared.events;
  }
  // Holds the input thread inside the injection of `r` (its first event), so later records queue.
  void hold_inside(const std::vector<uint8_t>& r) {
    {
      std::lock_guard lock(shared.lock);
      shared.hold = true;
    }
    submit(r);
    std::unique_lock lock(shared.lock);
    ASSERT_TRUE(shared.changed.wait_for(lock, 10s, [&] { return shared.holding; }));
  }
  void let_go() {
    std::lock_guard lock(shared.lock);
    shared.hold = false;
    shared.changed.notify_all();
  }
  // A marker through the whole path: once it arrives, everything submitted before it has been handled.
  std::vector<std::string> settle(uint32_t seq) {
    submit(rec(4, seq, 65535, 65535));
    auto all = until_last("button 3 down");
    all.resize(all.size() - 2);  // the marker's move and press
    submit(rec(5, seq + 1, 65535, 65535));
    until_last("button 3 up");
    return all;
  }
  std::vector<std::string> until_last(const std::string& event) {
    std::unique_lock lock(shared.lock);
    EXPECT_TRUE(shared.changed.wait_for(lock, 10s, [&] {
      return shared.events.size() >= 2 && shared.events.back() == event;
    })) << event;
    return shared.events;
  }
  // Only what came after the last marker's release.
  static std::vector<std::string> after_marker(const std::vector<std::string>& all) {
    for (size_t i = all.size(); i > 0; --i)
      if (all[i - 1] == "button 3 up") return std::vector<std::string>(all.begin() + static_cast<long>(i), all.end());
    return all;
  }

  Recorder::Shared shared;
  std::string diagnostics;
  DesktopInput input;
};

TEST_F(DesktopInputTest, MovesCoalesceAndNeverOvertakeInjectedReliableEvents) {
  hold_inside(rec(2, 1, 0, 0));
  submit(rec(1, 10, 32768, 0));
  submit(rec(1, 9, 0, 0));  // older than the pending move: dropped
  submit(rec(1, 11, 65535, 65535));
  let_go();
  auto e = settle(100);
  EXPECT_EQ(e, (std::vector<std::string>{"move 0 0", "button 1 down", "move 1919 1079"}));

  // A move numbered before a reliable event that was already taken is not injected.
  hold_inside(rec(3, 200, 0, 0));
  submit(rec(1, 150, 100, 100));
  let_go();
  e = after_marker(settle(300));
  EXPECT_EQ(e, (std::vector<std::string>{"move 0 0", "button 1 up"}));
}

TEST_F(DesktopInputTest, FullQueueTurnsAnUpIntoReleaseAllAndRefusesOthers) {
  hold_inside(rec(7, 1, 0x41, 0x1E));  // A held down
  for (uint32_t i = 0; i < DesktopInput::kQueueLimit; ++i) submit(rec(6, 2 + i, 0, 0));
  submit(rec(7, 100, 0x42, 0x30));  // a key-down on a full queue is dropped
  EXPECT_EQ(diagnostics, "M1 reliable input queue exhausted\n");
  submit(rec(8, 101, 0x43, 0x2E));  // a key-up empties the queue for a release-all
  let_go();
  auto e = settle(1000);
  EXPECT_EQ(e, (std::vector<std::string>{"key 38 down", "key 38 up"}));
}

TEST_F(DesktopInputTest, ReliableMovesCoalesceInPlace) {
  hold_inside(rec(2, 1, 0, 0));
  submit(rec(14, 2, 0, 65535));
  submit(rec(14, 3, 65535, 0));
  let_go();
  auto e = settle(10);
  EXPECT_EQ(e, (std::vector<std::string>{"move 0 0", "button 1 down", "move 1919 0"}));
}

TEST_F(DesktopInputTest, ClosingTheGateReleasesKeysThenButtonsWithoutPosition) {
  submit(rec(7, 1, 0x41, 0x1E));
  submit(rec(7, 2, 0x5B, 0xE05B, 1));  // Super by its symbol
  submit(rec(2, 3, 32768, 32768));
  events(4);
  input.set_active(false, std::nullopt);
  auto e = events(7);
  EXPECT_EQ(std::vector<std::string>(e.begin() + 4, e.end()),
            (std::vector<std::string>{"key 38 up", "key 133 up", "button 1 up"}));
  submit(rec(2, 4, 0, 0));  // the gate is closed: dropped
  input.set_active(true, 10);
  submit(rec(2, 9, 0, 0));  // not newer than the minimum: dropped
  e = settle(11);
  EXPECT_EQ(e.size(), 7u) << ::testing::PrintToString(e);
}

TEST_F(DesktopInputTest, WheelClicksPer120UnitsKeepingTheRestPerAxis) {
  submit(rec(6, 1, 1, static_cast<uint16_t>(-2)));   // -12 horizontal, -24 vertical: no click yet
  submit(rec(6, 2, 0, 12));                          // vertical 120 - 24 = 96: still none
  submit(rec(6, 3, 0, 3));                           // 132: one click up, 12 kept
  submit(rec(6, 4, static_cast<uint16_t>(-19), 0));  // horizontal -12 + 228 = 216: one click right
  submit(rec(13, 6, 65535, 0, 0, -336, 0));          // 96 - 336: a move, then two clicks left
  submit(rec(13, 8, 0, 0, 0, 0, 0));                 // nothing at all, not even the move
  auto e = settle(20);
  EXPECT_EQ(e, (std::vector<std::string>{"button 4 down", "button 4 up", "button 7 down", "button 7 up", "move 1919 0",
                                         "button 6 down", "button 6 up", "button 6 down", "button 6 up"}));
}

TEST_F(DesktopInputTest, ExtremeWheelRecordsTurnAtMostTheBoundAndKeepOnlyTheRestUnderANotch) {
  const auto clicks = [](unsigned button, int32_t n) {
    std::vector<std::string> e;
    for (int32_t i = 0; i < n; ++i) {
      e.push_back("button " + std::to_string(button) + " down");
      e.push_back("button " + std::to_string(button) + " up");
    }
    return e;
  };
  // -393216 down, -393204 left: 3276 notches each without the bound; -96 and -84 are kept.
  submit(rec(6, 1, 32767, static_cast<uint16_t>(-32768)));
  // 32767 right, -32768 down: -84 + 32767 keeps 43, -96 - 32768 keeps -104.
  submit(rec(13, 2, 0, 0, 0, 32767, -32768));
  submit(rec(6, 3, static_cast<uint16_t>(-7), 2));  // 43 + 84 = 127: one click right; -104 + 24: none
  const auto e = settle(10);
  std::vector<std::string> want = clicks(5, DesktopInput::kMaxWheelNotches);
  for (const auto& part :
       {clicks(6, DesktopInput::kMaxWheelNotches), std::vector<std::string>{"move 0 0"},
        clicks(5, DesktopInput::kMaxWheelNotches), clicks(7, DesktopInput::kMaxWheelNotches), clicks(7, 1)})
    want.insert(want.end(), part.begin(), part.end());
  EXPECT_EQ(e, want);
}

TEST_F(DesktopInputTest, PositionsFollowTheDisplay) {
  input.follow_display({1920, 0, 3840, 1080});
  submit(rec(1, 1, 0, 32768));
  auto e = events(1);
  EXPECT_EQ(e[0], "move 1920 540");
}

}  // namespace

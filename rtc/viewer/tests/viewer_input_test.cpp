// The viewer's input rules on an injected clock and timer: pointer mapping, move pacing, buttons
// and wheels, the key writer, shortcuts and the input reset.

#include "m1/viewer/viewer_input.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

#include "m1/viewer/viewer_session.h"

namespace {

using namespace m1::viewer;

struct Record {
  uint8_t kind = 0, flags = 0;
  uint32_t seq = 0;
  int a = 0, b = 0;  // unsigned 16-bit for positions, as sent
  size_t size = 0;
  std::vector<uint8_t> tail;
  int64_t at_us = 0;
};

class FakePort final : public ViewerInputPort {
 public:
  bool send_input(const uint8_t* d, size_t n) override {
    Record r;
    EXPECT_EQ(d[0] | (d[1] << 8), kInputMagic);
    r.kind = d[2];
    r.flags = d[3];
    r.seq = d[4] | (d[5] << 8) | (d[6] << 16) | (static_cast<uint32_t>(d[7]) << 24);
    r.a = d[8] | (d[9] << 8);
    r.b = d[10] | (d[11] << 8);
    r.size = n;
    r.tail.assign(d + 12, d + n);
    r.at_us = now;
    records.push_back(r);
    return engine;
  }
  int64_t now_us() override { return now; }
  uint64_t sender_time_us() override { return 0x0102030405060708ull; }
  bool arm_move_timer(int64_t delay) override {
    EXPECT_GT(delay, 0);
    if (!timer_works) return false;
    due = now + delay;
    return true;
  }
  void disarm_move_timer() override { due.reset(); }
  InputView input_view() override { return view; }
  bool overlay_hit_test(int x, int y) override { return x < overlay_width && y < 40; }
  bool overlay_pointer_moved(int x, int y, bool) override { return overlay_hit_test(x, y); }
  int overlay_open_page() override { return page; }
  void overlay_close_menu() override {
    page = 0;
    ++menu_closes;
  }
  void run_command(int command) override { commands.push_back(command); }
  void release_capture() override { ++capture_releases; }

  // Runs the clock to `t`, firing the pacing timer on the way as the program's loop would.
  void advance_to(int64_t t, ViewerInput& input) {
    while (due && *due <= t) {
      now = *due;
      due.reset();
      input.on_move_timer();
    }
    now = t;
  }
  std::vector<Record> of_kind(uint8_t kind) const {
    std::vector<Record> out;
    for (const auto& r : records)
      if (r.kind == kind) out.push_back(r);
    return out;
  }

  InputView view = [] {
    InputView v;
    v.client_width = 1000;
    v.client_height = 500;
    v.video_rect = {0.25f, 0, 0.5f, 1};  // x 250..749
    v.remote_width = 1920;
    v.remote_height = 1080;
    v.video_valid = true;
    v.flows = true;
    return v;
  }();
  int64_t now = 1'000'000;
  std::optional<int64_t> due;
  bool timer_works = true, engine = true;
  int overlay_width = 0;  // the overlay's toolbar: x below this, y below 40
  int page = 0, menu_closes = 0, capture_releases = 0;
  std::vector<int> commands;
  std::vector<Record> records;
};

class Input : public ::testing::Test {
 protected:
  KeyInput key(uint16_t vk, bool down, uint32_t mods = 0, bool repeat = false, uint8_t scan = 0x32,
               bool extended = false) {
    KeyInput k;
    k.vk = vk;
    k.scan = scan;
    k.extended = extended;
    k.down = down;
    k.repeat = repeat;
    k.modifiers = mods;
    return k;
  }
  FakePort port;
  ViewerInput input{port};
};

TEST(PointerMapping, AxesAndTheVideoRectangle) {
  struct Case {
    const char* what;
    int value, dst_off, dst_len, src_off, src_len, remote, want;
  } cases[] = {
      {"fit: left edge", 250, 250, 500, 0, 1920, 1920, 0},
      {"fit: right edge", 749, 250, 500, 0, 1920, 1920, 65535},
      {"fit: left of the video clamps", 100, 250, 500, 0, 1920, 1920, 0},
      {"fit: right of the window clamps", 5000, 250, 500, 0, 1920, 1920, 65535},
      // 1:1 scrolled to the middle: the video's left edge is the source window's, not 0.
      {"1:1 middle: left edge", 0, 0, 960, 480, 960, 1920, 16392},
      {"1:1 middle: right edge", 959, 0, 960, 480, 960, 1920, 49143},
      {"one pixel wide: the middle", 77, 50, 1, 0, 1920, 1920, 32768},
      // (0 * 0 + 1) * 65535 / 6 = 10922.5: halves go away from zero, not to the even one.
      {"half rounds away from zero", 3, 0, 5, 1, 1, 7, 10923},
      {"remote of one pixel", 10, 0, 100, 0, 1, 1, 0},
      {"empty destination", 10, 0, 0, 0, 100, 100, 0},
      {"empty source", 10, 0, 100, 0, 0, 100, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(map_axis(c.value, c.dst_off, c.dst_len, c.src_off, c.src_len, c.remote), c.want) << c.what;

  InputView v;
  v.client_width = 960;
  v.client_height = 540;
  v.remote_width = 1920;
  v.remote_height = 1080;
  v.source_window = {0.25f, 0.25f, 0.5f, 0.5f};
  v.video_valid = true;
  EXPECT_EQ(map_pointer(v, 0, 0), (std::pair<int, int>{16392, 16399}));
  EXPECT_EQ(map_pointer(v, 959, 539), (std::pair<int, int>{49143, 49136}));

  // x0 = round(4 × 0.125) = 1 and width round(4 × 0.375) = 2: halves away from zero.
  v.client_width = 4;
  v.video_rect = {0.125f, 0, 0.375f, 1};
  const std::pair<int, bool> inside[] = {{0, false}, {1, true}, {2, true}, {3, false}};
  for (auto [x, in] : inside) EXPECT_EQ(pointer_in_video(v, x, 10), in) << x;
  v.video_valid = false;
  EXPECT_FALSE(pointer_in_video(v, 1, 10));
}

TEST_F(Input, MovesArePacedToOneIn5msAndTheLastPointIsSent) {
  // 1000 motions over one second, 1 ms apart, moving right across the video.
  for (int i = 0; i < 1000; ++i) {
    port.advance_to(1'000'000 + i * 1000, input);
    input.on_mouse_move(250 + i / 2, 100 + i % 300);
  }
  port.advance_to(3'000'000, input);
  const auto moves = port.of_kind(1);
  ASSERT_EQ(moves.size(), port.records.size());
  EXPECT_LE(moves.size(), 201u);
  EXPECT_GE(moves.size(), 190u);
  for (size_t i = 1; i < moves.size(); ++i) {
    EXPECT_GE(moves[i].at_us - moves[i - 1].at_us, kMoveIntervalUs) << i;
    EXPECT_EQ(moves[i].seq, moves[i - 1].seq + 1);
    EXPECT_EQ(moves[i].size, 12u);
  }
  EXPECT_EQ(std::pair(moves.back().a, moves.back().b), map_pointer(port.view, 250 + 999 / 2, 100 + 999 % 300));
  EXPECT_FALSE(port.due);

  // Without a timer the move goes at once.
  port.timer_works = false;
  input.on_mouse_move(290, 300);  // the interval has passed: at once
  port.advance_to(port.now + 1000, input);
  input.on_mouse_move(300, 300);
  EXPECT_EQ(port.of_kind(1).size(), moves.size() + 2);
  EXPECT_EQ(port.records.back().kind, 1);
  EXPECT_EQ(std::pair(port.records.back().a, port.records.back().b), map_pointer(port.view, 300, 300));
  EXPECT_FALSE(input.move_pending());
}

TEST_F(Input, ButtonsSendThePendingMoveFirstAndDragsClampToTheVideo) {
  input.on_mouse_move(300, 100);  // first move: at once
  port.advance_to(port.now + 1000, input);
  input.on_mouse_move(400, 200);  // pending behind the timer
  ASSERT_TRUE(port.due);
  input.on_mouse_button(PointerButton::kLeft, true, 400, 200);
  EXPECT_FALSE(port.due);
  ASSERT_EQ(port.records.size(), 3u);
  EXPECT_EQ(port.records[1].kind, 1);
  EXPECT_EQ(port.records[2].kind, 2);
  EXPECT_EQ(port.records[2].size, 20u);
  EXPECT_EQ(std::pair(port.records[1].a, port.records[1].b), std::pair(port.records[2].a, port.records[2].b));
  EXPECT_EQ(port.records[2].tail, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));

  // Dragged out of the window: moves keep going, clamped to the video's edge; the up is sent.
  port.advance_to(port.now + 10'000, input);
  input.on_mouse_move(-50, 2000);
  EXPECT_EQ(port.records.back().kind, 1);
  EXPECT_EQ(std::pair(port.records.back().a, port.records.back().b), (std::pair<int, int>{0, 65535}));
  input.on_mouse_button(PointerButton::kLeft, false, 1200, -5);
  EXPECT_EQ(port.records.back().kind, 3);
  EXPECT_EQ(std::pair(port.records.back().a, port.records.back().b), (std::pair<int, int>{65535, 0}));
  EXPECT_EQ(port.capture_releases, 1);
  // Without a button held the pointer outside the video sends nothing.
  const size_t before = port.records.size();
  port.advance_to(port.now + 10'000, input);
  input.on_mouse_move(100, 100);
  EXPECT_EQ(port.records.size(), before);

  // Each button's kinds; an up whose down was never sent is dropped.
  struct Case {
    PointerButton button;
    uint8_t down, up;
  } cases[] = {{PointerButton::kLeft, 2, 3}, {PointerButton::kRight, 4, 5}, {PointerButton::kMiddle, 9, 10}};
  for (const auto& c : cases) {
    input.on_mouse_button(c.button, false, 500, 250);
    EXPECT_EQ(port.records.size(), before);
    input.on_mouse_button(c.button, true, 500, 250);
    input.on_mouse_button(c.button, false, 500, 250);
    ASSERT_EQ(port.records.size(), before + 2);
    EXPECT_EQ(port.records[before].kind, c.down);
    EXPECT_EQ(port.records[before + 1].kind, c.up);
    port.records.resize(before);
  }

  // The overlay takes its clicks; with a menu open a click only closes it.
  port.overlay_width = 600;
  input.on_mouse_button(PointerButton::kLeft, true, 500, 10);
  port.page = m1::kCmdQualityPage;
  input.on_mouse_button(PointerButton::kLeft, true, 700, 250);
  EXPECT_EQ(port.menu_closes, 1);
  EXPECT_EQ(port.records.size(), before);
  EXPECT_FALSE(input.buttons_held());
}

TEST_F(Input, ALayoutChangeBlocksThePointerUntilTheNewFramesLayout) {
  input.on_mouse_button(PointerButton::kLeft, true, 500, 250);
  input.on_mouse_move(510, 250);
  port.advance_to(port.now + 1000, input);
  input.on_mouse_move(520, 250);  // pending
  port.records.clear();
  input.on_layout_change();
  // Held buttons are released on the peer; the pending move is dropped.
  ASSERT_EQ(port.records.size(), 1u);
  EXPECT_EQ(port.records[0].kind, 11);
  EXPECT_FALSE(port.due);
  EXPECT_FALSE(input.buttons_held());
  port.view.video_valid = false;  // until a frame of the new layout is presented
  port.advance_to(port.now + 100'000, input);
  input.on_mouse_move(600, 250);
  input.on_mouse_button(PointerButton::kLeft, true, 600, 250);
  input.on_mouse_button(PointerButton::kLeft, false, 600, 250);
  input.on_mouse_wheel(120, 0, 600, 250);
  EXPECT_EQ(port.records.size(), 1u);
  port.view.video_valid = true;
  port.view.video_rect = {0, 0, 1, 1};
  input.on_mouse_move(0, 0);
  ASSERT_EQ(port.records.size(), 2u);
  EXPECT_EQ(std::pair(port.records[1].a, port.records[1].b), (std::pair<int, int>{0, 0}));
}

TEST_F(Input, WheelsAreKind13WithTheSequenceAdvancedByTwo) {
  struct Case {
    int vertical, horizontal;
    int16_t h, v;
  } cases[] = {{120, 0, 0, 120}, {-120, 0, 0, -120}, {0, -120, -120, 0}, {0, 120, 120, 0}};
  for (const auto& c : cases) {
    const uint32_t seq = input.sequence();
    input.on_mouse_wheel(c.vertical, c.horizontal, 500, 250);
    const Record& r = port.records.back();
    EXPECT_EQ(r.kind, 13);
    EXPECT_EQ(r.size, 20u);
    EXPECT_EQ(r.seq, seq + 2);
    EXPECT_EQ(std::pair(r.a, r.b), map_pointer(port.view, 500, 250));
    EXPECT_EQ(static_cast<int16_t>(r.tail[0] | (r.tail[1] << 8)), c.h);
    EXPECT_EQ(static_cast<int16_t>(r.tail[2] | (r.tail[3] << 8)), c.v);
    EXPECT_EQ(std::vector<uint8_t>(r.tail.begin() + 4, r.tail.end()), std::vector<uint8_t>(4, 0));
  }
  const size_t n = port.records.size();
  input.on_mouse_wheel(120, 0, 100, 250);  // outside the video
  port.view.flows = false;
  input.on_mouse_wheel(120, 0, 500, 250);
  EXPECT_EQ(port.records.size(), n);
}

TEST_F(Input, ResetSendsOneReleaseAllAndForgetsHeldState) {
  port.view.flows = false;
  input.reset_input();  // sent even while not streaming
  port.view.flows = true;
  ASSERT_EQ(port.records.size(), 1u);
  EXPECT_EQ(port.records[0].kind, 11);
  EXPECT_EQ(port.records[0].size, 20u);
  EXPECT_EQ(port.records[0].seq, 1u);
  EXPECT_EQ(std::pair(port.records[0].a, port.records[0].b), (std::pair<int, int>{0, 0}));

  input.on_key(key('A', true));
  input.on_mouse_button(PointerButton::kLeft, true, 500, 250);
  input.on_mouse_move(600, 250);
  input.on_mouse_move(610, 250);  // pending
  ASSERT_TRUE(port.due);
  port.records.clear();
  input.reset_input();
  EXPECT_EQ(port.capture_releases, 1);
  EXPECT_FALSE(port.due);
  // After the reset neither the key's nor the button's release is sent, nor the dropped move.
  input.on_key(key('A', false));
  input.on_mouse_button(PointerButton::kLeft, false, 500, 250);
  port.advance_to(port.now + 100'000, input);
  ASSERT_EQ(port.records.size(), 1u);
  EXPECT_EQ(port.records[0].kind, 11);

  // A refused record is lost and the held state still follows the event.
  port.engine = false;
  input.on_key(key('B', true));
  port.engine = true;
  input.on_key(key('B', false));
  EXPECT_EQ(port.records.back().kind, 8);
}

TEST_F(Input, KeysFlowOnlyWhileStreamingWithTheirSidesAndRepeats) {
  // Pressed before the first frame: nothing; its later release is dropped too.
  port.view.flows = false;
  input.on_key(key('Q', true));
  port.view.flows = true;
  input.on_key(key('Q', false));
  EXPECT_TRUE(port.records.empty());

  struct Case {
    const char* what;
    KeyInput in;
    uint16_t vk;
    uint8_t scan, flags;
  } cases[] = {
      {"left shift", key(0x10, true, 0, false, 0x2A), 0xA0, 0x2A, 0},
      {"right shift", key(0x10, true, 0, false, 0x36), 0xA1, 0x36, 0},
      {"left ctrl", key(0x11, true, 0, false, 0x1D), 0xA2, 0x1D, 0},
      {"right ctrl", key(0x11, true, 0, false, 0x1D, true), 0xA3, 0x1D, 1},
      {"left alt", key(0x12, true, 0, false, 0x38), 0xA4, 0x38, 0},
      {"right alt", key(0x12, true, 0, false, 0x38, true), 0xA5, 0x38, 1},
      {"left win", key(0x5B, true, 0, false, 0x5B, true), 0x5B, 0x5B, 1},
      {"letter", key('A', true, 0, false, 0x1E), 'A', 0x1E, 0},
  };
  for (const auto& c : cases) {
    port.records.clear();
    KeyInput k = c.in;
    input.on_key(k);
    k.repeat = true;
    input.on_key(k);
    input.on_key(k);
    k.down = false;
    k.repeat = false;
    input.on_key(k);
    const bool repeats = c.vk == 'A';
    ASSERT_EQ(port.records.size(), repeats ? 4u : 2u) << c.what;
    for (size_t i = 0; i < port.records.size(); ++i) {
      const Record& r = port.records[i];
      EXPECT_EQ(r.kind, i + 1 == port.records.size() ? 8 : 7) << c.what;
      EXPECT_EQ(r.a, c.vk) << c.what;
      EXPECT_EQ(r.b, c.scan) << c.what;
      EXPECT_EQ(r.flags, c.flags) << c.what;
      EXPECT_EQ(r.size, 20u);
      EXPECT_EQ(r.tail, std::vector<uint8_t>(8, 0));
    }
  }
  // The session's quick actions: a code with no scan code, down and up.
  port.records.clear();
  input.send_key(0x5B, true);
  input.send_key(0x5B, false);
  ASSERT_EQ(port.records.size(), 2u);
  EXPECT_EQ(port.records[0].b, 0);
}

TEST_F(Input, CtrlAltShortcutsRunCommandsAndTheirKeysNeverReachThePeer) {
  struct Case {
    uint16_t vk;
    uint32_t mods;
    bool left_ctrl_right_alt;
    int command;  // 0: no shortcut, the key goes out
  } cases[] = {
      {0x0D, kModCtrl | kModAlt, false, m1::kCmdFullscreen},
      {'H', kModCtrl | kModAlt, false, m1::kCmdToolbar},
      {'I', kModCtrl | kModAlt, false, m1::kCmdStats},
      {'M', kModCtrl | kModAlt, false, m1::kCmdAudio},
      {'K', kModCtrl | kModAlt, false, 0},
      {'M', kModCtrl | kModAlt | kModShift, false, 0},
      {'M', kModCtrl | kModAlt | kModSuper, false, 0},
      {'M', kModCtrl, false, 0},
      {'M', kModCtrl | kModAlt, true, 0},  // AltGr: right Alt with left Ctrl
  };
  for (const auto& c : cases) {
    input.on_focus_out();
    port.records.clear();
    port.commands.clear();
    if (c.left_ctrl_right_alt) {
      input.on_key(key(0x11, true, 0, false, 0x1D));
      input.on_key(key(0x12, true, kModCtrl, false, 0x38, true));
    }
    const size_t before = port.records.size();
    input.on_key(key(c.vk, true, c.mods));
    input.on_key(key(c.vk, true, c.mods, true));
    input.on_key(key(c.vk, false, c.mods));
    std::vector<uint8_t> kinds;
    for (size_t i = before; i < port.records.size(); ++i) kinds.push_back(port.records[i].kind);
    if (c.command) {
      EXPECT_EQ(port.commands, std::vector<int>{c.command}) << c.vk;
      EXPECT_EQ(kinds, std::vector<uint8_t>{11}) << c.vk;  // the reset before the command
    } else {
      EXPECT_TRUE(port.commands.empty()) << c.vk;
      EXPECT_EQ(kinds, (std::vector<uint8_t>{7, 7, 8})) << c.vk;
    }
  }

  // Escape with a menu open closes it; its release is swallowed. Other keys are dropped then.
  port.records.clear();
  port.commands.clear();
  port.page = m1::kCmdQualityPage;
  input.on_key(key('A', true));
  input.on_key(key(0x1B, true, 0, false, 0x01));
  port.page = 0;
  input.on_key(key(0x1B, false, 0, false, 0x01));
  input.on_key(key('A', false));
  EXPECT_EQ(port.commands, std::vector<int>{m1::kCmdClosePage});
  ASSERT_EQ(port.records.size(), 1u);
  EXPECT_EQ(port.records[0].kind, 11);
}

TEST_F(Input, AShortcutReleasedElsewhereDoesNotSwallowTheNextPress) {
  input.on_key(key(0x11, true, 0, false, 0x1D));
  input.on_key(key(0x12, true, kModCtrl, false, 0x38));
  input.on_key(key('M', true, kModCtrl | kModAlt));
  EXPECT_EQ(port.commands, std::vector<int>{m1::kCmdAudio});
  // The focus goes away; the keys are released in the other window.
  input.on_focus_out();
  port.records.clear();
  input.on_key(key('M', true));
  input.on_key(key('M', false));
  ASSERT_EQ(port.records.size(), 2u);
  EXPECT_EQ(port.records[0].kind, 7);
  EXPECT_EQ(port.records[0].a, 'M');
  EXPECT_EQ(port.records[1].kind, 8);
}

TEST_F(Input, ShutdownWithAMovePendingSendsNothingMore) {
  input.on_mouse_move(300, 100);
  port.advance_to(port.now + 1000, input);
  input.on_mouse_move(310, 100);
  ASSERT_TRUE(port.due);
  // The program's shutdown: one reset, then the timer never fires into the input again.
  input.reset_input();
  EXPECT_FALSE(port.due);
  EXPECT_FALSE(input.move_pending());
  input.on_move_timer();  // a stale expiry read after the reset
  EXPECT_EQ(port.records.back().kind, 11);
  EXPECT_EQ(port.of_kind(1).size(), 1u);
}

}  // namespace

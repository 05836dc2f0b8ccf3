// The overlay's logic on an injected clock, with a painter that only counts: layout, hit tests,
// expanding and collapsing, click routing, repaint economy, tooltip, fade-in and pulse.

#include "m1/viewer/viewer_controls.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace m1::viewer {
namespace {

using Item = m1::ViewerToolbarItem;
using S = ViewerControls;

Item item(int command, std::string title, std::string glyph = {}, bool enabled = true) {
  Item i;
  i.command = command;
  i.title = std::move(title);
  i.glyph = std::move(glyph);
  i.enabled = enabled;
  return i;
}

// Seven entries, as the session builds them with one display: pin, latency, quality page,
// audio (disabled), quick page, fullscreen, disconnect page.
std::vector<Item> toolbar() {
  return {item(1010, "固定展开", "\uE718"),   item(1009, "42 ms"),
          item(1006, "画质与画面", "\uE713"), item(1001, "远程声音", "\uE767", false),
          item(1008, "快捷操作", "\uE765"),   item(1005, "全屏", "\uE740"),
          item(1011, "断开连接", "\uE7E8")};
}

std::vector<Item> rows(int n, int first_command = 0) {
  std::vector<Item> out;
  for (int i = 0; i < n; ++i) out.push_back(item(first_command ? first_command + i : 0, "行 " + std::to_string(i)));
  return out;
}

struct CountingPainter final : OverlayPainter {
  explicit CountingPainter(std::vector<OverlayPaintJob>* jobs) : jobs(jobs) {}
  bool paint(const OverlayPaintJob& job, std::vector<uint8_t>& pixels) override {
    jobs->push_back(job);
    if (fail && *fail) return false;
    pixels.assign(static_cast<size_t>(job.width) * job.height * 4, 0x40);
    return true;
  }
  int text_width(std::string_view text, int) override { return static_cast<int>(text.size()) * 7; }
  std::vector<OverlayPaintJob>* jobs;
  const bool* fail = nullptr;
};

struct Overlay {
  int64_t now = 10'000;
  std::vector<int> commands;
  std::vector<OverlayScene> scenes;
  std::vector<OverlayPaintJob> jobs;
  std::function<void(int)> on_command;
  bool paint_fails = false;
  ViewerControls c{[this](int command) {
                     commands.push_back(command);
                     if (on_command) on_command(command);
                   },
                   [this] { return now; }, [this](OverlayScene s) { scenes.push_back(std::move(s)); }, painter()};

  std::unique_ptr<OverlayPainter> painter() {
    auto p = std::make_unique<CountingPainter>(&jobs);
    p->fail = &paint_fails;
    return p;
  }

  Overlay(int w = 1280, int h = 720, int dpi = 96) {
    c.set_dpi(dpi);
    c.set_client_size(w, h);
  }
  // Runs the timers the way the program's timerfd would, up to `ms` from now.
  void advance(int64_t ms) {
    const int64_t until = now + ms;
    while (auto next = c.next_deadline_ms()) {
      if (*next > until) break;
      now = std::max(now, *next);
      c.on_timer();
    }
    now = until;
  }
  int paints_of(OverlayChrome chrome) const {
    int n = 0;
    for (const auto& j : jobs) n += j.chrome == chrome;
    return n;
  }
};

OverlayRect R(int x, int y, int w, int h) { return OverlayRect{x, y, w, h}; }

TEST(ViewerControlsLayout, SurfacesAtEachDpiAndWidth) {
  struct Case {
    const char* name;
    int dpi, w, h;
    bool expanded, menu, notice;
    OverlayRect toolbar, menu_rect, notice_rect, stats, status;
  };
  const Case cases[] = {
      {"expanded at 96", 96, 1280, 720, true, true, true, R(486, 8, 308, 48), R(490, 63, 300, 272), R(480, 59, 320, 34),
       R(1012, 68, 256, 170), R(480, 292, 320, 136)},
      {"expanded at 144", 144, 1280, 720, true, true, true, R(409, 12, 462, 72), R(415, 95, 450, 408),
       R(400, 89, 480, 51), R(878, 102, 384, 255), R(400, 258, 480, 204)},
      // 200 DIPs: the toolbar shrinks to the window, statistics 176 wide.
      {"narrow",
       96,
       200,
       400,
       true,
       true,
       false,
       R(0, 8, 200, 48),
       R(0, 63, 200, 272),
       {},
       R(12, 68, 176, 170),
       R(0, 132, 200, 136)},
      // 280 DIPs: statistics 256 wide; collapsed without a notice it starts 20 down and is cut
      // 10 above the bottom; the card sticks to the top of a short window.
      {"collapsed at 96",
       96,
       280,
       100,
       false,
       false,
       false,
       R(96, 0, 88, 12),
       {},
       {},
       R(12, 20, 256, 70),
       R(0, 0, 280, 136)},
      {"collapsed with notice at 144",
       144,
       420,
       600,
       false,
       false,
       true,
       R(144, 0, 132, 18),
       {},
       R(0, 29, 420, 51),
       R(18, 102, 384, 255),
       R(0, 198, 420, 204)},
      // Menu height limited by the window (H − 72).
      {"short window menu",
       96,
       800,
       200,
       true,
       true,
       false,
       R(246, 8, 308, 48),
       R(250, 63, 300, 128),
       {},
       R(532, 68, 256, 122),
       R(240, 32, 320, 136)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Overlay o(k.w, k.h, k.dpi);
    o.c.set_toolbar(toolbar());
    o.c.set_stats(rows(5));
    o.c.set_status(rows(3, 1012));
    if (k.notice) o.c.set_toast(rows(1));
    if (k.expanded) o.c.toggle_expanded();
    if (k.menu) o.c.open_menu(1006, rows(8, 1002));
    EXPECT_EQ(o.c.surface_rect(S::kToolbar), k.toolbar);
    EXPECT_EQ(o.c.surface_rect(S::kMenu), k.menu_rect);
    EXPECT_EQ(o.c.surface_rect(S::kNotice), k.notice_rect);
    EXPECT_EQ(o.c.surface_rect(S::kStats), k.stats);
    EXPECT_EQ(o.c.surface_rect(S::kStatus), k.status);
    // What the renderer gets is exactly the shown surfaces, each picture its own size.
    ASSERT_FALSE(o.scenes.empty());
    const OverlayScene& scene = o.scenes.back();
    size_t shown = 0;
    for (auto s : {S::kToolbar, S::kMenu, S::kNotice, S::kStats, S::kStatus}) shown += !o.c.surface_rect(s).empty();
    ASSERT_EQ(scene.size(), shown);
    for (const auto& image : scene) {
      ASSERT_TRUE(image.pixels);
      EXPECT_EQ(image.pixels->size(), static_cast<size_t>(image.width) * image.height * 4);
    }
  }
}

TEST(ViewerControlsLayout, HiddenOverlayShowsNothingAndTakesNothing) {
  Overlay o;
  o.c.set_visible(false);  // as with click-arming
  o.jobs.clear();
  o.c.set_toolbar(toolbar());
  o.c.set_status(rows(3, 1012));
  o.c.set_stats(rows(5));
  EXPECT_FALSE(o.c.pointer_moved(640, 4, false));
  EXPECT_FALSE(o.c.expanded());
  EXPECT_FALSE(o.c.pointer_button(640, 360, 1, true));
  EXPECT_FALSE(o.c.pointer_button(640, 360, 1, false));
  EXPECT_TRUE(o.scenes.empty() || o.scenes.back().empty());
  EXPECT_TRUE(o.jobs.empty());
  EXPECT_FALSE(o.c.next_deadline_ms());  // no pulse, no countdown

  // Shown, then minimised: everything goes, and comes back without being painted again.
  o.c.set_visible(true);
  ASSERT_EQ(o.scenes.back().size(), 3u);
  const size_t painted = o.jobs.size();
  o.c.set_window_shown(false);
  EXPECT_TRUE(o.scenes.back().empty());
  EXPECT_FALSE(o.c.hit_test(640, 360));
  o.c.set_window_shown(true);
  EXPECT_EQ(o.scenes.back().size(), 3u);
  EXPECT_EQ(o.jobs.size(), painted);
}

TEST(ViewerControlsHitTest, RoundedCornersAndTheHandle) {
  struct Case {
    int dpi;
    bool expanded;
    int x, y;
    bool hit;
  };
  // Toolbar at 96: (486, 8) 308 × 48, corner radius 12. At 144: (409, 12) 462 × 72, radius 18.
  // Handle at 96: (596, 0) 88 × 12, its whole rectangle.
  const Case cases[] = {
      {96, true, 486, 8, false},  {96, true, 489, 11, false},  {96, true, 490, 12, true},   {96, true, 486, 32, true},
      {96, true, 485, 32, false}, {96, true, 793, 55, false},  {96, true, 790, 51, true},   {96, true, 640, 8, true},
      {96, true, 640, 56, false}, {144, true, 413, 16, false}, {144, true, 414, 17, true},  {96, false, 596, 0, true},
      {96, false, 683, 11, true}, {96, false, 684, 0, false},  {96, false, 640, 12, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.dpi << " dpi, " << k.x << "," << k.y);
    Overlay o(1280, 720, k.dpi);
    o.c.set_toolbar(toolbar());
    o.c.set_stats(rows(3));
    if (k.expanded) o.c.toggle_expanded();
    EXPECT_EQ(o.c.hit_test(k.x, k.y), k.hit);
    // A press outside the shape reaches the main window.
    EXPECT_EQ(o.c.pointer_button(k.x, k.y, 1, true), k.hit);
    EXPECT_EQ(o.c.pointer_button(k.x, k.y, 1, false), k.hit);
  }
  // The statistics panel is never in the way.
  Overlay o;
  o.c.set_stats(rows(3));
  const OverlayRect stats = o.c.surface_rect(S::kStats);
  ASSERT_FALSE(stats.empty());
  EXPECT_FALSE(o.c.hit_test(stats.x + stats.width / 2, stats.y + stats.height / 2));
}

TEST(ViewerControlsExpand, CollapsesAfterTimeAwayUnlessPinnedOrPageOpen) {
  Overlay o;
  o.c.set_toolbar(toolbar());
  o.c.pointer_moved(640, 4, false);  // onto the handle
  EXPECT_TRUE(o.c.expanded());
  EXPECT_EQ(o.c.surface_rect(S::kToolbar), R(486, 8, 308, 48));

  // Away, then back before the time is up: the countdown starts again from the next departure.
  o.c.pointer_moved(640, 400, false);
  o.advance(2000);
  EXPECT_TRUE(o.c.pointer_moved(640, 30, false));
  o.advance(3000);
  EXPECT_TRUE(o.c.expanded());

  auto collapse_delay = [&o](int64_t limit) -> int64_t {
    const int64_t from = o.now;
    while (o.c.expanded() && o.now - from <= limit) o.advance(10);
    return o.c.expanded() ? -1 : o.now - from;
  };
  o.c.pointer_moved(640, 400, false);
  const int64_t away = collapse_delay(5000);
  EXPECT_GE(away, 2500);
  EXPECT_LE(away, 2500 + 200);
  EXPECT_EQ(o.c.surface_rect(S::kToolbar), R(596, 0, 88, 12));
  EXPECT_FALSE(o.c.next_deadline_ms());  // no tick while collapsed

  // Pinned: never collapses; unpinned, the countdown runs from the next tick.
  o.c.toggle_pin();
  EXPECT_TRUE(o.c.is_pinned());
  EXPECT_TRUE(o.c.expanded());
  o.c.pointer_moved(640, 400, false);
  o.advance(10'000);
  EXPECT_TRUE(o.c.expanded());
  o.c.toggle_pin();
  const int64_t unpinned = collapse_delay(5000);
  EXPECT_GE(unpinned, 2500);
  EXPECT_LE(unpinned, 2500 + 2 * 200);

  // A page open: never collapses, even with an old countdown; closing starts a fresh one.
  o.c.pointer_moved(640, 4, false);
  ASSERT_TRUE(o.c.expanded());
  o.c.pointer_moved(640, 400, false);
  o.advance(2000);
  o.c.open_menu(1006, rows(4, 1002));
  o.advance(10'000);
  EXPECT_TRUE(o.c.expanded());
  EXPECT_EQ(o.c.open_page(), 1006);
  o.c.close_menu();
  const int64_t closed = collapse_delay(5000);
  EXPECT_GE(closed, 2500);
  EXPECT_LE(closed, 2500 + 2 * 200);

  // The shortcut: collapsing also unpins and closes the page.
  o.c.toggle_pin();
  o.c.open_menu(1008, rows(3, 1017));
  o.c.toggle_expanded();
  EXPECT_FALSE(o.c.expanded());
  EXPECT_FALSE(o.c.is_pinned());
  EXPECT_EQ(o.c.open_page(), 0);
  EXPECT_TRUE(o.c.surface_rect(S::kMenu).empty());
}

TEST(ViewerControlsExpand, DragWithButtonsHeldNeverExpands) {
  Overlay o;
  o.c.set_toolbar(toolbar());
  for (int x = 560; x <= 720; x += 20) {
    o.c.pointer_moved(x, 3, true);
    o.advance(250);
  }
  EXPECT_FALSE(o.c.expanded());
  EXPECT_EQ(o.c.surface_rect(S::kToolbar), R(596, 0, 88, 12));
  // Released over the handle, the next move opens it.
  o.c.pointer_moved(640, 3, false);
  EXPECT_TRUE(o.c.expanded());
  // A drag that started on the toolbar itself keeps it open and hovered.
  ASSERT_TRUE(o.c.pointer_button(486 + 44 * 2 + 22, 30, 1, true));
  o.c.pointer_moved(486 + 44 * 3 + 22, 30, true);
  EXPECT_EQ(o.c.hovered(S::kToolbar), 3);
  EXPECT_TRUE(o.c.pointer_button(486 + 44 * 3 + 22, 30, 1, false));
  EXPECT_TRUE(o.commands.empty());  // released over the disabled audio entry
}

TEST(ViewerControlsPaint, EqualListsNeitherRepaintNorPublish) {
  Overlay o;
  o.c.toggle_expanded();
  o.c.set_toolbar(toolbar());
  o.c.set_stats(rows(5));
  o.c.set_status(rows(3, 1012));
  o.c.set_toast(rows(1));
  o.advance(200);  // fades done
  const size_t jobs = o.jobs.size();
  const size_t scenes = o.scenes.size();
  o.c.set_toolbar(toolbar());
  o.c.set_stats(rows(5));
  o.c.set_status(rows(3, 1012));
  o.c.set_toast(rows(1));
  o.c.relayout();
  o.c.set_client_size(1280, 720);
  o.c.set_dpi(96);
  EXPECT_EQ(o.jobs.size(), jobs);
  EXPECT_EQ(o.scenes.size(), scenes);

  // One changed title: only the toolbar is painted again, the others keep their versions.
  const OverlayScene before = o.scenes.back();
  auto changed = toolbar();
  changed[1].title = "43 ms";
  o.c.set_toolbar(changed);
  ASSERT_EQ(o.jobs.size(), jobs + 1);
  EXPECT_EQ(o.jobs.back().chrome, OverlayChrome::kBar);
  EXPECT_TRUE(o.jobs.back().horizontal);
  const OverlayScene& after = o.scenes.back();
  ASSERT_EQ(after.size(), before.size());
  int new_versions = 0;
  for (size_t i = 0; i < after.size(); ++i) new_versions += after[i].version != before[i].version;
  EXPECT_EQ(new_versions, 1);

  // A wider window moves the centred surfaces without painting them.
  const size_t painted = o.jobs.size();
  o.c.set_client_size(1300, 720);
  EXPECT_EQ(o.jobs.size(), painted);
  EXPECT_EQ(o.c.surface_rect(S::kToolbar).x, 496);
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(o.scenes.back()[i].version, after[i].version);
  // A new DPI repaints everything.
  o.c.set_dpi(120);
  EXPECT_EQ(o.jobs.size(), painted + 4);
}

TEST(ViewerControlsPaint, FailedPaintKeepsThePreviousPictureAndIsRetriedOnTheNextChange) {
  Overlay o;
  o.c.set_stats(rows(2));
  // The statistics picture is drawn first, under the handle.
  ASSERT_EQ(o.scenes.back().size(), 2u);
  const OverlayImage first = o.scenes.back()[0];

  // Same size, new text, the paint fails: the old picture stays up.
  o.paint_fails = true;
  auto changed = rows(2);
  changed[0].title = "changed";
  o.c.set_stats(changed);
  EXPECT_EQ(o.scenes.back()[0], first);
  // Not retried on every layout...
  const size_t tried = o.jobs.size();
  o.c.relayout();
  EXPECT_EQ(o.jobs.size(), tried);
  // ...and a new size cannot keep a picture of the old one.
  o.c.set_stats(rows(3));
  EXPECT_EQ(o.scenes.back().size(), 1u);
  EXPECT_EQ(o.scenes.back()[0].width, 88);
  EXPECT_EQ(o.jobs.size(), tried + 1);
  // The next change that paints brings it back.
  o.paint_fails = false;
  o.c.set_stats(rows(4));
  ASSERT_EQ(o.scenes.back().size(), 2u);
  EXPECT_EQ(o.scenes.back()[0].height, 4 * 34);
  EXPECT_GT(o.scenes.back()[0].version, first.version);
}

TEST(ViewerControlsClick, EntriesRouteTheirCommandsOnly) {
  struct Case {
    const char* name;
    int x, y;
    std::vector<int> commands;
    bool taken;
  };
  // Toolbar slots at 96: x = 486 + 44 i, 44 wide; the status card (480, 292) 320 × 136 with rows
  // busy dots, title, detail, the 1012 button; the quality page (490, 63) with 1002, 0, 1004 (off).
  const Case cases[] = {
      {"pin", 486 + 22, 30, {1010}, true},
      {"latency", 486 + 44 + 22, 30, {1009}, true},
      {"disabled audio", 486 + 44 * 3 + 22, 30, {}, true},
      {"disconnect page", 486 + 44 * 6 + 22, 30, {1011}, true},
      {"busy dots", 640, 292 + 17, {}, true},
      {"status information", 640, 292 + 34 + 17, {}, true},
      {"status button", 640, 292 + 3 * 34 + 17, {1012}, true},
      {"menu entry", 640, 63 + 17, {1002}, true},
      {"menu header", 640, 63 + 34 + 17, {}, true},
      {"menu disabled", 640, 63 + 68 + 17, {}, true},
      {"outside", 100, 500, {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Overlay o;
    o.c.set_toolbar(toolbar());
    o.c.set_status({item(0, "正在连接远程电脑…"), item(0, "正在协商连接"), item(1012, "取消")});
    o.c.open_menu(1006, {item(1002, "流畅"),
                         [] {
                           Item h = item(0, "画面显示");
                           h.header = true;
                           return h;
                         }(),
                         item(1004, "超清", {}, false)});
    EXPECT_EQ(o.c.pointer_button(k.x, k.y, 1, true), k.taken);
    EXPECT_TRUE(o.commands.empty());  // nothing on the press
    EXPECT_EQ(o.c.pointer_button(k.x, k.y, 1, false), k.taken);
    EXPECT_EQ(o.commands, k.commands);
  }
}

TEST(ViewerControlsClick, PressReleaseRulesAndTheHandle) {
  Overlay o;
  o.c.set_toolbar(toolbar());
  // The handle's click expands the toolbar here and is not passed on.
  EXPECT_TRUE(o.c.pointer_button(640, 5, 1, true));
  EXPECT_TRUE(o.c.pointer_button(640, 5, 1, false));
  EXPECT_TRUE(o.c.expanded());
  EXPECT_TRUE(o.commands.empty());

  // Pressed on the toolbar, released in the picture: nothing runs, but the release is the
  // overlay's (the remote side never saw the press).
  EXPECT_TRUE(o.c.pointer_button(486 + 22, 30, 1, true));
  EXPECT_TRUE(o.c.pointer_button(640, 400, 1, false));
  // Pressed in the picture, released on the toolbar: the remote side gets its release.
  EXPECT_FALSE(o.c.pointer_button(640, 400, 1, true));
  EXPECT_FALSE(o.c.pointer_button(486 + 22, 30, 1, false));
  EXPECT_TRUE(o.commands.empty());

  // Right, middle and wheel on a surface are swallowed and run nothing.
  for (int button : {2, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE(button);
    EXPECT_TRUE(o.c.pointer_button(486 + 22, 30, button, true));
    EXPECT_TRUE(o.c.pointer_button(486 + 22, 30, button, false));
    EXPECT_FALSE(o.c.pointer_button(640, 400, button, true));
    EXPECT_FALSE(o.c.pointer_button(640, 400, button, false));
  }
  EXPECT_TRUE(o.commands.empty());

  // The command function reaches back in (opening the page, then hiding the whole overlay).
  o.on_command = [&o](int command) {
    if (command == 1006) o.c.open_menu(1006, rows(3, 1002));
    if (command == 1002) o.c.set_visible(false);
  };
  o.c.pointer_button(486 + 44 * 2 + 22, 30, 1, true);
  o.c.pointer_button(486 + 44 * 2 + 22, 30, 1, false);
  EXPECT_EQ(o.c.open_page(), 1006);
  o.c.pointer_button(640, 63 + 17, 1, true);
  o.c.pointer_button(640, 63 + 17, 1, false);
  EXPECT_EQ(o.commands, (std::vector<int>{1006, 1002}));
  EXPECT_TRUE(o.scenes.back().empty());
}

TEST(ViewerControlsPages, OpenToggleAndUpdateOnlyTheOpenPage) {
  Overlay o;
  o.c.set_toolbar(toolbar());
  o.c.open_menu(1006, rows(3, 1002));
  EXPECT_TRUE(o.c.expanded());
  EXPECT_EQ(o.c.surface_rect(S::kMenu).height, 3 * 34);
  o.c.update_menu(1008, rows(5, 1017));  // not the open page
  EXPECT_EQ(o.c.surface_rect(S::kMenu).height, 3 * 34);
  o.c.update_menu(1006, rows(2, 1002));
  EXPECT_EQ(o.c.surface_rect(S::kMenu).height, 2 * 34);
  o.c.open_menu(1008, rows(4, 1017));  // another page replaces it
  EXPECT_EQ(o.c.open_page(), 1008);
  EXPECT_EQ(o.c.surface_rect(S::kMenu).height, 4 * 34);
  o.c.open_menu(1008, rows(4, 1017));  // its own button again closes it
  EXPECT_EQ(o.c.open_page(), 0);
  EXPECT_TRUE(o.c.surface_rect(S::kMenu).empty());
  o.c.update_menu(1008, rows(4, 1017));
  EXPECT_TRUE(o.c.surface_rect(S::kMenu).empty());
}

TEST(ViewerControlsTimers, TooltipFadeAndPulse) {
  Overlay o;
  o.c.set_toolbar(toolbar());
  o.c.pointer_moved(640, 4, false);
  ASSERT_TRUE(o.c.expanded());
  o.advance(200);

  // The pin (a glyph): a tooltip after 650 ms, 12 px right of the pointer, 4 px under the bar.
  const int px = 486 + 10;
  o.c.pointer_moved(px, 30, false);
  EXPECT_EQ(o.c.hovered(S::kToolbar), 0);
  o.advance(600);
  EXPECT_TRUE(o.c.surface_rect(S::kTooltip).empty());
  o.advance(60);
  const OverlayRect tip = o.c.surface_rect(S::kTooltip);
  ASSERT_FALSE(tip.empty());
  EXPECT_EQ(tip.x, px + 12);
  EXPECT_EQ(tip.y, 8 + 48 + 4);
  EXPECT_EQ(o.c.surface_entries(S::kTooltip).at(0).title, "固定展开");
  EXPECT_EQ(o.scenes.back().back().x, tip.x);  // drawn on top
  EXPECT_EQ(o.jobs.back().chrome, OverlayChrome::kTooltip);

  // Another slot hides it; the latency entry has no glyph and gets none.
  o.c.pointer_moved(486 + 44 + 20, 30, false);
  EXPECT_TRUE(o.c.surface_rect(S::kTooltip).empty());
  o.advance(1000);
  EXPECT_TRUE(o.c.surface_rect(S::kTooltip).empty());
  // A press hides a shown tooltip and cancels a pending one; leaving the window clears hover.
  o.c.pointer_moved(486 + 44 * 2 + 20, 30, false);
  o.advance(700);
  EXPECT_FALSE(o.c.surface_rect(S::kTooltip).empty());
  o.c.pointer_button(486 + 44 * 2 + 20, 30, 3, true);
  o.c.pointer_button(486 + 44 * 2 + 20, 30, 1, true);
  EXPECT_TRUE(o.c.surface_rect(S::kTooltip).empty());
  o.c.pointer_left();
  EXPECT_EQ(o.c.hovered(S::kToolbar), -1);

  // The status card fades in from 0.72 to 1.0 within 0.1 s, in a few steps.
  o.c.set_status(rows(2));
  auto card_opacity = [&o] {
    const OverlayRect r = o.c.surface_rect(S::kStatus);
    for (const auto& image : o.scenes.back())
      if (image.x == r.x && image.y == r.y) return image.opacity;
    return -1.0f;
  };
  EXPECT_FLOAT_EQ(card_opacity(), 0.72f);
  const int64_t start = o.now;
  float last = 0.72f;
  int steps = 0;
  while (o.now - start < 100) {
    o.now = std::min(*o.c.next_deadline_ms(), start + 100);
    o.c.on_timer();
    if (card_opacity() > last) ++steps;
    EXPECT_GE(card_opacity(), last);
    last = card_opacity();
  }
  EXPECT_FLOAT_EQ(last, 1.0f);
  EXPECT_GE(steps, 3);

  // Pulse: every 220 ms the lit dot moves on and only the card is painted again.
  const int status_paints = o.paints_of(OverlayChrome::kStatus);
  const int before = o.jobs.back().pulse;
  o.advance(220);
  EXPECT_EQ(o.paints_of(OverlayChrome::kStatus), status_paints + 1);
  EXPECT_EQ(o.jobs.back().pulse, (before + 1) % 3);
  o.c.set_status({});
  const size_t jobs = o.jobs.size();
  o.advance(1000);
  EXPECT_EQ(o.jobs.size(), jobs);
}

TEST(ViewerControlsTimers, TeardownWithEverythingPending) {
  // Countdown, pulse, tooltip and fade all pending, and overdue, when the overlay goes away:
  // its teardown runs none of them and hands out no command, scene or paint.
  struct Outside {
    int64_t now = 10'000;
    std::vector<int> commands;
    std::vector<OverlayScene> scenes;
    std::vector<OverlayPaintJob> jobs;
  } seen;
  auto c = std::make_unique<ViewerControls>(
      [&seen](int command) { seen.commands.push_back(command); }, [&seen] { return seen.now; },
      [&seen](OverlayScene s) { seen.scenes.push_back(std::move(s)); }, std::make_unique<CountingPainter>(&seen.jobs));
  c->set_dpi(96);
  c->set_client_size(1280, 720);
  c->set_toolbar(toolbar());
  c->set_status(rows(2));
  c->pointer_moved(640, 4, false);
  c->pointer_moved(486 + 10, 30, false);
  c->pointer_button(486 + 10, 30, 1, true);  // a press never released
  c->pointer_moved(486 + 60, 30, true);
  const std::optional<int64_t> deadline = c->next_deadline_ms();
  ASSERT_TRUE(deadline);
  seen.now = *deadline + 60'000;
  const size_t commands = seen.commands.size(), scenes = seen.scenes.size(), jobs = seen.jobs.size();
  ASSERT_GT(scenes, 0u);  // the overlay was shown: a teardown scene would be a later one
  c.reset();
  EXPECT_EQ(seen.commands.size(), commands);
  EXPECT_EQ(seen.scenes.size(), scenes);
  EXPECT_EQ(seen.jobs.size(), jobs);
  // And an overlay with the default painter and clock, never laid out, goes quietly.
  { ViewerControls quiet; }
}

}  // namespace
}  // namespace m1::viewer

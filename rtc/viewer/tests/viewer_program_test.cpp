// The viewer program under Xvfb: its window, its start-up failures and exit codes, and a session
// with a host engine on loopback whose pictures it presents and whose control texts it answers.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>

#include "clipboard_peer.h"
#include "m1/viewer/viewer_session.h"
#include "udp_hops.h"
#include "viewer_test_support.h"
#include "x_test_client.h"
// clang-format off
#include <X11/XKBlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
// clang-format on

namespace {

using namespace m1::viewer::testing;
using testing_support::XvfbServer;

const std::string kBars = "15,17,23";

std::string rgb(const std::array<int, 3>& p) {
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

std::string host_text(const std::string& text) { return "test_text side=host hex=" + hex(text); }

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ViewerProgram, WindowFollowsTheEnvironmentAndEveryEndIsClean) {
  XvfbServer xvfb("1280x800x24");
  WindowProbe probe(xvfb.display());
  const std::string name128(128, 'n');
  enum class End { StdinEnd, Bye, CloseWhileConnecting, ConnectionKilled };
  struct Case {
    std::map<std::string, std::string> vars;
    std::string wm_class, title;
    End end;
  } cases[] = {
      {{{"M1_WINDOWS_APP_USER_MODEL_ID", "Orvane.DesktopAssistant.Prod"}, {"M1_REMOTE_PEER_NAME", name128}},
       "Orvane.DesktopAssistant.Prod",
       name128 + " — Velmora远程",
       End::StdinEnd},
      {{{"M1_WINDOWS_APP_USER_MODEL_ID", "Orvane.DesktopAssistant.Prod."}, {"M1_REMOTE_PEER_NAME", name128 + "n"}},
       "Orvane.DesktopAssistant.Dev",
       "Velmora远程",
       End::Bye},
      {{}, "Orvane.DesktopAssistant.Dev", "Velmora远程", End::CloseWhileConnecting},
      {{}, "Orvane.DesktopAssistant.Dev", "Velmora远程", End::ConnectionKilled},
  };
  for (const auto& c : cases) {
    auto vars = c.vars;
    vars["DISPLAY"] = xvfb.display();
    ChildProcess viewer({ORVANE_NATIVE_RTC_VIEWER}, env(vars));
    auto window = probe.wait_mapped(viewer.pid());
    ASSERT_TRUE(window) << viewer.stderrText();
    EXPECT_EQ(probe.wm_class(*window).second, c.wm_class);
    EXPECT_EQ(probe.utf8_property(*window, "_NET_WM_NAME"), c.title);
    // 85 % of the 1280×800 monitor, centred.
    EXPECT_EQ(probe.geometry(*window), (std::array<int, 4>{96, 60, 1088, 680}));
    switch (c.end) {
      case End::StdinEnd:
        viewer.closeStdin();
        break;
      case End::Bye:
        viewer.write("bye 0 0 - -\n");
        break;
      case End::CloseWhileConnecting:
        // The engine is negotiating (an offer is out); closing twice runs the close path once.
        viewer.write("ready 0 0 - -\n");
        ASSERT_TRUE(viewer.waitForLine("rtc\toffer\t", 20s));
        probe.send_delete(*window);
        probe.send_delete(*window);
        break;
      case End::ConnectionKilled:
        // The server drops the window's connection: the run fails, and the program still ends
        // through its own teardown (engine stopped, threads joined).
        XKillClient(probe.d, *window);
        XSync(probe.d, False);
        break;
    }
    EXPECT_EQ(viewer.wait(20s), c.end == End::ConnectionKilled ? 1 : 0) << viewer.stderrText();
  }
}

TEST(ViewerProgram, StartFailuresExitOneWithoutASession) {
  XvfbServer xvfb("1280x800x24");
  struct Case {
    std::map<std::string, std::string> vars;
    std::string stdout_text;
  } cases[] = {
      // No Vulkan driver: no window is shown and no engine is made (no offer for "ready").
      {{{"VK_ICD_FILENAMES", "/nonexistent/icd.json"}}, ""},
      {{{"M1_VIDEO_CODEC", "h265"}}, "viewer_codec_error hevc_unavailable\n"},
      {{{"M1_COLOR_DEPTH", "10"}}, "viewer_codec_error main10_unavailable\n"},
  };
  for (const auto& c : cases) {
    auto vars = c.vars;
    vars["DISPLAY"] = xvfb.display();
    WindowProbe probe(xvfb.display());
    ChildProcess viewer({ORVANE_NATIVE_RTC_VIEWER}, env(vars));
    viewer.write("ready 0 0 - -\n");
    EXPECT_EQ(viewer.readAll(30s), c.stdout_text);
    EXPECT_EQ(viewer.wait(20s), 1) << viewer.stderrText();
    if (c.stdout_text.empty()) {
      EXPECT_EQ(probe.maps_seen(), 0) << "a window was shown";
    }
  }
}

// A host engine with a synthetic 320×240 picture: what the viewer shows and what it tells the host.
class ViewerWithTestHost : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> vars) {
    vars["DISPLAY"] = xvfb.display();
    viewer = std::make_unique<ChildProcess>(std::vector<std::string>{ORVANE_NATIVE_RTC_VIEWER}, env(vars));
    host = std::make_unique<ChildProcess>(
        std::vector<std::string>{M1_ENGINE_TEST_HOST, "--role=host", "--loopback", "--log-stdout"}, env({}));
    relay = std::make_unique<Relay>(*viewer, *host);
    viewer->write("ready 0 0 - -\n");
  }
  XvfbServer xvfb{"1280x800x24"};
  WindowProbe probe{xvfb.display()};
  std::unique_ptr<ChildProcess> viewer, host;
  std::unique_ptr<Relay> relay;
};

TEST_F(ViewerWithTestHost, PresentsFramesAndAnswersTheHost) {
  start({{"M1_VIEWER_AUDIO_ENABLED", "0"}, {"M1_VIEWER_INITIAL_QUALITY", "low"}});
  auto window = probe.wait_mapped(viewer->pid());
  ASSERT_TRUE(window) << viewer->stderrText();

  // When control is ready: the presentation kind, then the audio choice of the environment.
  ASSERT_TRUE(relay->host_said(host_text("display\tviewer_egl\t1"))) << viewer->stderrText();
  ASSERT_TRUE(relay->host_said("test_audio_mute value=1"));
  ASSERT_TRUE(relay->viewer_said("viewer_first_frame")) << viewer->stderrText();
  // The initial quality is asked for once a frame has streamed.
  ASSERT_TRUE(relay->host_said("rtc_quality_request mode=low"));

  // Fit: 320×240 in 1088×680 is 907×680 at x 90; the bars keep the background colour. The
  // window shows that colour alone before its first picture is drawn, and the connecting card
  // over the centre until the session streams, so wait for the picture without the card.
  ASSERT_TRUE(probe.wait_until([&] {
    const auto c = probe.pixel(*window, 544, 340);
    return rgb(c) != kBars && std::abs(c[0] - c[2]) <= 6 && rgb(probe.pixel(*window, 10, 340)) == kBars;
  })) << rgb(probe.pixel(*window, 544, 340))
      << " " << rgb(probe.pixel(*window, 10, 340));
  EXPECT_EQ(rgb(probe.pixel(*window, 1080, 10)), kBars);
  // The picture is the host's gradient: grey (chroma 128), not the bars.
  auto centre = probe.pixel(*window, 544, 340);
  EXPECT_NE(rgb(centre), kBars);
  EXPECT_LE(std::abs(centre[0] - centre[2]), 6) << rgb(centre);

  // 1:1: the picture keeps its pixels in the middle (384, 220)–(704, 460); around it, bars.
  probe.send_command(*window, m1::kCmdOneToOne);
  ASSERT_TRUE(probe.wait_until([&] { return rgb(probe.pixel(*window, 200, 340)) == kBars; }))
      << rgb(probe.pixel(*window, 200, 340));
  EXPECT_EQ(rgb(probe.pixel(*window, 544, 100)), kBars);
  EXPECT_NE(rgb(probe.pixel(*window, 544, 340)), kBars);

  viewer->write("bye 0 0 - -\n");
  EXPECT_EQ(viewer->wait(20s), 0);
  const std::string err = viewer->stderrText();
  relay->until([] { return false; }, 200ms);
  EXPECT_EQ(Relay::count(relay->viewer_lines, "viewer_first_frame"), 1u);
  size_t sizes = 0;
  for (size_t at = err.find("rtc_viewer_presented "); at != std::string::npos;
       at = err.find("rtc_viewer_presented ", at + 1))
    ++sizes;
  EXPECT_EQ(sizes, 1u) << err;
  EXPECT_NE(err.find("rtc_viewer_presented size=320x240\n"), std::string::npos) << err;
}

TEST_F(ViewerWithTestHost, AudioChosenOnReachesTheHostUnmuted) {
  start({{"M1_VIEWER_AUDIO_ENABLED", "1"}});
  ASSERT_TRUE(relay->host_said("test_control_ready side=host")) << viewer->stderrText();
  // The choice goes out when control is ready: the host hears "audio\tenabled\t1" and unmutes.
  ASSERT_TRUE(relay->host_said("test_audio_mute value=0")) << viewer->stderrText();
  viewer->write("bye 0 0 - -\n");
  EXPECT_EQ(viewer->wait(20s), 0);
  relay->until([] { return false; }, 200ms);
  EXPECT_EQ(Relay::count(relay->host_lines, "test_audio_mute value=0"), 1u);
  EXPECT_EQ(Relay::count(relay->host_lines, "test_audio_mute value=1"), 0u);
}

// The link is cut mid-session: the engines rebuild their transports and the host's pictures go
// on being presented. The new stream's RTP clock starts anywhere; pictures the renderer took for
// older than the one it holds would never be drawn.
TEST_F(ViewerWithTestHost, PicturesAreStillPresentedAfterTheTransportIsRebuilt) {
  UdpHops hops;
  start({{"M1_STATS_LOG", "1"}});
  relay->rewrite_candidate = [&](const std::string& c) { return hops.route(c); };
  auto stats = [&] { return count_of(viewer->stderrText(), "rtc_viewer_present_stats "); };
  // A statistics line per 60 pictures presented at one size: the link is cut at the first picture,
  // so the first line counts pictures of the rebuilt transport.
  ASSERT_TRUE(relay->viewer_said("viewer_first_frame")) << viewer->stderrText() << "\nhost:\n"
                                                        << [&] {
                                                             std::string out;
                                                             for (const auto& l : relay->host_lines) out += l + "\n";
                                                             for (const auto& l : relay->viewer_lines)
                                                               out += "viewer: " + l + "\n";
                                                             return out;
                                                           }();
  ASSERT_FALSE(hops.by_target.empty());
  hops.cut_all();
  ASSERT_TRUE(relay->until([&] { return stats() >= 1; }, 60s)) << viewer->stderrText();
  const std::string err = viewer->stderrText();
  const size_t recovered = err.find("rtc_media_recovered");
  ASSERT_NE(recovered, std::string::npos) << err;
  EXPECT_LT(recovered, err.rfind("rtc_viewer_present_stats ")) << err;
  EXPECT_TRUE(relay->host_said("rtc_transport_rebuild generation=2", 0ms));
  viewer->write("bye 0 0 - -\n");
  EXPECT_EQ(viewer->wait(20s), 0);
}

TEST_F(ViewerWithTestHost, ARenderThreadThatEndsOnItsOwnFailsTheRun) {
  // The third present fails as a device would: the window closes and the exit code says failure.
  start({{"M1_TEST_VIEWER_FAIL_PRESENT", "3"}});
  EXPECT_TRUE(relay->until([&] { return viewer->wait(10ms).has_value(); }, 60s)) << viewer->stderrNow();
  EXPECT_EQ(viewer->wait(1s), 1);
  EXPECT_NE(viewer->stderrText().find("rtc_viewer_device_error step=Present\n"), std::string::npos);
}

// The host program on its own display of two monitors, the left one in four coloured blocks.
class ViewerWithHostProgram : public ::testing::Test {
 protected:
  struct Block {
    int x, y, w, h;
    std::array<int, 3> rgb;
  };
  static constexpr Block kBlocks[4] = {{0, 0, 320, 240, {200, 40, 40}},
                                       {320, 0, 320, 240, {40, 180, 60}},
                                       {0, 240, 320, 240, {50, 60, 200}},
                                       {320, 240, 320, 240, {220, 200, 40}}};

  ViewerWithHostProgram() : host_screen(host_xvfb.display()) {
    cover = host_screen.cover(KeyPressMask | ButtonPressMask);
    host_screen.add_monitor("LEFT", 0, 0, 640, 480, true, true);
    host_screen.add_monitor("RIGHT", 640, 0, 480, 360, false);
    GC gc = XCreateGC(host_screen.d, cover, 0, nullptr);
    XSetForeground(host_screen.d, gc, 0x808080);
    XFillRectangle(host_screen.d, cover, gc, 0, 0, 1120, 480);
    for (const Block& b : kBlocks) {
      XSetForeground(host_screen.d, gc, (static_cast<unsigned long>(b.rgb[0]) << 16) | (b.rgb[1] << 8) | b.rgb[2]);
      XFillRectangle(host_screen.d, cover, gc, b.x, b.y, static_cast<unsigned>(b.w), static_cast<unsigned>(b.h));
    }
    XFreeGC(host_screen.d, gc);
    XSync(host_screen.d, False);
  }

  void start(std::map<std::string, std::string> viewer_vars = {}) {
    host = std::make_unique<ChildProcess>(std::vector<std::string>{ORVANE_NATIVE_RTC_HOST},
                                          env({{"DISPLAY", host_xvfb.display()}}));
    viewer_vars["DISPLAY"] = xvfb.display();
    viewer = std::make_unique<ChildProcess>(std::vector<std::string>{ORVANE_NATIVE_RTC_VIEWER}, env(viewer_vars));
    relay = std::make_unique<Relay>(*viewer, *host);
    viewer->write("ready 0 0 - -\n");
  }

  // Every block's centre shows its colour (±6 after coding and scaling) where the picture of
  // 640×480 is placed in a window of `tw`×`th`, and the bars are exact.
  bool picture_shown(Window w, int tw, int th, std::string* why) {
    const double scale = std::min(tw / 640.0, th / 480.0);
    const int pw = static_cast<int>(std::lround(640 * scale)), ph = static_cast<int>(std::lround(480 * scale));
    const int x0 = (tw - pw) / 2, y0 = (th - ph) / 2;
    for (const Block& b : kBlocks) {
      const auto got = probe.pixel(w, x0 + static_cast<int>((b.x + b.w / 2) * scale),
                                   y0 + static_cast<int>((b.y + b.h / 2) * scale));
      for (size_t k = 0; k < 3; ++k)
        if (std::abs(got[k] - b.rgb[k]) > 6) {
          *why = "block " + rgb(b.rgb) + " shows " + rgb(got);
          return false;
        }
    }
    const auto bar = x0 > 2 ? probe.pixel(w, x0 / 2, th / 2) : probe.pixel(w, tw / 2, y0 / 2);
    if (rgb(bar) != kBars) {
      *why = "bar shows " + rgb(bar);
      return false;
    }
    return true;
  }

  XvfbServer host_xvfb{"1120x480x24"};
  m1::host::testing::XClient host_screen;
  Window cover = 0;
  XvfbServer xvfb{"1280x800x24"};
  WindowProbe probe{xvfb.display()};
  std::unique_ptr<ChildProcess> host, viewer;
  std::unique_ptr<Relay> relay;
};

TEST_F(ViewerWithHostProgram, ShowsTheHostsScreenThroughResizeAndUnmap) {
  start();
  auto window = probe.wait_mapped(viewer->pid());
  ASSERT_TRUE(window) << viewer->stderrText();
  ASSERT_TRUE(relay->viewer_said("viewer_first_frame", 60s)) << viewer->stderrText() << host->stderrText();
  std::string why;
  ASSERT_TRUE(relay->until([&] { return picture_shown(*window, 1088, 680, &why); })) << why;

  // A smaller window: the picture follows it.
  XResizeWindow(probe.d, *window, 900, 500);
  XSync(probe.d, False);
  ASSERT_TRUE(relay->until([&] {
    probe.wait_until([] { return true; }, 0ms);
    return picture_shown(*window, 900, 500, &why);
  })) << why;

  // Hidden and shown again: the held picture is drawn once more without a new one from the host.
  XUnmapWindow(probe.d, *window);
  XSync(probe.d, False);
  XMapWindow(probe.d, *window);
  XSync(probe.d, False);
  ASSERT_TRUE(relay->until([&] {
    probe.wait_until([] { return true; }, 0ms);
    return picture_shown(*window, 900, 500, &why);
  })) << why;

  // A synchronised switch to the right monitor (480×360, grey): the viewer presents the new
  // size and acknowledges the first frame that carries the host's token; only then does the host
  // take input again, and a key shortcut of the viewer reaches the host's screen.
  probe.send_command(*window, m1::kCmdDisplayFirst + 1);
  ASSERT_TRUE(relay->until([&] {
    probe.wait_until([] { return true; }, 0ms);
    const auto centre = probe.pixel(*window, 450, 250);
    return std::abs(centre[0] - 128) <= 6 && std::abs(centre[1] - 128) <= 6 && std::abs(centre[2] - 128) <= 6;
  })) << rgb(probe.pixel(*window, 450, 250))
      << viewer->stderrText();
  // The grey picture can be shown before the host's list has confirmed the switch; until then
  // the viewer drops input, so the shortcut is sent again each second until one arrives.
  XEvent key{};
  auto next_send = std::chrono::steady_clock::now();
  ASSERT_TRUE(relay->until([&] {
    if (std::chrono::steady_clock::now() >= next_send) {
      probe.send_command(*window, m1::kCmdSwitchApp);
      next_send += 1s;
    }
    return host_screen.next([](const XEvent& e) { return e.type == KeyPress; }, key, 1ms);
  })) << "the host took no input after the switch\n"
      << viewer->stderrText() << "\nhost:\n"
      << host->stderrText();
  EXPECT_EQ(XkbKeycodeToKeysym(host_screen.d, static_cast<KeyCode>(key.xkey.keycode), 0, 0), XK_Super_L);

  viewer->closeStdin();
  EXPECT_EQ(viewer->wait(20s), 0);
  const std::string err = viewer->stderrText();
  EXPECT_NE(err.find("rtc_viewer_presented size=640x480\n"), std::string::npos) << err;
  EXPECT_NE(err.find("rtc_viewer_presented size=480x360\n"), std::string::npos) << err;
}

// Over the host program's picture: the overlay drawn into it and taking its own clicks, the host's
// pointer shape, and clipboard text both ways.
TEST_F(ViewerWithHostProgram, OverlayCursorAndClipboardCrossTheSession) {
  start({{"M1_VIEWER_SHOW_STATS", "1"}});
  auto window = probe.wait_mapped(viewer->pid());
  ASSERT_TRUE(window) << viewer->stderrText();
  ASSERT_TRUE(relay->viewer_said("viewer_first_frame", 60s)) << viewer->stderrText() << host->stderrText();
  std::string why;
  ASSERT_TRUE(relay->until([&] { return picture_shown(*window, 1088, 680, &why); })) << why;
  const auto [wx, wy, ww, wh] = probe.geometry(*window);
  ASSERT_EQ(ww, 1088);
  auto near = [](const std::array<int, 3>& got, const std::array<double, 3>& want, double slack) {
    for (size_t k = 0; k < 3; ++k)
      if (std::abs(got[k] - want[k]) > slack) return false;
    return true;
  };
  auto over = [](const std::array<int, 3>& under, std::array<int, 3> premultiplied, int alpha) {
    std::array<double, 3> out{};
    for (size_t k = 0; k < 3; ++k) out[k] = premultiplied[k] + under[k] * (255.0 - alpha) / 255.0;
    return out;
  };

  // The collapsed handle: a pill 48x5 from y 3 to 8 at the top centre, white at 44 %, over
  // whatever the picture shows there (the rows just below it).
  for (int x : {524, 544, 564}) {
    const auto under = probe.pixel(*window, x, 10);
    EXPECT_TRUE(near(probe.pixel(*window, x, 5), over(under, {112, 112, 112}, 112), 3))
        << x << ": " << rgb(probe.pixel(*window, x, 5)) << " over " << rgb(under);
    EXPECT_TRUE(near(probe.pixel(*window, x, 1), {double(under[0]), double(under[1]), double(under[2])}, 3))
        << rgb(probe.pixel(*window, x, 1));
  }
  EXPECT_TRUE(near(probe.pixel(*window, 514, 5), over(probe.pixel(*window, 514, 10), {0, 0, 0}, 0), 3));
  // The statistics card at the top right, (21, 24, 32) at 93 % over the green block (±2).
  // (The session shows it once it streams; the card is drawn with the next picture.)
  EXPECT_TRUE(relay->until([&] {
    probe.wait_until([] { return true; }, 0ms);
    return near(probe.pixel(*window, 830, 40), over({40, 180, 60}, {20, 22, 30}, 237), 2);
  })) << rgb(probe.pixel(*window, 830, 40));

  // The host's pointer is a text cursor: so is the viewer's over the picture.
  const Cursor text = XCreateFontCursor(host_screen.d, XC_xterm);
  XFixesSetCursorName(host_screen.d, text, "text");
  XDefineCursor(host_screen.d, cover, text);
  XSync(host_screen.d, False);
  XTestFakeMotionEvent(probe.d, 0, wx + 544, wy + 400, CurrentTime);
  XSync(probe.d, False);
  auto viewer_cursor = [&] {
    XFixesCursorImage* image = XFixesGetCursorImage(probe.d);
    std::string name = image && image->name ? image->name : "";
    if (image) XFree(image);
    return name;
  };
  EXPECT_TRUE(relay->until([&] { return viewer_cursor() == "text"; })) << viewer_cursor();

  // Over the handle the toolbar comes out; a click on its first button stays in the viewer, one
  // just outside its rounded top-left corner reaches the host.
  XTestFakeMotionEvent(probe.d, 0, wx + 544, wy + 4, CurrentTime);
  XSync(probe.d, False);
  // Eight buttons of 44 once the host's two displays are listed: the toolbar starts at x 368.
  int left = -1;
  ASSERT_TRUE(relay->until([&] {
    probe.wait_until([] { return true; }, 0ms);
    left = -1;
    for (int x = 100; x < 544 && left < 0; ++x)
      if (probe.pixel(*window, x, 30)[0] < 80) left = x;
    return left == 368;
  })) << "the toolbar did not come out: "
      << left;
  // Over the toolbar the pointer is the arrow again.
  XTestFakeMotionEvent(probe.d, 0, wx + left + 22, wy + 32, CurrentTime);
  XSync(probe.d, False);
  EXPECT_TRUE(relay->until([&] { return viewer_cursor() == "default"; })) << viewer_cursor();
  auto click = [&, wx = wx, wy = wy](int x, int y) {
    XTestFakeMotionEvent(probe.d, 0, wx + x, wy + y, CurrentTime);
    XTestFakeButtonEvent(probe.d, 1, True, CurrentTime);
    XTestFakeButtonEvent(probe.d, 1, False, CurrentTime);
    XSync(probe.d, False);
  };
  click(left + 22, 32);
  click(left + 1, 9);
  XEvent press{};
  ASSERT_TRUE(relay->until([&] {
    return host_screen.next([](const XEvent& e) { return e.type == ButtonPress; }, press, 1ms);
  })) << viewer->stderrText();
  // The window's y 9 is the host's y 6; the toolbar button's y 32 would be 22.
  EXPECT_LE(press.xbutton.y, 10) << press.xbutton.x << "," << press.xbutton.y;
  EXPECT_NEAR(press.xbutton.x, (left + 1 - 90) * 640.0 / 907.0, 3);

  // Text copied on either computer is pasted on the other.
  m1::host::testing::ClipboardPeer here(xvfb.display()), there(host_xvfb.display());
  const std::string from_viewer = "从查看端复制 copied on the viewing side";
  here.copy(from_viewer);
  EXPECT_TRUE(relay->until([&] { return there.paste() == from_viewer; })) << viewer->stderrText();
  const std::string from_host = "copied on the host\twith a tab";
  there.copy(from_host);
  EXPECT_TRUE(relay->until([&] { return here.paste() == from_host; })) << viewer->stderrText();

  viewer->closeStdin();
  EXPECT_EQ(viewer->wait(20s), 0);
}

}  // namespace

// The viewer's session state driven as the program drives it: control texts, presented frames,
// commands and the clock.

#include "m1/viewer/viewer_session.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace m1 {
namespace {

using test::SessionFixture;
using Strings = std::vector<std::string>;

std::string list(std::string current, std::string entries) { return "display\tlist\t" + current + "\t-\t" + entries; }

TEST(ViewerSessionDisplays, EntriesBecomeLabels) {
  struct Case {
    const char* name;
    std::string entries;
    Strings labels;
  } cases[] = {
      {"primary with size and rate", "3,,1920,1080,0,0,1,60", {"主屏 · 1920×1080 @60Hz"}},
      {"named, 23 Hz shows no rate", "1,RGVsbA==,2560,1440,0,0,0,23", {"Dell · 2560×1440"}},
      {"rate 1000 kept, 1001 not",
       "1,RGVsbA==,1,1,0,0,0,1000;2,RGVsbA==,1,1,0,0,0,1001",
       {"Dell · 1×1 @1000Hz", "Dell · 1×1"}},
      {"id with a letter skipped", "1a,RGVsbA==,1,1,0,0,0,60;2,RGVsbA==,1,1,0,0,0,60", {"Dell · 1×1 @60Hz"}},
      {"entry without a comma, empty id", "7;,RGVsbA==,1,1;8,RGVsbA==", {"Dell"}},
      {"bad Base64 third", "1,RGVsbA==;2,RGVsbA==;3,R@Vs", {"Dell", "Dell", "显示器 3"}},
      {"not UTF-8 third", "1,RGVsbA==;2,RGVsbA==;3,wK8=", {"Dell", "Dell", "显示器 3"}},
      {"zero byte", "1,RGVsbAA=", {"显示器 1"}},
      {"control character made a space", "1,QQFC", {"A B"}},
      {"six-digit width shows no size", "1,RGVsbA==,192000,1080", {"Dell"}},
      {"refresh with a sign or fraction", "1,RGVsbA==,,,0,0,0,+60;2,RGVsbA==,,,0,0,0,60.5", {"Dell", "Dell"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    f.texts({list("1", c.entries)});
    EXPECT_EQ(f.session.display_labels(), c.labels);
  }
  // At most 64 entries are read.
  std::string many;
  for (int i = 0; i < 70; ++i) many += std::to_string(i) + ",RGVsbA==;";
  SessionFixture f;
  f.texts({list("1", many)});
  EXPECT_EQ(f.session.display_ids().size(), 64u);
  // Not five fields: ignored.
  f.texts({"display\tlist\t1\t-\t9,RGVsbA==\textra"});
  EXPECT_EQ(f.session.display_ids().size(), 64u);
}

TEST(ViewerSessionDisplays, ToolbarShowsTheDisplayButtonFromTwoDisplays) {
  SessionFixture f;
  f.stream();
  f.texts({list("2", "2,RGVsbA==,1,1")});
  EXPECT_EQ(f.overlay.find(kCmdDisplayPage), nullptr);
  f.texts({"display\tsync\t1", list("2", "1,,1920,1080,0,0,1,60;2,RGVsbA==,1280,720,0,0,0,60")});
  const auto* button = f.overlay.find(kCmdDisplayPage);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->title, "Dell · 1280×720 @60Hz");
  EXPECT_TRUE(button->enabled);
  f.texts({"display\tpending\t1\t9"});
  EXPECT_FALSE(f.overlay.find(kCmdDisplayPage)->enabled);
  f.texts({list("7", "1,,1,1;2,,1,1")});  // the current id not in the list
  EXPECT_EQ(f.overlay.find(kCmdDisplayPage)->title, "显示器");
}

TEST(ViewerSessionDisplays, PendingTokensOutsideOneTo65535AreIgnored) {
  struct Case {
    std::string text;
    uint16_t token;
  } cases[] = {{"display\tpending\t2\t0", 0},   {"display\tpending\t2\t65536", 0},
               {"display\tpending\t2\t1", 1},   {"display\tpending\t2\t65535", 65535},
               {"display\tpending\t2\t+5", 0},  {"display\tpending\t2\t-5", 0},
               {"display\tpending\t2\t5x", 0},  {"display\tpending\t\t5", 0},
               {"display\tpending\t2\t5\t", 0}, {"display\tpending\t2\t99999999999999999999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SessionFixture f;
    f.texts({c.text});
    EXPECT_EQ(f.session.pending_token(), c.token);
    EXPECT_EQ(f.session.switching(), c.token != 0);
  }
}

TEST(ViewerSessionDisplays, SyncAnnouncementMustBeTheWholeText) {
  SessionFixture f;
  f.texts({"display\tsync\t10", "display\tsync\t1 "});
  EXPECT_FALSE(f.session.host_supports_sync());
  f.texts({"display\tsync\t1"});
  EXPECT_TRUE(f.session.host_supports_sync());
}

TEST(ViewerSessionDisplays, SyncSwitchIsAcknowledgedByTheFirstFrameWithTheToken) {
  SessionFixture f;
  f.stream();
  f.texts({"display\tsync\t1", list("1", "1,,1,1,0,0,1,60;2,RGVsbA==,1,1")});
  f.port.sent.clear();
  f.session.on_command(kCmdDisplayFirst + 1);
  EXPECT_EQ(f.port.sent, Strings{"display\tselect_sync\t2"});
  EXPECT_TRUE(f.session.switching());
  EXPECT_FALSE(f.session.input_flows());
  f.texts({"display\tpending\t2\t7"});
  EXPECT_FALSE(f.session.display_menu_enabled());
  f.present(6);
  f.port.sequence = 1234;
  f.present(7);
  f.present(7);  // acknowledged once
  EXPECT_EQ(f.port.sent, (Strings{"display\tselect_sync\t2", "display\tack\t7\t1234"}));
  f.texts({list("2", "1,,1,1,0,0,1,60;2,RGVsbA==,1,1")});
  EXPECT_FALSE(f.session.switching());
  EXPECT_EQ(f.session.pending_token(), 0);
  EXPECT_TRUE(f.session.display_menu_enabled());
  EXPECT_TRUE(f.session.input_flows());
  // Selecting the display that is current does nothing.
  f.port.sent.clear();
  f.session.on_command(kCmdDisplayFirst + 1);
  EXPECT_TRUE(f.port.sent.empty());
}

TEST(ViewerSessionDisplays, FailedAckIsRetriedAndAFailedSwitchResyncsToTheStreamedDisplay) {
  SessionFixture f;
  f.stream();
  f.texts({"display\tsync\t1", list("1", "1,,1,1;2,,1,1")});
  f.session.on_command(kCmdDisplayFirst + 1);
  f.texts({"display\tpending\t2\t7"});
  f.port.sends_ok = false;
  f.present(7);
  f.port.sends_ok = true;
  f.present(7);
  EXPECT_EQ(f.port.sent.back(), "display\tack\t7\t41");
  // The host gives up on the token and keeps streaming display 1.
  f.texts({"display\tfailed\t8"});
  EXPECT_EQ(f.session.pending_token(), 7);
  f.texts({"display\tfailed\t7"});
  EXPECT_EQ(f.session.pending_token(), 0);
  EXPECT_TRUE(f.session.switching());
  f.port.sent.clear();
  f.texts({list("1", "1,,1,1;2,,1,1")});
  EXPECT_EQ(f.port.sent, Strings{"display\tselect_sync\t1"});
}

TEST(ViewerSessionDisplays, ReselectionWhileATokenIsPendingWaitsTwelveSeconds) {
  SessionFixture f;
  f.stream();
  f.texts({"display\tsync\t1", list("1", "1,,1,1;2,,1,1;3,,1,1")});
  f.session.on_command(kCmdDisplayFirst + 1);
  f.texts({"display\tpending\t2\t7"});
  f.port.sent.clear();
  f.now += 11999;
  f.session.on_command(kCmdDisplayFirst + 2);
  EXPECT_TRUE(f.port.sent.empty());
  f.now += 1;
  f.session.on_command(kCmdDisplayFirst + 2);
  EXPECT_EQ(f.port.sent, Strings{"display\tselect_sync\t3"});
}

TEST(ViewerSessionDisplays, WithoutSyncTheViewerOnlySelects) {
  SessionFixture f;
  f.stream();
  f.texts({list("1", "1,,1,1;2,,1,1")});
  f.port.sent.clear();
  f.session.on_command(kCmdDisplayFirst + 1);
  f.session.on_command(kCmdDisplayFirst + 9);  // no such display
  EXPECT_EQ(f.port.sent, Strings{"display\tselect\t2"});
}

TEST(ViewerSessionStatus, SwitchNoticeTurnsAfter12000Ms) {
  SessionFixture f;
  f.stream();
  f.texts({"display\tsync\t1", list("1", "1,,1,1;2,,1,1")});
  f.session.on_command(kCmdDisplayFirst + 1);
  f.texts({"display\tpending\t2\t7"});
  EXPECT_EQ(f.overlay.titles(f.overlay.toast), Strings{"正在切换显示器…"});
  EXPECT_EQ(f.session.next_status_change_ms(), 1000 + 12000);
  f.now += 11999;
  f.session.refresh_status();
  EXPECT_EQ(f.overlay.titles(f.overlay.toast), Strings{"正在切换显示器…"});
  EXPECT_FALSE(f.overlay.find(kCmdDisplayPage)->enabled);
  f.now += 1;
  f.session.refresh_status();
  EXPECT_EQ(f.overlay.titles(f.overlay.toast), Strings{"显示器未确认，请重选显示器或重新连接"});
  EXPECT_TRUE(f.overlay.find(kCmdDisplayPage)->enabled);
  EXPECT_EQ(f.session.next_status_change_ms(), std::nullopt);
  // The privilege notice comes first.
  f.texts({"input_privilege\tblocked\tmacOS\tx"});
  EXPECT_EQ(f.overlay.titles(f.overlay.toast), Strings{"请在 Mac「辅助功能」中授权Velmora助手"});
  f.texts({"input_privilege\tblocked\tmacOS"});
  EXPECT_FALSE(f.session.input_privilege_blocked());
}

TEST(ViewerSessionStatus, StatesShowTheirStatusCard) {
  SessionFixture f({std::nullopt, "", false, false, "Mac mini"});
  auto card = [&] { return f.overlay.titles(f.overlay.status); };
  f.session.refresh_toolbar();
  EXPECT_EQ(card(), (Strings{"正在连接 Mac mini…", "正在协商连接", "取消"}));
  EXPECT_EQ(f.overlay.status.back().command, kCmdDisconnect);
  f.texts({"connected"});
  EXPECT_EQ(f.session.state(), ViewerSession::kWaitingFirstFrame);
  EXPECT_EQ(card(), (Strings{"正在连接 Mac mini…", "等待首帧画面", "取消"}));
  f.present();
  EXPECT_EQ(f.session.state(), ViewerSession::kStreaming);
  EXPECT_TRUE(card().empty());
  f.port.last_submission = f.submission;
  f.texts({"disconnected"});
  EXPECT_EQ(f.session.state(), ViewerSession::kInterrupted);
  EXPECT_EQ(card(), (Strings{"连接已中断，正在恢复…", "连接波动，正在自动恢复", "断开"}));
  f.texts({"connected", "connected"});
  EXPECT_EQ(f.session.state(), ViewerSession::kInterrupted);
  // A frame submitted before the reconnect does not end the interruption; a later one does.
  ViewerPresentedFrame old;
  old.valid = true;
  old.epoch = f.port.epoch;
  old.submission = f.submission;
  f.session.on_frame_presented(old, false);
  EXPECT_EQ(f.session.state(), ViewerSession::kInterrupted);
  f.present();
  EXPECT_EQ(f.session.state(), ViewerSession::kStreaming);
}

TEST(ViewerSessionStatus, NeverStreamedDisconnectGoesBackToNegotiating) {
  SessionFixture f;
  f.texts({"connected", "disconnected"});
  EXPECT_EQ(f.session.state(), ViewerSession::kNegotiating);
  EXPECT_EQ(f.overlay.titles(f.overlay.status), (Strings{"正在连接远程电脑…", "正在协商连接", "取消"}));
  f.session.on_command(kCmdDisconnect);
  EXPECT_EQ(f.port.closes, 1);
}

TEST(ViewerSessionStatus, PresentedFramesOfAnotherEpochOrWhileClosingAreIgnored) {
  SessionFixture f;
  f.texts({"connected"});
  ViewerPresentedFrame frame;
  frame.valid = true;
  frame.submission = 5;
  frame.epoch = 9;
  f.session.on_frame_presented(frame, false);
  frame.epoch = 0;
  f.session.on_frame_presented(frame, true);
  EXPECT_EQ(f.session.state(), ViewerSession::kWaitingFirstFrame);
  EXPECT_TRUE(f.port.out.empty());
  f.present(0, 1280, 720);
  f.present(0, 1280, 720);
  f.present(0, 1920, 1080);
  EXPECT_EQ(f.port.out, Strings{"viewer_first_frame\n"});
  EXPECT_EQ(f.port.err, (Strings{"rtc_viewer_presented size=1280x720\n", "rtc_viewer_presented size=1920x1080\n"}));
}

TEST(ViewerSessionLink, StatsAreTakenWholeOrNotAtAll) {
  struct Case {
    std::string fields;
    bool valid;
    const char* route;
  } cases[] = {
      {"relay\t35.5\t59.9\t8123.4\tx", true, "中继"},       {"lan_direct\t1e1\t0\t0\t", true, "局域网直连"},
      {"p2p_direct\t0\t0\t999999.9\t", true, "点对点直连"}, {"tcp\t1\t1\t1\t", true, "链路未知"},
      {"relay\tNaN\t59.9\t8123.4\tx", false, "链路未知"},   {"relay\tnan\t59.9\t8123.4\tx", false, "链路未知"},
      {"relay\tinf\t59.9\t8123.4\tx", false, "链路未知"},   {"relay\t35.5\t-1\t8123.4\tx", false, "链路未知"},
      {"relay\t35.5\t59.9\t1000000\tx", false, "链路未知"}, {"relay\t35.5\t59.9\t8123.4x\tx", false, "链路未知"},
      {"relay\t35.5\t59.9\t0x10\tx", false, "链路未知"},    {"relay\t35.5\t\t8123.4\tx", false, "链路未知"},
      {"relay\t35.5\t59.9\t8123.4", false, "链路未知"},     {"relay\t35.5\t59.9\t8123.4\tx\ty", false, "链路未知"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    SessionFixture f;
    f.texts({"connected", "link\tstats\t" + c.fields});
    EXPECT_EQ(f.session.link_stats_valid(), c.valid);
    EXPECT_EQ(f.session.route_label(), c.route);
  }
  SessionFixture f;
  f.texts({"link\tstats\trelay\t35.5\t59.9\t8123.4\tx"});  // not connected
  EXPECT_FALSE(f.session.link_stats_valid());
}

TEST(ViewerSessionLink, LatencyButtonRoundsHalvesUpAndGradesTheRawValue) {
  struct Case {
    const char* rtt;
    const char* title;
    int level;
  } cases[] = {{"59.5", "60 ms", 0},   {"59.49", "59 ms", 0}, {"60", "60 ms", 1},
               {"149.9", "150 ms", 1}, {"150", "150 ms", 2},  {"0", "0 ms", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt);
    SessionFixture f;
    f.texts({"connected"});
    EXPECT_EQ(f.overlay.find(kCmdStats)->title, "—");
    EXPECT_EQ(f.overlay.find(kCmdStats)->level, -1);
    f.texts({std::string("link\tstats\trelay\t") + c.rtt + "\t60\t8000\t"});
    EXPECT_EQ(f.overlay.find(kCmdStats)->title, c.title);
    EXPECT_EQ(f.overlay.find(kCmdStats)->level, c.level);
  }
}

TEST(ViewerSessionLink, StatisticsLines) {
  SessionFixture f({std::nullopt, "", true, false, ""});
  f.stream();
  f.session.set_local_refresh_rate(144);
  f.texts({"link\tstats\tlan_direct\t3.4\t59.6\t12345.6\t", "quality\tlan\t3840\t2160\t120\t", "quality\tstate\tlan"});
  EXPECT_EQ(f.overlay.titles(f.overlay.stats),
            (Strings{"H.264 · 软件解码", "1920×1080 · 接收 60 FPS", "12.3 Mbps · 3 ms", "局域网直连",
                     "画质模式（局域网）", "远端目标 120 FPS", "本地屏幕 144Hz"}));
  f.session.on_command(kCmdStats);
  EXPECT_TRUE(f.overlay.stats.empty());
}

TEST(ViewerSessionQuality, LanCapabilityAndReasons) {
  struct Case {
    std::string text;
    bool valid;
    const char* title;
  } cases[] = {
      {"quality\tlan\t3840\t2160\t60\t", true, "画质模式（局域网）· 4K 60Hz"},
      {"quality\tlan\t1280\t720\t30\t", true, "画质模式（局域网）· 720p 30Hz"},
      {"quality\tlan\t0\t0\t0\troute", false, "画质模式（局域网）· 仅局域网直连可用"},
      {"quality\tlan\t3840\t2160\t60\tdisplay", false, "画质模式（局域网）· 显示器参数未就绪"},
      {"quality\tlan\t3841\t2160\t60\t", false, "画质模式（局域网）· 等待远端画质能力"},
      {"quality\tlan\t-1\t2160\t60\tcodec", false, "画质模式（局域网）· 编解码器不支持"},
      {"quality\tlan\t1280\t720\t121\t", false, "画质模式（局域网）· 等待远端画质能力"},
      {"quality\tlan\t1280\t720\t60", false, "画质模式（局域网）· 等待远端画质能力"},
      {"quality\tlan\t1280\t720.0\t60\t", false, "画质模式（局域网）· 等待远端画质能力"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SessionFixture f;
    f.texts({"connected", c.text});
    EXPECT_EQ(f.session.lan_capability_valid(), c.valid);
    const auto page = f.session.build_page(kCmdQualityPage);
    ASSERT_EQ(page[1].command, kCmdQualityLan);
    EXPECT_EQ(page[1].title, c.title);
    EXPECT_EQ(page[1].enabled, c.valid);
    f.port.sent.clear();
    f.session.on_command(kCmdQualityLan);
    EXPECT_EQ(f.port.sent, c.valid ? Strings{"quality\tset\tlan"} : Strings{});
  }
}

TEST(ViewerSessionQuality, InitialQualityIsAskedForOnceStreamingWithTheChannelReady) {
  SessionFixture f({std::nullopt, "low", false, false, ""});
  f.texts({"control_ready"});
  EXPECT_EQ(f.port.sent, Strings{"display\tviewer_egl\t1"});
  f.texts({"connected"});
  f.port.sends_ok = false;
  f.present();
  EXPECT_EQ(f.session.pending_quality(), "low");
  f.port.sends_ok = true;
  f.present();
  f.present();
  EXPECT_EQ(f.port.sent, (Strings{"display\tviewer_egl\t1", "quality\tset\tlow"}));
  f.texts({"control_ready"});
  EXPECT_EQ(f.port.sent.back(), "display\tviewer_egl\t1");
  // A quality command: input reset, picture rectangle invalid until the next frame.
  f.session.on_command(kCmdQualityBalanced);
  EXPECT_EQ(f.port.sent.back(), "quality\tset\tbalanced");
  EXPECT_FALSE(f.session.video_rect_valid());
  f.present();
  EXPECT_TRUE(f.session.video_rect_valid());
}

TEST(ViewerSessionAudio, EnvironmentChoiceWinsOverTheHostsReport) {
  {
    SessionFixture f({true, "", false, false, ""});
    f.texts({"connected", "control_ready", "audio\tstate\t1\t0"});
    EXPECT_EQ(f.port.audio, std::vector<bool>{true});
    EXPECT_FALSE(f.session.audio_off());
    EXPECT_TRUE(f.session.audio_available());
  }
  {
    SessionFixture f;
    f.texts({"connected", "control_ready", "audio\tstate\t1\t0"});
    EXPECT_TRUE(f.port.audio.empty());
    EXPECT_TRUE(f.session.audio_off());
    EXPECT_EQ(f.overlay.find(kCmdAudio)->glyph, "\uE74F");
    f.texts({"audio\tstate\t1\t1"});
    EXPECT_FALSE(f.session.audio_off());
    EXPECT_EQ(f.overlay.find(kCmdAudio)->glyph, "\uE995");
    f.texts({"audio\tstate\t1\t0\t"});  // five fields: ignored
    EXPECT_FALSE(f.session.audio_off());
    f.session.on_command(kCmdAudio);
    EXPECT_EQ(f.port.audio, std::vector<bool>{false});
    f.texts({"disconnected"});
    EXPECT_FALSE(f.overlay.find(kCmdAudio)->enabled);
    EXPECT_EQ(f.overlay.find(kCmdAudio)->glyph, "\uE767");
    f.session.on_command(kCmdAudio);  // not available: nothing
    EXPECT_EQ(f.port.audio.size(), 1u);
  }
}

TEST(ViewerSessionCommands, PagesAndPictureModes) {
  SessionFixture f({std::nullopt, "", false, true, ""});
  // Not connected: quality entries and quick actions disabled.
  for (const auto& item : f.session.build_page(kCmdQualityPage))
    if (item.command >= kCmdQualityLow && item.command <= kCmdQualityBest) {
      EXPECT_FALSE(item.enabled);
    }
  EXPECT_EQ(f.overlay.titles(f.session.build_page(kCmdQuickPage)),
            (Strings{"切换应用 · ⌘Tab", "应用内切换窗口 · ⌘`", "剪贴板未连接"}));
  f.stream();
  f.session.on_command(kCmdQualityPage);
  EXPECT_EQ(f.overlay.open_page, kCmdQualityPage);
  f.session.on_command(kCmdOneToOne);
  EXPECT_EQ(f.overlay.open_page, 0);
  EXPECT_EQ(f.port.targets.back(), std::make_pair(true, true));
  EXPECT_FALSE(f.session.video_rect_valid());
  const auto page = f.session.build_page(kCmdQualityPage);
  EXPECT_EQ(page.back().title, "1:1 原像素模式下锐化暂停");
  EXPECT_FALSE(page.back().enabled);
  f.session.on_command(kCmdSharpening);  // paused in 1:1
  EXPECT_TRUE(f.session.sharpening());
  f.present();  // the old epoch's frame is gone: this one has the new epoch
  EXPECT_TRUE(f.session.video_rect_valid());
  // Statistics toggle while a page stays open.
  f.session.on_command(kCmdQuickPage);
  f.session.on_command(kCmdStats);
  EXPECT_EQ(f.overlay.open_page, kCmdQuickPage);
  EXPECT_TRUE(f.session.show_stats());
  f.session.on_command(kCmdQuickPage);  // the open page's button closes it
  EXPECT_EQ(f.overlay.open_page, 0);
  f.session.on_command(kCmdSwitchApp);
  EXPECT_EQ(f.port.keys,
            (std::vector<std::pair<uint16_t, bool>>{{0x5B, true}, {0x09, true}, {0x09, false}, {0x5B, false}}));
  f.session.on_command(kCmdFullscreen);
  EXPECT_EQ(f.overlay.find(kCmdFullscreen)->title, "退出全屏");
  f.session.on_command(kCmdPin);
  EXPECT_EQ(f.overlay.toolbar.front().title, "自动隐藏");
  EXPECT_TRUE(f.overlay.toolbar.front().active);
}

}  // namespace
}  // namespace m1

// The codec start-up watch of one viewer start: the fallback each failure names, the 8 s
// first-frame limit on a hand-moved clock, what still counts after the first frame, and the
// debug line each decision leaves.
#include "application/remote_desktop/desktop_codec_startup.h"

#include <gtest/gtest.h>

#include "core/app_log.h"
#include "core/clock.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::string fallbackText(const std::optional<DesktopCodecFallback>& fallback) {
  return fallback ? desktopCodecFallbackName(*fallback) : "none";
}

class DesktopCodecStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = AppLog::setSink([this](const LogRecord& r) {
      if (r.message.rfind("rtc_codec_startup", 0) == 0) debugLines.push_back(r.message);
    });
  }
  void TearDown() override { AppLog::setSink(previous); }
  std::unique_ptr<DesktopCodecStartup> make(const char* codec = "auto", const char* depth = "auto",
                                            bool fallbackUsed = false) {
    return std::make_unique<DesktopCodecStartup>(QString::fromLatin1(codec), QString::fromLatin1(depth), fallbackUsed,
                                                 &clock);
  }

  ManualClock clock;
  AppLog::Sink previous;
  std::vector<std::string> debugLines;
};

TEST_F(DesktopCodecStartupTest, TheFallbackFollowsTheNegotiatedCodecTheGivenSettingsAndAnEarlierRestart) {
  const struct {
    const char* negotiated;  // the viewer's codec line, or nullptr
    const char* codec;
    const char* depth;
    bool fallbackUsed;
    const char* codecFallback;
    const char* message;
    const char* encoderFallback;
  } cases[] = {
      {nullptr, "auto", "auto", false, "none", "HEVC 无法连接，请检查两端硬件支持", "none"},
      {"viewer_codec h265_main10", "auto", "auto", false, "main8", "HEVC Main 10 画面未能打开，正在尝试 8 位视频",
       "none"},
      {"viewer_codec h265_main10", "auto", "8", false, "main8", "HEVC Main 10 画面未能打开，正在尝试 8 位视频", "none"},
      {"viewer_codec h265", "auto", "auto", false, "h264", "HEVC 画面未能打开，正在尝试 H.264", "h264"},
      {"viewer_codec h265", "hevc", "auto", false, "none", "HEVC 无法连接，请检查两端硬件支持", "none"},
      {"viewer_codec h265_main10", "h264", "8", false, "none", "HEVC Main 10 无法连接，请检查两端硬件支持", "none"},
      // A depth of 10 names Main 10 even where plain HEVC was negotiated.
      {"viewer_codec h265", "auto", "10", false, "none", "HEVC Main 10 无法连接，请检查两端硬件支持", "none"},
      {"viewer_codec h265_main10", "auto", "10", false, "none", "HEVC Main 10 无法连接，请检查两端硬件支持", "none"},
      {"viewer_codec h265", "auto", "auto", true, "none", "HEVC 无法连接，请检查两端硬件支持", "none"},
      {"viewer_codec h265_main10", "auto", "auto", true, "none", "HEVC Main 10 无法连接，请检查两端硬件支持", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.negotiated ? c.negotiated : "-") + " " + c.codec + " " + c.depth +
                 (c.fallbackUsed ? " restarted" : ""));
    auto startup = make(c.codec, c.depth, c.fallbackUsed);
    if (c.negotiated) startup->record(c.negotiated);
    EXPECT_EQ(fallbackText(startup->onHostEncoderFailure().fallback()), c.encoderFallback);
    EXPECT_FALSE(startup->done().isCompleted());
    startup->record("viewer_codec_error hevc_unavailable");
    ASSERT_TRUE(startup->failure());
    EXPECT_TRUE(startup->done().isCompleted());
    EXPECT_EQ(startup->failure()->message(), c.message);
    EXPECT_EQ(fallbackText(startup->failure()->fallback()), c.codecFallback);
    EXPECT_FALSE(startup->failure()->reconnectable());
    EXPECT_FALSE(startup->failure()->hostEncoder());
    const auto encoder = startup->onHostEncoderFailure();
    EXPECT_EQ(encoder.message(), "对端画面编码失败，请检查被控端");
    EXPECT_TRUE(encoder.hostEncoder());
    EXPECT_FALSE(encoder.reconnectable());
  }
}

TEST_F(DesktopCodecStartupTest, EightSecondsWithoutAFirstFrameAfterHevcDecideTheFailureOnce) {
  const struct {
    const char* depth;
    const char* message;
    const char* debugLine;
  } cases[] = {
      {"auto", "HEVC Main 10 画面未能打开，正在尝试 8 位视频",
       "rtc_codec_startup codec=HEVC Main 10 reason=first_frame_timeout fallback=main8"},
      {"10", "HEVC Main 10 无法连接，请检查两端硬件支持",
       "rtc_codec_startup codec=HEVC Main 10 reason=first_frame_timeout fallback=disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    debugLines.clear();
    auto startup = make("auto", c.depth);
    startup->record("viewer_codec h265_main10");
    // A second codec note neither restarts nor adds a timer.
    clock.advance(5000ms);
    startup->record("viewer_codec h265");
    EXPECT_EQ(clock.pendingDelays(), (std::vector<std::chrono::milliseconds>{3000ms}));
    clock.advance(2999ms);
    EXPECT_FALSE(startup->failure());
    clock.advance(1ms);
    ASSERT_TRUE(startup->failure());
    EXPECT_TRUE(startup->done().isCompleted());
    EXPECT_EQ(startup->failure()->message(), c.message);
    EXPECT_EQ(debugLines, (std::vector<std::string>{c.debugLine}));
    // Decided once: later errors and the program's end change nothing.
    startup->record("viewer_codec_error main10_not_negotiated");
    EXPECT_EQ(startup->failureForExit()->message(), c.message);
    EXPECT_EQ(debugLines.size(), 1u);
  }
}

TEST_F(DesktopCodecStartupTest, HevcFollowedByH264OrAFirstFrameInTimeCancelsTheLimit) {
  for (const char* settle : {"viewer_codec h264", "viewer_first_frame"}) {
    SCOPED_TRACE(settle);
    auto startup = make();
    startup->record("viewer_codec h265");
    clock.advance(7000ms);
    startup->record(settle);
    EXPECT_TRUE(clock.pendingDelays().empty());
    clock.advance(60s);
    EXPECT_FALSE(startup->failure());
    EXPECT_FALSE(startup->done().isCompleted());
  }
  // After "viewer_codec h264" a new HEVC note starts a fresh limit.
  auto startup = make();
  startup->record("viewer_codec h265");
  startup->record("viewer_codec h264");
  startup->record("viewer_codec h265_main10");
  EXPECT_EQ(clock.pendingDelays(), (std::vector<std::chrono::milliseconds>{8000ms}));
  EXPECT_TRUE(debugLines.empty());
}

TEST_F(DesktopCodecStartupTest, AfterTheFirstFrameOnlyCodecNotesAndHealthReportsCount) {
  auto startup = make();
  startup->record("viewer_codec h264");
  startup->record("viewer_first_frame");
  EXPECT_TRUE(startup->finished());
  startup->record("viewer_codec_error hevc_unavailable");
  EXPECT_FALSE(startup->failure());
  // The note still steers the host-encoder fallback, but starts no limit.
  startup->record("viewer_codec h265");
  EXPECT_TRUE(clock.pendingDelays().empty());
  EXPECT_EQ(fallbackText(startup->onHostEncoderFailure().fallback()), "h264");
  EXPECT_FALSE(startup->failureForExit());

  startup->record("rtc_desktop_health_failed reason=host_capture_failed");
  ASSERT_TRUE(startup->healthFailure());
  EXPECT_EQ(startup->healthFailure()->message(), "对端屏幕采集未能恢复，正在重新连接");
  EXPECT_TRUE(startup->healthFailure()->reconnectable());
  startup->record("rtc_desktop_health_failed reason=input_channel_lost");
  EXPECT_EQ(startup->healthFailure()->message(), "远控输入通道异常，正在重新连接");
  EXPECT_TRUE(startup->healthFailure()->reconnectable());
  EXPECT_FALSE(startup->failure());
  EXPECT_FALSE(startup->done().isCompleted());

  // A broken host encoder is a failure even after the first frame.
  startup->record("rtc_desktop_health_failed reason=host_encoder_failed");
  ASSERT_TRUE(startup->failure());
  EXPECT_TRUE(startup->done().isCompleted());
  EXPECT_TRUE(startup->failure()->hostEncoder());
  EXPECT_EQ(fallbackText(startup->failure()->fallback()), "h264");
  EXPECT_TRUE(startup->healthFailure()->hostEncoder());
  EXPECT_TRUE(debugLines.empty());
}

TEST_F(DesktopCodecStartupTest, AHostEncoderReportAfterACodecFailureKeepsTheFirstFailure) {
  auto startup = make();
  startup->record("viewer_codec h265_main10");
  startup->record("viewer_codec_error main10_unavailable");
  ASSERT_TRUE(startup->failure());
  startup->record("rtc_desktop_health_failed reason=host_encoder_failed");
  EXPECT_EQ(startup->failure()->message(), "HEVC Main 10 画面未能打开，正在尝试 8 位视频");
  ASSERT_TRUE(startup->healthFailure());
  EXPECT_TRUE(startup->healthFailure()->hostEncoder());
  // Main 10 was negotiated: H.264 is not offered for the encoder.
  EXPECT_FALSE(startup->healthFailure()->fallback());
  EXPECT_EQ(
      debugLines,
      (std::vector<std::string>{"rtc_codec_startup codec=HEVC Main 10 reason=main10_unavailable fallback=main8"}));
}

TEST_F(DesktopCodecStartupTest, AnEndBeforeTheFirstFrameDecidesOnlyOnceHevcWasNegotiated) {
  auto silent = make();
  EXPECT_FALSE(silent->failureForExit());
  EXPECT_FALSE(silent->done().isCompleted());

  auto negotiated = make();
  negotiated->record("viewer_codec h265");
  const auto failure = negotiated->failureForExit();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "HEVC 画面未能打开，正在尝试 H.264");
  EXPECT_EQ(debugLines, (std::vector<std::string>{"rtc_codec_startup codec=HEVC reason=startup_exit fallback=h264"}));

  // Closed before the end: nothing to decide.
  auto closed = make();
  closed->record("viewer_codec h265");
  closed->finish();
  EXPECT_FALSE(closed->failureForExit());
  EXPECT_TRUE(clock.pendingDelays().empty());
}

TEST_F(DesktopCodecStartupTest, LinesThatAreNotExactlyKnownChangeNothing) {
  auto startup = make();
  for (const char* line : {"", "viewer_codec", "viewer_codec h265 ", " viewer_codec h265", "VIEWER_CODEC H265",
                           "viewer_codec h265_main10x", "viewer_codec_error hevc_unavailable extra",
                           "viewer_codec_error", "viewer_first_frame ", "rtc_desktop_health_failed",
                           "rtc_desktop_health_failed reason", "\xff\xfe viewer_codec h265"}) {
    startup->record(line);
  }
  EXPECT_FALSE(startup->failure());
  EXPECT_FALSE(startup->healthFailure());
  EXPECT_FALSE(startup->finished());
  EXPECT_TRUE(clock.pendingDelays().empty());
  // A health line with an empty reason is still a health failure of the input kind.
  startup->record("rtc_desktop_health_failed reason=");
  ASSERT_TRUE(startup->healthFailure());
  EXPECT_EQ(startup->healthFailure()->message(), "远控输入通道异常，正在重新连接");
}

TEST_F(DesktopCodecStartupTest, DroppingAStartUpWithItsLimitRunningIsSafe) {
  auto startup = make();
  startup->record("viewer_codec h265");
  startup.reset();
  clock.advance(10s);
  EXPECT_TRUE(debugLines.empty());
}

}  // namespace
}  // namespace velmora

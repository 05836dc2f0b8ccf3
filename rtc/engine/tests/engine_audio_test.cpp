// Sound between two engine processes on 127.0.0.1, each with its own PulseAudio server: a tone
// played into the host's sink leaves the viewer's sink; the host's mute switch silences it.

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "audio_test_support.h"
#include "common/child_process.h"
#include "common/pulse_server.h"
#include "engine_test_support.h"

namespace {

using namespace std::chrono_literals;
using m1::test_support::hex;
using m1::test_support::to_command;
namespace ts = testing_support;

// Two engine processes with signalling relayed between them on a thread of their own.
class Session {
 public:
  Session(const ts::PulseServer& host_sound, const ts::PulseServer& viewer_sound)
      : viewer_({M1_ENGINE_TEST_HOST, "--role=viewer", "--loopback", "--log-stdout"}, options(viewer_sound)),
        host_({M1_ENGINE_TEST_HOST, "--role=host", "--loopback", "--log-stdout"}, options(host_sound)) {
    viewer_.write("ready 0 0 - -\n");
    relay_ = std::thread([this] { run(); });
  }
  ~Session() {
    stop_ = true;
    relay_.join();
    host_.write("bye 0 0 - -\n");
    host_.wait(10s);
    viewer_.write("bye 0 0 - -\n");
    viewer_.wait(10s);
  }
  // Waits (30 s) for a line of one side that begins with `prefix`.
  bool wait(bool host, const std::string& prefix) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [&] {
      for (const auto& l : host ? host_lines_ : viewer_lines_)
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  void viewer_control(const std::string& text) {
    std::lock_guard lock(write_mutex_);
    viewer_.write("control 0 0 - " + hex(text) + "\n");
  }

 private:
  static ts::ChildProcess::Options options(const ts::PulseServer& sound) {
    ts::ChildProcess::Options o;
    o.captureStderr = true;
    o.env = sound.environment();
    o.unsetEnv = {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_REMOTE_PLATFORM", "M1_TEST_LOOPBACK_ICE"};
    return o;
  }
  void run() {
    while (!stop_) {
      for (bool from_host : {false, true}) {
        auto& from = from_host ? host_ : viewer_;
        auto& to = from_host ? viewer_ : host_;
        auto line = from.readLine(5ms);
        if (!line) continue;
        if (auto cmd = to_command(*line)) {
          std::lock_guard lock(write_mutex_);
          to.write(*cmd);
          continue;
        }
        {
          std::lock_guard lock(mutex_);
          (from_host ? host_lines_ : viewer_lines_).push_back(*line);
        }
        cv_.notify_all();
      }
    }
  }

  ts::ChildProcess viewer_, host_;
  std::mutex mutex_, write_mutex_;
  std::condition_variable cv_;
  std::vector<std::string> host_lines_, viewer_lines_;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

// Records the viewer's sink in quarter seconds until one holds sound (or only silence came for
// 30 s); the second after it.
std::vector<float> heard_after_sound(ts::PulseServer& sound, bool want_sound) {
  for (int i = 0; i < 120; ++i) {
    const auto q = sound.record("viewer_sink.monitor", 48000, 2, 12000);
    const bool loud = ts::rms(ts::channelOf(q, 2)) > 0.1;
    if (loud == want_sound) return ts::channelOf(sound.record("viewer_sink.monitor", 48000, 2, 48000), 2);
  }
  return {};
}

TEST(EngineAudio, ToneReachesTheViewersSinkAndTheHostsMuteSilencesIt) {
  ts::PulseServer host_sound({{"host_sink", 48000, 2}});
  ts::PulseServer viewer_sound({{"viewer_sink", 48000, 2}});
  ASSERT_TRUE(host_sound.waitReady());
  ASSERT_TRUE(viewer_sound.waitReady());
  m1::testing::TonePlayer tone(host_sound.server(), "host_sink", {0.5});
  ASSERT_TRUE(tone.playing());
  Session session(host_sound, viewer_sound);
  ASSERT_TRUE(session.wait(false, "rtc_media_connected"));
  ASSERT_TRUE(session.wait(true, "rtc_audio_loopback started device="));
  ASSERT_TRUE(session.wait(false, "test_text side=viewer hex=" + hex("audio\tstate\t1\t1")));

  auto left = heard_after_sound(viewer_sound, true);
  ASSERT_EQ(left.size(), 48000u) << "no sound reached the viewer";
  const double rms = ts::rms(left);
  EXPECT_NEAR(20 * std::log10(rms / (0.5 / std::sqrt(2.0))), 0.0, 1.0) << rms;
  EXPECT_NEAR(ts::fftPeak(left, 48000).hz(), 1000.0, 3 * 48000.0 / 32768);

  session.viewer_control("audio\tenabled\t0");
  ASSERT_TRUE(session.wait(true, "test_audio_mute value=1"));
  left = heard_after_sound(viewer_sound, false);
  ASSERT_EQ(left.size(), 48000u) << "the sound went on";
  EXPECT_LT(ts::peakAbs(left), 1e-3);

  session.viewer_control("audio\tenabled\t1");
  ASSERT_TRUE(session.wait(true, "test_audio_mute value=0"));
  left = heard_after_sound(viewer_sound, true);
  ASSERT_EQ(left.size(), 48000u) << "the sound did not come back";
  // Torn down while sound flows.
}

// Without a sound server both sides fall back to the dummy device and the session goes on.
TEST(EngineAudio, NoServerFallsBackAndTheSessionGoesOn) {
  ts::PulseServer host_sound({{"host_sink", 48000, 2}}, false);
  ts::PulseServer viewer_sound({{"viewer_sink", 48000, 2}}, false);
  Session session(host_sound, viewer_sound);
  EXPECT_TRUE(session.wait(true, "rtc_audio custom_adm_unavailable fallback=dummy"));
  EXPECT_TRUE(session.wait(false, "rtc_audio custom_adm_unavailable fallback=dummy"));
  ASSERT_TRUE(session.wait(false, "rtc_media_connected"));
  EXPECT_TRUE(session.wait(false, "test_frame n=1"));
  EXPECT_TRUE(session.wait(false, "test_text side=viewer hex=" + hex("audio\tstate\t0\t1")));
}

}  // namespace

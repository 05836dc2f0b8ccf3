// The window host's media_preview channel under a private X server: refused and accepted
// opens, clips made by ffmpeg and played from a loopback HTTP server by the real GStreamer
// (frames read back from the X server), the failure texts, the open time-out on an injected
// clock, seeking by the progress thumb, and teardown with windows playing (the player job:
// win_player_job_test.cpp).
#include "win_media_preview.h"

#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <map>
#include <stdlib.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QThreadPool>

#include "channels/method_channel.h"
#include "common/child_process.h"
#include "common/closed_port.h"
#include "common/ffmpeg_tool.h"
#include "common/pulse_server.h"
#include "common/temp_dir.h"
#include "gui_test_main.h"
#include "media_preview_engine.h"
#include "misbehaving_server/misbehaving_http_server.h"
#include "qt_test_support.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResponse;
using testing_support::ChildProcess;
using testing_support::MisbehavingHttpServer;
using testing_support::RawRequest;
using testing_support::RawResponse;
using testing_support::spinUntil;
using testing_support::TempDir;

constexpr const char* kNoSoundServer = "unix:/nonexistent/velmora-no-sound-server";

// No sound server unless a test starts one (and never one spawned for us).
const testing_support::GuiSetUpStep quietSound([] { return ::setenv("PULSE_SERVER", kNoSoundServer, 1) == 0; });

std::string previewId(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// This program's threads by id, with their names.
std::map<std::string, std::string> threads() {
  std::map<std::string, std::string> found;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(fs::path("/proc/self/task") / entry->d_name / "comm");
    std::string name;
    std::getline(comm, name);
    found[entry->d_name] = name;
  }
  ::closedir(tasks);
  return found;
}

// The kernel's own count, which a listing made while threads end may undercount.
std::size_t threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// The threads not in `before` ("" when there are none), from a listing the kernel's count
// confirms complete.
std::optional<std::string> threadsBeyond(const std::map<std::string, std::string>& before) {
  const std::map<std::string, std::string> now = threads();
  if (now.size() != threadCount()) return std::nullopt;
  std::string beyond;
  for (const auto& [id, name] : now) {
    if (!before.count(id)) beyond += id + " " + name + "; ";
  }
  return beyond;
}

// Idle threads kept for reuse, none of them running anything, end here: GLib's spare ones,
// GStreamer's streaming-task pool (whose threads would otherwise wait half a second for more
// work) and Qt's global pool (which scales frames, and keeps its threads for 30 s).
void endIdleThreads() {
  g_thread_pool_set_max_unused_threads(0);
  g_thread_pool_stop_unused_threads();
  gst_task_cleanup_all();
  QThreadPool::globalInstance()->waitForDone(testing_support::kWaitBoundMs);
}

class MediaPreviewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    media = new TempDir("velmora-preview");
    // Red pictures with a tone, the index first so that plain reading plays it.
    ASSERT_EQ(
        testing_support::runFfmpeg({"-f", "lavfi", "-i", "color=c=red:s=320x240:r=25:d=3", "-f", "lavfi", "-i",
                                    "sine=f=440:d=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                    "-c:a", "aac", "-movflags", "+faststart", (*media / "clip.mp4").string()}),
        "");
    // An hour, two minutes and five seconds of one picture a second.
    ASSERT_EQ(testing_support::runFfmpeg({"-f", "lavfi", "-i", "color=c=blue:s=32x32:r=1:d=3725", "-c:v", "libx264",
                                          "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                                          (*media / "long.mp4").string()}),
              "");
    // Two seconds of red, then two of green: which half a picture is from shows on the screen.
    ASSERT_EQ(testing_support::runFfmpeg({"-f",
                                          "lavfi",
                                          "-i",
                                          "color=c=red:s=320x240:r=25:d=2",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "color=c=green:s=320x240:r=25:d=2",
                                          "-filter_complex",
                                          "[0:v][1:v]concat=n=2:v=1[v]",
                                          "-map",
                                          "[v]",
                                          "-c:v",
                                          "libx264",
                                          "-preset",
                                          "ultrafast",
                                          "-pix_fmt",
                                          "yuv420p",
                                          "-movflags",
                                          "+faststart",
                                          (*media / "halves.mp4").string()}),
              "");
    std::string junk(200000, '\0');
    std::uint32_t state = 12345;
    for (char& c : junk) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 24);
    }
    testing_support::writeFile(*media / "junk.bin", junk);
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }

  void SetUp() override {
    server = std::make_unique<MisbehavingHttpServer>([](const RawRequest& request) { return serve(request); });
    app.setMethodCallHandler([this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
      events.emplace_back(call.method, call.arguments.is<std::string>() ? call.arguments.as<std::string>() : "?");
      result->success();
    });
    makeComponent();
  }

  void TearDown() override {
    component.reset();
    server.reset();
  }

  void makeComponent(MediaPreviewOptions options = {}) {
    options.nowMs = [this] {
      ++clockReads;
      return clock;
    };
    component.reset();  // its channel handler goes with it
    component = std::make_unique<WinMediaPreview>(messengers.hostSide(), std::move(options));
  }

  // The loopback media server: files with ranges, a missing one, and one that never answers.
  static RawResponse serve(const RawRequest& request) {
    if (request.target == "/silent") return RawResponse{"", std::nullopt, true, false};
    const fs::path file = *media / request.target.substr(1);
    if (request.target.find("..") != std::string::npos || !fs::is_regular_file(file)) {
      return RawResponse::of(404, {}, "missing");
    }
    const std::string body = testing_support::readFile(file);
    const std::string range = request.header("range");
    if (range.rfind("bytes=", 0) == 0) {
      const std::size_t from = std::stoull(range.substr(6));
      const std::size_t dash = range.find('-');
      std::size_t to = body.size() - 1;
      if (dash + 1 < range.size()) to = std::min<std::size_t>(std::stoull(range.substr(dash + 1)), to);
      return RawResponse::of(206,
                             {"Content-Type: video/mp4", "Accept-Ranges: bytes",
                              "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                  std::to_string(body.size())},
                             body.substr(from, to - from + 1));
    }
    return RawResponse::of(200, {"Content-Type: video/mp4", "Accept-Ranges: bytes"}, body);
  }

  static EncodableValue openArguments(const std::string& id, const std::string& url, const std::string& title) {
    return EncodableValue(EncodableMap{{EncodableValue("id"), EncodableValue(id)},
                                       {EncodableValue("title"), EncodableValue(title)},
                                       {EncodableValue("url"), EncodableValue(url)}});
  }

  MethodResponse call(const std::string& method, const EncodableValue& arguments) {
    std::optional<MethodResponse> response;
    app.invokeMethod(method, arguments, [&](MethodResponse r) { response = std::move(r); });
    EXPECT_TRUE(spinUntil([&] { return response.has_value(); }));
    return response.value_or(MethodResponse{});
  }

  bool open(const std::string& id, const std::string& url) {
    const MethodResponse r = call("open", openArguments(id, url, id));
    EXPECT_EQ(r.kind, MethodResponse::Kind::kSuccess);
    return r.value.is<bool>() && r.value.as<bool>();
  }

  std::string url(const std::string& target) const { return server->url(target); }

  // The first window, opened on the server's `target`, once its bar can be used; null if not.
  QWidget* playing(const std::string& target) {
    if (!open(previewId(1), url(target))) return nullptr;
    QWidget* w = window(previewId(1));
    QSlider* progress = w ? part<QSlider>(w, "progress") : nullptr;
    return progress && spinUntil([&] { return progress->isEnabled(); }) ? w : nullptr;
  }

  static std::vector<QWidget*> windows() {
    std::vector<QWidget*> shown;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == kPreviewWindowName && w->isVisible()) shown.push_back(w);
    }
    return shown;
  }
  static QWidget* window(const std::string& id) {
    for (QWidget* w : windows()) {
      if (w->windowTitle() == QString::fromStdString(id)) return w;
    }
    return nullptr;
  }
  template <typename T>
  static T* part(QWidget* w, const char* name) {
    T* found = w ? w->findChild<T*>(name) : nullptr;
    EXPECT_TRUE(found) << name;
    return found;
  }
  static QString text(QWidget* w, const char* name) {
    QLabel* label = part<QLabel>(w, name);
    return label ? label->text() : QString();
  }
  // The colour the X server shows at a point of the window.
  static QColor shownAt(QWidget* w, QPoint at) {
    const QImage image = w->screen()->grabWindow(w->winId(), at.x(), at.y(), 1, 1).toImage();
    return image.isNull() ? QColor() : image.pixelColor(0, 0);
  }
  bool eventsAre(const std::vector<std::pair<std::string, std::string>>& expected) {
    return spinUntil([&] { return events == expected; });
  }
  // Until the windows' refresh timers have read the clock at least `reads` more times.
  bool ticks(int reads) {
    const int until = clockReads + reads;
    return spinUntil([&] { return clockReads >= until; });
  }

  static inline TempDir* media = nullptr;
  channels::InProcessMessenger messengers;
  channels::MethodChannel app{messengers.appSide(), kMediaPreviewChannel};
  std::unique_ptr<MisbehavingHttpServer> server;
  std::unique_ptr<WinMediaPreview> component;
  std::vector<std::pair<std::string, std::string>> events;
  std::int64_t clock = 1'000'000;
  int clockReads = 0;
};

TEST_F(MediaPreviewTest, OpenRefusesWhatIsNotALoopbackPreviewAndASeventhWindow) {
  const std::string id = previewId(1);
  struct Case {
    const char* name;
    std::string id;
    std::string url;
  };
  const std::vector<Case> refused = {
      {"35-byte id", id.substr(1), "http://127.0.0.1:8080/a"},
      {"37-byte id", id + "0", "http://127.0.0.1:8080/a"},
      {"localhost", id, "http://localhost:8080/a"},
      {"other address", id, "http://127.0.0.2:8080/a"},
      {"https", id, "https://127.0.0.1:8080/a"},
      {"port 0", id, "http://127.0.0.1:0/a"},
      {"port 65536", id, "http://127.0.0.1:65536/a"},
      {"six digits", id, "http://127.0.0.1:000080/a"},
      {"no digits", id, "http://127.0.0.1:/a"},
      {"no slash", id, "http://127.0.0.1:8080"},
      {"letter in port", id, "http://127.0.0.1:80a0/a"},
      {"line break in path", id, "http://127.0.0.1:8080/a\r\nHost: x"},
      {"zero byte", id, std::string("http://127.0.0.1:8080/a\0b", 25)},
      {"invalid UTF-8", id, "http://127.0.0.1:8080/\xC3("},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(open(c.id, c.url));
  }
  EXPECT_FALSE(call("open", EncodableValue("http://127.0.0.1:8080/a")).value.as<bool>());
  EXPECT_TRUE(windows().empty());
  EXPECT_EQ(component->openPreviews(), 0u);

  EXPECT_TRUE(open(id, "http://127.0.0.1:65535/any/path?x=1"));
  for (int n = 2; n <= 6; ++n) EXPECT_TRUE(open(previewId(n), url("/silent")));
  EXPECT_FALSE(open(previewId(7), url("/silent")));
  EXPECT_EQ(windows().size(), 6u);
  EXPECT_EQ(call("play", EncodableValue(id)).kind, MethodResponse::Kind::kNotImplemented);
  // The windows the app closes report closed, in turn; a seventh fits again. The report leaves
  // the component before it reaches the app: waiting for the component alone is too early.
  call("close", EncodableValue(previewId(2)));
  ASSERT_TRUE(spinUntil([&] {
    return std::count(events.begin(), events.end(), std::make_pair(std::string("closed"), previewId(2))) == 1;
  }));
  EXPECT_EQ(component->openPreviews(), 5u);
  EXPECT_TRUE(open(previewId(7), url("/silent")));
}

TEST_F(MediaPreviewTest, AClipFromTheLoopbackServerPlaysIntoTheWindowAndToTheSoundServer) {
  testing_support::PulseServer pulse({{"preview_sink", 48000, 2}});
  ASSERT_TRUE(pulse.waitReady());
  ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  const std::string id = previewId(1);
  ASSERT_TRUE(open(id, url("/clip.mp4")));
  QWidget* w = window(id);
  ASSERT_TRUE(w);
  QPushButton* playPause = part<QPushButton>(w, "playPause");
  ASSERT_TRUE(spinUntil([&] { return playPause->isEnabled(); }));
  // The frames are painted fitted into the black video area (320 × 240 in 900 × 546).
  ASSERT_TRUE(spinUntil([&] {
    const QColor c = shownAt(w, QPoint(450, 273));
    return c.red() > 200 && c.green() < 60 && c.blue() < 60;
  })) << shownAt(w, QPoint(450, 273)).name().toStdString();
  EXPECT_EQ(shownAt(w, QPoint(20, 273)), QColor(Qt::black));
  EXPECT_TRUE(text(w, "time").endsWith(" / 00:03")) << text(w, "time").toStdString();
  EXPECT_EQ(playPause->text(), "暂停");
  playPause->click();
  EXPECT_EQ(playPause->text(), "播放");
  playPause->click();
  EXPECT_EQ(playPause->text(), "暂停");
  // The sound went to the sound server while it played.
  ChildProcess list({"/usr/bin/pactl", "-s", pulse.server(), "list", "short", "sink-inputs"});
  EXPECT_NE(list.readAll(std::chrono::seconds(10)), "");
  // Ended: the button offers to play again, from the start.
  ASSERT_TRUE(spinUntil([&] { return playPause->text() == "播放"; }));
  EXPECT_EQ(text(w, "time"), "00:03 / 00:03");
  playPause->click();
  ASSERT_TRUE(spinUntil([&] { return text(w, "time").startsWith("00:00") || text(w, "time").startsWith("00:01"); }));
  EXPECT_EQ(playPause->text(), "暂停");
  const std::vector<RawRequest> requests = server->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/clip.mp4");
  EXPECT_EQ(requests[0].header("host"), "127.0.0.1:" + std::to_string(server->port()));
  // Its close box: the window goes and the app hears "closed".
  w->close();
  EXPECT_TRUE(eventsAre({{"closed", id}}));
  EXPECT_TRUE(windows().empty());
  ::setenv("PULSE_SERVER", kNoSoundServer, 1);
}

TEST_F(MediaPreviewTest, WhatCannotPlayShowsItsReasonAndTheDownloadButton) {
  struct Case {
    const char* name;
    std::string target;  // empty: a port nothing listens on
    std::string player;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"junk bytes", "/junk.bin", "playbin", kPreviewDecoderText},
      {"missing file", "/missing.mp4", "playbin", kPreviewStreamText},
      {"refused connection", "", "playbin", kPreviewStreamText},
      {"no player element", "/clip.mp4", "velmora-no-such-player", kPreviewUnavailableText},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaPreviewOptions options;
    options.playerElement = c.player;
    makeComponent(options);
    events.clear();
    const std::string id = previewId(++n);
    ASSERT_TRUE(open(id, c.target.empty()
                             ? "http://127.0.0.1:" + std::to_string(testing_support::closedPort()) + "/clip.mp4"
                             : url(c.target)));
    ASSERT_TRUE(eventsAre({{"failed", id}}));
    QWidget* w = window(id);
    ASSERT_TRUE(w);
    EXPECT_EQ(text(w, "message"), QString::fromUtf8(c.message));
    EXPECT_TRUE(part<QLabel>(w, "message")->isVisible());
    QPushButton* download = part<QPushButton>(w, "download");
    EXPECT_TRUE(download->isVisible());
    EXPECT_TRUE(download->hasFocus() || !w->isActiveWindow());
    EXPECT_FALSE(part<QWidget>(w, "video")->isVisible());
    EXPECT_FALSE(part<QPushButton>(w, "playPause")->isVisible());
    // The app's own reason replaces the text; an empty one or another id changes nothing.
    call("failureReason", EncodableValue(EncodableMap{{EncodableValue("id"), EncodableValue(previewId(99))},
                                                      {EncodableValue("message"), EncodableValue("other")}}));
    call("failureReason", EncodableValue(EncodableMap{{EncodableValue("id"), EncodableValue(id)},
                                                      {EncodableValue("message"), EncodableValue("")}}));
    EXPECT_EQ(text(w, "message"), QString::fromUtf8(c.message));
    call("failureReason", EncodableValue(EncodableMap{{EncodableValue("id"), EncodableValue(id)},
                                                      {EncodableValue("message"), EncodableValue("文件校验失败")}}));
    EXPECT_EQ(text(w, "message"), "文件校验失败");
    download->click();
    EXPECT_TRUE(eventsAre({{"failed", id}, {"download", id}}));
    EXPECT_TRUE(windows().empty());
  }
}

TEST_F(MediaPreviewTest, ASilentSourceTimesOutAfterTwentySecondsOnce) {
  const std::string id = previewId(1);
  ASSERT_TRUE(open(id, url("/silent")));
  ASSERT_TRUE(spinUntil([&] { return server->requests().size() == 1; }));
  ASSERT_TRUE(ticks(2));
  clock += WinMediaPreview::kOpenTimeoutMs;  // exactly twenty seconds: not yet
  ASSERT_TRUE(ticks(2));
  EXPECT_TRUE(events.empty());
  clock += 1;
  ASSERT_TRUE(eventsAre({{"failed", id}}));
  QWidget* w = window(id);
  ASSERT_TRUE(w);
  EXPECT_EQ(text(w, "message"), QString::fromUtf8(kPreviewTimeoutText));
  EXPECT_TRUE(part<QPushButton>(w, "download")->isVisible());
  // The failure is final: time goes on without a second report, and the window stays. A
  // second window, which plays, keeps reading the clock meanwhile.
  const std::string other = previewId(2);
  ASSERT_TRUE(open(other, url("/clip.mp4")));
  ASSERT_TRUE(spinUntil([&] { return part<QPushButton>(window(other), "playPause")->isEnabled(); }));
  clock += 60'000;
  ASSERT_TRUE(ticks(3));
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{{"failed", id}}));
  EXPECT_EQ(window(id), w);
  call("close", EncodableValue(id));
  EXPECT_TRUE(eventsAre({{"failed", id}, {"closed", id}}));
  const std::vector<RawRequest> requests = server->requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const RawRequest& r) { return r.target == "/silent"; }),
            1);
}

TEST_F(MediaPreviewTest, HoursShowInTheTimeAndTheThumbSeeksOnceWhenReleased) {
  QWidget* w = playing("/long.mp4");
  ASSERT_TRUE(w);
  QSlider* progress = part<QSlider>(w, "progress");
  ASSERT_TRUE(spinUntil([&] { return text(w, "time") == "00:00 / 1:02:05"; })) << text(w, "time").toStdString();
  const std::size_t requestsBefore = server->requests().size();
  // Dragged to the middle: the label follows, the timer leaves the thumb alone, nothing seeks.
  progress->setSliderDown(true);
  progress->setSliderPosition(5000);
  EXPECT_EQ(text(w, "time"), "31:02 / 1:02:05");
  ASSERT_TRUE(ticks(3));
  EXPECT_EQ(progress->value(), 5000);
  EXPECT_EQ(text(w, "time"), "31:02 / 1:02:05");
  EXPECT_EQ(server->requests().size(), requestsBefore);
  // Released: one seek, one ranged request, and the playback goes on from there.
  progress->setSliderDown(false);
  ASSERT_TRUE(spinUntil([&] { return server->requests().size() > requestsBefore; }));
  // The clock stands still: only the engine's word that the seek completed lets the bar move.
  ASSERT_TRUE(spinUntil([&] { return text(w, "time").startsWith("31:0"); }));
  ASSERT_TRUE(ticks(3));
  const std::vector<RawRequest> requests = server->requests();
  ASSERT_EQ(requests.size(), requestsBefore + 1);
  EXPECT_TRUE(requests.back().has("range"));
  EXPECT_GE(progress->value(), 4990);
  EXPECT_LE(progress->value(), 5100);
}

// Paused, a seek shows the picture at the new place at once, and the playback stays paused.
TEST_F(MediaPreviewTest, ASeekWhilePausedShowsThePictureThere) {
  QWidget* w = playing("/halves.mp4");
  ASSERT_TRUE(w);
  QPushButton* playPause = part<QPushButton>(w, "playPause");
  QSlider* progress = part<QSlider>(w, "progress");
  const auto red = [](QColor c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; };
  const auto green = [](QColor c) { return c.green() > 100 && c.red() < 60 && c.blue() < 60; };
  const QPoint middle(450, 273);
  ASSERT_TRUE(spinUntil([&] { return red(shownAt(w, middle)); })) << shownAt(w, middle).name().toStdString();
  playPause->click();
  ASSERT_EQ(playPause->text(), "播放");
  // Three quarters in, the second half.
  progress->setSliderDown(true);
  progress->setSliderPosition(7500);
  progress->setSliderDown(false);
  EXPECT_TRUE(spinUntil([&] { return green(shownAt(w, middle)); })) << shownAt(w, middle).name().toStdString();
  EXPECT_EQ(playPause->text(), "播放");
  EXPECT_TRUE(text(w, "time").startsWith("00:03")) << text(w, "time").toStdString();
}

TEST_F(MediaPreviewTest, TheComponentEndsWithWindowsPlayingAndLeavesNothingRunning) {
  // A first preview brings GStreamer's own threads once; those left after it are the floor.
  ASSERT_TRUE(open(previewId(1), url("/clip.mp4")));
  ASSERT_TRUE(spinUntil([&] { return part<QPushButton>(window(previewId(1)), "playPause")->isEnabled(); }));
  component.reset();
  // The test's own server has a thread per connection: it is counted out as well.
  server.reset();
  endIdleThreads();
  ASSERT_TRUE(spinUntil([] { return MediaPreviewEngine::livePipelines() == 0; }));
  // Threads started from here on are new ones: the pools that could lend old ones are empty.
  std::map<std::string, std::string> floor;
  ASSERT_TRUE(spinUntil([&] { return (floor = threads()).size() == threadCount(); }))
      << floor.size() << " listed, " << threadCount() << " counted";

  server = std::make_unique<MisbehavingHttpServer>([](const RawRequest& request) { return serve(request); });
  makeComponent();
  events.clear();
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(open(previewId(n), url("/clip.mp4")));
  ASSERT_TRUE(open(previewId(4), url("/silent")));
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(spinUntil([&] { return part<QPushButton>(window(previewId(n)), "playPause")->isEnabled(); }));
  }
  EXPECT_NE(threadsBeyond(floor).value_or("?"), "");
  EXPECT_EQ(MediaPreviewEngine::livePipelines(), 4);
  component.reset();
  EXPECT_EQ(MediaPreviewEngine::livePipelines(), 0);
  EXPECT_TRUE(windows().empty());
  server.reset();
  endIdleThreads();
  std::optional<std::string> left;
  EXPECT_TRUE(spinUntil([&] { return (left = threadsBeyond(floor)) == ""; }))
      << "still running: " << left.value_or("?");
  // Nothing reported after the component went, and its channel is gone.
  EXPECT_EQ(call("open", openArguments(previewId(5), "http://127.0.0.1:1/x", "x")).kind,
            MethodResponse::Kind::kMissingHandler);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace velmora::host

// The video worker's two threads on media made by ffmpeg: seeks against ffmpeg's own, the
// latched reader, track switches, the software reopen after failing zero-copy decoding, the
// packet budget, and stopping with full channels or a blocked read.
#include "zandrel/player_core/video_pipeline/video_worker.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

#include "common/child_process.h"
#include "common/ffmpeg_tool.h"
#include "zandrel/shared/thread_names.h"
#include "zandrel/source/local_file_source.h"
#include "zandrel/test_support/failing_hardware_device.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

namespace {
namespace video_worker_test {

using namespace zandrel::player_core;
using namespace std::chrono_literals;
namespace ts = testing_support;
using zandrel::test_support::FailingHardwareDevice;

constexpr auto kCap = 120s;  // only against a hang; nothing here is timed

// 320x240 at 25 fps, a keyframe every 25 frames, B-frames; made once per test process.
std::string make(const std::string& name, std::vector<std::string> args) {
  const auto path = ts::ffmpegFixture(ZANDREL_VIDEO_WORKER_FIXTURE_DIR, name, std::move(args));
  EXPECT_FALSE(path.empty()) << name;
  return path.string();
}
std::vector<std::string> h264(const std::string& seconds, std::vector<std::string> tail = {}) {
  std::vector<std::string> a = {"-f",
                                "lavfi",
                                "-i",
                                "testsrc=size=320x240:rate=25",
                                "-t",
                                seconds,
                                "-c:v",
                                "libx264",
                                "-g",
                                "25",
                                "-keyint_min",
                                "25",
                                "-sc_threshold",
                                "0",
                                "-preset",
                                "veryfast",
                                "-pix_fmt",
                                "yuv420p"};
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}
std::string mp4() { return make("main.mp4", h264("12")); }
std::string mkv() { return make("main.mkv", h264("12")); }
std::string live_mkv() { return make("live.mkv", h264("12", {"-live", "1", "-f", "matroska"})); }
std::string short_mp4() { return make("short.mp4", h264("2")); }
// Every picture a keyframe: a failed picture takes no other with it.
std::string intra_mp4() {
  return make("intra.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "libx264", "-g",
                            "1", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
}
// Large enough that reading goes on long after the first pictures: noise at a low quantiser.
std::string big_mp4() {
  return make("big.mp4",
              {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25,noise=alls=40:allf=t+u", "-t", "6", "-c:v", "libx264",
               "-preset", "ultrafast", "-qp", "10", "-g", "25", "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
}
std::string two_videos() {
  return make("two.mkv", {"-f",       "lavfi",  "-i",      "testsrc=size=320x240:rate=25",
                          "-f",       "lavfi",  "-i",      "testsrc2=size=160x120:rate=25",
                          "-map",     "0:v",    "-map",    "1:v",
                          "-t",       "6",      "-c:v",    "libx264",
                          "-g",       "25",     "-preset", "veryfast",
                          "-pix_fmt", "yuv420p"});
}
std::string audio_only() {
  return make("audio.m4a", {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t", "1", "-c:a", "aac"});
}

std::string plane_md5(const AVFrame* f) {
  const auto fmt = static_cast<AVPixelFormat>(f->format);
  const int size = av_image_get_buffer_size(fmt, f->width, f->height, 1);
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  av_image_copy_to_buffer(buf.data(), size, f->data, f->linesize, fmt, f->width, f->height, 1);
  uint8_t sum[16];
  av_md5_sum(sum, buf.data(), size);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  return hex;
}

using Picture = ts::FramePicture;

// ffmpeg's pictures of the first video stream (all of them, or the first after a seek).
std::vector<Picture> ffmpeg_pictures(const std::string& file, std::vector<std::string> before_input,
                                     std::vector<std::string> after_input = {}, const std::string& map = "0:v:0") {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-copyts"};
  argv.insert(argv.end(), before_input.begin(), before_input.end());
  for (const char* a : {"-i"}) argv.push_back(a);
  argv.push_back(file);
  for (std::string a : {"-map", map.c_str()}) argv.push_back(a);
  argv.insert(argv.end(), after_input.begin(), after_input.end());
  for (const char* a : {"-fps_mode", "passthrough", "-enc_time_base", "-1", "-f", "framemd5", "-"}) argv.push_back(a);
  ts::ChildProcess::Options o;
  o.pipeStdin = false;
  o.captureStderr = true;
  ts::ChildProcess p(argv, o);
  const std::string out = p.readAll(kCap);
  EXPECT_EQ(p.wait(kCap), 0) << p.stderrText();
  return ts::framemd5Pictures(out);
}
Picture ffmpeg_seek(const std::string& file, int64_t target_ms, bool exact) {
  std::vector<std::string> before;
  if (!exact) before.push_back("-noaccurate_seek");
  before.push_back("-ss");
  before.push_back(std::to_string(target_ms / 1000) + "." + std::to_string(1000 + target_ms % 1000).substr(1));
  auto pics = ffmpeg_pictures(file, before, {"-frames:v", "1"});
  EXPECT_EQ(pics.size(), 1u);
  return pics.empty() ? Picture{} : pics.front();
}

// A local file whose reads can be made to fail or to block until the reader is cancelled.
class ScriptedSource final : public zandrel::ByteSource {
 public:
  explicit ScriptedSource(const std::string& path)
      : inner_(zandrel::open_local_file(path, zandrel::CancelToken()).value()) {}
  zandrel::SourceResult<size_t> read_at(uint64_t o, uint8_t* d, size_t l) override {
    return read_at_with_token(o, d, l, token_);
  }
  zandrel::SourceResult<size_t> read_at_with_token(uint64_t o, uint8_t* d, size_t l,
                                                   const zandrel::CancelToken& t) override {
    reads.fetch_add(1);
    if (t.is_cancelled()) return zandrel::SourceError::cancelled();
    if (o >= stall_from.load()) {
      {
        std::lock_guard lock(m_);
        stalled = true;
      }
      cv_.notify_all();
      t.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kCap));
      return zandrel::SourceError::cancelled();
    }
    if (o >= fail_from.load() || (fail_at_start.load() && o == 0))
      return zandrel::SourceError::text("connection reset by the test");
    return inner_->read_at_with_token(o, d, l, t);
  }
  std::optional<zandrel::CancelToken> cancel_token() override { return token_; }
  std::optional<uint64_t> size() override { return inner_->size(); }
  bool is_seekable() override { return true; }
  void cancel() override { token_.cancel(); }
  bool wait_stalled() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kCap, [&] { return stalled; });
  }
  bool own_token_cancelled() const { return token_.is_cancelled(); }

  // Reads from these offsets on fail, or block until the reader is cancelled.
  std::atomic<uint64_t> fail_from{UINT64_MAX};
  std::atomic<bool> fail_at_start{false};
  std::atomic<uint64_t> stall_from{UINT64_MAX};
  std::atomic<uint64_t> reads{0};

 private:
  zandrel::SharedSource inner_;
  zandrel::CancelToken token_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stalled = false;
};

zandrel::SharedSource file(const std::string& path) {
  return zandrel::open_local_file(path, zandrel::CancelToken()).value();
}

// Everything the worker hands out, in the order it was taken: an event is always taken before
// a frame that was queued after it.
struct Seen {
  std::optional<VideoEvent> event;
  VideoFrame frame;
};

template <class T>
const T* as(const Seen& s) {
  return s.event ? std::get_if<T>(&*s.event) : nullptr;
}

struct Harness {
  std::shared_ptr<GenerationCounter> generation = std::make_shared<GenerationCounter>();
  std::unique_ptr<VideoWorker> worker;
  std::vector<Seen> seen;

  explicit Harness(zandrel::SharedSource source, int64_t start_ms = 0,
                   std::shared_ptr<zandrel::media::HardwareDevice> device = nullptr) {
    const bool hardware = device != nullptr;
    auto started =
        start_video_worker(std::move(source), std::nullopt, generation, hardware, start_ms, std::move(device));
    if (!started) {
      ADD_FAILURE() << decode_error_text(started.error());
      return;
    }
    worker = std::move(started.value());
  }
  uint64_t seek(int64_t target, bool exact) {
    const uint64_t g = generation->advance();
    worker->commands().push(WorkerCommand::seek(target, exact, g));
    return g;
  }
  uint64_t switch_track(int64_t position, std::optional<uint32_t> stream) {
    const uint64_t g = generation->advance();
    worker->commands().push(WorkerCommand::switch_track(position, g, stream));
    return g;
  }
  // Takes events and frames until `done` holds for the last thing taken.
  template <class Done>
  bool take_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kCap;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto e = worker->events().try_recv()) {
        seen.push_back({std::move(*e), nullptr});
      } else if (auto f = worker->frames().try_recv()) {
        seen.push_back({std::nullopt, std::move(*f)});
      } else {
        zandrel::select(std::optional<std::chrono::nanoseconds>(1s), worker->events(), worker->frames());
        continue;
      }
      if (done(seen.back())) return true;
    }
    ADD_FAILURE() << "the worker never got there";
    return false;
  }
  // With the frames queued before the end, which are still in their channel.
  bool take_until_ended(uint64_t g) {
    const bool ended = take_until([g](const Seen& s) {
      auto* e = as<video_event::Ended>(s);
      return e && e->generation == g;
    });
    while (auto f = worker->frames().try_recv()) seen.push_back({std::nullopt, std::move(*f)});
    return ended;
  }
  template <class T>
  const T* find(std::function<bool(const T&)> pred) const {
    for (auto& s : seen)
      if (auto* e = as<T>(s); e && pred(*e)) return e;
    return nullptr;
  }
  template <class T>
  std::ptrdiff_t index_of(std::function<bool(const T&)> pred) const {
    for (size_t i = 0; i < seen.size(); ++i)
      if (auto* e = as<T>(seen[i]); e && pred(*e)) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
  bool take_first_frame(uint64_t g) {
    return take_until([g](const Seen& s) { return s.frame && s.frame->generation == g; });
  }
  template <class T>
  size_t count(std::function<bool(const T&)> pred = nullptr) const {
    size_t n = 0;
    for (auto& s : seen)
      if (auto* e = as<T>(s); e && (!pred || pred(*e))) ++n;
    return n;
  }
  std::vector<Picture> pictures(uint64_t g) const {
    std::vector<Picture> out;
    for (auto& s : seen)
      if (s.frame && s.frame->generation == g) out.push_back({s.frame->pts_ms, plane_md5(s.frame->frame.get())});
    return out;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (auto& s : seen)
      if (auto* e = as<video_event::Error>(s)) out.push_back(e->message);
    return out;
  }
};

template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kCap;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(PacketBudget, AdmitsUpToTheBudgetAndOneOversizePacketIntoAnEmptyPipe) {
  constexpr uint64_t MiB = 1 << 20;
  const struct {
    const char* what;
    std::vector<uint64_t> in_flight;
    uint64_t cost;
    bool admitted;
  } cases[] = {
      {"80 MiB into an empty pipe", {}, 80 * MiB, true},
      {"1 MiB behind 63.5 MiB", {63 * MiB + MiB / 2}, MiB, false},
      {"half a MiB behind 63.5 MiB, exactly the budget", {63 * MiB + MiB / 2}, MiB / 2, true},
      {"anything behind an oversize packet", {80 * MiB}, 1, false},
      {"a zero-byte packet behind a full budget", {64 * MiB}, 0, true},
      {"a sum that overflows", {1}, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    PacketBudget budget;
    for (uint64_t b : c.in_flight) ASSERT_TRUE(budget.admit(b)) << c.what;
    EXPECT_EQ(budget.admit(c.cost), c.admitted) << c.what;
    EXPECT_EQ(budget.packets_in_flight(), c.in_flight.size() + (c.admitted ? 1 : 0)) << c.what;
  }
  // The waiting packet is admitted once the decode thread has taken enough.
  PacketBudget budget;
  ASSERT_TRUE(budget.admit(63 * MiB + MiB / 2));
  ASSERT_FALSE(budget.admit(MiB));
  budget.give_back(63 * MiB + MiB / 2);
  EXPECT_TRUE(budget.admit(MiB));
  EXPECT_EQ(budget.bytes_in_flight(), MiB);
  // A share given back twice (moved, then dropped) counts once.
  {
    BudgetShare a(std::make_shared<PacketBudget>(), 0);
    BudgetShare b = std::move(a);
  }
  auto shared = std::make_shared<PacketBudget>();
  ASSERT_TRUE(shared->admit(100));
  {
    BudgetShare a(shared, 100);
    BudgetShare b = std::move(a);
  }
  EXPECT_EQ(shared->bytes_in_flight(), 0u);
  EXPECT_EQ(shared->packets_in_flight(), 0u);
}

TEST(VideoWorker, SeeksShowWhatFfmpegShows) {
  const struct {
    std::string (*file)();
    const char* container;
  } files[] = {{mp4, "mp4"}, {mkv, "mkv"}, {live_mkv, "live mkv"}};
  const struct {
    int64_t target;
    bool exact;
    std::optional<int64_t> first_pts;  // none: past the end
  } seeks[] = {{5020, true, 5040}, {5300, false, 5000}, {-300, true, 0}, {60000, true, std::nullopt}};
  for (const auto& f : files) {
    const std::string path = f.file();
    Harness run(file(path));
    ASSERT_TRUE(run.worker);
    for (const auto& s : seeks) {
      SCOPED_TRACE(std::string(f.container) + " seek " + std::to_string(s.target) + (s.exact ? " exact" : ""));
      const uint64_t before = run.worker->seeks_done();
      const uint64_t g = run.seek(s.target, s.exact);
      run.seen.clear();
      if (!s.first_pts) {
        ASSERT_TRUE(run.take_until_ended(g));
        EXPECT_TRUE(run.pictures(g).empty());
        EXPECT_EQ(run.count<video_event::SeekCompleted>([g](auto& e) { return e.generation == g; }), 0u);
        EXPECT_TRUE(run.errors().empty());
        continue;
      }
      ASSERT_TRUE(run.take_first_frame(g));
      const auto pics = run.pictures(g);
      ASSERT_EQ(pics.size(), 1u);
      EXPECT_EQ(pics[0].pts_ms, *s.first_pts);
      EXPECT_EQ(pics[0], ffmpeg_seek(path, std::max<int64_t>(s.target, 0), s.exact));
      // Announced before the frame, with the frame's own time.
      const auto done = run.index_of<video_event::SeekCompleted>([g](auto& e) { return e.generation == g; });
      ASSERT_GE(done, 0);
      EXPECT_LT(done, static_cast<std::ptrdiff_t>(run.seen.size()) - 1);
      EXPECT_EQ(as<video_event::SeekCompleted>(run.seen[done])->position_ms, *s.first_pts);
      EXPECT_EQ(run.worker->seeks_done(), before + 1);
      EXPECT_TRUE(run.errors().empty());
    }
  }
}

TEST(VideoWorker, StartPositionIsAnExactSeekAndNoneIsAnnouncedFromZero) {
  const struct {
    int64_t start;
    int64_t first_pts;
    bool announced;
  } cases[] = {{0, 0, false}, {5020, 5040, true}};
  const std::string path = mp4();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    Harness run(file(path), c.start);
    ASSERT_TRUE(run.take_first_frame(1));
    EXPECT_EQ(run.pictures(1).at(0), ffmpeg_seek(path, c.start, true));
    EXPECT_EQ(run.pictures(1).at(0).pts_ms, c.first_pts);
    EXPECT_EQ(run.count<video_event::SeekCompleted>(), c.announced ? 1u : 0u);
    if (c.announced) {
      EXPECT_EQ(run.count<video_event::SeekCompleted>([&](auto& e) { return e.position_ms == c.first_pts; }), 1u);
    }
    EXPECT_EQ(run.worker->seeks_done(), c.announced ? 1u : 0u);
  }
}

TEST(VideoWorker, PlaysEveryPictureOfTheStreamToItsEnd) {
  const std::string path = short_mp4();
  Harness run(file(path));
  ASSERT_TRUE(run.take_until_ended(1));
  EXPECT_EQ(run.pictures(1), ffmpeg_pictures(path, {}));
  EXPECT_TRUE(run.errors().empty());
  EXPECT_EQ(run.count<video_event::HwDecodeFallback>(), 0u);
}

TEST(VideoWorker, FailingReadsLatchUntilTheNextCommand) {
  const std::string path = big_mp4();
  auto source = std::make_shared<ScriptedSource>(path);
  source->fail_from.store(std::filesystem::file_size(path) / 2);
  Harness run(source);
  // The cut packet before the failing read may fail to decode too: only the reader's error counts here.
  const std::string read_error = "FFmpeg decode failed: connection reset by the test";
  auto read_errors = [&] { return run.count<video_event::Error>([&](auto& e) { return e.message == read_error; }); };
  ASSERT_TRUE(run.take_until([&](const Seen& s) {
    auto* e = as<video_event::Error>(s);
    return e && e->message == read_error;
  }));
  const uint64_t reads = source->reads.load();
  // Stale seeks change nothing; once the reader has taken two of them it has been round its
  // loop without reading.
  for (int i = 0; i < 2; ++i) {
    run.worker->commands().push(WorkerCommand::seek(1000, true, 0));
    ASSERT_TRUE(eventually([&] { return !run.worker->commands().has_pending(); }));
  }
  EXPECT_EQ(source->reads.load(), reads);
  EXPECT_EQ(run.worker->seeks_done(), 0u);
  while (auto e = run.worker->events().try_recv()) run.seen.push_back({std::move(*e), nullptr});
  EXPECT_EQ(read_errors(), 1u);
  // A seek of the current generation reads again.
  source->fail_from.store(UINT64_MAX);
  const uint64_t g = run.seek(2000, true);
  ASSERT_TRUE(run.take_first_frame(g));
  EXPECT_EQ(run.pictures(g).at(0).pts_ms, 2000);
}

TEST(VideoWorker, TrackSwitchesOpenTheOtherStreamOrNone) {
  const std::string path = two_videos();
  Harness run(file(path));
  ASSERT_TRUE(run.take_first_frame(1));
  EXPECT_EQ(run.worker->stream_info().stream_index, 0);

  // A stream that is no video stream: the old input stays.
  uint64_t g = run.switch_track(1000, 5);
  ASSERT_TRUE(run.take_until([](const Seen& s) { return as<video_event::Error>(s) != nullptr; }));
  EXPECT_EQ(run.errors().back(), "no decodable video stream");
  const uint64_t seeks = run.worker->seeks_done();
  g = run.seek(1000, true);
  ASSERT_TRUE(run.take_first_frame(g));
  EXPECT_EQ(run.pictures(g).at(0), ffmpeg_seek(path, 1000, true));

  g = run.switch_track(2000, 1);
  run.seen.clear();
  ASSERT_TRUE(run.take_first_frame(g));
  ASSERT_EQ(run.count<video_event::StreamOpened>(), 1u);
  const auto* opened = run.find<video_event::StreamOpened>([](auto&) { return true; });
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->info.stream_index, 1);
  EXPECT_EQ(opened->info.width, 160u);
  EXPECT_EQ(run.count<video_event::SeekCompleted>([&](auto& e) { return e.generation == g && e.position_ms == 2000; }),
            1u);
  auto reference = ffmpeg_pictures(path, {"-ss", "2"}, {"-frames:v", "1"}, "0:v:1");
  EXPECT_EQ(run.pictures(g), reference);
  EXPECT_EQ(run.worker->seeks_done(), seeks + 1);  // a switch's own seek is not counted

  // Off: answered at the position; a seek without input is answered by the reader at once.
  g = run.switch_track(3000, std::nullopt);
  ASSERT_TRUE(run.take_until([g](const Seen& s) {
    auto* e = as<video_event::SeekCompleted>(s);
    return e && e->generation == g;
  }));
  EXPECT_EQ(as<video_event::SeekCompleted>(run.seen.back())->position_ms, 3000);
  g = run.seek(4000, true);
  ASSERT_TRUE(run.take_until([g](const Seen& s) {
    auto* e = as<video_event::SeekCompleted>(s);
    return e && e->generation == g;
  }));
  EXPECT_EQ(as<video_event::SeekCompleted>(run.seen.back())->position_ms, 4000);
  EXPECT_TRUE(run.pictures(g).empty());

  // And back on.
  g = run.switch_track(1000, 0);
  ASSERT_TRUE(run.take_first_frame(g));
  EXPECT_EQ(run.pictures(g).back(), ffmpeg_seek(path, 1000, true));
}

TEST(VideoWorker, ThreeZeroCopyFailuresInARowReopenInSoftware) {
  const std::string path = short_mp4();
  const auto reference = ffmpeg_pictures(path, {});
  const struct {
    const char* what;
    std::set<uint64_t> failing;
    bool reopened;
  } cases[] = {
      {"F F F", {1, 2, 3}, true},
      {"F S F F", {1, 3, 4}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = std::make_shared<FailingHardwareDevice>(c.failing);
    Harness run(file(path), 0, device);
    EXPECT_EQ(run.worker->stream_info().decode_mode, "d3d11va-zerocopy");
    ASSERT_TRUE(run.take_until_ended(1));
    EXPECT_EQ(device->failures(), c.failing.size());
    EXPECT_TRUE(run.errors().empty()) << run.errors().front();
    EXPECT_EQ(run.count<video_event::HwDecodeFallback>([](auto& e) { return e.reason == kHwDecodeFailedText; }),
              c.reopened ? 1u : 0u);
    EXPECT_EQ(run.count<video_event::StreamOpened>(), c.reopened ? 1u : 0u);
    // The failing decoder's input reaching its end while the reopen is on its way is no end.
    EXPECT_EQ(run.count<video_event::Ended>(), 1u);
    EXPECT_EQ(device->attaches(), 1u);  // the reopen is without the device
    if (c.reopened) {
      const auto* opened = run.find<video_event::StreamOpened>([](auto&) { return true; });
      ASSERT_NE(opened, nullptr);
      EXPECT_EQ(opened->info.decode_mode, "software");
      EXPECT_EQ(run.count<video_event::SeekCompleted>([](auto& e) { return e.position_ms == 0; }), 1u);
      EXPECT_EQ(run.pictures(1), reference);
    }
  }
}

TEST(VideoWorker, DecodersOnSoftwareFramesReportEveryFailure) {
  const std::string path = intra_mp4();
  // The device's decoder hands out system-memory pictures, so after its first picture it is
  // a software decoder: its failures are errors, one per packet, and it is never reopened.
  auto device = std::make_shared<FailingHardwareDevice>(std::set<uint64_t>{30, 31, 32});
  Harness run(file(path), 0, device);
  ASSERT_TRUE(run.take_until_ended(1));
  EXPECT_EQ(run.errors().size(), 3u);
  for (auto& e : run.errors()) EXPECT_EQ(e.rfind("FFmpeg decode failed: ", 0), 0u) << e;
  EXPECT_EQ(run.count<video_event::StreamOpened>(), 0u);
  EXPECT_EQ(run.count<video_event::HwDecodeFallback>([](auto& e) { return e.reason == kHwDecodeFailedText; }), 0u);
  // The notice of software pictures: once, and again after each seek.
  EXPECT_EQ(run.count<video_event::HwDecodeFallback>([](auto& e) { return e.reason == kNoHardwareFrameText; }), 1u);
  const uint64_t g = run.seek(1000, false);
  ASSERT_TRUE(run.take_first_frame(g));
  EXPECT_EQ(run.count<video_event::HwDecodeFallback>([](auto& e) { return e.reason == kNoHardwareFrameText; }), 2u);
}

TEST(VideoWorker, ADeviceThatCannotAttachIsReportedAtStart) {
  auto device = std::make_shared<FailingHardwareDevice>(std::set<uint64_t>{}, false);
  Harness run(file(short_mp4()), 0, device);
  ASSERT_TRUE(run.take_first_frame(1));
  ASSERT_EQ(run.count<video_event::HwDecodeFallback>(), 1u);
  EXPECT_EQ(std::get<video_event::HwDecodeFallback>(*run.seen.front().event).reason,
            "D3D11VA could not open this stream (FFmpeg decode failed: could not initialize D3D11VA device)");
  EXPECT_EQ(run.worker->stream_info().decode_mode, "software");
}

TEST(VideoWorker, AFailedSoftwareReopenGoesOnFromTheOldInput) {
  const std::string path = short_mp4();
  auto source = std::make_shared<ScriptedSource>(path);
  Harness run(source);
  ASSERT_TRUE(run.take_until([](const Seen& s) { return s.frame && s.frame->pts_ms >= 400; }));
  source->fail_at_start.store(true);
  run.worker->commands().push(WorkerCommand::fallback_to_software(400, run.generation->current()));
  ASSERT_TRUE(run.take_until_ended(1));
  ASSERT_EQ(run.errors().size(), 1u);
  EXPECT_EQ(run.errors()[0],
            std::string(kSoftwareReopenFailedText) + "could not open source: connection reset by the test");
  EXPECT_EQ(run.count<video_event::StreamOpened>(), 0u);
  // Every picture, once: nothing was sought or dropped.
  EXPECT_EQ(run.pictures(1), ffmpeg_pictures(path, {}));
}

TEST(VideoWorker, ASeekWhileTheReaderWaitsForRoomDropsThePacketInHand) {
  const std::string path = mp4();
  Harness run(file(path));
  // Nobody takes frames: the frame channel fills, then the packet channel.
  ASSERT_TRUE(eventually([&] { return run.worker->packets_in_flight() >= kVideoPacketCapacity; }));
  const uint64_t g = run.seek(5020, true);
  ASSERT_TRUE(eventually([&] { return run.worker->seeks_done() == 1; }));
  ASSERT_TRUE(run.take_first_frame(g));
  EXPECT_EQ(run.pictures(g).at(0), ffmpeg_seek(path, 5020, true));
  // Only the frames queued before the seek (and the one being offered then) came out before
  // the seek's first.
  size_t stale = 0;
  for (auto& s : run.seen) stale += s.frame && s.frame->generation == 1;
  EXPECT_LE(stale, kVideoFrameCapacity + 1);
}

TEST(VideoWorker, StopsWithFullChannelsTwiceAndInsideABlockedRead) {
  {
    Harness run(file(mp4()));
    ASSERT_TRUE(eventually([&] { return run.worker->packets_in_flight() >= kVideoPacketCapacity; }));
    stop_video_worker(*run.worker);
    EXPECT_TRUE(run.worker->stopped());
    stop_video_worker(*run.worker);  // returns at once
  }
  {
    const std::string path = big_mp4();
    auto source = std::make_shared<ScriptedSource>(path);
    source->stall_from.store(std::filesystem::file_size(path) / 2);
    Harness run(source);
    // Take frames until the reader blocks in the source.
    std::thread taker([&] {
      while (run.worker->frames().recv_timeout(50ms)) {
      }
    });
    ASSERT_TRUE(source->wait_stalled());
    stop_video_worker(*run.worker);
    // It returned while the stall still holds: only the worker's own reads were cancelled.
    EXPECT_EQ(source->stall_from.load(), std::filesystem::file_size(path) / 2);
    EXPECT_FALSE(source->own_token_cancelled());
    taker.join();
  }
}

TEST(VideoWorker, StartFailuresLeaveNoThread) {
  {
    auto started =
        start_video_worker(file(audio_only()), std::nullopt, std::make_shared<GenerationCounter>(), false, 0, nullptr);
    ASSERT_FALSE(started);
    EXPECT_EQ(decode_error_text(started.error()), "no decodable video stream");
  }
  for (const std::string failing : {"zandrel-demux", "zandrel-video-decode"}) {
    SCOPED_TRACE(failing);
    std::vector<std::string> started_names;
    auto ended = std::make_shared<std::atomic<int>>(0);
    VideoThreadStarter starter = [&](const std::string& name, std::function<void()> body) -> std::thread {
      if (name == failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      started_names.push_back(name);
      return zandrel::start_named_thread(name, [body, ended] {
        body();
        ended->fetch_add(1);
      });
    };
    auto started = start_video_worker(file(mp4()), std::nullopt, std::make_shared<GenerationCounter>(), false, 0,
                                      nullptr, starter);
    ASSERT_FALSE(started);
    EXPECT_EQ(decode_error_text(started.error()),
              "FFmpeg decode failed: " + std::make_error_code(std::errc::resource_unavailable_try_again).message());
    // Whatever was started has ended and been joined before the start returned.
    EXPECT_EQ(ended->load(), static_cast<int>(started_names.size()));
  }
}

}  // namespace video_worker_test
}  // namespace

// The presentation tick (control_harness.h): what the session's workers report becomes events
// and state, the statistics follow the presented picture, the end of the input waits for the
// picture, and nothing is observed of media whose reads were cancelled. Time moves only when a
// test moves it: the presenter's on the pacing clock, the round's on the manual clock.
#include "presentation_tick.h"

#include <cstring>
#include <set>
#include <sstream>

#include "common/child_process.h"
#include "control_harness.h"
#include "http_peer/http_peer.h"
#include "zandrel/media_ffmpeg/video_decoder.h"
#include "zandrel/source/local_file_source.h"
#include "zandrel/test_support/failing_hardware_device.h"

namespace control_thread_test {
namespace presentation_tick_test {

using Event = PlayerEvent;

// Video without sound at `fps` pictures a second, a keyframe a second, moov at the end.
std::string video_clip(const std::string& name, int fps, int seconds, std::vector<std::string> extra = {},
                       const std::string& size = "320x240") {
  std::vector<std::string> args = {"-f",       "lavfi",
                                   "-i",       "testsrc=size=" + size + ":rate=" + std::to_string(fps),
                                   "-t",       std::to_string(seconds),
                                   "-c:v",     "libx264",
                                   "-g",       std::to_string(fps),
                                   "-preset",  "veryfast",
                                   "-pix_fmt", "yuv420p"};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto path = ts::ffmpegFixture(fixture_dir(), name, args);
  EXPECT_FALSE(path.empty()) << name;
  return path.string();
}

// Five pictures a second for four seconds: the session's workers are far ahead of the picture.
std::string slow_clip() { return video_clip("slow.mp4", 5, 4); }

// 1920x1080 shown turned by a quarter.
std::string rotated_clip() {
  const std::string plain = video_clip("wide-1080p.mp4", 5, 1, {}, "1920x1080");
  const auto path = ts::ffmpegFixture(fixture_dir(), "rotated-1080p.mp4",
                                      {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  EXPECT_FALSE(path.empty());
  return path.string();
}

uint32_t be32(const std::string& d, size_t i) {
  return static_cast<uint32_t>(static_cast<uint8_t>(d[i])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(d[i + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d[i + 2])) << 8 | static_cast<uint8_t>(d[i + 3]);
}
void put_be32(std::string& d, size_t i, uint32_t v) {
  for (int k = 0; k < 4; ++k) d[i + k] = static_cast<char>(v >> (24 - 8 * k));
}
// The first box of `type` among the boxes in [from, to).
size_t child_box(const std::string& d, size_t from, size_t to, const char* type) {
  for (size_t i = from; i + 8 <= to;) {
    const uint32_t size = be32(d, i);
    if (size < 8) break;
    if (d.compare(i + 4, 4, type) == 0) return i;
    i += size;
  }
  ADD_FAILURE() << "no " << type << " box";
  return std::string::npos;
}

// The clip with a Dolby Vision configuration record in its picture's sample entry: the
// container says Dolby Vision, the frames carry no RPU. The moov comes last, so growing it
// moves no sample.
std::string dolby_vision_clip(uint8_t profile, uint8_t compatibility) {
  const auto path =
      fixture_dir() / ("dolby-vision-" + std::to_string(profile) + "." + std::to_string(compatibility) + ".mp4");
  if (std::filesystem::exists(path)) return path.string();
  std::string d = ts::readFile(video_clip("plain-vision.mp4", 5, 4));
  std::vector<size_t> chain;
  size_t box = child_box(d, 0, d.size(), "moov");
  for (const char* type : {"trak", "mdia", "minf", "stbl", "stsd", "avc1"}) {
    if (box == std::string::npos) return "";
    chain.push_back(box);
    // The sample descriptions follow the version, flags and count of the stsd box.
    const size_t first = box + (std::strcmp(type, "avc1") == 0 ? 16 : 8);
    box = child_box(d, first, box + be32(d, box), type);
  }
  if (box == std::string::npos) return "";
  chain.push_back(box);
  std::string record(32, '\0');
  put_be32(record, 0, 32);
  record.replace(4, 4, profile > 7 ? "dvvC" : "dvcC");
  const uint8_t level = 5;
  record[8] = 1;  // version 1.0
  record[10] = static_cast<char>(profile << 1 | level >> 5);
  record[11] = static_cast<char>((level & 31) << 3 | 0b101);  // RPU and base layer present
  record[12] = static_cast<char>(compatibility << 4);
  d.insert(box + be32(d, box), record);
  for (size_t at : chain) put_be32(d, at, be32(d, at) + 32);
  ts::TempDir work("dolby-vision");
  ts::writeFile(work / "clip.mp4", d);
  std::error_code ec;
  std::filesystem::rename(work / "clip.mp4", path, ec);  // another process may have won
  return path.string();
}

// Whether the engine's video decoder finds the configuration record the clip carries.
bool decoder_sees_dolby_vision(const std::string& path) {
  auto file = zandrel::open_local_file(path, CancelToken());
  if (!file.ok()) return false;
  auto decoder = zandrel::media::open_video_decoder(file.value(), path, std::nullopt, false, nullptr);
  return decoder && decoder.value().info.has_dolby_vision;
}

// The test platform's surface, with a device for the decoder and with or without sound.
class ProxyPlatform final : public SessionPlatform {
 public:
  ProxyPlatform(std::shared_ptr<TestPlatform> inner, std::shared_ptr<zandrel::media::HardwareDevice> device,
                bool audio = true)
      : inner_(std::move(inner)), device_(std::move(device)), audio_(audio) {}
  zandrel::media::Result<std::unique_ptr<pc::PresenterHost>, std::string> new_vsync_source() override {
    return inner_->new_vsync_source();
  }
  std::unique_ptr<pl::AudioOutput> new_audio_output() override { return audio_ ? inner_->new_audio_output() : nullptr; }
  pc::LiveRendererFactory renderer_factory() override {
    return [r = inner_->renderer, d = device_](
               const pc::LiveRendererRequest&) -> zandrel::media::Result<pc::CreatedLiveRenderer, pc::RenderError> {
      return pc::CreatedLiveRenderer{r, d};
    };
  }
  const pc::MonotonicClock* presenter_clock() override { return inner_->presenter_clock(); }

 private:
  std::shared_ptr<TestPlatform> inner_;
  std::shared_ptr<zandrel::media::HardwareDevice> device_;
  bool audio_;
};

// Serves a medium over loopback HTTP up to a limit the test moves: a read from the limit on
// waits until the limit passes it, a read across it gets the bytes before it.
class MeteredPeer {
 public:
  MeteredPeer(std::string data, uint64_t limit) : data_(std::move(data)), limit_(limit) {}
  // The answers still waiting go before the peer joins its threads.
  ~MeteredPeer() {
    std::lock_guard lock(m_);
    closing_ = true;
    cv_.notify_all();
  }
  std::string url() const { return peer_.url("/noise.mp4"); }
  void set_limit(uint64_t limit) {
    std::lock_guard lock(m_);
    limit_ = limit;
    cv_.notify_all();
  }
  // A read from `offset` is waiting.
  bool wait_held(uint64_t offset) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kCap, [&] { return held_.count(offset) > 0; });
  }

 private:
  ts::PeerAnswer answer(ts::PeerRequest r) {
    const std::string range = r.header("range");
    if (range.rfind("bytes=", 0) != 0) return ts::serve_bytes(data_, r);
    const auto dash = range.find('-');
    const uint64_t first = std::stoull(range.substr(6, dash - 6));
    const std::string last_text = range.substr(dash + 1);
    uint64_t last = last_text.empty() ? data_.size() - 1 : std::stoull(last_text);
    {
      std::unique_lock lock(m_);
      if (first >= limit_ && first < data_.size()) {
        held_.insert(first);
        cv_.notify_all();
        cv_.wait(lock, [&] { return closing_ || first < limit_; });
        held_.erase(first);
        if (closing_) {
          ts::PeerAnswer gone;
          gone.status = 503;
          gone.reason = "Service Unavailable";
          gone.close = true;
          return gone;
        }
      }
      last = std::min(last, limit_ - 1);
    }
    r.headers["range"] = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
    return ts::serve_bytes(data_, r);
  }

  const std::string data_;
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t limit_;
  std::set<uint64_t> held_;
  bool closing_ = false;
  ts::HttpPeer peer_{[this](const ts::PeerRequest& r) { return answer(r); }};
};

// Five large pictures a second, each bigger than a cache block: a block boundary lies between
// the ends of any two pictures. The moov comes first.
std::string noise_clip() {
  const auto path =
      ts::ffmpegFixture(fixture_dir(), "noise-720p.mp4",
                        {"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=5,noise=alls=100:allf=t+u", "-t", "4", "-c:v",
                         "mjpeg", "-q:v", "1", "-pix_fmt", "yuvj420p", "-movflags", "+faststart"});
  EXPECT_FALSE(path.empty());
  return path.string();
}

// Where each picture's bytes end, in presentation order, by ffprobe.
std::vector<uint64_t> picture_ends(const std::string& path) {
  ts::ChildProcess probe({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pos,size",
                          "-of", "compact=p=0:nk=1", path});
  std::istringstream lines(probe.readAll(60s));
  probe.wait(60s);
  std::vector<uint64_t> ends;
  for (std::string line; std::getline(lines, line);) {
    const auto bar = line.find('|');
    if (bar == std::string::npos) continue;
    ends.push_back(std::stoull(line.substr(0, bar)) + std::stoull(line.substr(bar + 1)));
  }
  return ends;
}

constexpr uint64_t kBlock = 256 * 1024;  // the cache's block at the player's default settings

// The first block boundary at which the first `n` pictures are whole and the next is not.
uint64_t limit_for(const std::vector<uint64_t>& ends, size_t n) {
  const uint64_t limit = (ends.at(n - 1) + kBlock - 1) / kBlock * kBlock;
  EXPECT_LT(limit, ends.at(n)) << "a picture smaller than a block";
  return limit;
}

template <class E>
bool is(const Event& e) {
  return std::holds_alternative<E>(e.value);
}
bool is_state(const Event& e, PlaybackState state) {
  const auto* s = std::get_if<Event::StateChanged>(&e.value);
  return s && s->state == state;
}

// The control thread with a test surface, and everything it sent so far.
struct Rig {
  using Wrap = std::function<std::shared_ptr<SessionPlatform>(std::shared_ptr<TestPlatform>)>;
  explicit Rig(const Wrap& wrap = {}) { c.attach(test_surface(wrap ? wrap(platform) : platform)); }

  // Loads `source` and waits until its session plays.
  CancelToken play(LoadSource source, uint64_t tag = 0) {
    CancelToken token;
    take();
    const size_t from = events.size();
    c.send(command::Load{std::move(source), {}, token, tag});
    wait([](const Event& e) { return is_state(e, PlaybackState::Playing); }, from);
    return token;
  }
  // The events that arrived since the last look, without waiting.
  void take() {
    for (auto& item : c.already_queued()) {
      if (const auto* p = std::get_if<int64_t>(&item))
        reports.push_back(*p);
      else
        events.push_back(std::get<PlayerEvent>(std::move(item)));
    }
  }
  // Waits for an event that `done` accepts, looking from the `from`th event taken on.
  bool wait(const std::function<bool(const Event&)>& done, size_t from = 0) {
    take();
    for (size_t i = from; i < events.size(); ++i)
      if (done(events[i])) return true;
    for (;;) {
      events.push_back(c.next());
      if (done(events.back())) return true;
      if (testing::Test::HasFailure()) return false;
    }
  }
  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : events)
      if (const auto* x = std::get_if<E>(&e.value)) out.push_back(*x);
    return out;
  }
  template <class E>
  bool seen() const {
    return !all<E>().empty();
  }
  // One presenter period `advance` long, then rounds of the control thread that saw it.
  void step(std::chrono::milliseconds advance = 20ms) {
    platform->pacing->advance(advance);
    ASSERT_TRUE(platform->host()->tick()) << "the session's presenter is gone";
    c.barrier();
    take();
  }
  // Steps until `done` holds; false when it never does.
  // Steps until `done` holds: at most `max` steps when the steps move the clock, else until the
  // workers have had a generous while. Between steps the workers have the processor until the
  // control thread says something or a moment has passed.
  bool step_until(const std::function<bool()>& done, std::chrono::milliseconds advance = 20ms, int max = 1000) {
    const auto deadline = std::chrono::steady_clock::now() + kCap;
    for (int i = 0; !done(); ++i) {
      if ((advance.count() > 0 && i >= max) || std::chrono::steady_clock::now() > deadline) return false;
      step(advance);
      if (testing::Test::HasFatalFailure()) return false;
      if (auto item = c.events.recv_timeout(2ms)) {
        if (const auto* p = std::get_if<int64_t>(&*item))
          reports.push_back(*p);
        else
          events.push_back(std::get<PlayerEvent>(std::move(*item)));
      }
    }
    return true;
  }
  bool first_frame() {
    return step_until([&] { return seen<Event::FirstFramePresented>(); }, 0ms);
  }
  // Until the presenter has taken the picture of `pts` from the decoder.
  bool pushed(int64_t pts) {
    return step_until(
        [&] {
          const auto all = platform->renderer->pushed_pts();
          return std::find(all.begin(), all.end(), pts) != all.end();
        },
        0ms);
  }
  // Plays on to `position_ms` in steps of `step`: a step is taken once the presenter has every
  // picture (one each `frame_ms`, `frames` of them) up to where the step goes, so that no picture
  // comes late however slow the decoder is. `each` looks at every step.
  bool play_to(int64_t position_ms, int64_t frame_ms, size_t frames, std::chrono::milliseconds step = 50ms,
               const std::function<void()>& each = {}) {
    for (int i = 0; i < 1000 && snapshot().position_ms < position_ms; ++i) {
      const int64_t from = snapshot().position_ms;
      const int64_t to = std::min<int64_t>(position_ms, from + step.count());
      const size_t needed = std::min<size_t>(static_cast<size_t>(to / frame_ms) + 1, frames);
      if (!step_until([&] { return platform->renderer->count("push") >= needed; }, 0ms)) return false;
      this->step(std::chrono::milliseconds(to - from));
      if (testing::Test::HasFatalFailure()) return false;
      if (each) each();
    }
    return snapshot().position_ms >= position_ms;
  }
  // Moves the presenter's clock until the presented position is `position_ms`.
  void move_to(int64_t position_ms) {
    for (int i = 0; i < 3 && snapshot().position_ms != position_ms; ++i)
      step(std::chrono::milliseconds(position_ms - snapshot().position_ms));
    ASSERT_EQ(snapshot().position_ms, position_ms);
  }
  // One buffering check: the round's clock moves on by the interval between two.
  void check() {
    c.clock->advance(75ms);
    c.barrier();
    take();
  }
  PlayerSnapshot snapshot() const { return c.shared->snapshot.copy(); }
  PlaybackStats stats() const { return c.shared->stats.copy(); }

  std::shared_ptr<TestPlatform> platform = std::make_shared<TestPlatform>();
  Control c;
  std::vector<Event> events;
  std::vector<int64_t> reports;
};

}  // namespace presentation_tick_test

using namespace presentation_tick_test;

TEST(PresentationTickRules, DolbyVisionTextsFollowTheConfigurationTheRpuAndTheProfile) {
  struct Case {
    bool configuration;
    bool rpu;
    uint8_t profile;
    uint8_t compatibility;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {true, true, 5, 0, "Profile 5 (RPU)"},    {true, true, 5, 4, "Profile 5 (RPU)"},
      {true, true, 7, 6, "Profile 7 (RPU)"},    {true, true, 8, 1, "Profile 8.1"},
      {true, true, 8, 4, "Profile 8.4"},        {true, true, 8, 2, "Profile 8"},
      {true, true, 4, 1, "Dolby Vision (RPU)"}, {true, false, 7, 1, "Profile 7 (base layer)"},
      {true, false, 8, 1, "Profile 8.1"},       {true, false, 8, 4, "Profile 8.4"},
      {true, false, 8, 0, "Profile 8"},         {true, false, 5, 0, std::nullopt},
      {true, false, 9, 2, std::nullopt},        {false, true, 8, 1, "Dolby Vision (RPU)"},
      {false, false, 8, 1, std::nullopt},
  };
  for (const auto& k : cases)
    EXPECT_EQ(control::dolby_vision_text(k.configuration, k.rpu, k.profile, k.compatibility), k.text)
        << k.configuration << k.rpu << " profile " << int{k.profile} << "." << int{k.compatibility};
}

TEST(PresentationTickRules, DeviceLossTextsAndBufferingPercents) {
  EXPECT_EQ(control::device_lost_text(7, 0x887a0005), "DXGI device lost:7:0x887a0005");
  EXPECT_EQ(control::device_lost_text(0, 5), "DXGI device lost:0:0x00000005") << "eight digits, always";
  EXPECT_EQ(control::device_lost_text(std::numeric_limits<uint64_t>::max(), 0xFFFFFFFF),
            "DXGI device lost:18446744073709551615:0xffffffff");

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<std::tuple<int64_t, int64_t, int>> percents = {
      {0, 100, 0},
      {49, 100, 49},
      {99, 100, 99},
      {100, 100, 99},
      {5000, 100, 99},
      {-40, 100, 0},
      {25, 16, 99},
      {7, 16, 43},
      {kMax, 16, 99},
      // buffered × 100 overflows: the largest value divided by the target.
      {kMax / 100 + 1, kMax / 2, 2},
      {kMax / 100 + 1, kMax, 1},
  };
  for (const auto& [buffered, target, percent] : percents)
    EXPECT_EQ(control::buffering_percent(buffered, target), percent) << buffered << " of " << target;
}

TEST(PresentationTickEvents, ALostDeviceEndsTheSessionWithARenderErrorAndKeepsThePosition) {
  Rig r;
  r.play(MediaSource{slow_clip(), {}, std::nullopt}, 7);
  ASSERT_TRUE(r.first_frame());
  ASSERT_TRUE(r.play_to(300, 200, 20));
  const int64_t position = r.snapshot().position_ms;

  r.platform->renderer->lose_device(static_cast<int32_t>(0x887a0005));
  ASSERT_TRUE(r.platform->host()->tick());
  ASSERT_TRUE(r.wait([](const Event& e) { return is<Event::Error>(e); }));
  EXPECT_EQ(r.all<Event::Error>().back().error, PlayerError{PlayerError::Render{"DXGI device lost:7:0x887a0005"}});
  EXPECT_EQ(r.snapshot().state, PlaybackState::Error);
  EXPECT_EQ(r.snapshot().position_ms, position) << "a later session resumes where the clock stood";
  EXPECT_EQ(r.platform->renderer.use_count(), 1) << "the session is gone";
  r.c.barrier();
  r.take();
  EXPECT_EQ(r.all<Event::Error>().size(), 1u);
}

// The first picture is announced once, with the media's tag; a new surface brings a new session,
// whose first picture is announced again.
TEST(PresentationTickEvents, TheFirstPictureIsAnnouncedOnceWithItsTagAndAgainOnANewSurface) {
  Rig r;
  r.play(MediaSource{slow_clip(), {}, std::nullopt}, 7);
  ASSERT_TRUE(r.first_frame());
  ASSERT_TRUE(r.play_to(600, 200, 20));
  const std::vector<Event::FirstFramePresented> once{{7}};
  EXPECT_EQ(r.all<Event::FirstFramePresented>(), once);

  auto fresh = std::make_shared<TestPlatform>();
  ASSERT_EQ(r.c.attach(test_surface(fresh)), std::nullopt);
  r.platform = fresh;
  ASSERT_TRUE(r.step_until([&] { return r.all<Event::FirstFramePresented>().size() == 2; }, 0ms));
  EXPECT_EQ(r.all<Event::FirstFramePresented>().back(), Event::FirstFramePresented{7});
}

TEST(PresentationTickEvents, TheRenderersReportsReachTheHost) {
  Rig r;
  r.play(MediaSource{slow_clip(), {}, std::nullopt});
  ASSERT_TRUE(r.first_frame());
  pc::PresentedColorInfo info;
  info.hook_signatures = {100, 101, 102, 103, 104, 105, 106};
  info.disabled_hook_mask = 0b100;
  r.platform->renderer->set_color_info(info);
  pc::CustomShaderFailure runtime;
  runtime.shader_id = 5;
  runtime.message = "grain.glsl";
  runtime.failure_kind_2 = true;
  runtime.failure_kind_not_1 = true;
  runtime.value = 0xabc;
  pc::CustomShaderFailure parse;
  parse.shader_id = 6;
  parse.message = "broken.glsl";
  r.platform->renderer->add_shader_failure(runtime);
  r.platform->renderer->add_shader_failure(parse);
  ASSERT_TRUE(r.step_until([&] { return r.all<Event::CustomShaderFailed>().size() == 2; }, 0ms));

  EXPECT_EQ(r.all<Event::ShaderHookDisabled>(), std::vector<Event::ShaderHookDisabled>{{102}});
  EXPECT_EQ(r.all<Event::CustomShaderFailed>(),
            (std::vector<Event::CustomShaderFailed>{{5, "grain.glsl", CustomShaderFailureKind::Runtime, 0xabc},
                                                    {6, "broken.glsl", CustomShaderFailureKind::Parse, std::nullopt}}));
  EXPECT_EQ(r.snapshot().state, PlaybackState::Playing) << "reports are no failures";
}

// A worker's failure ends in Error; the session still plays on to the end of its input, which
// does not take the player out of Error.
TEST(PresentationTickEvents, AWorkerErrorFailsPlaybackAndTheEndOfTheInputLeavesItFailed) {
  Rig r;
  r.play(MediaSource{slow_clip(), {}, std::nullopt});
  ASSERT_TRUE(r.first_frame());
  // The presenter holds at most eight pictures: those after them meet the failing renderer.
  r.platform->renderer->fail_pushes(pc::RenderError::render_failed());
  ASSERT_TRUE(r.play_to(2000, 200, 20, 100ms));
  ASSERT_TRUE(r.seen<Event::Error>());
  EXPECT_EQ(r.all<Event::Error>()[0].error,
            PlayerError{PlayerError::Decoder{pc::render_error_text(pc::RenderError::render_failed())}});
  EXPECT_EQ(r.snapshot().state, PlaybackState::Error);

  r.platform->renderer->fail_pushes(std::nullopt);
  const int64_t duration = *r.snapshot().duration_ms;
  ASSERT_TRUE(r.play_to(duration + 500, 200, 20, 100ms));
  r.c.barrier();
  r.take();
  EXPECT_FALSE(r.seen<Event::EndOfFile>());
  const auto error = std::find_if(r.events.begin(), r.events.end(), [](const Event& e) { return is<Event::Error>(e); });
  for (auto e = error; e != r.events.end(); ++e) EXPECT_FALSE(is<Event::StateChanged>(*e)) << describe(EventItem{*e});
  EXPECT_EQ(r.snapshot().state, PlaybackState::Error);
}

// A picture half a second behind the clock restarts the decoding where the clock stands; the
// restart's completion, and only that, ends the seeking.
TEST(PresentationTickEvents, ALaggingPictureRestartsTheDecodingAtTheClockUntilItsSeekCompletes) {
  Rig r;
  r.play(MediaSource{slow_clip(), {}, std::nullopt});
  ASSERT_TRUE(r.first_frame());
  // The clock jumps past the pictures the presenter holds: those it takes next are far behind.
  ASSERT_TRUE(r.pushed(1400));
  r.step(0ms);
  r.step(2500ms);
  // Only the restart's own seek is ever completed: nothing else seeks here.
  ASSERT_TRUE(r.step_until([&] { return r.seen<Event::SeekCompleted>(); }, 0ms)) << "no restart";
  const auto completed = r.all<Event::SeekCompleted>();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_GE(completed[0].position_ms, 2000) << "the keyframe before the clock";
  EXPECT_LE(completed[0].position_ms, 2500);
  const auto s = r.snapshot();
  EXPECT_FALSE(s.seeking);
  EXPECT_FALSE(s.buffering);
  EXPECT_EQ(s.state, PlaybackState::Playing);
}

TEST(PresentationTickEvents, DecodingThatCannotUseTheHardwareGoesOnInSoftware) {
  {
    SCOPED_TRACE("a device the decoder cannot take");
    Rig r([](std::shared_ptr<TestPlatform> inner) {
      return std::make_shared<ProxyPlatform>(
          inner, std::make_shared<zandrel::test_support::FailingHardwareDevice>(std::set<uint64_t>{}, false));
    });
    r.play(MediaSource{slow_clip(), {}, std::nullopt});
    ASSERT_TRUE(r.step_until([&] { return r.seen<Event::HwDecodeFallback>(); }, 0ms));
    EXPECT_EQ(r.all<Event::HwDecodeFallback>()[0].reason.rfind("D3D11VA could not open this stream", 0), 0u)
        << r.all<Event::HwDecodeFallback>()[0].reason;
    EXPECT_EQ(r.stats().decode_mode, "software");
    EXPECT_EQ(r.snapshot().state, PlaybackState::Playing);
  }
  {
    SCOPED_TRACE("pictures the renderer cannot map");
    Rig r;
    r.play(MediaSource{slow_clip(), {}, std::nullopt});
    ASSERT_TRUE(r.first_frame());
    r.take();
    const size_t sizes = r.all<Event::VideoSizeChanged>().size();
    r.platform->renderer->fail_renders(true, true);
    ASSERT_TRUE(r.step_until([&] { return r.seen<Event::HwDecodeFallback>(); }, 0ms));
    r.platform->renderer->fail_renders(false);
    EXPECT_EQ(r.all<Event::HwDecodeFallback>()[0].reason, "hardware decoding failed, resumed with software decoding");
    EXPECT_FALSE(r.seen<Event::Error>());
    EXPECT_EQ(r.stats().decode_mode, "software");

    // A decoder opened anew (here for the same video track) describes its stream.
    r.c.send(command::SelectTrack{TrackKind::Video, 0});
    ASSERT_TRUE(r.step_until([&] { return r.all<Event::VideoSizeChanged>().size() > sizes; }, 0ms));
    EXPECT_EQ(r.all<Event::VideoSizeChanged>().back(), (Event::VideoSizeChanged{320, 240, 320.0 / 240.0}));
  }
}

// Frames of Dolby Vision profile 5 without an RPU cannot be shown: the host hears it once for
// the media, however many sessions of it report it; a new load may hear it again. Profile 8.1
// plays on its base layer and says so in the statistics.
TEST(PresentationTickEvents, DolbyVisionWithoutItsRpuIsReportedOncePerMediaOrShownOnItsBaseLayer) {
  const std::string clip = dolby_vision_clip(5, 0);
  // FFmpeg 5.1's record is 8 bytes: a decoder asking for more never saw one.
  ASSERT_TRUE(decoder_sees_dolby_vision(clip));
  {
    Rig r;
    r.play(MediaSource{dolby_vision_clip(8, 1), {}, std::nullopt});
    ASSERT_TRUE(r.first_frame());
    EXPECT_EQ(r.stats().dolby_vision, "Profile 8.1");
    EXPECT_FALSE(r.seen<Event::UnsupportedHdrFormat>());
  }
  Rig r;
  const auto once = [&] {
    const auto warnings = r.all<Event::UnsupportedHdrFormat>();
    return warnings.size();
  };
  r.play(MediaSource{clip, {}, std::nullopt});
  ASSERT_TRUE(r.step_until([&] { return once() == 1; }, 0ms));
  EXPECT_EQ(
      r.all<Event::UnsupportedHdrFormat>()[0],
      (Event::UnsupportedHdrFormat{"Dolby Vision Profile 5", "The decoded frames have no usable Dolby Vision RPU."}));

  // A new session of the same media (the decoding preference changed) reports it again.
  VideoParams p = control::default_video_params();
  p.hardware_decode = false;
  r.take();
  const size_t sent = r.events.size();
  r.c.send(command::SetVideoParams{p});
  ASSERT_TRUE(r.wait([&](const Event& e) { return is_state(e, PlaybackState::Playing); }, sent));
  ASSERT_TRUE(r.step_until([&] { return r.stats().dropped_frames > 0; }, 0ms));
  r.c.barrier();
  r.take();
  EXPECT_EQ(once(), 1u);

  r.play(MediaSource{clip, {}, std::nullopt});
  ASSERT_TRUE(r.step_until([&] { return once() == 2; }, 0ms));
  EXPECT_FALSE(r.seen<Event::Error>());
}

// Frame steps are served by the presenter: a step it can show moves the position to the shown
// picture (the state is Paused, so only the step does); a step back before anything it holds
// becomes an exact seek one and a half pictures back.
TEST(PresentationTickEvents, FrameStepsMoveThePositionOrSeekBack) {
  Rig r;
  r.play(MediaSource{slow_clip(), {}, std::nullopt});
  ASSERT_TRUE(r.first_frame());
  ASSERT_TRUE(r.pushed(200));
  const auto at = [&](int64_t position) { return [&r, position] { return r.snapshot().position_ms == position; }; };
  r.c.send(command::FrameStep{true});
  ASSERT_TRUE(r.step_until(at(200), 0ms));
  EXPECT_EQ(r.platform->renderer->shown_pts(), 200);
  r.c.send(command::FrameStep{false});
  ASSERT_TRUE(r.step_until(at(0), 0ms));
  EXPECT_EQ(r.snapshot().state, PlaybackState::Paused);

  // After a seek the presenter holds nothing before the seek's first picture.
  r.c.send(command::Seek{2000, SeekMode::Exact});
  ASSERT_TRUE(r.step_until([&] { return r.seen<Event::SeekCompleted>(); }, 0ms));
  ASSERT_TRUE(r.step_until([&] { return r.platform->renderer->shown_pts() == 2000; }, 0ms));
  r.c.send(command::FrameStep{false});
  ASSERT_TRUE(r.step_until([&] { return r.all<Event::SeekCompleted>().size() == 2; }, 0ms));
  // Sought exactly to 1700 ms: the first picture from there is the one before 2000 ms.
  EXPECT_EQ(r.all<Event::SeekCompleted>().back().position_ms, 1800);
  EXPECT_FALSE(r.seen<Event::Error>());
}

// The audio worker's own word on its stream after a switch sets the flags and the codec.
TEST(PresentationTickEvents, TheAudioWorkersStreamDecidesTheSelectedTrackAndCodec) {
  // Ten seconds: the switches are done long before the end, however slow the workers.
  const auto path = ts::ffmpegFixture(fixture_dir(), "two-voices.mp4",
                                      {"-f",      "lavfi",    "-i",       "testsrc=size=320x240:rate=5",
                                       "-f",      "lavfi",    "-i",       "sine=frequency=1000:sample_rate=48000",
                                       "-f",      "lavfi",    "-i",       "sine=frequency=500:sample_rate=48000",
                                       "-map",    "0:v",      "-map",     "1:a",
                                       "-map",    "2:a",      "-t",       "10",
                                       "-c:v",    "libx264",  "-g",       "5",
                                       "-preset", "veryfast", "-pix_fmt", "yuv420p",
                                       "-c:a",    "aac"});
  ASSERT_FALSE(path.empty());
  Rig r;
  r.play(MediaSource{path.string(), {}, std::nullopt});
  const auto audio_flags = [&] {
    std::vector<bool> flags;
    const auto changes = r.all<Event::TracksChanged>();
    for (const auto& t : changes.back().tracks)
      if (t.kind == TrackKind::Audio) flags.push_back(t.selected);
    return flags;
  };
  r.c.send(command::SelectTrack{TrackKind::Audio, std::nullopt});
  ASSERT_TRUE(r.step_until([&] { return r.stats().audio_codec == std::nullopt; }, 20ms, 200));
  EXPECT_EQ(audio_flags(), (std::vector<bool>{false, false}));
  r.c.send(command::SelectTrack{TrackKind::Audio, 2});
  ASSERT_TRUE(r.step_until([&] { return r.stats().audio_codec == "aac"; }, 20ms, 200));
  EXPECT_EQ(audio_flags(), (std::vector<bool>{false, true}));
}

TEST(PresentationTickStats, ThePresentedPictureAndTheRoundsClockFillTheStatistics) {
  Rig r;
  pc::PictureDescription description;
  description.primaries = "BT.709";
  description.transfer = "bt709";
  description.matrix = "BT.709";
  description.output_mode = "SDR sRGB";
  r.platform->renderer->set_description(description);
  r.play(MediaSource{
      video_clip("studio-bt709.mp4", 5, 4,
                 {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"}),
      {},
      std::nullopt});
  ASSERT_TRUE(r.first_frame());

  auto s = r.stats();
  EXPECT_EQ(s.dolby_vision, std::nullopt);
  EXPECT_EQ(s.color_range, "tv");
  EXPECT_EQ(s.color_primaries, "BT.709");
  EXPECT_EQ(s.transfer_function, "bt709");
  EXPECT_EQ(s.color_matrix, "BT.709");
  EXPECT_EQ(s.color_output, "SDR sRGB");
  EXPECT_EQ(s.bit_depth, 8);
  EXPECT_EQ(s.enhancement, std::nullopt);
  EXPECT_EQ(s.decode_mode, "software");
  EXPECT_EQ(s.edr_headroom, 1.0);
  EXPECT_GE(s.rendered_frames, 1u);

  // The frame rate counts the pictures of at least half a second of the round's clock.
  ASSERT_TRUE(r.play_to(1000, 200, 20, 100ms));
  EXPECT_EQ(r.stats().fps, 0.0) << "no window has closed yet";
  r.c.clock->advance(499ms);
  r.c.barrier();
  EXPECT_EQ(r.stats().fps, 0.0);
  r.c.clock->advance(1ms);
  r.c.barrier();
  s = r.stats();
  EXPECT_EQ(s.fps, static_cast<double>(s.rendered_frames) / 0.5);
  const uint64_t at_window = s.rendered_frames;
  ASSERT_TRUE(r.play_to(2000, 200, 20, 100ms));
  r.c.clock->advance(250ms);
  r.c.barrier();
  EXPECT_EQ(r.stats().fps, s.fps) << "a quarter of a second is no window";
  r.c.clock->advance(750ms);
  r.c.barrier();
  const auto later = r.stats();
  EXPECT_GT(later.rendered_frames, at_window);
  EXPECT_EQ(later.fps, static_cast<double>(later.rendered_frames - at_window) / 1.0);
}

// What the renderer's enhancement passes did for the presented picture reaches the statistics,
// its bytes (from 0) as the exported enums (from 1), and goes away when the renderer reports none.
TEST(PresentationTickStats, TheRenderersEnhancementReportReachesTheStatistics) {
  Rig r;
  pc::EnhancementReport report;
  report.requested_upscaler = 4;
  report.effective_upscaler = 3;
  report.upscaler_bypassed_no_scale = true;
  report.upscaler_downgraded = true;
  report.anime_restore = true;
  report.sharpen_strength = 0.25f;
  report.clarity_strength = 0.75f;
  report.deband_active = true;
  report.deband_mode = 4;
  report.chroma_bypassed_format = true;
  report.failed_hooks = 0b100101;
  r.platform->renderer->set_enhancement(report);
  r.play(MediaSource{slow_clip(), {}, std::nullopt});
  ASSERT_TRUE(r.first_frame());
  EnhancementActivity expected;
  expected.requested_upscaler = UpscalerPreset::AnimeUltra;
  expected.effective_upscaler = UpscalerPreset::AnimeBalanced;
  expected.upscaler_bypassed_no_scale = true;
  expected.upscaler_downgraded = true;
  expected.anime_restore = true;
  expected.sharpen_strength = 0.25f;
  expected.clarity_strength = 0.75f;
  expected.deband_active = true;
  expected.deband_mode = DebandMode::High;
  expected.chroma_bypassed_format = true;
  expected.failed_hooks = 0b100101;
  EXPECT_EQ(r.stats().enhancement, expected);

  // The first bytes are the first variants; flags come and go with the report.
  report = pc::EnhancementReport{};
  report.effective_upscaler = 1;
  report.upscaler_bypassed_ratio = true;
  report.anime_restore_bypassed_hdr = true;
  report.chroma_active = true;
  r.platform->renderer->set_enhancement(report);
  expected = EnhancementActivity{};
  expected.requested_upscaler = UpscalerPreset::Off;
  expected.effective_upscaler = UpscalerPreset::CinemaBalanced;
  expected.upscaler_bypassed_ratio = true;
  expected.anime_restore_bypassed_hdr = true;
  expected.deband_mode = DebandMode::Auto;
  expected.chroma_active = true;
  // A report is taken with a new picture: play on to pictures the decoder has delivered.
  ASSERT_TRUE(r.play_to(600, 200, 20, 200ms));
  EXPECT_EQ(r.stats().enhancement, expected);

  r.platform->renderer->set_enhancement(std::nullopt);
  ASSERT_TRUE(r.play_to(1200, 200, 20, 200ms));
  EXPECT_EQ(r.stats().enhancement, std::nullopt);
}

TEST(PresentationTickVideoInfo, AQuarterTurnSwapsTheSidesOfTheVideoSize) {
  Rig r;
  r.play(MediaSource{rotated_clip(), {}, std::nullopt});
  const auto sizes = r.all<Event::VideoSizeChanged>();
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), (Event::VideoSizeChanged{1080, 1920, 0.5625}));
  const auto s = r.stats();
  EXPECT_EQ(s.width, 1080u);
  EXPECT_EQ(s.height, 1920u);
}

// The session reports the end of its input as soon as the last picture is decoded, far ahead of
// the picture: a known duration ends 50 ms before it, an unknown one at the report.
TEST(PresentationTickEnd, TheEndOfTheInputWaitsForThePictureWhenTheDurationIsKnown) {
  struct Case {
    const char* name;
    std::string clip;
    bool known;
  };
  const std::vector<Case> cases = {
      {"mp4 with a duration", video_clip("two-seconds.mp4", 5, 2), true},
      {"live Matroska without one", video_clip("live.mkv", 5, 2, {"-f", "matroska", "-live", "1"}), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rig r;
    r.play(MediaSource{k.clip, {}, std::nullopt});
    ASSERT_EQ(r.snapshot().duration_ms.has_value(), k.known);
    ASSERT_TRUE(r.first_frame());
    if (k.known) {
      const int64_t duration = *r.snapshot().duration_ms;
      ASSERT_TRUE(r.play_to(duration - 50, 200, 10, 50ms, [&] {
        if (r.snapshot().position_ms < duration - 50) {
          EXPECT_FALSE(r.seen<Event::EndOfFile>()) << "the end came early";
        }
      }));
    }
    // Without a duration the end comes while the clock stands at the first picture.
    ASSERT_TRUE(r.step_until([&] { return r.seen<Event::EndOfFile>(); }, 0ms));
    const int64_t at_end = r.snapshot().position_ms;
    EXPECT_EQ(at_end, k.known ? *r.snapshot().duration_ms - 50 : 0);
    EXPECT_EQ(r.snapshot().state, PlaybackState::Ended);
    const auto end =
        std::find_if(r.events.begin(), r.events.end(), [](const Event& e) { return is<Event::EndOfFile>(e); });
    ASSERT_NE(end, r.events.begin());
    EXPECT_TRUE(is_state(*(end - 1), PlaybackState::Ended)) << "Ended, then the end of the file";
    r.step(500ms);
    EXPECT_EQ(r.snapshot().position_ms, at_end) << "the ended session is paused";
    EXPECT_EQ(r.all<Event::EndOfFile>().size(), 1u);
  }
}

// A stop or a new load cancels the media's reads before its command comes: until then nothing
// of the old media is observed, not even the end it reaches.
TEST(PresentationTickCancel, NothingOfMediaWhoseReadsWereCancelledIsObserved) {
  Rig r;
  const CancelToken token = r.play(MediaSource{video_clip("one-second.mp4", 5, 1), {}, std::nullopt});
  ASSERT_TRUE(r.first_frame());
  r.step(100ms);
  const auto before = r.snapshot();
  const uint64_t rendered = r.stats().rendered_frames;
  const size_t events = r.events.size();
  token.cancel();
  for (int i = 0; i < 20; ++i) {
    r.c.clock->advance(100ms);
    r.step(100ms);
  }
  EXPECT_EQ(r.events.size(), events) << describe(EventItem{r.events.back()});
  const auto after = r.snapshot();
  EXPECT_EQ(after.position_ms, before.position_ms);
  EXPECT_EQ(after.state, PlaybackState::Playing);
  EXPECT_EQ(r.stats().rendered_frames, rendered);
  EXPECT_GT(r.platform->renderer->renders().size(), 20u) << "the presenter went on all the same";
  for (int64_t p : r.reports) EXPECT_LE(p, before.position_ms);
}

// The peer holds the session's reads at a limit while the pictures already decoded play on
// until the clock has passed them. Buffering begins once the buffer has stayed below half its
// target (100 ms at five pictures a second) for 140 ms of the round's clock, tells its progress
// once per value, and ends when the buffer reaches the target.
TEST(PresentationTickBuffering, ANetworkSourceBuffersOnlyAfterItsGraceAndTellsEachPercentOnce) {
  const std::string clip = noise_clip();
  const auto ends = picture_ends(clip);
  ASSERT_GE(ends.size(), 12u);
  MeteredPeer peer(ts::readFile(clip), limit_for(ends, 5));
  Rig r([](std::shared_ptr<TestPlatform> inner) { return std::make_shared<ProxyPlatform>(inner, nullptr, false); });
  r.play(MediaSource{peer.url(), {}, std::nullopt});
  const auto percents = [&] {
    std::vector<float> out;
    for (const auto& p : r.all<Event::BufferingProgress>()) out.push_back(p.percent);
    return out;
  };
  const auto buffering = [&] { return r.snapshot().state == PlaybackState::Buffering; };

  // A dip of 75 ms: pictures up to 800 ms, the clock at 900 ms, then more pictures arrive.
  ASSERT_TRUE(r.first_frame());
  ASSERT_TRUE(r.pushed(800));
  ASSERT_TRUE(peer.wait_held(limit_for(ends, 5)));
  r.move_to(900);
  r.check();  // the grace begins
  r.check();
  EXPECT_FALSE(buffering());
  peer.set_limit(limit_for(ends, 8));
  ASSERT_TRUE(r.pushed(1400));
  r.check();
  EXPECT_FALSE(buffering());
  EXPECT_TRUE(percents().empty());
  EXPECT_FALSE(r.snapshot().buffering);

  // A longer one: the grace starts anew and runs out at its third check.
  ASSERT_TRUE(peer.wait_held(limit_for(ends, 8)));
  r.move_to(1550);
  r.check();
  r.check();
  EXPECT_FALSE(buffering()) << "the grace was not started anew";
  r.check();
  ASSERT_TRUE(buffering());
  EXPECT_TRUE(r.snapshot().buffering);
  EXPECT_EQ(percents(), std::vector<float>{0});
  r.check();
  EXPECT_EQ(percents(), std::vector<float>{0}) << "an unchanged percent is not told again";

  // Half the target arrives, then more than all of it.
  peer.set_limit(limit_for(ends, 9));
  ASSERT_TRUE(r.pushed(1600));
  r.check();
  EXPECT_EQ(percents(), (std::vector<float>{0, 50}));
  const auto s = r.snapshot();
  EXPECT_EQ(s.position_ms, 1550) << "the buffering session stands still";
  EXPECT_EQ(s.buffered_ms, 50);
  EXPECT_EQ(s.buffered_ranges, (std::vector<TimeRange>{{1550, 1600}}));
  EXPECT_EQ(r.stats().buffered_ms, 50);
  peer.set_limit(std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(r.pushed(1800));
  r.check();
  EXPECT_EQ(percents(), (std::vector<float>{0, 50, 100}));
  EXPECT_EQ(r.snapshot().state, PlaybackState::Playing);
  EXPECT_FALSE(r.snapshot().buffering);

  std::vector<PlaybackState> states;
  for (const auto& e : r.events)
    if (const auto* c = std::get_if<Event::StateChanged>(&e.value)) states.push_back(c->state);
  EXPECT_EQ(states, (std::vector<PlaybackState>{PlaybackState::Loading, PlaybackState::Ready, PlaybackState::Playing,
                                                PlaybackState::Buffering, PlaybackState::Playing}));
  r.move_to(1700);
  EXPECT_EQ(r.snapshot().position_ms, 1700) << "playing again";
}

// The same starved presenter on a local file: no cache report, no buffering decision.
TEST(PresentationTickBuffering, ALocalFileNeverBuffers) {
  Rig r([](std::shared_ptr<TestPlatform> inner) { return std::make_shared<ProxyPlatform>(inner, nullptr, false); });
  r.play(MediaSource{noise_clip(), {}, std::nullopt});
  ASSERT_TRUE(r.first_frame());
  ASSERT_TRUE(r.pushed(1600));  // the presenter's queue is full
  r.move_to(1750);              // past all it holds, with nothing taken in that tick
  for (int i = 0; i < 4; ++i) r.check();
  EXPECT_EQ(r.snapshot().state, PlaybackState::Playing);
  EXPECT_TRUE(r.all<Event::BufferingProgress>().empty());
  EXPECT_TRUE(r.snapshot().buffered_ranges.empty());
  EXPECT_EQ(r.stats().download_bytes_per_sec, 0u);
}

// Shutting down while the session's reads wait for the network ends them and the session.
TEST(PresentationTickBuffering, AShutdownWhileReadsWaitForTheNetworkEndsTheSession) {
  const std::string clip = noise_clip();
  const auto ends = picture_ends(clip);
  ASSERT_GE(ends.size(), 6u);
  MeteredPeer peer(ts::readFile(clip), limit_for(ends, 5));
  Rig r([](std::shared_ptr<TestPlatform> inner) { return std::make_shared<ProxyPlatform>(inner, nullptr, false); });
  r.play(MediaSource{peer.url(), {}, std::nullopt});
  ASSERT_TRUE(r.first_frame());
  ASSERT_TRUE(peer.wait_held(limit_for(ends, 5)));
  r.c.shut_down();
  EXPECT_EQ(r.platform->renderer.use_count(), 1) << "the session went with the thread";
}

}  // namespace control_thread_test

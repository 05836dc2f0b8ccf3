// The desktop encoder: backend choice and fallback, encode size, frame rate and bit rate rules,
// key frames, capture epochs, the display-switch token and the sample file. Backends are fakes
// where the rule is the encoder's, and OpenH264 itself where the stream matters.

#include "m1/desktop/desktop_encoder.h"

#include <cstdlib>
#include <deque>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "common/temp_dir.h"
#include "encoder_test_support.h"

namespace m1 {
namespace {

using orvane_m0::EncodedFrame;
using orvane_m0::IEncoder;
using test::ScopedEnv;

// Scripted backend: records what it was given; its outputs follow `script` (true: key frame),
// then delta frames. `fail_output` makes it produce nothing without waiting for input.
struct FakeLog {
  uint32_t width = 0, height = 0, fps = 0, bps = 0;
  std::vector<bool> key_wanted;
  std::vector<uint32_t> rates;
  int skip = 0;  // the next this many inputs are skipped, as a rate control does
};
class FakeBackend final : public IEncoder {
 public:
  FakeBackend(std::shared_ptr<FakeLog> log, std::deque<bool> script, bool init_ok = true, bool fail_output = false)
      : log_(std::move(log)), script_(std::move(script)), init_ok_(init_ok), fail_output_(fail_output) {}
  bool initialize(uint32_t w, uint32_t h, uint32_t fps, uint32_t bps) override {
    *log_ = FakeLog{w, h, fps, bps, {}, {}, 0};
    return init_ok_;
  }
  bool encode(const Nv12Image&, uint64_t ts, bool key, EncodedFrame& out) override {
    log_->key_wanted.push_back(key);
    out.timestamp_us = ts;
    if (fail_output_) return false;
    if (log_->skip > 0) {
      --log_->skip;
      out.awaiting_input = true;
      return false;
    }
    bool is_key = key;
    if (!script_.empty()) {
      is_key = script_.front();
      script_.pop_front();
    }
    out.data = {0, 0, 0, 1, static_cast<uint8_t>(is_key ? 0x65 : 0x41), 0xAA};
    out.key_frame = is_key;
    out.input_accepted = true;
    return true;
  }
  bool set_bitrate(uint32_t bps) override {
    log_->rates.push_back(bps);
    return true;
  }

 private:
  std::shared_ptr<FakeLog> log_;
  std::deque<bool> script_;
  bool init_ok_, fail_output_;
};

const SdpVideoFormat kH264{"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}};

struct Rig {
  DesktopEncoder::Shared shared{std::make_shared<QualityProfile>(), std::make_shared<StaticDesktopVideo>(),
                                std::make_shared<DesktopEncoderHealth>()};
  std::vector<EncodedImage> delivered;
  std::vector<std::vector<uint8_t>> bytes;
  bool accept = true;
  int64_t now = 1000;
  std::unique_ptr<DesktopEncoder> encoder;
  std::shared_ptr<Nv12Buffer> picture;
  uint64_t next_ts = 1000;

  // The peer is connected: the first key frame delivered answers the pending refresh.
  Rig() { shared.static_video->set_connected(true); }
  void make(EncoderBackendMaker maker) {
    encoder = std::make_unique<DesktopEncoder>(kH264, shared, std::move(maker), [this] { return now; });
    encoder->register_callback([this](const EncodedImage& image) {
      delivered.push_back(image);
      bytes.emplace_back(image.data, image.data + image.size);
      return accept;
    });
  }
  int32_t init(int32_t w, int32_t h, uint32_t kbps = 3000, uint32_t fps = 30) {
    picture = std::make_shared<Nv12Buffer>(w, h);
    return encoder->init_encode({w, h, fps, kbps});
  }
  // A captured frame of the current epoch (or the one given), peer connected.
  VideoFrame frame(uint16_t token = 0, std::optional<uint64_t> snapshot = std::nullopt) {
    auto f = std::make_shared<Nv12Frame>();
    f->width = static_cast<uint32_t>(picture->width());
    f->height = static_cast<uint32_t>(picture->height());
    f->image = picture;
    f->stamp.acquire_us = next_ts;
    f->stamp.capture_id = static_cast<uint32_t>(next_ts);
    f->switch_token = token;
    f->refresh_snapshot = snapshot ? *snapshot : shared.static_video->refresh_word.load();
    VideoFrame v;
    v.width = picture->width();
    v.height = picture->height();
    v.timestamp_us = static_cast<int64_t>(next_ts);
    v.native = f;
    next_ts += 33333;
    return v;
  }
};

EncoderBackendMaker only_kind(uint32_t kind, std::shared_ptr<FakeLog> log, std::deque<bool> script = {},
                              bool fail_output = false) {
  return [=](uint32_t k) -> std::unique_ptr<IEncoder> {
    if (k != kind) return nullptr;
    return std::make_unique<FakeBackend>(log, script, true, fail_output);
  };
}

TEST(DesktopEncoderPlan, EncodeSizeAndFrameRateByKind) {
  const ProfileTarget best;  // 45 Mbit/s, 60 fps, 2160 lines
  ProfileTarget low;
  low.height = 540;
  low.fps = 24;
  struct Case {
    uint32_t kind;
    int32_t w, h;
    ProfileTarget snapshot;
    uint32_t max_fps;
    EncodePlan plan;
  } cases[] = {
      {kKindOpenH264, 5120, 2880, best, 60, {1280, 720, 30}}, {kKindOpenH264, 1920, 1200, best, 60, {1152, 720, 30}},
      {kKindOpenH264, 1280, 720, low, 60, {960, 540, 24}},    {kKindMfMemory, 3840, 2160, best, 60, {1280, 720, 60}},
      {kKindMf, 3840, 2160, best, 60, {3840, 2160, 60}},      {kKindMf, 1920, 1080, best, 50, {1920, 1080, 50}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_h264_encode(c.kind, c.w, c.h, c.snapshot, c.max_fps), c.plan) << c.kind << " " << c.w << "x" << c.h;
}

// A 5120x2880 desktop on "openh264": 1280x720, 30 fps, and at most 3 Mbit/s however much is asked.
TEST(DesktopEncoderPlan, LargeDesktopOnTheSoftwareBackend) {
  auto log = std::make_shared<FakeLog>();
  Rig rig;
  rig.make(only_kind(kKindOpenH264, log));
  ASSERT_EQ(rig.init(5120, 2880, 20000, 60), 0);
  EXPECT_EQ(rig.encoder->kind(), kKindOpenH264);
  EXPECT_EQ(log->width, 1280u);
  EXPECT_EQ(log->height, 720u);
  EXPECT_EQ(log->fps, 30u);
  EXPECT_EQ(log->bps, 3000000u);
  // The scaler brings the captured frame to the encode size.
  EXPECT_EQ(rig.encoder->encode(rig.frame(), false), 0);
  EXPECT_EQ(rig.delivered.at(0).width, 1280);
  EXPECT_EQ(rig.delivered.at(0).height, 720);
}

TEST(DesktopEncoderRates, TargetRules) {
  struct Case {
    const char* name;
    uint32_t kind;
    uint32_t requested;
    uint32_t target_bps;
    uint32_t fps;
    bool lan;
    uint32_t expected;
  } cases[] = {
      {"floor of 500 kbit/s", kKindOpenH264, 300000, 45000000, 60, false, 500000},
      {"floor never above the target", kKindOpenH264, 300000, 400000, 60, false, 400000},
      {"software cap", kKindOpenH264, 10000000, 45000000, 60, false, 3000000},
      {"LAN above 60 fps takes four fifths", kKindMf, 10000000, 45000000, 120, true, 8000000},
      {"LAN at 60 fps keeps the rate", kKindMf, 10000000, 45000000, 60, true, 10000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<FakeLog>();
    Rig rig;
    {
      std::lock_guard lock(rig.shared.quality->lock);
      rig.shared.quality->target = {c.target_bps, c.fps, 2160, c.lan};
    }
    rig.make(only_kind(c.kind, log));
    ASSERT_EQ(rig.init(1280, 720), 0);
    rig.encoder->set_rates(c.requested, 30);
    if (c.kind == kKindMf) {  // "mf" takes rates once it has delivered
      ASSERT_EQ(rig.encoder->encode(rig.frame(), false), 0);
    }
    rig.encoder->set_rates(c.requested, 30);
    EXPECT_EQ(rig.encoder->applied_bps(), c.expected);
  }
}

TEST(DesktopEncoderRates, ZeroAllocationChangesNothing) {
  auto log = std::make_shared<FakeLog>();
  Rig rig;
  rig.make(only_kind(kKindOpenH264, log));
  ASSERT_EQ(rig.init(640, 360, 2000), 0);
  rig.encoder->set_rates(0, 30);
  EXPECT_TRUE(log->rates.empty());
  EXPECT_EQ(rig.encoder->applied_bps(), 2000000u);
}

// Only "openh264" exists here: the hardware kinds fail at once, in the fallback order, and
// M1_WIN_ENCODER chooses where the order starts and whether software is allowed.
TEST(DesktopEncoderChoice, FallbackOrderAndEnvironment) {
  struct Case {
    const char* env;
    int32_t result;
    std::vector<std::string> failures;
    int32_t health;
  } cases[] = {
      {nullptr, 0, {"mf", "mf-memory"}, 0},
      {"software", 0, {}, 0},
      {"mf", 0, {"mf", "mf-memory"}, 0},
      {"mf-only", -1, {"mf", "mf-memory", "openh264"}, DesktopEncoderHealth::kInitFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv env("M1_WIN_ENCODER", c.env);
    auto log = std::make_shared<FakeLog>();
    Rig rig;
    rig.make(only_kind(kKindOpenH264, log));
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(rig.init(640, 360), c.result);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    std::string expected;
    for (const auto& f : c.failures) expected += "rtc_encoder_init_failure backend=" + f + "\n";
    if (c.result == 0) {
      expected += "rtc_encoder=openh264 target_bps=3000000 width=640 height=360 codec=h264\n";
      EXPECT_EQ(out, "rtc_host_encoder backend=openh264 codec=h264 width=640 height=360 fps=30\n");
      EXPECT_EQ(rig.shared.health->key_pending.load(), 1);
    }
    EXPECT_EQ(err, expected);
    EXPECT_EQ(rig.shared.health->failure.load(), c.health);
  }
}

TEST(DesktopEncoderChoice, AHardwareKindThatWorksIsKeptAndSetsTheHeightHint) {
  auto log = std::make_shared<FakeLog>();
  Rig rig;
  rig.make(only_kind(kKindMfMemory, log));
  testing::internal::CaptureStderr();
  ASSERT_EQ(rig.init(3840, 2160), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("rtc_encoder_init_failure backend=mf\n", 0), 0u);
  EXPECT_EQ(rig.encoder->kind(), kKindMfMemory);
  EXPECT_EQ(rig.shared.quality->encoder_height_hint.load(), 720u);
  EXPECT_EQ(log->height, 720u);
}

TEST(DesktopEncoderFailures, OutputFailureOfTheLastKindSetsHealthTwo) {
  auto log = std::make_shared<FakeLog>();
  Rig rig;
  rig.make(only_kind(kKindOpenH264, log, {}, /*fail_output=*/true));
  ASSERT_EQ(rig.init(320, 240), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rig.encoder->encode(rig.frame(), false), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "rtc_encoder_runtime_failure backend=openh264\n");
  EXPECT_EQ(rig.shared.health->failure.load(), DesktopEncoderHealth::kOutputFailed);
}

TEST(DesktopEncoderFrames, UninitialisedAndForeignFramesAreRefused) {
  auto log = std::make_shared<FakeLog>();
  Rig rig;
  rig.make(only_kind(kKindOpenH264, log));
  rig.picture = std::make_shared<Nv12Buffer>(64, 64);
  EXPECT_EQ(rig.encoder->encode(rig.frame(), false), VideoEncoder::kUninitialized);
  ASSERT_EQ(rig.init(64, 64), 0);
  VideoFrame raw;
  raw.width = raw.height = 64;
  EXPECT_EQ(rig.encoder->encode(raw, false), VideoEncoder::kError);
}

// A frame taken before a capture reset is dropped; a key frame that reaches a connected peer
// clears the refresh it answered and marks the health.
TEST(DesktopEncoderFrames, OldEpochIsDroppedAndDeliveredKeyClearsTheRefresh) {
  auto log = std::make_shared<FakeLog>();
  Rig rig;
  rig.make(only_kind(kKindOpenH264, log));
  ASSERT_EQ(rig.init(64, 64), 0);
  rig.shared.static_video->set_connected(true);
  const uint64_t before = rig.shared.static_video->refresh_word.load();
  rig.shared.static_video->advance_epoch();
  EXPECT_EQ(rig.encoder->encode(rig.frame(0, before), false), VideoEncoder::kNoOutput);
  EXPECT_TRUE(rig.delivered.empty());
  EXPECT_TRUE(log->key_wanted.empty());  // never reached the backend

  EXPECT_EQ(rig.encoder->encode(rig.frame(), false), 0);
  ASSERT_EQ(rig.delivered.size(), 1u);
  EXPECT_TRUE(rig.delivered[0].key_frame);
  EXPECT_FALSE(StaticDesktopVideo::refresh_pending(rig.shared.static_video->refresh_word.load()));
  EXPECT_EQ(rig.shared.health->key_delivered.load(), 1);
  EXPECT_EQ(rig.shared.health->key_pending.load(), 0);
  EXPECT_EQ(rig.encoder->encode(rig.frame(), false), 0);
  EXPECT_EQ(log->key_wanted, (std::vector<bool>{true, false}));
}

// A picture the backend skipped, or the packetiser refused, is marked unsent for the capture
// until a later one goes out; the frame rate the encoder works at is announced to it.
TEST(DesktopEncoderFrames, ASkippedOrRefusedPictureIsMarkedUnsentUntilOneGoesOut) {
  auto log = std::make_shared<FakeLog>();
  Rig rig;
  rig.make(only_kind(kKindOpenH264, log));
  auto& health = *rig.shared.health;
  EXPECT_EQ(health.encode_fps.load(), 0u);
  ASSERT_EQ(rig.init(64, 64, 3000, 60), 0);
  EXPECT_EQ(health.encode_fps.load(), 30u);  // the software backend's limit
  EXPECT_EQ(rig.encoder->encode(rig.frame(), false), 0);
  EXPECT_EQ(health.unsent_capture.load(), 0u);
  log->skip = 2;
  VideoFrame skipped = rig.frame();
  const uint32_t id = std::static_pointer_cast<Nv12Frame>(skipped.native)->stamp.capture_id;
  EXPECT_EQ(rig.encoder->encode(skipped, false), VideoEncoder::kNoOutput);
  EXPECT_EQ(health.unsent_capture.load(), id);
  EXPECT_EQ(rig.encoder->encode(skipped, false), VideoEncoder::kNoOutput);  // offered again, skipped again
  EXPECT_EQ(health.unsent_capture.load(), id);
  EXPECT_EQ(rig.encoder->encode(skipped, false), 0);
  EXPECT_EQ(health.unsent_capture.load(), 0u);
  rig.accept = false;
  VideoFrame refused = rig.frame();
  EXPECT_EQ(rig.encoder->encode(refused, false), VideoEncoder::kNoOutput);
  EXPECT_EQ(health.unsent_capture.load(), std::static_pointer_cast<Nv12Frame>(refused.native)->stamp.capture_id);
  rig.accept = true;
  EXPECT_EQ(rig.encoder->encode(rig.frame(), false), 0);
  EXPECT_EQ(health.unsent_capture.load(), 0u);
  EXPECT_EQ(rig.delivered.size(), 4u);  // the refused one reached the packetiser
}

// After a display switch the first access unit is a key frame carrying the token; a delta made
// for the new display before it is dropped.
TEST(DesktopEncoderFrames, SwitchTokenComesWithTheFirstKeyFrame) {
  auto log = std::make_shared<FakeLog>();
  Rig rig;
  // Key for the first frame, a delta despite the switch's key request, then the key frame.
  rig.make(only_kind(kKindOpenH264, log, {true, false, false, true}));
  ASSERT_EQ(rig.init(64, 64), 0);
  EXPECT_EQ(rig.encoder->encode(rig.frame(), false), 0);
  EXPECT_EQ(rig.encoder->encode(rig.frame(), false), 0);
  EXPECT_EQ(rig.encoder->encode(rig.frame(7), false), VideoEncoder::kNoOutput);
  EXPECT_EQ(rig.encoder->encode(rig.frame(7), false), 0);
  EXPECT_EQ(rig.encoder->encode(rig.frame(7), false), 0);
  ASSERT_EQ(rig.bytes.size(), 4u);
  EXPECT_FALSE(find_display_switch_token(rig.bytes[1].data(), rig.bytes[1].size()));
  EXPECT_TRUE(rig.delivered[2].key_frame);
  EXPECT_EQ(find_display_switch_token(rig.bytes[2].data(), rig.bytes[2].size()), 7);
  // Before the picture's slices (an SEI after them would begin the next access unit).
  ASSERT_GT(rig.bytes[2].size(), 32u);
  EXPECT_EQ(find_display_switch_token(rig.bytes[2].data(), 32), 7);
  EXPECT_EQ(log->key_wanted, (std::vector<bool>{true, false, true, true, false}));
}

TEST(DisplaySwitchToken, SeiBytes) {
  const auto sei = display_switch_token_sei(0x1a2b);
  const std::vector<uint8_t> expected = {0,    0,    0,    1,    0x06, 0x05, 0x18, 0x2d, 0x80, 0xc3, 0x5c,
                                         0xdb, 0xa1, 0x4d, 0x65, 0x95, 0x7b, 0x5b, 0x18, 0xe0, 0xa8, 0x64,
                                         0x40, '0',  '0',  '0',  '0',  '1',  'a',  '2',  'b',  0x80};
  EXPECT_EQ(sei, expected);
  EXPECT_EQ(find_display_switch_token(sei.data(), sei.size()), 0x1a2b);
  auto broken = sei;
  broken[25] = 'g';
  EXPECT_FALSE(find_display_switch_token(broken.data(), broken.size()));
}

// Exactly the first 90 access units handed over reach the sample file (refused ones too), never
// through a link, readable by the owner only.
TEST(DesktopEncoderSample, NinetyAccessUnitsIntoAPrivateFile) {
  testing_support::TempDir dir;
  const std::string path = (dir / "sample.h264").string();
  {
    ScopedEnv env("M1_H264_SAMPLE", path.c_str());
    auto log = std::make_shared<FakeLog>();
    Rig rig;
    rig.make(only_kind(kKindOpenH264, log));
    ASSERT_EQ(rig.init(64, 64), 0);
    for (int i = 0; i < 100; ++i) {
      rig.accept = i % 3 != 1;
      rig.encoder->encode(rig.frame(), false);
    }
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 90 * 6);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string target = (dir / "target").string(), link = (dir / "link").string();
  std::ofstream(target) << "keep";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  {
    ScopedEnv env("M1_H264_SAMPLE", link.c_str());
    auto log = std::make_shared<FakeLog>();
    Rig rig;
    rig.make(only_kind(kKindOpenH264, log));
    ASSERT_EQ(rig.init(64, 64), 0);
    rig.encoder->encode(rig.frame(), false);
  }
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

// OpenH264 itself: the first frame and a requested key frame are IDR pictures, others are not.
TEST(SoftwareEncoderStream, KeyRequestGivesAnIdrOnTheNextFrame) {
  ScopedEnv env("M1_WIN_ENCODER", "software");
  Rig rig;
  rig.make(default_encoder_backends());
  testing::internal::CaptureStdout();
  ASSERT_EQ(rig.init(160, 96), 0);
  testing::internal::GetCapturedStdout();
  auto nal_types = [](const std::vector<uint8_t>& au) {
    std::vector<int> types;
    for (size_t i = 0; i + 4 < au.size(); ++i)
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) types.push_back(au[i + 3] & 0x1F);
    return types;
  };
  for (int i = 0; i < 5; ++i) {
    std::fill(rig.picture->y(), rig.picture->y() + 160 * 96, static_cast<uint8_t>(40 + 20 * i));
    EXPECT_EQ(rig.encoder->encode(rig.frame(), i == 3), 0) << i;
  }
  ASSERT_EQ(rig.bytes.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const auto types = nal_types(rig.bytes[i]);
    const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
    EXPECT_EQ(idr, i == 0 || i == 3) << i;
    EXPECT_EQ(rig.delivered[i].key_frame, idr);
  }
  // SPS (7) and PPS (8) come with each IDR.
  const auto first = nal_types(rig.bytes[0]);
  EXPECT_NE(std::find(first.begin(), first.end(), 7), first.end());
  EXPECT_EQ(rig.delivered[3].rtp_timestamp, static_cast<uint32_t>((1000 + 3 * 33333) * 9 / 100));
}

TEST(SoftwareEncoderStream, BitRateIsClampedAndUpdatesAreAccepted) {
  struct Case {
    uint32_t asked, start;
  } cases[] = {{50000, 100000}, {2000000, 2000000}, {9000000, 4500000}};
  for (const auto& c : cases) {
    orvane_m0::SoftwareEncoder encoder;
    ASSERT_TRUE(encoder.initialize(64, 64, 30, c.asked));
    EXPECT_EQ(encoder.start_bitrate_bps(), c.start);
    EXPECT_TRUE(encoder.set_bitrate(c.asked));
    EXPECT_EQ(encoder.applied_bitrate_bps(), c.start);
  }
}

TEST(DesktopEncoderFactory, OffersH264OnlyAndMakesEncodersForIt) {
  DesktopEncoderFactory factory({});
  const auto formats = factory.supported_formats();
  ASSERT_FALSE(formats.empty());
  for (const auto& f : formats) EXPECT_EQ(f.name, "H264");
  EXPECT_NE(factory.create(formats[0]), nullptr);
  EXPECT_EQ(factory.create(make_hevc_format(false, false)), nullptr);
}

}  // namespace
}  // namespace m1

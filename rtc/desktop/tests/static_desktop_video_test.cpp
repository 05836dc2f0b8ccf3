// The idle-desktop record on an explicit clock: its flags from the environment, the refinement
// estimate, the repeat/refinement decision and its skip lines; and the encoder's side of it
// (refinements skipped or sent, repeats as delta or key frames, counters).

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "encoder_test_support.h"
#include "m1/desktop/desktop_capture.h"
#include "m1/desktop/desktop_encoder.h"
#include "m1/engine.h"

namespace m1 {
namespace static_video_test {

using RSR = RefinementSkipReason;

TEST(StaticDesktopVideoRecord, FlagsComeFromTheEnvironmentExactlyWhenOne) {
  struct Case {
    const char *video, *v2, *stats;
    bool enabled, refinement_v2, stats_log;
  } cases[] = {
      {nullptr, nullptr, nullptr, false, false, false},
      {"1", "1", "1", true, true, true},
      {"1", nullptr, nullptr, true, false, false},
      {nullptr, "1", "1", false, false, true},  // the tighter rules alone change nothing
      {"0", "1", nullptr, false, false, false},
      {"true", "1", "yes", false, false, false},
      {"01", "1", "1 ", false, false, false},
      {" 1", "1", "", false, false, false},
      {"1", "2", "1", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.video ? c.video : "-") << "/" << (c.v2 ? c.v2 : "-") << "/"
                                    << (c.stats ? c.stats : "-"));
    test::ScopedEnv video("M1_STATIC_DESKTOP_VIDEO", c.video), v2("M1_STATIC_REFINEMENT_V2", c.v2),
        stats("M1_STATS_LOG", c.stats);
    const auto record = StaticDesktopVideo::from_environment();
    EXPECT_EQ(record->enabled, c.enabled);
    EXPECT_EQ(record->refinement_v2, c.refinement_v2);
    EXPECT_EQ(record->stats_log, c.stats_log);
    // The capture makes the record the host shares.
    DesktopCapture capture(std::make_shared<QualityProfile>(), ":none");
    EXPECT_EQ(capture.static_video()->enabled, c.enabled);
    EXPECT_EQ(capture.static_video()->refinement_v2, c.refinement_v2);
    EXPECT_EQ(capture.static_video()->stats_log, c.stats_log);
    EXPECT_EQ(capture.static_video()->refresh_word.load(), StaticDesktopVideo::kInitialWord);
  }
}

TEST(StaticDesktopVideoRecord, SkipReasonTexts) {
  const char* expected[] = {"none",       "display_pending", "obsolete_frame", "stale_estimate", "indirect",
                            "unhealthy",  "stale_queue",     "busy_queue",     "low_bitrate",    "encoder_busy",
                            "encoder_qp", "encoder_output",  "oversized",      "window_expired", "already_submitted"};
  for (uint32_t i = 0; i < std::size(expected); ++i)
    EXPECT_STREQ(refinement_skip_text(static_cast<RSR>(i)), expected[i]) << i;
}

// Each operation on the refresh word changes only its own bits: the request counter wraps within
// its 30 bits, an epoch step also asks for a refresh, and a connection state that did not change
// is no request.
TEST(StaticDesktopVideoWord, EachOperationKeepsTheOtherFields) {
  constexpr uint64_t kEpoch7 = 7ULL << 32;
  constexpr uint64_t kFullCounter = 0x3FFFFFFFULL << 2;
  struct Case {
    const char* name;
    uint64_t word;
    void (*op)(StaticDesktopVideo&);
    uint64_t expected;
  } cases[] = {
      {"a request on the first word", StaticDesktopVideo::kInitialWord,
       [](StaticDesktopVideo& sv) { sv.request_refresh(); }, 0x100000005ULL},
      {"a request keeps the connection", kEpoch7 | 2, [](StaticDesktopVideo& sv) { sv.request_refresh(); },
       kEpoch7 | 4 | 2 | 1},
      {"the counter wraps without touching the epoch", kEpoch7 | kFullCounter | 2,
       [](StaticDesktopVideo& sv) { sv.request_refresh(); }, kEpoch7 | 2 | 1},
      {"an epoch step asks for a refresh", kEpoch7 | 8 | 2, [](StaticDesktopVideo& sv) { sv.advance_epoch(); },
       (8ULL << 32) | 8 | 2 | 1},
      {"connected", kEpoch7 | 8, [](StaticDesktopVideo& sv) { sv.set_connected(true); }, kEpoch7 | 12 | 2 | 1},
      {"connected again is no request", kEpoch7 | 8 | 2, [](StaticDesktopVideo& sv) { sv.set_connected(true); },
       kEpoch7 | 8 | 2},
      {"disconnected", kEpoch7 | 8 | 2, [](StaticDesktopVideo& sv) { sv.set_connected(false); }, kEpoch7 | 12 | 1},
      {"disconnected again is no request", kEpoch7 | 8, [](StaticDesktopVideo& sv) { sv.set_connected(false); },
       kEpoch7 | 8},
      {"an answer to the word as it is", kEpoch7 | 8 | 2 | 1,
       [](StaticDesktopVideo& sv) { EXPECT_TRUE(sv.clear_refresh(sv.refresh_word.load())); }, kEpoch7 | 8 | 2},
      {"an answer to an older word", kEpoch7 | 8 | 2 | 1,
       [](StaticDesktopVideo& sv) { EXPECT_FALSE(sv.clear_refresh(kEpoch7 | 4 | 2 | 1)); }, kEpoch7 | 8 | 2 | 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StaticDesktopVideo sv;
    sv.refresh_word = c.word;
    c.op(sv);
    EXPECT_EQ(sv.refresh_word.load(), c.expected);
  }
}

// The estimate fields as the engine's statistics tick writes them.
struct Link {
  int64_t sample_ms = 10000;
  double bps = 20000000;
  double queue_ms = 5;
  int64_t queue_sample_ms = 10000;
  bool direct = true;
  bool healthy = true;
};
void write_link(StaticDesktopVideo& sv, const Link& l) {
  std::lock_guard lock(sv.estimate_lock);
  sv.sample_ms = l.sample_ms;
  sv.bps = l.bps;
  sv.queue_ms = l.queue_ms;
  sv.queue_sample_ms = l.queue_sample_ms;
  sv.direct = l.direct;
  sv.healthy = l.healthy;
}
Link link_with(void (*change)(Link&)) {
  Link l;
  change(l);
  return l;
}
// The window cases: a fresh link with this queue and rate.
Link queue_and_rate(double queue_ms, double bps) {
  Link l;
  l.queue_ms = queue_ms;
  l.bps = bps;
  return l;
}

TEST(StaticDesktopVideoEstimate, RulesInOrder) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Link link;
    int64_t now;
    bool v2;
    RSR reason;
    uint32_t budget;
    int64_t age;
  } cases[] = {
      {"fresh link, 60 ms at 20 Mbit/s", Link{}, 10100, false, RSR::kNone, 150000, 100},
      {"no sample", link_with([](Link& l) { l.sample_ms = 0; }), 10100, false, RSR::kStaleEstimate, 0, -1},
      {"1800 ms old is fresh", Link{}, 11800, false, RSR::kNone, 150000, 1800},
      {"1801 ms old is stale", Link{}, 11801, false, RSR::kStaleEstimate, 0, 1801},
      {"a sample from the future", Link{}, 9999, false, RSR::kStaleEstimate, 0, -1},
      {"850 ms old under the tighter rules", link_with([](Link& l) { l.queue_sample_ms = 10850; }), 10850, true,
       RSR::kNone, 46875, 850},
      {"851 ms old under the tighter rules", Link{}, 10851, true, RSR::kStaleEstimate, 0, 851},
      {"relayed", link_with([](Link& l) { l.direct = false; }), 10100, false, RSR::kIndirect, 0, 100},
      {"lossy", link_with([](Link& l) { l.healthy = false; }), 10100, false, RSR::kUnhealthy, 0, 100},
      {"stale before unhealthy", link_with([](Link& l) { l.healthy = false; }), 12000, false, RSR::kStaleEstimate, 0,
       2000},
      {"no queue figure", link_with([](Link& l) { l.queue_ms = -1; }), 10100, false, RSR::kStaleQueue, 0, 100},
      {"a queue figure that is no number", link_with([](Link& l) { l.queue_ms = kNaN; }), 10100, false,
       RSR::kStaleQueue, 0, 100},
      {"tighter rules: no queue sample", link_with([](Link& l) { l.queue_sample_ms = 0; }), 10100, true,
       RSR::kStaleQueue, 0, 100},
      {"tighter rules: queue sample from the future", link_with([](Link& l) { l.queue_sample_ms = 10200; }), 10100,
       true, RSR::kStaleQueue, 0, 100},
      {"tighter rules: queue sample 851 ms old", link_with([](Link& l) { l.sample_ms = 10800; }), 10851, true,
       RSR::kStaleQueue, 0, 51},
      {"without them an old queue sample counts", link_with([](Link& l) { l.queue_sample_ms = 0; }), 10100, false,
       RSR::kNone, 150000, 100},
      {"queue of exactly 30 ms", link_with([](Link& l) { l.queue_ms = 30; }), 10100, false, RSR::kBusyQueue, 0, 100},
      {"queue just below 30 ms", link_with([](Link& l) { l.queue_ms = 29.9; }), 10100, false, RSR::kNone, 150000, 100},
      {"below 16 Mbit/s", link_with([](Link& l) { l.bps = 15999999; }), 10100, false, RSR::kLowBitrate, 0, 100},
      {"a rate that is no number", link_with([](Link& l) { l.bps = kNaN; }), 10100, false, RSR::kLowBitrate, 0, 100},
      {"6 Mbit/s under the tighter rules", link_with([](Link& l) { l.bps = 6000000; }), 10100, true, RSR::kNone, 14062,
       100},
      {"below 6 Mbit/s under them", link_with([](Link& l) { l.bps = 5999999; }), 10100, true, RSR::kLowBitrate, 0, 100},
      {"queue 18: a 9 ms window at 45 Mbit/s", queue_and_rate(18, 45000000), 10100, true, RSR::kNone, 50625, 100},
      {"the rate counts up to 45 Mbit/s only", queue_and_rate(18, 90000000), 10100, true, RSR::kNone, 50625, 100},
      {"an empty queue gives at most 20 ms", queue_and_rate(0, 45000000), 10100, true, RSR::kNone, 112500, 100},
      {"a window too short for one byte is a busy queue", queue_and_rate(29.99999, 6000000), 10100, true,
       RSR::kBusyQueue, 0, 100},
      {"60 ms at the 45 Mbit/s ceiling", link_with([](Link& l) { l.bps = 1e9; }), 10100, false, RSR::kNone, 337500,
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StaticDesktopVideo sv;
    write_link(sv, c.link);
    const RefinementEstimate e = sv.read_estimate(c.now, c.v2);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.budget_bytes, c.budget);
    EXPECT_EQ(e.sample_age_ms, c.link.sample_ms > 0 ? c.now - c.link.sample_ms : -1);
    EXPECT_EQ(c.age, e.sample_age_ms);
    // The figures are copied whatever the reason.
    EXPECT_TRUE(std::isnan(c.link.bps) ? std::isnan(e.bps) : e.bps == c.link.bps);
    EXPECT_TRUE(std::isnan(c.link.queue_ms) ? std::isnan(e.queue_ms) : e.queue_ms == c.link.queue_ms);
  }
}

// What static_decision answers, asked every `step` ms over a span after a change at 1000 ms.
struct Decisions {
  std::vector<std::pair<int64_t, uint32_t>> kinds;  // (ms after the change, kind) for every answer but 0
};
struct DecisionRun {
  bool v2 = false;
  bool display_pending = false;
  bool obsolete = false;        // the held frame is of an older generation
  int64_t good_link_from = -1;  // from this offset on the link allows a refinement (-1: never)
  int64_t refresh_now_at = -1;  // the host's one-shot request at this offset
  int64_t span = 2100;
  int64_t step = 1;
};
Decisions run_decisions(const DecisionRun& r, StaticDesktopVideo& sv) {
  constexpr int64_t kChange = 1000;
  sv.refinement_v2 = r.v2;
  sv.display_pending = r.display_pending ? 1 : 0;
  sv.generation = 5;
  StaticDecisionState state;
  // A new image, as the capture records it.
  state.last_change_ms = state.last_emit_ms = kChange;
  state.refined = false;
  Decisions d;
  for (int64_t t = 0; t <= r.span; t += r.step) {
    const int64_t now = kChange + t;
    Link l;
    l.sample_ms = l.queue_sample_ms = now;
    if (r.good_link_from < 0 || t < r.good_link_from) l.direct = false;
    write_link(sv, l);
    if (t == r.refresh_now_at) sv.refresh_now = 1;
    if (const uint32_t kind = sv.static_decision(state, now, r.obsolete ? 4 : 5); kind != 0)
      d.kinds.emplace_back(t, kind);
  }
  return d;
}

TEST(StaticDesktopVideoDecision, RepeatsRefinementAndKeyRepeatsOverAnIdleSpell) {
  using K = std::vector<std::pair<int64_t, uint32_t>>;
  struct Case {
    const char* name;
    DecisionRun run;
    K expected;
  } cases[] = {
      {"no link: nothing for 450 ms, then repeats every 500 ms from the change",
       {},
       {{500, 2}, {1000, 2}, {1500, 2}, {2000, 2}}},
      {"a good link: one refinement at 450 ms, then repeats from it",
       {.good_link_from = 0},
       {{450, 1}, {950, 2}, {1450, 2}, {1950, 2}}},
      {"a good link late in the window", {.good_link_from = 899}, {{500, 2}, {899, 1}, {1399, 2}, {1899, 2}}},
      {"a good link after the window: no refinement",
       {.good_link_from = 900},
       {{500, 2}, {1000, 2}, {1500, 2}, {2000, 2}}},
      {"the tighter rules keep the window open to 1650 ms",
       {.v2 = true, .good_link_from = 1200},
       {{500, 2}, {1000, 2}, {1200, 1}, {1700, 2}}},
      {"an image of an older generation is never refined",
       {.obsolete = true, .good_link_from = 0},
       {{500, 2}, {1000, 2}, {1500, 2}, {2000, 2}}},
      {"a display switch: repeats every 34 ms and no refinement",
       {.display_pending = true, .good_link_from = 0, .span = 140},
       {{34, 2}, {68, 2}, {102, 2}, {136, 2}}},
      {"the host's request: a key repeat at once, repeats counted from it",
       {.refresh_now_at = 100},
       {{100, 3}, {600, 2}, {1100, 2}, {1600, 2}, {2100, 2}}},
      {"asked every 16 ms, repeats come at the first turn past 500 ms",
       {.span = 1100, .step = 16},
       {{512, 2}, {1024, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StaticDesktopVideo sv;
    sv.enabled = true;
    EXPECT_EQ(run_decisions(c.run, sv).kinds, c.expected);
  }
}

TEST(StaticDesktopVideoDecision, NothingBeforeTheFirstImage) {
  StaticDesktopVideo sv;
  sv.enabled = true;
  sv.refresh_now = 1;
  StaticDecisionState state;
  for (int64_t now = 0; now < 3000; now += 10) EXPECT_EQ(sv.static_decision(state, now, 0), 0u);
  EXPECT_EQ(sv.refresh_now.load(), 1);  // still there for the first image
}

TEST(StaticDesktopVideoSkipLines, FormatAndWhenTheyAreWritten) {
  StaticDesktopVideo sv;
  sv.stats_log = true;
  testing::internal::CaptureStderr();
  sv.log_skip(RSR::kOversized, 3, RefinementEstimate{150000, 12.5, 20000000, 40, RSR::kNone}, 160001);
  sv.log_skip(RSR::kAlreadySubmitted, 4, RefinementEstimate{0, -1, 0, -1, RSR::kNone}, 0);
  sv.stats_log = false;
  sv.log_skip(RSR::kOversized, 3, RefinementEstimate{}, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "rtc_static_refinement_skip reason=oversized generation=3 bps=20000000 queue_ms=12.500 sample_age_ms=40 "
            "bytes=160001 budget_bytes=150000\n"
            "rtc_static_refinement_skip reason=already_submitted generation=4 bps=0 queue_ms=-1.000 "
            "sample_age_ms=-1 bytes=0 budget_bytes=0\n");
}

// Under the tighter rules with statistics on, the idle desktop's decisions write one line per
// (reason, image), and one when the window closes without a refinement.
TEST(StaticDesktopVideoSkipLines, OneLinePerReasonAndImageAndTheWindowsEnd) {
  struct Case {
    bool v2, stats;
    std::string expected;
  } cases[] = {
      {true, true,
       "rtc_static_refinement_skip reason=indirect generation=5 bps=20000000 queue_ms=5.000 sample_age_ms=0 bytes=0 "
       "budget_bytes=0\n"
       "rtc_static_refinement_skip reason=unhealthy generation=5 bps=20000000 queue_ms=5.000 sample_age_ms=0 "
       "bytes=0 budget_bytes=0\n"
       "rtc_static_refinement_skip reason=obsolete_frame generation=4 bps=20000000 queue_ms=5.000 sample_age_ms=0 "
       "bytes=0 budget_bytes=0\n"
       "rtc_static_refinement_skip reason=window_expired generation=4 bps=20000000 queue_ms=5.000 sample_age_ms=0 "
       "bytes=0 budget_bytes=0\n"},
      {false, true, ""},  // skip lines of the decision belong to the tighter rules
      {true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "v2 " << c.v2 << " stats " << c.stats);
    StaticDesktopVideo sv;
    sv.enabled = true;
    sv.refinement_v2 = c.v2;
    sv.stats_log = c.stats;
    sv.generation = 5;
    StaticDecisionState state;
    state.last_change_ms = state.last_emit_ms = 1000;
    testing::internal::CaptureStderr();
    Link l;
    // Asked every 16 ms from `from` until `to` about the image of `generation`, each time with
    // a fresh estimate of `l`.
    auto ask = [&](int64_t from, int64_t to, uint32_t generation) {
      for (int64_t now = from; now < to; now += 16) {
        l.sample_ms = l.queue_sample_ms = now;
        write_link(sv, l);
        sv.static_decision(state, now, generation);
      }
    };
    l.direct = false;
    // Asked many times with the same reason: one line.
    ask(1450, 1700, 5);
    l.direct = true;
    l.healthy = false;
    ask(1700, 1800, 5);
    // A newer image came meanwhile: the held one is obsolete, a new key.
    l.healthy = true;
    sv.generation = 6;
    ask(1800, 4000, 4);
    const int64_t window_end = c.v2 ? 2650 : 1900;
    EXPECT_TRUE(state.refined) << "closed at " << window_end;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
}

// --- The encoder's side ---------------------------------------------------------------------

struct BackendLog {
  std::vector<bool> key_wanted;
  size_t output_bytes = 6;
};
// A backend that encodes every input at once; `output_bytes` sets the size of what it produces.
class InstantBackend final : public orvane_m0::IEncoder {
 public:
  explicit InstantBackend(std::shared_ptr<BackendLog> log) : log_(std::move(log)) {}
  bool initialize(uint32_t, uint32_t, uint32_t, uint32_t) override { return true; }
  bool encode(const Nv12Image&, uint64_t ts, bool key, orvane_m0::EncodedFrame& out) override {
    log_->key_wanted.push_back(key);
    out.timestamp_us = ts;
    out.data.assign(std::max<size_t>(log_->output_bytes, 5), 0xAA);
    out.data[0] = out.data[1] = out.data[2] = 0;
    out.data[3] = 1;
    out.data[4] = key ? 0x65 : 0x41;
    out.key_frame = key;
    out.input_accepted = true;
    return true;
  }
  bool set_bitrate(uint32_t) override { return true; }

 private:
  std::shared_ptr<BackendLog> log_;
};

const SdpVideoFormat kStaticH264{"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}};

struct EncoderBench {
  DesktopEncoder::Shared shared{std::make_shared<QualityProfile>(), std::make_shared<StaticDesktopVideo>(),
                                std::make_shared<DesktopEncoderHealth>()};
  std::shared_ptr<BackendLog> log = std::make_shared<BackendLog>();
  std::vector<EncodedImage> delivered;
  int64_t now = 50000;
  std::shared_ptr<Nv12Buffer> picture = std::make_shared<Nv12Buffer>(64, 64);
  std::unique_ptr<DesktopEncoder> encoder;
  uint64_t next_ts = 1000;

  // A backend of `kind` only.
  explicit EncoderBench(uint32_t kind) {
    shared.static_video->set_connected(true);
    shared.static_video->enabled = true;
    shared.static_video->generation = 9;
    encoder = std::make_unique<DesktopEncoder>(
        kStaticH264, shared,
        [kind, log = log](uint32_t k) -> std::unique_ptr<orvane_m0::IEncoder> {
          if (k != kind) return nullptr;
          return std::make_unique<InstantBackend>(log);
        },
        [this] { return now; });
    encoder->register_callback([this](const EncodedImage& image) {
      delivered.push_back(image);
      return true;
    });
  }
  bool init() { return encoder->init_encode({64, 64, 30, 3000}) == 0; }
  VideoFrame frame(uint32_t kind, uint32_t generation = 9) {
    auto f = std::make_shared<Nv12Frame>();
    f->width = f->height = 64;
    f->image = picture;
    f->stamp.acquire_us = next_ts;
    f->stamp.capture_id = static_cast<uint32_t>(next_ts);
    f->repeat_kind = kind;
    f->generation = generation;
    f->refresh_snapshot = shared.static_video->refresh_word.load();
    VideoFrame v;
    v.width = v.height = 64;
    v.timestamp_us = static_cast<int64_t>(next_ts);
    v.native = f;
    next_ts += 33333;
    return v;
  }
  void good_link(double bps = 20000000) {
    Link l;
    l.sample_ms = l.queue_sample_ms = now - 100;
    l.bps = bps;
    write_link(*shared.static_video, l);
  }
};

// Only the backend that can cap its quantiser refines; every other one skips the refinement
// without encoding it, saying why.
TEST(StaticDesktopVideoEncoder, RefinementsAreSkippedWhereTheBackendCannotTakeThem) {
  struct Case {
    const char* name;
    uint32_t kind;
    bool link, display_pending, obsolete;
    const char* reason;
  } cases[] = {
      {"software with a budget", kKindOpenH264, true, false, false, "encoder_busy"},
      {"mf with a budget", kKindMf, true, false, false, "encoder_busy"},
      {"software without an estimate", kKindOpenH264, false, false, false, "stale_estimate"},
      {"during a display switch", kKindOpenH264, true, true, false, "display_pending"},
      {"an older image", kKindOpenH264, true, false, true, "obsolete_frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderBench bench(c.kind);
    bench.shared.static_video->stats_log = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(bench.init());
    ASSERT_EQ(bench.encoder->encode(bench.frame(kFreshFrame), false), 0);
    if (c.link) bench.good_link();
    bench.shared.static_video->display_pending = c.display_pending ? 1 : 0;
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bench.encoder->encode(bench.frame(kRefinementFrame, c.obsolete ? 8 : 9), false), VideoEncoder::kNoOutput);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    const std::string budget = c.link && !c.display_pending && !c.obsolete ? "150000" : "0";
    const std::string bps = c.link ? "20000000" : "0";
    const std::string queue = c.link ? "5.000" : "-1.000";
    const std::string age = c.link ? "100" : "-1";
    EXPECT_EQ(err, "rtc_static_refinement_skip reason=" + std::string(c.reason) +
                       " generation=" + (c.obsolete ? "8" : "9") + " bps=" + bps + " queue_ms=" + queue +
                       " sample_age_ms=" + age + " bytes=0 budget_bytes=" + budget + "\n");
    EXPECT_EQ(bench.log->key_wanted.size(), 1u);  // the refinement never reached the backend
    EXPECT_EQ(bench.delivered.size(), 1u);
  }
}

// Repeats are deltas of the same picture; key repeats are key frames. The counters count every
// encode call and every picture that reached the backend, and the capture-to-submit figure
// counts the submitted pictures.
TEST(StaticDesktopVideoEncoder, RepeatsKeyRepeatsAndCounters) {
  EncoderBench bench(kKindOpenH264);
  auto& sv = *bench.shared.static_video;
  sv.stats_log = true;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(bench.init());
  const uint64_t before = sv.refresh_word.load();
  ASSERT_EQ(bench.encoder->encode(bench.frame(kFreshFrame), false), 0);
  EXPECT_EQ(bench.encoder->encode(bench.frame(kRepeatFrame), false), 0);
  EXPECT_EQ(bench.encoder->encode(bench.frame(kKeyRepeatFrame), false), 0);
  EXPECT_EQ(bench.encoder->encode(bench.frame(kRepeatFrame), false), 0);
  EXPECT_EQ(bench.encoder->encode(bench.frame(kRefinementFrame), false), VideoEncoder::kNoOutput);
  sv.advance_epoch();
  VideoFrame old = bench.frame(kRepeatFrame);
  std::static_pointer_cast<Nv12Frame>(old.native)->refresh_snapshot = before;
  EXPECT_EQ(bench.encoder->encode(old, false), VideoEncoder::kNoOutput);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(bench.log->key_wanted, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(sv.counters[StaticDesktopVideo::kEncoderEncode].load(), 6u);
  EXPECT_EQ(sv.counters[StaticDesktopVideo::kEncoderSubmit].load(), 4u);
  EXPECT_EQ(sv.capture_to_submit.load() >> 40, 4u);
  // Without statistics nothing is counted.
  EncoderBench quiet(kKindOpenH264);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(quiet.init());
  ASSERT_EQ(quiet.encoder->encode(quiet.frame(kFreshFrame), false), 0);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet.shared.static_video->counters[StaticDesktopVideo::kEncoderEncode].load(), 0u);
  EXPECT_EQ(quiet.shared.static_video->capture_to_submit.load(), 0u);
}

// The capture-to-submit figure adds each submitted picture's time since its capture; a sum that
// would spill out of its 40 bits stays at their top and leaves the frame count alone.
TEST(StaticDesktopVideoEncoder, CaptureToSubmitTimeSaturatesBelowTheFrameCount) {
  constexpr uint64_t kMicros = (1ULL << 40) - 1;
  EncoderBench bench(kKindOpenH264);
  auto& sv = *bench.shared.static_video;
  sv.stats_log = true;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(bench.init());
  auto steady_now_us = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  VideoFrame recent = bench.frame(kFreshFrame);
  const uint64_t taken_us = steady_now_us() - 20000;
  std::static_pointer_cast<Nv12Frame>(recent.native)->stamp.acquire_us = taken_us;
  const uint64_t before_us = steady_now_us();
  ASSERT_EQ(bench.encoder->encode(recent, false), 0);
  const uint64_t after_us = steady_now_us();
  const uint64_t one = sv.capture_to_submit.load();
  EXPECT_EQ(one >> 40, 1u);
  EXPECT_GE(one & kMicros, before_us - taken_us);
  EXPECT_LE(one & kMicros, after_us - taken_us);

  sv.capture_to_submit = (3ULL << 40) | (kMicros - 5);
  VideoFrame old = bench.frame(kRepeatFrame);
  std::static_pointer_cast<Nv12Frame>(old.native)->stamp.acquire_us = 1;
  ASSERT_EQ(bench.encoder->encode(old, false), 0);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sv.capture_to_submit.load(), (4ULL << 40) | kMicros);
}

// The transport reads the rate the encoder works to through the encoder interface.
TEST(StaticDesktopVideoEncoder, TheAppliedRateIsVisibleThroughTheInterface) {
  EncoderBench bench(kKindOpenH264);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(bench.init());
  ASSERT_EQ(bench.encoder->encode(bench.frame(kFreshFrame), false), 0);
  bench.encoder->set_rates(1000000, 30);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  const VideoEncoder& encoder = *bench.encoder;
  EXPECT_GT(bench.encoder->applied_bps(), 0u);
  EXPECT_EQ(encoder.applied_bitrate(), bench.encoder->applied_bps());
}

}  // namespace static_video_test
}  // namespace m1

// The AI scheduler as a host drives it through the exports: whole jobs answered by the scripted
// host, the documents `apply` refuses and accepts, the settings `new` brings into range, the
// host's replies and the audio handed back once, and two threads applying at once.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ai_host.h"
#include "zandrel/ai_subtitles_ffi/scheduler.h"
#include "zandrel/shared/json.h"
#include "zandrel/test_support/ai_script_host.h"

zandrel::harness::AiSubtitlesFfiApi& ai_host::api() {
  static zandrel::harness::Library lib(ZANDREL_MEDIACORE_LIBRARY);
  static zandrel::harness::AiSubtitlesFfiApi a(lib);
  return a;
}

namespace {
namespace ai_scheduler_abi_test {

using namespace ai_host;
using zandrel::Cue;
using zandrel::ffi::Bytes;
using zandrel::testing_host::JobSpec;
using zandrel::testing_host::PendingRequest;
using zandrel::testing_host::PlaybackState;
using zandrel::testing_host::ScriptHost;
using Lines = std::vector<std::string>;
namespace json = zandrel::json;

const Bytes kInvalidConfiguration = {0, 0, 0, 1};
const char* kIdle =
    R"({"status":{"state":"idle","mode":null,"processed":0,"duration":null,"restored":false,"notice":null},)"
    R"("language":null,"effects":[]})";

// One exported scheduler; every call passes a clone, so the test's own reference lasts.
class AbiScheduler {
 public:
  AbiScheduler(int64_t window, int64_t overlap, int64_t lookahead, float silence) {
    Status st;
    handle_ = api().hostbind_ai_subtitles_ffi_fn_constructor_aischeduler_new(window, overlap, lookahead, silence, &st);
    EXPECT_EQ(st.st.code, 0);
  }
  AbiScheduler(const AbiScheduler&) = delete;
  AbiScheduler& operator=(const AbiScheduler&) = delete;
  ~AbiScheduler() {
    Status st;
    api().hostbind_ai_subtitles_ffi_fn_free_aischeduler(handle_, &st);
  }

  struct Outcome {
    int8_t code = 0;
    std::string document;  // code 0
    Bytes error;           // code 1
  };
  Outcome apply(const std::string& payload, const std::vector<float>& samples = {}) const {
    Status st;
    HostbindBuffer out = api().hostbind_ai_subtitles_ffi_fn_method_aischeduler_apply(clone(), bytes_buf(payload),
                                                                                     value_buf(samples), &st);
    Outcome o{st.st.code, {}, {}};
    if (o.code == 0) o.document = take_bytes_text(out);
    if (o.code == 1) o.error = st.error();
    return o;
  }
  std::vector<float> take_samples(uint64_t id) const {
    Status st;
    HostbindBuffer out = api().hostbind_ai_subtitles_ffi_fn_method_aischeduler_take_samples(clone(), id, &st);
    EXPECT_EQ(st.st.code, 0);
    return zandrel::ffi::decode<std::vector<float>>(take(out));
  }
  zandrel::testing_host::SchedulerChannel channel() const {
    return {[this](const std::string& update, std::vector<float> samples) -> std::optional<std::string> {
              Outcome o = apply(update, samples);
              if (o.code != 0) return std::nullopt;
              return o.document;
            },
            [this](uint64_t id) { return take_samples(id); }};
  }
  zandrel::WindowConfig config() const {
    return reinterpret_cast<const zandrel::ai_subtitles_ffi::AiScheduler*>(handle_)->config();
  }

 private:
  uint64_t clone() const {
    Status st;
    return api().hostbind_ai_subtitles_ffi_fn_clone_aischeduler(handle_, &st);
  }
  uint64_t handle_ = 0;
};

// Speech at 0.5-2.5 s and 7.5-9.5 s of a 12 s medium, silence elsewhere.
const char* kVoiced = "0.5*sin(2*PI*440*t)*(between(t,0.5,2.5)+between(t,7.5,9.5)+between(t,10.5,11.5))";

class AbiJobTest : public ::testing::Test {
 protected:
  static const zandrel::testing_host::AudioFixtures& audio() {
    return zandrel::testing_host::audio_fixtures(ZANDREL_AI_FIXTURES, kVoiced);
  }
  void SetUp() override {
    host = std::make_unique<ScriptHost>(scheduler.channel());
    host->audio = &audio().mono;
    host->speech = {{600, 1800, "Good morning"}, {8000, 9000, "See you at the station."}, {10600, 11300, "Bye"}};
  }
  // Every request of a kind in the log so far.
  std::vector<std::string> lines_of(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : host->log)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  AbiScheduler scheduler{4000, 1000, 2, 0.01f};
  std::unique_ptr<ScriptHost> host;
};

TEST_F(AbiJobTest, OfflineJobSavesItsCuesAndARestartRestoresThemInOnePublish) {
  JobSpec job;
  job.cache_key = "\"movie\"";
  host->start(job);
  host->run();
  EXPECT_EQ(host->state(), "completed");
  EXPECT_EQ(host->status.find("processed")->as_i64(), 12000);
  EXPECT_EQ(host->language, "en");
  EXPECT_EQ(lines_of("save#"), (Lines{"save#12 movie en->zh [1ft,2ft,3ft]"}));
  ASSERT_EQ(host->cache.count("movie|en->zh"), 1u);

  host->log.clear();
  host->start(job);
  host->run();
  EXPECT_EQ(host->log, (Lines{"clear", "load#13 movie en->zh", "publish [1ft,2ft,3ft] zh sel"}));
  EXPECT_EQ(host->state(), "completed");
  EXPECT_TRUE(host->status.find("restored")->as_bool());
  EXPECT_EQ(host->status.find("processed")->as_i64(), 12000);
  EXPECT_EQ(host->language, std::nullopt);  // a start forgets the language heard before

  // Heard again, then a media change forgets everything.
  host->start(JobSpec{});
  host->run();
  EXPECT_EQ(host->language, "en");
  EXPECT_EQ(scheduler.apply(R"({"kind":"mediaChange"})").document, kIdle);
}

TEST_F(AbiJobTest, LiveSeekCancelsTheWindowAndDropsItsSamples) {
  JobSpec job;
  job.mode = "\"live\"";
  EXPECT_EQ(host->start(job), (Lines{"extract#1 0-4000"}));
  EXPECT_EQ(host->answer("extract"), (Lines{"recognize#2 0+4000 en"}));
  host->playback.seeking = true;
  host->playback.position = 8000;
  host->playback.now = 100;
  EXPECT_EQ(host->observe(), (Lines{"cancel#2"}));
  EXPECT_TRUE(scheduler.take_samples(2).empty());
  host->playback.seeking = false;
  EXPECT_EQ(host->observe(), (Lines{"extract#3 8000-12000"}));
  EXPECT_EQ(host->state(), "running");
}

TEST_F(AbiJobTest, TextJobTranslatesInBatchesOfEight) {
  for (int i = 0; i < 20; ++i)
    host->track.push_back(
        Cue{static_cast<uint64_t>(1 + i), i * 1000, i * 1000 + 800, "Line " + std::to_string(i), std::nullopt, false});
  host->playback = PlaybackState{2, 0, 30000, false, true, false, 0};
  JobSpec job;
  host->start_text(job, 3);
  host->run();
  EXPECT_EQ(host->state(), "completed");
  EXPECT_EQ(host->status.find("processed")->as_i64(), 20);
  EXPECT_EQ(host->status.find("duration")->as_i64(), 20);
  std::vector<size_t> batches;
  for (const auto& l : lines_of("translate#")) {
    const std::string cues = l.substr(l.find('[') + 1, l.find(']') - l.find('[') - 1);
    batches.push_back(static_cast<size_t>(std::count(cues.begin(), cues.end(), ',')) + 1);
  }
  EXPECT_EQ(batches, (std::vector<size_t>{8, 8, 4}));
}

// A reply or a cancel is preceded by the observation of its playback: new media, or media that is
// no longer open, ends the job first, so the reply is dropped and the cancel finds no job.
TEST_F(AbiJobTest, TheUpdatesPlaybackIsObservedBeforeItsReplyOrCancel) {
  struct Case {
    const char* name;
    bool cancel;  // else the outstanding extract is answered with audio
    uint64_t revision;
    bool ready;
    Lines expected;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"reply", false, 1, true, {"extract#5 6000-10000"}, "running"},  // 3-7 s is silent
      {"reply from new media", false, 2, true, {"cancel#4", "cancel#3"}, "idle"},
      {"reply while not open", false, 1, false, {"cancel#4", "cancel#3"}, "idle"},
      {"cancel", true, 1, true, {"publish [1f] zh", "cancel#4", "cancel#3"}, "cancelled"},
      {"cancel from new media", true, 2, true, {"cancel#4", "cancel#3"}, "idle"},
      {"cancel while not open", true, 1, false, {"cancel#4", "cancel#3"}, "idle"},
  };
  for (const Case& c : cases) {
    AbiScheduler s(4000, 1000, 2, 0.01f);
    ScriptHost h(s.channel());
    h.audio = &audio().mono;
    h.speech = host->speech;
    h.start(JobSpec{});
    h.answer("extract");
    ASSERT_EQ(h.answer("recognize"), (Lines{"publish [1] zh sel", "translate#3 [1] en->zh", "extract#4 3000-7000"}));
    h.playback.revision = c.revision;
    h.playback.ready = c.ready;
    EXPECT_EQ(c.cancel ? h.cancel() : h.answer("extract"), c.expected) << c.name;
    EXPECT_EQ(h.state(), c.state) << c.name;
    EXPECT_EQ(h.status.find("mode")->is_null(), std::string(c.state) == "idle") << c.name;
  }
}

// Each thread starts and cancels jobs on one scheduler. Every start asks for one extract and
// every outstanding extract is cancelled by the next start or a cancel, so across both threads
// each request id appears exactly once and is cancelled exactly once.
TEST(AbiSchedulerThreads, TwoThreadsApplyingNeverRepeatOrLoseAnEffect) {
  AbiScheduler s(4000, 1000, 2, 0.01f);
  const std::string playback = zandrel::testing_host::playback_json({1, 0, 60000, false, true, false, 0});
  const std::string start = R"({"kind":"start","playback":)" + playback + R"(,"job":)" + JobSpec{}.json() + "}";
  const std::string cancel = R"({"kind":"cancel","playback":)" + playback + "}";
  constexpr int kRounds = 300;
  std::vector<std::string> documents[2];
  auto drive = [&](int self) {
    for (int i = 0; i < kRounds; ++i) {
      documents[self].push_back(s.apply((i + self) % 3 == 0 ? cancel : start).document);
    }
  };
  std::thread a(drive, 0), b(drive, 1);
  a.join();
  b.join();
  documents[0].push_back(s.apply(cancel).document);

  std::map<uint64_t, int> requested, cancelled;
  for (const auto& list : documents) {
    for (const auto& doc : list) {
      ASSERT_FALSE(doc.empty());
      const json::Value parsed = json::parse(doc);
      for (const auto& e : parsed.find("effects")->as_array()) {
        const std::string& kind = e.find("kind")->as_string();
        if (kind == "request") requested[e.find("request")->find("id")->as_u64()] += 1;
        if (kind == "cancel") cancelled[e.find("id")->as_u64()] += 1;
      }
    }
  }
  ASSERT_FALSE(requested.empty());
  EXPECT_EQ(requested.begin()->first, 1u);
  EXPECT_EQ(requested.rbegin()->first, requested.size());  // ids 1..N, none missing
  EXPECT_EQ(cancelled, requested);                         // each once, in both maps
  EXPECT_TRUE(std::all_of(requested.begin(), requested.end(), [](const auto& p) { return p.second == 1; }));
}

// One thread runs 200 windows of loud audio, leaving each window's samples held; another takes
// samples by id meanwhile. Every list handed out is one window's whole audio, and each once.
TEST(AbiSchedulerThreads, TakingSamplesWhileRepliesArriveHandsOutWholeListsOnce) {
  constexpr int kWindows = 200;
  AbiScheduler s(250, 0, 1, 0.01f);
  const std::string playback = zandrel::testing_host::playback_json({1, 0, 250 * kWindows, false, true, false, 0});
  auto request_id = [](const std::string& doc) {
    const json::Value parsed = json::parse(doc);
    const auto& effects = parsed.find("effects")->as_array();
    return effects.empty() ? 0 : effects.front().find("request")->find("id")->as_u64();
  };
  auto reply = [&](uint64_t id, const std::string& body) {
    return R"({"kind":"reply","playback":)" + playback + R"(,"run":1,"revision":1,"id":)" + std::to_string(id) +
           R"(,"reply":)" + body + "}";
  };
  std::thread replies([&] {
    uint64_t extract = request_id(
        s.apply(R"({"kind":"start","playback":)" + playback + R"(,"job":)" + JobSpec{}.json() + "}").document);
    for (int w = 0; w < kWindows && extract != 0; ++w) {
      const std::string end = std::to_string(250 * (w + 1));
      const uint64_t recognize =
          request_id(s.apply(reply(extract, R"({"kind":"audio","end":)" + end + R"(,"rate":16000,"channels":1})"),
                             std::vector<float>(4000, 0.5f + static_cast<float>(w) / 1024))
                         .document);
      extract = request_id(s.apply(reply(recognize, R"({"kind":"recognized","segments":[]})")).document);
    }
  });
  std::map<uint64_t, std::vector<float>> taken;
  bool repeated = false;
  for (int round = 0; round < 20; ++round) {
    for (uint64_t id = 2; id <= 2 * kWindows; id += 2) {
      std::vector<float> samples = s.take_samples(id);
      if (samples.empty()) continue;
      repeated = repeated || taken.count(id) != 0;
      taken[id] = std::move(samples);
    }
  }
  replies.join();
  EXPECT_FALSE(repeated);
  for (const auto& [id, samples] : taken) {
    const float fill = 0.5f + static_cast<float>(id / 2 - 1) / 1024;
    EXPECT_EQ(samples, std::vector<float>(4000, fill)) << id;
  }
  const std::string last = s.apply(R"({"kind":"observe","playback":)" + playback + "}").document;
  EXPECT_NE(last.find(R"("state":"completed")"), std::string::npos) << last;
}

TEST(AbiSchedulerApply, MediaChangeOnANewSchedulerIsTheIdleDocument) {
  AbiScheduler s(4000, 1000, 2, 0.01f);
  const auto o = s.apply(R"({"kind":"mediaChange"})", {0.5f});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.document, kIdle);
}

std::string nested(const std::string& kind_first, int arrays) {
  return "{" + kind_first + R"(,"x":)" + std::string(static_cast<size_t>(arrays), '[') +
         std::string(static_cast<size_t>(arrays), ']') + "}";
}

// Two schedulers with the same extract outstanding; one is sent a document, then both the same
// audio reply: a refused document must leave no trace, an accepted twin must act the same.
struct Twins {
  Twins() {
    for (const AbiScheduler* s : {&a, &b}) {
      const auto o = s->apply(R"({"kind":"start","playback":)" + playback + R"(,"job":)" + JobSpec{}.json() + "}");
      EXPECT_NE(o.document.find(R"("id":1,"work":{"kind":"extract")"), std::string::npos) << o.document;
    }
  }
  static std::string next(const AbiScheduler& s) {
    return s
        .apply(R"({"kind":"reply","playback":)" + playback +
                   R"(,"run":1,"revision":1,"id":1,"reply":{"kind":"audio","end":4000,"rate":16000,"channels":1}})",
               std::vector<float>(64000, 0.5f))
        .document;
  }

  static inline const std::string playback = zandrel::testing_host::playback_json({1, 0, 12000, false, true, false, 0});
  AbiScheduler a{4000, 1000, 2, 0.01f}, b{4000, 1000, 2, 0.01f};
};

TEST(AbiSchedulerApply, RefusedDocumentsAreInvalidConfigurationAndChangeNothing) {
  const std::string& playback = Twins::playback;
  const std::vector<std::string> refused = {
      "{}",
      R"({"kind":"Observe","playback":)" + playback + "}",
      R"({"kind":"cancel","kind":"cancel","playback":)" + playback + "}",
      R"({"kind":"cancel","playback":)" + playback + R"(} {"kind":"mediaChange"})",
      nested(R"("kind":"mediaChange")", 127),  // a container at depth 128
      R"({"kind":"observe","playback":{"revision":1,"position":1000.0,"seeking":false,"ready":true,"ended":false,"now":0}})",
      R"({"kind":"start","playback":)" + playback +
          R"(,"job":{"mode":"Live","force":false,"recognize":true,"translate":true,"persist":true}})",
      R"(["mediaChange",1])",
      R"({"kind":"reply","playback":)" + playback +
          R"(,"run":1,"revision":1,"id":1,"reply":{"kind":"audio","end":4000,"rate":16000.0,"channels":1}})",
      "",
      R"({"kind":"start","playback":)" + playback + "}",  // no job
  };
  Twins t;
  for (const std::string& doc : refused) {
    const auto o = t.a.apply(doc, std::vector<float>(64000, 0.5f));
    EXPECT_EQ(o.code, 1) << doc;
    EXPECT_EQ(o.error, kInvalidConfiguration) << doc;
  }
  const std::string after = Twins::next(t.a);
  EXPECT_EQ(after, Twins::next(t.b));
  EXPECT_NE(after.find(R"("id":2,"work":{"kind":"recognize")"), std::string::npos) << after;
}

TEST(AbiSchedulerApply, AcceptedFormsActAsTheirPlainTwins) {
  const std::string& playback = Twins::playback;
  const std::string observe_plain = R"({"kind":"observe","playback":)" + playback + "}";
  struct Case {
    std::string form, plain;
  };
  const std::vector<Case> cases = {
      {R"({"playback":)" + playback + R"(,"kind":"observe"})", observe_plain},
      {R"(["observe",[1,0,12000,false,true,false,0]])", observe_plain},
      {nested(R"("kind":"mediaChange")", 126), R"({"kind":"mediaChange"})"},  // depth 127
      {R"({"kind":"reply","playback":)" + playback +
           R"(,"run":18446744073709551615,"revision":1,"id":1,"reply":{"kind":"failed"}})",
       observe_plain},  // another run: only the observation counts
      {R"({"kind":"start","playback":)" + playback +
           R"(,"job":{"mode":{"live":null},"language":"en","target":"zh","force":false,"recognize":true,"translate":true,"persist":true}})",
       R"({"kind":"start","playback":)" + playback +
           R"(,"job":{"mode":"live","language":"en","target":"zh","force":false,"recognize":true,"translate":true,"persist":true}})"},
  };
  for (const Case& c : cases) {
    Twins t;
    const auto form = t.a.apply(c.form, {0.5f});
    const auto plain = t.b.apply(c.plain, {0.5f});
    ASSERT_EQ(form.code, 0) << c.form;
    EXPECT_EQ(form.document, plain.document) << c.form;
    EXPECT_EQ(Twins::next(t.a), Twins::next(t.b)) << c.form;
  }
}

TEST(AbiSchedulerNew, SettingsAreBroughtIntoRange) {
  struct Case {
    int64_t window, overlap, lookahead;
    float silence;
    zandrel::WindowConfig expected;
  };
  const Case cases[] = {
      {0, -5, 0, std::numeric_limits<float>::quiet_NaN(), {250, 0, 1, 0.002f}},
      {100000, 100000, 50, 2.0f, {60000, 30000, 12, 1.0f}},
      {4000, 1000, 3, -std::numeric_limits<float>::infinity(), {4000, 1000, 3, 0.002f}},
      {4000, 3000, 2, -1.0f, {4000, 2000, 2, 0.0f}},
  };
  for (const Case& c : cases) {
    AbiScheduler s(c.window, c.overlap, c.lookahead, c.silence);
    EXPECT_EQ(s.config(), c.expected) << c.window << " " << c.overlap << " " << c.lookahead << " " << c.silence;
  }
  // The clamped window and silence are the ones the job uses.
  AbiScheduler s(0, -5, 0, std::numeric_limits<float>::quiet_NaN());
  ScriptHost h(s.channel());
  h.playback.duration = 1000;
  EXPECT_EQ(h.start(JobSpec{}), (Lines{"extract#1 0-250"}));
  EXPECT_EQ(h.reply(h.pending.front(), R"({"kind":"audio","end":250,"rate":16000,"channels":1})",
                    std::vector<float>(4000, 0.002f)),
            (Lines{"extract#2 250-500"}));
}

// A job waiting for the audio of its first window (request 1), 0..4000 ms of a 12 s medium;
// `audio` answers the latest request.
struct WaitingJob {
  explicit WaitingJob(uint64_t revision = 1) {
    host.playback.revision = revision;
    EXPECT_EQ(host.start(JobSpec{}), (Lines{"extract#1 0-4000"}));
  }
  Lines audio(uint32_t rate, uint16_t channels, std::vector<float> samples, int64_t end = 4000) {
    return host.reply(host.pending.back(), audio_reply(rate, channels, end), std::move(samples));
  }
  static std::string audio_reply(uint32_t rate, uint16_t channels, int64_t end = 4000) {
    return R"({"kind":"audio","end":)" + std::to_string(end) + R"(,"rate":)" + std::to_string(rate) +
           R"(,"channels":)" + std::to_string(channels) + "}";
  }

  AbiScheduler scheduler{4000, 1000, 2, 0.01f};
  ScriptHost host{scheduler.channel()};
};

TEST(AbiSchedulerReplies, AudioOfAnotherFormatFailsTheJob) {
  for (auto [rate, channels] : {std::pair<uint32_t, uint16_t>{44100, 1}, {16000, 2}}) {
    WaitingJob j;
    EXPECT_EQ(j.audio(rate, channels, std::vector<float>(64000, 0.5f)), Lines{});
    EXPECT_EQ(j.host.state(), "failed") << rate << " " << channels;
    EXPECT_EQ(j.host.notice(), "invalidAudio") << rate << " " << channels;
  }
}

TEST(AbiSchedulerReplies, OnlyASampleAboveTheThresholdGoesToRecognition) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> one_loud(64000, 0.01f);
  one_loud[40000] = 0.0101f;
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool recognized;
  };
  const std::vector<Case> cases = {
      {"all zero", std::vector<float>(64000, 0.0f), false},
      {"not numbers", std::vector<float>(64000, std::numeric_limits<float>::quiet_NaN()), false},
      {"infinite", {inf, -inf, inf}, false},
      {"at the threshold", std::vector<float>(64000, -0.01f), false},
      {"empty", {}, false},
      {"one loud sample", one_loud, true},
  };
  for (const Case& c : cases) {
    WaitingJob j;
    const Lines lines = j.audio(16000, 1, c.samples);
    if (!c.recognized) {
      EXPECT_EQ(lines, (Lines{"extract#2 3000-7000"})) << c.name;  // covered without speech
      EXPECT_TRUE(j.scheduler.take_samples(2).empty()) << c.name;
    } else {
      ASSERT_EQ(lines, (Lines{"recognize#2 0+4000 en"})) << c.name;
      EXPECT_TRUE(j.scheduler.take_samples(1).empty()) << c.name;  // another id leaves them held
      EXPECT_EQ(j.scheduler.take_samples(2), c.samples) << c.name;
      EXPECT_TRUE(j.scheduler.take_samples(2).empty()) << c.name;
    }
  }
}

// The audio's end is clamped into the window; a window left empty is silence.
TEST(AbiSchedulerReplies, TheAudiosEndIsClampedIntoTheWindow) {
  const struct {
    int64_t end;
    Lines expected;
  } cases[] = {
      {9999, {"recognize#2 0+4000 en"}}, {2500, {"recognize#2 0+2500 en"}}, {1, {"recognize#2 0+1 en"}},
      {0, {"extract#2 3000-7000"}},      {-5, {"extract#2 3000-7000"}},
  };
  for (const auto& c : cases) {
    WaitingJob j;
    EXPECT_EQ(j.audio(16000, 1, std::vector<float>(64000, 0.5f), c.end), c.expected) << c.end;
  }
}

// Held audio stays until it is taken, or replaced by the next window's: answering the recognize
// request does not release it.
TEST(AbiSchedulerReplies, HeldSamplesOutliveTheirRecognizedReplyUntilReplaced) {
  WaitingJob j;
  std::vector<float> first(64000, 0.5f);
  first[7] = -0.75f;
  ASSERT_EQ(j.audio(16000, 1, first), (Lines{"recognize#2 0+4000 en"}));
  EXPECT_EQ(j.host.reply(j.host.pending.back(), R"({"kind":"recognized","segments":[]})"),
            (Lines{"extract#3 3000-7000"}));
  EXPECT_EQ(j.scheduler.take_samples(2), first);
  EXPECT_TRUE(j.scheduler.take_samples(2).empty());

  ASSERT_EQ(j.audio(16000, 1, std::vector<float>(64000, 0.25f), 7000), (Lines{"recognize#4 3000+4000 en"}));
  EXPECT_EQ(j.host.reply(j.host.pending.back(), R"({"kind":"recognized","segments":[]})"),
            (Lines{"extract#5 6000-10000"}));
  ASSERT_EQ(j.audio(16000, 1, std::vector<float>(64000, 0.125f), 10000), (Lines{"recognize#6 6000+4000 en"}));
  EXPECT_TRUE(j.scheduler.take_samples(4).empty());  // replaced by the next window's
  EXPECT_EQ(j.scheduler.take_samples(6), std::vector<float>(64000, 0.125f));
}

// What a load's answer does to a job with a cache key.
TEST(AbiSchedulerReplies, ALoadsAnswerRestoresOrFallsBackToRecognition) {
  const std::string cue = R"({"id":1,"startMs":0,"endMs":900,"text":"a","translatedText":"b","isFinal":true})";
  const struct {
    std::string reply;
    Lines expected;
    const char* state;
    const char* notice;
  } cases[] = {
      {R"({"kind":"cache"})", {"extract#2 0-4000"}, "running", "_"},
      {R"({"kind":"cache","cues":null})", {"extract#2 0-4000"}, "running", "_"},
      {R"({"kind":"cache","cues":[]})", {"extract#2 0-4000"}, "running", "_"},
      {R"({"kind":"cache","cues":[{"id":1,"startMs":0,"endMs":900,"text":"a","translatedText":"b","isFinal":false}]})",
       {"extract#2 0-4000"},
       "running",
       "_"},
      {R"({"kind":"cache","cues":[{"id":1,"startMs":0,"endMs":900,"text":"a","translatedText":" ","isFinal":true}]})",
       {"extract#2 0-4000"},
       "running",
       "_"},
      {R"({"kind":"failed"})", {"extract#2 0-4000"}, "running", "cacheRead"},
      {R"({"kind":"saved","ok":true})", {"extract#2 0-4000"}, "running", "cacheRead"},
      {R"({"kind":"cache","cues":[)" + cue + "]}", {"publish [1ft] zh sel"}, "completed", "_"},
  };
  for (const auto& c : cases) {
    AbiScheduler s(4000, 1000, 2, 0.01f);
    ScriptHost h(s.channel());
    JobSpec cached;
    cached.cache_key = "\"k\"";
    ASSERT_EQ(h.start(cached), (Lines{"load#1 k en->zh"}));
    EXPECT_EQ(h.reply(h.pending.front(), c.reply), c.expected) << c.reply;
    EXPECT_EQ(h.state(), c.state) << c.reply;
    EXPECT_EQ(h.notice(), c.notice) << c.reply;
    const bool restored = std::string(c.state) == "completed";
    EXPECT_EQ(h.status.find("restored")->as_bool(), restored) << c.reply;
    EXPECT_EQ(h.status.find("processed")->as_i64(), restored ? 12000 : 0) << c.reply;
  }
}

TEST(AbiSchedulerReplies, AWholeTrackReadWithoutCuesFailsTheTextJob) {
  for (const char* reply : {R"({"kind":"text","cues":[]})", R"({"kind":"failed"})", R"({"kind":"cache"})"}) {
    AbiScheduler text(4000, 1000, 2, 0.01f);
    ScriptHost t(text.channel());
    EXPECT_EQ(t.start_text(JobSpec{}, 1), (Lines{"readText#1 1 _-_", "readText#2 1 0-25000"}));
    EXPECT_EQ(t.reply(t.pending.front(), reply), (Lines{"cancel#2"})) << reply;
    EXPECT_EQ(t.state(), "failed") << reply;
    EXPECT_EQ(t.notice(), "readText") << reply;
  }
}

TEST(AbiSchedulerReplies, StaleAndRepeatedRepliesChangeNothing) {
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  WaitingJob j(kTop);  // the revision goes out and comes back exact
  const PendingRequest extract = j.host.pending.front();
  ASSERT_EQ(extract.revision, kTop);
  const std::string before = json::write(j.host.status);
  const std::string reply = WaitingJob::audio_reply(16000, 1);
  for (auto [run, revision, id] : {std::tuple<uint64_t, uint64_t, uint64_t>{extract.run + 1, kTop, 1},
                                   {extract.run - 1, kTop, 1},
                                   {extract.run, kTop - 1, 1},
                                   {extract.run, kTop, 2},
                                   {extract.run, kTop, 0}}) {
    PendingRequest stale = extract;
    stale.run = run;
    stale.revision = revision;
    stale.id = id;
    EXPECT_EQ(j.host.reply(stale, reply, std::vector<float>(64000, 0.5f)), Lines{})
        << run << " " << revision << " " << id;
    EXPECT_EQ(json::write(j.host.status), before);
    EXPECT_TRUE(j.scheduler.take_samples(id).empty());
  }
  EXPECT_EQ(j.host.reply(extract, reply, std::vector<float>(64000, 0.5f)), (Lines{"recognize#2 0+4000 en"}));
  EXPECT_EQ(j.host.reply(extract, reply, std::vector<float>(1, 0.25f)), Lines{});  // answered already
  EXPECT_EQ(j.scheduler.take_samples(2), std::vector<float>(64000, 0.5f));
}

}  // namespace ai_scheduler_abi_test
}  // namespace

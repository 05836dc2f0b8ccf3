// The scheduler driven as a host drives it: whole jobs with audio made by the ffmpeg CLI,
// scripted recognition with repeats, translations and a cache, compared as effect lists.
#include "zandrel/ai_subtitles/scheduler.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "script_host.h"

// Tables leave the defaulted members of their records out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zandrel {
namespace {

using testing_host::JobSpec;
using testing_host::Pcm;
using ScriptHost = testing_host::EngineScriptHost;
using testing_host::Utterance;
using Lines = std::vector<std::string>;

// Speech at 0.5-2.5 s, 7.5-9.5 s and 10.5-11.5 s of a 12 s medium; silence between.
const char* kVoiced = "0.5*sin(2*PI*440*t)*(between(t,0.5,2.5)+between(t,7.5,9.5)+between(t,10.5,11.5))";

class SchedulerTest : public ::testing::Test {
 protected:
  static const testing_host::AudioFixtures& audio() {
    return testing_host::audio_fixtures(ZANDREL_AI_FIXTURES, kVoiced);
  }

  static WindowConfig config() { return normalize_window_config(4000, 1000, 2, 0.01f); }

  // Ten short lines in the first voiced stretch, one sentence heard twice by overlapping
  // windows (the second time with other punctuation), and a goodbye.
  static std::vector<Utterance> speech() {
    std::vector<Utterance> s;
    for (int i = 0; i < 10; ++i) s.push_back({500 + 200 * i, 680 + 200 * i, "Line number " + std::to_string(i + 1)});
    s.push_back({8800, 9400, "See you at the station tomorrow.", "see you at the station tomorrow!"});
    s.push_back({10500, 11400, "Goodbye everyone"});
    return s;
  }

  std::unique_ptr<ScriptHost> host(const Pcm* audio = nullptr) {
    auto h = std::make_unique<ScriptHost>(config());
    h->audio = audio ? audio : &SchedulerTest::audio().mono;
    h->speech = speech();
    return h;
  }
};

TEST_F(SchedulerTest, OfflineJobRunsEndToEndAndRestoresFromTheCache) {
  auto h = host();
  JobSpec job;
  job.cache_key = "\"movie\"";
  EXPECT_EQ(h->start(job), (Lines{"load#1 movie en->zh"}));
  h->run();
  EXPECT_EQ(h->log, (Lines{
                        "load#1 movie en->zh",
                        "extract#2 0-4000",
                        "recognize#3 0+4000 en",
                        "publish [1,2,3,4,5,6,7,8,9,10] zh sel",
                        "translate#4 [1,2,3,4,5,6,7,8] en->zh",
                        "extract#5 3000-7000",
                        "publish [1ft,2ft,3ft,4ft,5ft,6ft,7ft,8ft] zh",
                        "translate#6 [9,10] en->zh",
                        "extract#7 6000-10000",  // the silent window 3000-7000 was not recognised
                        "publish [9ft,10ft] zh",
                        "recognize#8 6000+4000 en",
                        "publish [11] zh",
                        "translate#9 [11] en->zh",
                        "extract#10 9000-12000",
                        "publish [11ft] zh",
                        "recognize#11 9000+3000 en",
                        "publish [12] zh",  // the sentence heard again was dropped
                        "translate#12 [12] en->zh",
                        "publish [12ft] zh",
                        "save#13 movie en->zh [1ft,2ft,3ft,4ft,5ft,6ft,7ft,8ft,9ft,10ft,11ft,12ft]",
                    }));
  EXPECT_EQ(h->recognized_windows, 3u);
  EXPECT_EQ(h->state(), "completed");
  EXPECT_EQ(h->notice(), "_");
  EXPECT_EQ(h->status.find("processed")->as_i64(), 12000);
  EXPECT_EQ(h->language, "en");
  ASSERT_EQ(h->cache.count("movie|en->zh"), 1u);

  // The same medium again: the cues come back from the cache in one publish.
  h->log.clear();
  h->start(job);
  h->run();
  EXPECT_EQ(h->log, (Lines{"clear", "load#14 movie en->zh",
                           "publish [1ft,2ft,3ft,4ft,5ft,6ft,7ft,8ft,9ft,10ft,11ft,12ft] zh sel"}));
  EXPECT_EQ(h->state(), "completed");
  EXPECT_TRUE(h->status.find("restored")->as_bool());
  EXPECT_EQ(h->status.find("processed")->as_i64(), 12000);
}

}  // namespace
}  // namespace zandrel

namespace zandrel {
namespace {

// A live job after a silent window at 20-24 s and a seek back to 3 s, which left the silent
// window 3000-7000 (request 2) outstanding at now = 1000.
class LiveSchedulerTest : public SchedulerTest {
 protected:
  std::unique_ptr<ScriptHost> live() {
    auto h = std::make_unique<ScriptHost>(normalize_window_config(4000, 1000, 1, 0.01f));
    h->audio = &audio().mono;
    h->playback = testing_host::PlaybackState{1, 20000, 100000, false, true, false, 0};
    JobSpec job;
    job.mode = "\"live\"";
    EXPECT_EQ(h->start(job), (Lines{"extract#1 20000-24000"}));
    EXPECT_EQ(h->answer_next(), Lines{});  // silent; the look-ahead is covered
    h->playback.position = 3000;
    h->playback.now = 1000;
    EXPECT_EQ(h->observe(), (Lines{"extract#2 3000-7000"}));
    return h;
  }
};

TEST_F(LiveSchedulerTest, DetectsSeeksByTheAllowanceAndTheCoverage) {
  struct Case {
    uint64_t now;
    int64_t position;
    bool seeking;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {1100, 4200, false, {}},  // allowance max(1250, 4 * 100 + 500)
      {1100, 4300, false, {"cancel#2", "extract#3 4300-8300"}},
      {1500, 5500, false, {}},  // allowance 2500
      {1500, 5501, false, {"cancel#2", "extract#3 5501-9501"}},
      {1000, 2500, false, {}},  // 500 ms back is no seek
      {1000, 2499, false, {"cancel#2", "extract#3 2499-6499"}},
      {1100, 21000, false, {}},  // a jump into the coverage
      {900, 4250, false, {}},    // a clock going back counts no time
      {900, 4251, false, {"cancel#2", "extract#3 4251-8251"}},
      {1100, 3100, true, {"cancel#2"}},  // seeking began: nothing planned while it lasts
  };
  for (const Case& c : cases) {
    auto h = live();
    h->playback.now = c.now;
    h->playback.position = c.position;
    h->playback.seeking = c.seeking;
    EXPECT_EQ(h->observe(), c.expected) << "now " << c.now << " position " << c.position;
  }
}

TEST_F(LiveSchedulerTest, HoldsWhileSeekingAndPlansFromWhereSeekingEnds) {
  auto h = live();
  h->playback.seeking = true;
  EXPECT_EQ(h->observe(), (Lines{"cancel#2"}));
  h->playback.position = 50000;
  h->playback.now = 5000;
  EXPECT_EQ(h->observe(), Lines{});
  h->playback.seeking = false;
  EXPECT_EQ(h->observe(), (Lines{"extract#3 50000-54000"}));
  // A jump into covered audio cancels nothing and plans from the position.
  EXPECT_EQ(h->answer_next(), Lines{});
  h->playback.position = 21000;
  h->playback.now = 5100;
  EXPECT_EQ(h->observe(), (Lines{"extract#4 23000-27000"}));
}

TEST_F(LiveSchedulerTest, NewMediaResetAndRestartsCancelTheOldRun) {
  auto h = live();
  h->playback.revision = 2;
  EXPECT_EQ(h->observe(), (Lines{"cancel#2"}));
  EXPECT_EQ(h->state(), "idle");
  EXPECT_TRUE(h->status.find("mode")->is_null());

  auto r = live();
  const testing_host::PendingRequest stale = r->pending.front();
  JobSpec job;
  job.mode = "\"live\"";
  EXPECT_EQ(r->start(job), (Lines{"cancel#2", "clear", "extract#3 3000-7000"}));
  EXPECT_EQ(r->reply(stale, R"({"kind":"failed"})"), Lines{});  // the old run's answer
  testing_host::PendingRequest forged = r->pending.front();
  forged.run -= 1;
  EXPECT_EQ(r->reply(forged, R"({"kind":"failed"})"), Lines{});  // the current id, an old run
  EXPECT_EQ(r->state(), "running");
  EXPECT_EQ(r->answer_next(), Lines{});
  EXPECT_EQ(r->scheduler.coverage().ranges(), (std::vector<AiRange>{{3000, 7000}}));  // a start empties it
}

TEST_F(SchedulerTest, HoldsTheSamplesOfTheWindowUntilTheHostTakesThem) {
  auto h = host();
  h->start(JobSpec{});
  EXPECT_EQ(h->answer("extract"), (Lines{"recognize#2 0+4000 en"}));
  EXPECT_TRUE(h->scheduler.take_run_samples(3).empty());
  const std::vector<float> samples = h->scheduler.take_run_samples(2);
  EXPECT_EQ(samples.size(), 64000u);
  EXPECT_TRUE(h->scheduler.take_run_samples(2).empty());
}

TEST_F(SchedulerTest, LiveJobWithoutDurationEndsWhenTheAudioRunsOut) {
  auto h = host();
  h->playback.duration.reset();
  h->audio_cut_ms = 5000;
  JobSpec job;
  job.mode = "\"live\"";
  job.cache_key = "\"m\"";
  job.force = true;
  EXPECT_EQ(h->start(job), (Lines{"extract#1 0-4000"}));
  h->run();
  EXPECT_EQ(h->state(), "completed");
  EXPECT_EQ(h->scheduler.coverage().ranges(), (std::vector<AiRange>{{0, 5000}}));
  EXPECT_TRUE(h->cache.empty());                                                  // never fully covered: nothing saved
  EXPECT_EQ(std::count(h->log.begin(), h->log.end(), "extract#4 3000-7000"), 1);  // up to position + span
}

TEST_F(SchedulerTest, FailuresAndNoticesEndOrContinueTheJob) {
  const Lines first_cues_final = {"publish [1f,2f,3f,4f,5f,6f,7f,8f,9f,10f] zh"};
  // Leaves translate#3 and extract#4 outstanding after the first window.
  auto first_window = [](ScriptHost& h) {
    h.start(JobSpec{});
    h.answer("extract");
    h.answer("recognize");
  };
  struct Case {
    const char* name;
    std::function<Lines(ScriptHost&)> drive;
    const char* state;
    const char* notice;
    std::optional<Lines> lines;  // of the update that decided
    bool save_requested;
  };
  const std::vector<Case> cases = {
      {"stereo audio",
       [&](ScriptHost& h) {
         first_window(h);
         h.audio = &audio().stereo;
         return h.answer("extract");
       },
       "failed", "invalidAudio", Lines{first_cues_final[0], "cancel#3"}, false},
      {"44.1 kHz audio",
       [&](ScriptHost& h) {
         first_window(h);
         h.audio = &audio().cd_rate;
         return h.answer("extract");
       },
       "failed", "invalidAudio", Lines{first_cues_final[0], "cancel#3"}, false},
      {"cancelled by the user",
       [&](ScriptHost& h) {
         first_window(h);
         return h.cancel();
       },
       "cancelled", "_", Lines{first_cues_final[0], "cancel#4", "cancel#3"}, false},
      {"recognized without segments",
       [](ScriptHost& h) {
         h.start(JobSpec{});
         h.answer("extract");
         h.answer_override = [](const testing_host::PendingRequest&) {
           return std::string(R"({"kind":"recognized"})");
         };
         return h.answer("recognize");
       },
       "failed", "recognition", Lines{}, false},
      {"audio answered with another kind",
       [](ScriptHost& h) {
         h.start(JobSpec{});
         h.answer_override = [](const testing_host::PendingRequest&) {
           return std::string(R"({"kind":"text","cues":[]})");
         };
         return h.answer("extract");
       },
       "failed", "recognition", Lines{}, false},
      {"offline without duration",
       [](ScriptHost& h) {
         h.playback.duration = 0;
         return h.start(JobSpec{});
       },
       "failed", "unknownDuration", Lines{}, false},
      {"recognition unavailable",
       [](ScriptHost& h) {
         JobSpec job;
         job.recognize = false;
         return h.start(job);
       },
       "failed", "configureEngine", Lines{}, false},
      {"medium not open",
       [](ScriptHost& h) {
         h.playback.ready = false;
         return h.start(JobSpec{});
       },
       "failed", "openMedia", Lines{}, false},
      {"text track without a target",
       [](ScriptHost& h) {
         JobSpec job;
         job.target = "null";
         return h.start_text(job, 1);
       },
       "failed", "translation", Lines{}, false},
      {"a target without translation",
       [](ScriptHost& h) {
         JobSpec job;
         job.cache_key = "\"m\"";
         job.translate = false;
         h.start(job);
         h.run();
         return Lines{};
       },
       "completed", "translation", std::nullopt, false},
      {"translation failed",
       [](ScriptHost& h) {
         JobSpec job;
         job.cache_key = "\"m\"";
         h.answer_override = [](const testing_host::PendingRequest& p) -> std::optional<std::string> {
           if (p.kind == "translate") return R"({"kind":"translated","values":{"x1":"no","007":" seven "}})";
           return std::nullopt;
         };
         h.start(job);
         h.run();
         return Lines{};
       },
       "completed", "translation", std::nullopt, false},
      {"last window 101 ms short",
       [](ScriptHost& h) {
         JobSpec job;
         job.cache_key = "\"m\"";
         h.audio_cut_ms = 11899;
         h.start(job);
         h.run();
         return Lines{};
       },
       "completed", "_", std::nullopt, false},
      {"last window 100 ms short",
       [](ScriptHost& h) {
         JobSpec job;
         job.cache_key = "\"m\"";
         h.audio_cut_ms = 11900;
         h.start(job);
         h.run();
         return Lines{};
       },
       "completed", "_", std::nullopt, true},
      {"a cache reply of the wrong kind is a miss",
       [](ScriptHost& h) {
         JobSpec job;
         job.cache_key = "\"m\"";
         h.answer_override = [](const testing_host::PendingRequest& p) -> std::optional<std::string> {
           if (p.kind == "load") return R"({"kind":"saved","ok":true})";
           return std::nullopt;
         };
         h.start(job);
         const Lines decided = h.answer("load");
         h.run();
         return decided;
       },
       "completed", "cacheRead", Lines{"extract#2 0-4000"}, true},
      {"a failed save",
       [](ScriptHost& h) {
         JobSpec job;
         job.cache_key = "\"m\"";
         h.answer_override = [](const testing_host::PendingRequest& p) -> std::optional<std::string> {
           if (p.kind == "save") return R"({"kind":"failed"})";
           return std::nullopt;
         };
         h.start(job);
         h.run();
         return Lines{};
       },
       "completed", "cacheWrite", std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto h = host();
    const Lines lines = c.drive(*h);
    h->answer_override = nullptr;
    EXPECT_EQ(h->state(), c.state) << c.name;
    EXPECT_EQ(h->notice(), c.notice) << c.name;
    if (c.lines) {
      EXPECT_EQ(lines, *c.lines) << c.name;
    }
    EXPECT_EQ(std::any_of(h->log.begin(), h->log.end(), [](const std::string& l) { return l.rfind("save#", 0) == 0; }),
              c.save_requested)
        << c.name;
  }
}

TEST_F(SchedulerTest, UntranslatedCuesOfAFailedTranslationBecomeFinal) {
  auto h = host();
  h->start(JobSpec{});
  h->answer("extract");
  h->answer("recognize");
  h->answer_override = [](const testing_host::PendingRequest&) {
    return std::string(R"({"kind":"translated","values":{"x1":"no","007":" seven ","+2":"two"}})");
  };
  EXPECT_EQ(h->answer("translate"), (Lines{"publish [1f,2ft,3f,4f,5f,6f,7ft,8f] zh", "translate#5 [9,10] en->zh"}));
  EXPECT_EQ(h->notice(), "translation");
  EXPECT_EQ(h->scheduler.cues().find(7)->translated_text, "seven");
}

// How a translated reply's names and texts reach the batch [1..8]: names read as signed decimals,
// other names skipped, blank texts missing, a repeated name's last text kept.
TEST_F(SchedulerTest, TranslatedNamesAndTextsReachTheirCues) {
  auto all_but_3 = [](const std::string& more) {
    std::string doc = R"({"kind":"translated","values":{)";
    for (int id : {1, 2, 4, 5, 6, 7, 8}) doc += "\"" + std::to_string(id) + "\":\"t\",";
    return doc + more + "}}";
  };
  const struct {
    std::string reply;
    const char* cue3;
    const char* notice;
  } cases[] = {
      {all_but_3(R"("3":"three")"), "3ft", "_"},
      {all_but_3(R"("+3":"three")"), "3ft", "_"},
      {all_but_3(R"("003":"three")"), "3ft", "_"},
      {all_but_3(R"("3":" \t ")"), "3f", "translation"},
      {all_but_3(R"("3":"three","3":"  ")"), "3f", "translation"},
      {all_but_3(R"("3":"  ","3":"three")"), "3ft", "_"},
      {all_but_3(R"("":"three","-":"three","+":"three","3x":"three","-3":"three")"), "3f", "translation"},
      {R"({"kind":"failed"})", "3f", "translation"},
  };
  for (const auto& c : cases) {
    auto h = host();
    h->start(JobSpec{});
    h->answer("extract");
    h->answer("recognize");
    h->answer_override = [&](const testing_host::PendingRequest&) { return c.reply; };
    const Lines lines = h->answer("translate");
    ASSERT_FALSE(lines.empty()) << c.reply;
    EXPECT_NE(lines.front().find(std::string(",") + c.cue3 + ","), std::string::npos) << lines.front() << c.reply;
    EXPECT_EQ(h->notice(), c.notice) << c.reply;
  }
}

TEST_F(SchedulerTest, RejectedUpdateLeavesTheSchedulerAsItWas) {
  auto a = host();
  auto b = host();
  JobSpec job;
  job.cache_key = "\"movie\"";
  for (ScriptHost* h : {a.get(), b.get()}) {
    h->start(job);
    h->answer("load");
    h->answer("extract");
  }
  const std::string playback = testing_host::playback_json(a->playback);
  const std::vector<std::string> rejected = {
      "{\"kind\":\"reply\",\"playback\":" + playback +
          ",\"run\":1,\"revision\":1,\"id\":3,\"reply\":{\"kind\":\"recognized\",\"segments\":[]},\"id\":3}",
      R"({"kind":"observe","playback":{"revision":2,"position":0,"seeking":false,"ready":true,"ended":false,"now":1.5}})",
      R"({"kind":"mediaChange"} x)",
      R"({"kind":"cancel","playback":{"revision":1,"position":0,"seeking":false,"ready":true,"ended":false}})",
      R"({"kind":"start","playback":)" + playback +
          R"(,"job":{"mode":"Live","force":false,"recognize":true,"translate":true,"persist":true}})",
  };
  for (const std::string& update : rejected) {
    auto result = a->scheduler.apply(update, std::vector<float>(16, 0.5f));
    ASSERT_TRUE(std::holds_alternative<AiBridgeError>(result)) << update;
    EXPECT_EQ(std::get<AiBridgeError>(result).kind, AiBridgeError::Kind::InvalidConfiguration);
  }
  a->run();
  b->run();
  EXPECT_EQ(a->log, b->log);
  EXPECT_EQ(json::write(a->status), json::write(b->status));
  EXPECT_EQ(a->cache, b->cache);
  EXPECT_FALSE(a->cache.empty());
}

// A text track of twelve cues (ids 101-112) at 2 s steps, watched from 10 s.
class TextSchedulerTest : public SchedulerTest {
 protected:
  std::unique_ptr<ScriptHost> text_host() {
    auto h = host();
    for (int i = 0; i < 12; ++i)
      h->track.push_back(Cue{static_cast<uint64_t>(101 + i), i * 2000, i * 2000 + 1500, "Cue " + std::to_string(i),
                             std::nullopt, false});
    h->playback = testing_host::PlaybackState{4, 10000, 600000, false, true, false, 0};
    return h;
  }
};

TEST_F(TextSchedulerTest, TranslatesNearestCuesFirstAndKeysTheCacheByContent) {
  auto h = text_host();
  JobSpec job;
  job.cache_key = "\"track-base\"";
  EXPECT_EQ(h->start_text(job, 2), (Lines{"readText#1 2 _-_", "readText#2 2 6000-35000"}));
  // The windowed read: 104-112; 104 ends 2.5 s behind the position and counts 12.5 s away.
  EXPECT_EQ(h->answer_id(2), (Lines{"publish [104,105,106,107,108,109,110,111,112] zh sel",
                                    "translate#3 [105,106,107,108,109,110,111,112] en->zh"}));
  const std::string key = track_cache_key("track-base", h->track);
  EXPECT_EQ(h->answer_id(1), (Lines{"publish [101,102,103] zh", "load#4 " + key + " en->zh"}));
  EXPECT_EQ(h->state(), "loadingCache");
  EXPECT_EQ(h->status.find("duration")->as_i64(), 12);
  h->run();
  EXPECT_EQ(h->state(), "completed");
  EXPECT_EQ(h->status.find("processed")->as_i64(), 12);
  EXPECT_EQ(h->log.back(),
            "save#6 " + key + " en->zh [101ft,102ft,103ft,104ft,105ft,106ft,107ft,108ft,109ft,110ft,111ft,112ft]");
  EXPECT_EQ(h->log[h->log.size() - 3], "translate#5 [101,102,103,104] en->zh");

  // Again: the cache answers; the translation of the windowed read is cancelled.
  h->log.clear();
  h->start_text(job, 2);
  EXPECT_EQ(h->answer_id(8).back(), "translate#9 [105,106,107,108,109,110,111,112] en->zh");
  h->answer_id(7);
  EXPECT_EQ(
      h->answer("load"),
      (Lines{"cancel#9", "publish [101ft,102ft,103ft,104ft,105ft,106ft,107ft,108ft,109ft,110ft,111ft,112ft] zh"}));
  EXPECT_TRUE(h->status.find("restored")->as_bool());
  EXPECT_EQ(h->state(), "completed");
  EXPECT_TRUE(h->pending.empty());

  // Another track content is another key: a miss.
  h->track[0].text = "Changed";
  h->log.clear();
  h->start_text(job, 2);
  h->answer_id(12);
  h->answer_id(11);
  EXPECT_EQ(h->log.back(), "load#14 " + track_cache_key("track-base", h->track) + " en->zh");
  h->run();
  EXPECT_FALSE(h->status.find("restored")->as_bool());
  EXPECT_EQ(h->state(), "completed");
}

TEST_F(TextSchedulerTest, SeeksMoveTheWindowedReadAndTheWholeTrackWins) {
  auto h = text_host();
  JobSpec job;
  h->start_text(job, 2);
  h->playback.seeking = true;
  EXPECT_EQ(h->observe(), (Lines{"cancel#2"}));
  h->playback.seeking = false;
  h->playback.position = 3000;
  EXPECT_EQ(h->observe(), (Lines{"readText#3 2 0-28000"}));
  // The windowed read brings a cue the whole track does not have.
  h->answer_override = [](const testing_host::PendingRequest&) {
    return std::string(R"({"kind":"text","cues":[{"id":999,"startMs":0,"endMs":900,"text":"stray","isFinal":false},)"
                       R"({"id":101,"startMs":0,"endMs":1500,"text":"Cue 0","isFinal":false}]})");
  };
  EXPECT_EQ(h->answer_id(3), (Lines{"publish [999,101] zh sel", "translate#4 [101,999] en->zh"}));
  h->answer_override = nullptr;
  EXPECT_EQ(h->answer_id(1),
            (Lines{"cancel#4", "clear", "publish [101] zh", "publish [102,103,104,105,106,107,108,109,110,111,112] zh",
                   "translate#5 [101,102,103,104,105,106,107,108] en->zh"}));
  h->run();
  EXPECT_EQ(h->state(), "completed");
  EXPECT_EQ(h->scheduler.cues().find(999), nullptr);
}

}  // namespace
}  // namespace zandrel

// The host's Update documents are read strictly and completely; the result document is
// written compactly in its fixed member orders.
#include "zandrel/ai_subtitles/records.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

#include "zandrel/shared/json.h"

namespace zandrel {
namespace {

const std::string kPlayback =
    R"({"revision":3,"position":1500,"duration":60000,"seeking":false,"ready":true,"ended":false,"now":77})";
const std::string kJob = R"({"mode":"live","force":false,"recognize":true,"translate":true,"persist":true})";

std::string with_playback(const std::string& playback) { return R"({"kind":"observe","playback":)" + playback + "}"; }
std::string start_with_job(const std::string& job) {
  return R"({"kind":"start","playback":)" + kPlayback + R"(,"job":)" + job + "}";
}
std::string reply_of(const std::string& reply) {
  return R"({"kind":"reply","playback":)" + kPlayback + R"(,"run":1,"revision":3,"id":4,"reply":)" + reply + "}";
}

TEST(UpdateReaderTest, AcceptsWhatTheProtocolAllowsAndNothingElse) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"mediaChange"})", true},
      {R"({"kind":"mediaChange","extra":[1,{"x":null}]})", true},
      {R"({"kind":"mediaChange"} )"
       "\n\t\r",
       true},
      {R"({"kind":"mediaChange"} {"kind":"mediaChange"})", false},  // a second value
      {R"({"kind":"MediaChange"})", false},
      {R"({"kind":"mediaChange","kind":"mediaChange"})", false},  // a repeated member
      {R"({})", false},
      {R"([])", false},
      {with_playback(kPlayback), true},
      {with_playback(R"({"revision":3,"position":0,"seeking":false,"ready":true,"ended":false,"now":0})"), true},
      {with_playback(
           R"({"revision":3,"position":0,"duration":null,"seeking":false,"ready":true,"ended":false,"now":0})"),
       true},
      {with_playback(R"({"revision":3,"position":0,"duration":-5,"seeking":false,"ready":true,"ended":false,"now":0})"),
       true},
      {with_playback(R"({"revision":-1,"position":0,"seeking":false,"ready":true,"ended":false,"now":0})"), false},
      {with_playback(R"({"revision":3,"position":1.5,"seeking":false,"ready":true,"ended":false,"now":0})"), false},
      {with_playback(R"({"revision":3,"position":"1","seeking":false,"ready":true,"ended":false,"now":0})"), false},
      {with_playback(
           R"({"revision":18446744073709551615,"position":-9223372036854775808,"seeking":false,"ready":true,"ended":false,"now":0})"),
       true},
      {with_playback(
           R"({"revision":18446744073709551616,"position":0,"seeking":false,"ready":true,"ended":false,"now":0})"),
       false},
      {with_playback(
           R"({"revision":3,"position":9223372036854775808,"seeking":false,"ready":true,"ended":false,"now":0})"),
       false},
      {with_playback(R"({"revision":3,"position":0,"seeking":false,"ready":true,"now":0})"), false},  // ended missing
      {with_playback(R"({"revision":3,"position":0,"seeking":null,"ready":true,"ended":false,"now":0})"), false},
      {R"({"kind":"observe"})", false},
      {start_with_job(kJob), true},
      {start_with_job(R"({"force":false,"recognize":true,"translate":true,"persist":true})"), true},
      {start_with_job(R"({"mode":null,"force":false,"recognize":true,"translate":true,"persist":true})"), true},
      {start_with_job(R"({"mode":"Live","force":false,"recognize":true,"translate":true,"persist":true})"), false},
      {start_with_job(R"({"mode":"live","recognize":true,"translate":true,"persist":true})"), false},
      {R"({"kind":"startText","playback":)" + kPlayback + R"(,"job":)" + kJob + "}", false},  // track missing
      {R"({"kind":"startText","playback":)" + kPlayback + R"(,"job":)" + kJob + R"(,"track":-2})", true},
      {R"({"kind":"cancel","playback":)" + kPlayback + "}", true},
      {reply_of(R"({"kind":"failed"})"), true},
      {reply_of(R"({"kind":"recognized"})"), true},
      {reply_of(R"({"kind":"recognized","segments":null})"), true},
      {reply_of(R"({"kind":"recognized","segments":[{"startMs":1,"endMs":2,"text":"a","detectedLanguage":"en"}]})"),
       true},
      {reply_of(R"({"kind":"recognized","segments":[{"startMs":1,"endMs":2}]})"), false},
      {reply_of(R"({"kind":"cache"})"), true},
      {reply_of(R"({"kind":"cache","cues":[{"id":1,"startMs":0,"endMs":5,"text":"x","isFinal":true}]})"), true},
      {reply_of(R"({"kind":"cache","cues":[{"id":1,"startMs":0,"endMs":5,"text":"x"}]})"), false},
      {reply_of(R"({"kind":"text"})"), false},
      {reply_of(R"({"kind":"saved"})"), false},
      {reply_of(R"({"kind":"saved","ok":true})"), true},
      {reply_of(R"({"kind":"audio","end":100,"rate":4294967295,"channels":65535})"), true},
      {reply_of(R"({"kind":"audio","end":100,"rate":4294967296,"channels":1})"), false},
      {reply_of(R"({"kind":"audio","end":100,"rate":16000,"channels":65536})"), false},
      {reply_of(R"({"kind":"translated","values":{"1":"a","x7":"b"}})"), true},
      {reply_of(R"({"kind":"translated","values":{"1":"a","1":"b"}})"), true},  // the last one counts
      {reply_of(R"({"kind":"translated","values":{"1":"a"},"values":{"1":"b"}})"), false},
      {reply_of(R"({"kind":"saved","ok":true,"ok":true})"), false},
      {with_playback(R"({"revision":3,"revision":3,"position":0,"seeking":false,"ready":true,"ended":false,"now":0})"),
       false},
      {R"({"kind":"mediaChange","x":{"a":1,"a":2}})", true},  // skipped members are any valid JSON
      {reply_of(R"({"kind":"translated","values":{"1":3}})"), false},
      {reply_of(R"({"kind":"translated"})"), false},
      {reply_of(R"({"kind":"unknown"})"), false},
      {R"({"kind":"reply","playback":)" + kPlayback + R"(,"run":1,"revision":3,"reply":{"kind":"failed"}})", false},
      {"{\"kind\":\"mediaChange\",\"x\":\"\xC3\"}", false},  // broken UTF-8
      {R"({"kind":"mediaChange","playback":5})", true},      // never read as a playback
      {R"({"kind":5})", false},
      {R"({"kind":"observe ","playback":)" + kPlayback + "}", false},
      {with_playback(R"({"revision":3,"position":-250,"seeking":false,"ready":true,"ended":false,"now":0})"), true},
      {with_playback(R"({"revision":3,"position":0,"seeking":false,"ready":true,"ended":false,"now":-1})"), false},
      {with_playback(R"({"revision":3,"position":1e3,"seeking":false,"ready":true,"ended":false,"now":0})"), false},
      {with_playback(R"({"revision":3,"position":0,"seeking":false,"ready":true,"ended":false,"now":0,"now":0})"),
       false},
      {R"({"kind":"startText","playback":)" + kPlayback + R"(,"job":)" + kJob + R"(,"track":9223372036854775807})",
       true},
      {R"({"kind":"startText","playback":)" + kPlayback + R"(,"job":)" + kJob + R"(,"track":9223372036854775808})",
       false},
      {R"({"kind":"start","job":)" + kJob + "}", false},  // no playback
      {R"({"kind":"start","playback":)" + kPlayback + R"(,"job":)" + kJob + R"(,"job":)" + kJob + "}", false},
      {R"({"kind":"cancel","playback":)" + kPlayback + R"(,"kind":"observe"})", false},
      {start_with_job(R"({"mode":"live","force":false,"recognize":true,"translate":true})"), false},  // persist
      {start_with_job(R"({"mode":"live","force":false,"recognize":true,"persist":true})"), false},    // translate
      {start_with_job(R"({"mode":"live","force":false,"translate":true,"persist":true})"), false},    // recognize
      {start_with_job(R"({"mode":"live","force":0,"recognize":true,"translate":true,"persist":true})"), false},
      {start_with_job(R"({"mode":"live","cacheKey":7,"force":false,"recognize":true,"translate":true,"persist":true})"),
       false},
      {start_with_job(R"(["live",null,null,null,false,true,true,true,null])"), false},  // nine of eight
      {reply_of(R"({"kind":"failed","kind":"failed"})"), false},
      {reply_of(R"({"kind":"Failed"})"), false},
      {reply_of(R"({"kind":5})"), false},
      {reply_of(R"({"end":100})"), false},  // no kind
      {reply_of(R"({"kind":"audio","end":100,"rate":16000,"channels":1.0})"), false},
      {reply_of(R"({"kind":"audio","end":100,"rate":-1,"channels":1})"), false},
      {reply_of(R"({"kind":"audio","rate":16000,"channels":1})"), false},
      {reply_of(R"({"kind":"saved","ok":"true"})"), false},
      {reply_of(R"({"kind":"text","cues":[]})"), true},
      {reply_of(R"({"kind":"recognized","segments":[]})"), true},
      {reply_of(R"({"kind":"recognized","segments":{}})"), false},
  };
  for (const Case& c : cases) {
    bool ok = true;
    try {
      read_update(c.text);
    } catch (const json::JsonError&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

// A reply update without any one of its five members is refused, in either form.
TEST(UpdateReaderTest, AReplyNeedsEachOfItsMembers) {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"playback", kPlayback}, {"run", "1"}, {"revision", "3"}, {"id", "4"}, {"reply", R"({"kind":"failed"})"}};
  auto object_without = [&](size_t left_out) {
    std::string doc = R"({"kind":"reply")";
    for (size_t i = 0; i < members.size(); ++i)
      if (i != left_out) doc += ",\"" + members[i].first + "\":" + members[i].second;
    return doc + "}";
  };
  auto array_without = [&](size_t left_out) {
    std::string doc = R"(["reply")";
    for (size_t i = 0; i < members.size(); ++i)
      if (i != left_out) doc += "," + members[i].second;
    return doc + "]";
  };
  EXPECT_NO_THROW(read_update(object_without(members.size())));
  EXPECT_NO_THROW(read_update(array_without(members.size())));
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_THROW(read_update(object_without(i)), json::JsonError) << members[i].first;
    EXPECT_THROW(read_update(array_without(i)), json::JsonError) << members[i].first;
  }
}

TEST(UpdateReaderTest, ReadsEveryMemberOfAReply) {
  const Update u = read_update(reply_of(
      R"({"kind":"recognized","segments":[{"startMs":-4,"endMs":2,"text":"a\u00e9","detectedLanguage":null}]})"));
  EXPECT_EQ(u.kind, Update::Kind::Reply);
  EXPECT_EQ(u.playback, (Playback{3, 1500, 60000, false, true, false, 77}));
  EXPECT_EQ(u.run, 1u);
  EXPECT_EQ(u.revision, 3u);
  EXPECT_EQ(u.id, 4u);
  ASSERT_TRUE(u.reply.segments);
  EXPECT_EQ(*u.reply.segments, (std::vector<Segment>{{-4, 2, "a\xC3\xA9", std::nullopt}}));

  const Update s = read_update(R"({"kind":"start","playback":)" + kPlayback +
                               R"(,"job":{"mode":"offline","cacheKey":"k","language":"en","target":null,)"
                               R"("force":true,"recognize":false,"translate":true,"persist":false}})");
  EXPECT_EQ(s.job, (Job{JobMode::Offline, "k", "en", std::nullopt, true, false, true, false}));

  // An empty text is a value, not none; only absence and null are none.
  const Update e = read_update(R"({"kind":"start","playback":)" + kPlayback +
                               R"(,"job":{"mode":null,"cacheKey":"","language":"","target":"",)"
                               R"("force":false,"recognize":true,"translate":false,"persist":true}})");
  EXPECT_EQ(e.job, (Job{std::nullopt, "", "", "", false, true, false, true}));
  const Update t = read_update(R"({"kind":"startText","track":-9223372036854775808,"playback":)" + kPlayback +
                               R"(,"job":)" + kJob + "}");
  EXPECT_EQ(t.track, std::numeric_limits<int64_t>::min());
}

// Each record may stand as an object or as the array of all its members in order; both read
// the same, wherever the record stands.
TEST(UpdateReaderTest, PositionalFormsReadAsTheirObjects) {
  const std::string playback_array = R"([3,1500,60000,false,true,false,77])";
  const std::string job_array = R"(["offline","k",null,"de",false,true,true,false])";
  const std::string job_object =
      R"({"mode":"offline","cacheKey":"k","target":"de","force":false,"recognize":true,"translate":true,"persist":false})";
  const std::vector<std::pair<std::string, std::string>> same = {
      {R"(["mediaChange"])", R"({"kind":"mediaChange"})"},
      {R"(["observe",)" + playback_array + "]", with_playback(kPlayback)},
      {R"({"playback":)" + playback_array + R"(,"kind":"observe"})", with_playback(kPlayback)},
      {R"(["cancel",)" + kPlayback + "]", R"({"kind":"cancel","playback":)" + kPlayback + "}"},
      {R"(["start",)" + playback_array + "," + job_array + "]", start_with_job(job_object)},
      {R"(["startText",)" + kPlayback + "," + job_object + ",-2]",
       R"({"kind":"startText","track":-2,"job":)" + job_array + R"(,"playback":)" + kPlayback + "}"},
      {start_with_job(
           R"({"mode":{"offline":null},"cacheKey":"k","target":"de","force":false,"recognize":true,"translate":true,"persist":false})"),
       start_with_job(job_object)},
      {start_with_job(
           R"({"mode":{"offline":{}},"cacheKey":"k","target":"de","force":false,"recognize":true,"translate":true,"persist":false})"),
       start_with_job(job_object)},
      {R"(["reply",)" + kPlayback + R"(,1,3,4,["audio",4000,16000,1]])",
       reply_of(R"({"channels":1,"end":4000,"rate":16000,"kind":"audio"})")},
      {reply_of(R"(["failed"])"), reply_of(R"({"kind":"failed","note":[1,2]})")},
      {reply_of(R"(["cache",null])"), reply_of(R"({"kind":"cache"})")},
      {reply_of(R"(["saved",true])"), reply_of(R"({"kind":"saved","ok":true})")},
      {reply_of(R"(["recognized",[]])"), reply_of(R"({"kind":"recognized","segments":[]})")},
      {reply_of(R"(["translated",{"2":"b","1":"x","1":"a"}])"),
       reply_of(R"({"kind":"translated","values":{"2":"b","1":"a"}})")},
  };
  for (const auto& [form, object] : same) EXPECT_EQ(read_update(form), read_update(object)) << form;

  const std::vector<std::string> refused = {
      R"(["mediaChange",1])",
      R"([])",
      R"(["observe"])",
      R"(["observe",)" + kPlayback + "," + kPlayback + "]",
      R"(["observe",[3,1500,60000,false,true,false]])",       // six of seven
      R"(["observe",[3,1500,60000,false,true,false,77,1]])",  // eight of seven
      R"(["Observe",)" + kPlayback + "]",
      R"([1,)" + kPlayback + "]",
      start_with_job(R"(["offline","k",null,"de",false,true,true])"),
      start_with_job(R"({"mode":{"live":1},"force":false,"recognize":true,"translate":true,"persist":true})"),
      start_with_job(
          R"({"mode":{"live":null,"offline":null},"force":false,"recognize":true,"translate":true,"persist":true})"),
      start_with_job(R"({"mode":{},"force":false,"recognize":true,"translate":true,"persist":true})"),
      start_with_job(R"({"mode":{"Live":null},"force":false,"recognize":true,"translate":true,"persist":true})"),
      reply_of(R"(["failed",1])"),
      reply_of(R"(["audio",4000,16000])"),
      reply_of(R"(["text"])"),
      reply_of(R"(["text",null])"),
      reply_of(R"({"kind":"translated","values":{"1":null}})"),
  };
  for (const std::string& text : refused) EXPECT_THROW(read_update(text), json::JsonError) << text;
}

TEST(ResultWriterTest, WritesMembersInTheirFixedOrder) {
  SchedulerStatus status;
  status.state = JobState::LoadingCache;
  status.mode = JobMode::Offline;
  status.processed = 12;
  status.duration = 60000;
  status.notice = NoticeKind::CacheRead;
  const Cue cue{7, 0, 10, "a\"\n", std::nullopt, true};
  const std::vector<Effect> effects = {
      effect::Request{work::ReadText{2, std::nullopt, std::nullopt}, 1, 3, 9},
      effect::Request{work::Translate{std::nullopt, {cue}, "zh"}, 1, 3, 10},
      effect::Request{work::Recognize{0, 500, "en"}, 1, 3, 11},
      effect::Request{work::Save{"k", "en->zh", {}}, 1, 3, 12},
      effect::Cancel{4},
      effect::Clear{},
      effect::Publish{{Cue{1, 5, 6, "x", "y", false}}, std::nullopt, true},
  };
  EXPECT_EQ(
      write_result(status, "ja", effects),
      R"({"status":{"state":"loadingCache","mode":"offline","processed":12,"duration":60000,"restored":false,)"
      R"("notice":"cacheRead"},"language":"ja","effects":[)"
      R"({"kind":"request","request":{"run":1,"revision":3,"id":9,"work":{"kind":"readText","track":2,"start":null,"end":null}}},)"
      R"({"kind":"request","request":{"run":1,"revision":3,"id":10,"work":{"kind":"translate","cues":[)"
      R"({"id":7,"startMs":0,"endMs":10,"text":"a\"\n","translatedText":null,"isFinal":true}],"language":null,"target":"zh"}}},)"
      R"({"kind":"request","request":{"run":1,"revision":3,"id":11,"work":{"kind":"recognize","start":0,"duration":500,"language":"en"}}},)"
      R"({"kind":"request","request":{"run":1,"revision":3,"id":12,"work":{"kind":"save","key":"k","variant":"en->zh","cues":[]}}},)"
      R"({"kind":"cancel","id":4},{"kind":"clear"},)"
      R"({"kind":"publish","cues":[{"id":1,"startMs":5,"endMs":6,"text":"x","translatedText":"y","isFinal":false}],"language":null,"select":true}]})");
  EXPECT_EQ(
      write_result(SchedulerStatus{}, std::nullopt, {}),
      R"({"status":{"state":"idle","mode":null,"processed":0,"duration":null,"restored":false,"notice":null},"language":null,"effects":[]})");
}

TEST(ResultWriterTest, WrittenCuesReadBack) {
  const std::vector<Cue> cues = {{1, -5, 9223372036854775807, "\x01 \xE4\xB8\xAD", "t", false},
                                 {18446744073709551615u, 0, 1, "", std::nullopt, true}};
  EXPECT_EQ(read_cues(write_cues(cues)), cues);
}

TEST(CueIdNameTest, ReadsSignedDecimalNamesOnly) {
  struct Case {
    const char* name;
    std::optional<int64_t> id;
  };
  const std::vector<Case> cases = {{"007", 7},
                                   {"+7", 7},
                                   {"-7", -7},
                                   {"x7", std::nullopt},
                                   {"7x", std::nullopt},
                                   {"", std::nullopt},
                                   {"+", std::nullopt},
                                   {"+-1", std::nullopt},
                                   {"9223372036854775807", 9223372036854775807},
                                   {"9223372036854775808", std::nullopt},
                                   {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                                   {" 1", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_cue_id_name(c.name), c.id) << c.name;
}

}  // namespace
}  // namespace zandrel

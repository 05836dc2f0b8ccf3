#pragma once
// A host for AI scheduler tests that works as a real one does: it sends Update documents, reads
// the result documents, answers each request it is given (audio cut from PCM that the ffmpeg
// CLI made, scripted recognition, translations, a cache held in memory) and drops what is
// cancelled. Effects are recorded as short lines, so a test compares whole effect lists. It
// reaches its scheduler through a channel only (the engine's object, or the exports), so the
// same scripts drive both.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "zandrel/shared/json.h"
#include "zandrel/shared/subtitle_cue.h"

namespace zandrel::testing_host {

struct Pcm {
  uint32_t rate = 16000;
  uint16_t channels = 1;
  std::vector<float> samples;  // interleaved
  int64_t length_ms() const { return static_cast<int64_t>(samples.size() / channels) * 1000 / rate; }
};

inline std::vector<float> read_floats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// The audio of the scheduler tests, made by one ffmpeg run into `folder` the first time a
// test asks and reused by every later test program (each file appears by an atomic rename):
// 12 s at 16 kHz mono voiced by `voiced_expr` (of t in seconds), and one second of tone
// as 16 kHz stereo and as 44.1 kHz mono.
struct AudioFixtures {
  Pcm mono, stereo, cd_rate;
};
inline const AudioFixtures& audio_fixtures(const std::filesystem::path& folder, const std::string& voiced_expr) {
  static const AudioFixtures fixtures = [&] {
    std::filesystem::create_directories(folder);
    const auto mono = folder / "voiced-16k-mono.f32";
    const auto stereo = folder / "tone-16k-stereo.f32";
    const auto cd = folder / "tone-44k-mono.f32";
    if (!std::filesystem::exists(mono) || !std::filesystem::exists(stereo) || !std::filesystem::exists(cd)) {
      // Made beside the final names and renamed over them: another test program may have made
      // them meanwhile, and a rename replaces equal bytes.
      const std::string part = ".part" + std::to_string(::getpid());
      const std::string cmd = "ffmpeg -nostdin -y -v error -f lavfi -i \"aevalsrc='" + voiced_expr +
                              "':s=16000:d=12\" -f lavfi -i \"aevalsrc='0.5*sin(2*PI*440*t)':s=16000:d=1\" "
                              "-map 0:a -ac 1 -f f32le '" +
                              mono.string() + part + "' -map 1:a -ac 2 -f f32le '" + stereo.string() + part +
                              "' -map 1:a -ac 1 -ar 44100 -f f32le '" + cd.string() + part + "'";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "ffmpeg failed: " << cmd;
      for (const auto& to : {mono, stereo, cd}) std::filesystem::rename(to.string() + part, to);
    }
    return AudioFixtures{{16000, 1, read_floats(mono)}, {16000, 2, read_floats(stereo)}, {44100, 1, read_floats(cd)}};
  }();
  return fixtures;
}

// Speech on the medium's time line; a window that hears it again reports `again` when set.
struct Utterance {
  int64_t start, end;
  std::string text;
  std::string again = {};
  bool heard = false;
};

struct PendingRequest {
  uint64_t run = 0, revision = 0, id = 0;
  std::string kind;
  json::Value work;
};

inline std::string text_or(const json::Value* v, const char* none = "_") {
  if (!v || v->is_null()) return none;
  if (v->kind() == json::Value::Kind::Number) return v->number_text();
  return v->as_string();
}

inline std::string cue_list(const json::Value& cues) {
  std::string s = "[";
  for (const auto& c : cues.as_array()) {
    if (s.size() > 1) s += ',';
    s += c.find("id")->number_text();
    if (c.find("isFinal")->as_bool()) s += 'f';
    if (!c.find("translatedText")->is_null()) s += 't';
  }
  return s + "]";
}

inline std::string summary(const json::Value& e) {
  const std::string& kind = e.find("kind")->as_string();
  if (kind == "cancel") return "cancel#" + e.find("id")->number_text();
  if (kind == "clear") return "clear";
  if (kind == "publish")
    return "publish " + cue_list(*e.find("cues")) + " " + text_or(e.find("language")) +
           (e.find("select")->as_bool() ? " sel" : "");
  const json::Value& r = *e.find("request");
  const json::Value& w = *r.find("work");
  const std::string& wk = w.find("kind")->as_string();
  std::string s = wk + "#" + r.find("id")->number_text() + " ";
  if (wk == "load") return s + w.find("key")->as_string() + " " + w.find("variant")->as_string();
  if (wk == "save")
    return s + w.find("key")->as_string() + " " + w.find("variant")->as_string() + " " + cue_list(*w.find("cues"));
  if (wk == "readText")
    return s + w.find("track")->number_text() + " " + text_or(w.find("start")) + "-" + text_or(w.find("end"));
  if (wk == "extract") return s + w.find("start")->number_text() + "-" + w.find("end")->number_text();
  if (wk == "recognize")
    return s + w.find("start")->number_text() + "+" + w.find("duration")->number_text() + " " +
           text_or(w.find("language"));
  return s + cue_list(*w.find("cues")) + " " + text_or(w.find("language")) + "->" + w.find("target")->as_string();
}

// The host's playback state, as an Update carries it.
struct PlaybackState {
  uint64_t revision = 0;
  int64_t position = 0;
  std::optional<int64_t> duration;
  bool seeking = false;
  bool ready = false;
  bool ended = false;
  uint64_t now = 0;
};

inline std::string playback_json(const PlaybackState& p) {
  std::string s = "{\"revision\":" + std::to_string(p.revision) + ",\"position\":" + std::to_string(p.position) +
                  ",\"duration\":" + (p.duration ? std::to_string(*p.duration) : "null") +
                  ",\"seeking\":" + (p.seeking ? "true" : "false") + ",\"ready\":" + (p.ready ? "true" : "false") +
                  ",\"ended\":" + (p.ended ? "true" : "false") + ",\"now\":" + std::to_string(p.now) + "}";
  return s;
}

struct JobSpec {
  std::string mode = "\"offline\"";
  std::string cache_key = "null";
  std::string language = "\"en\"";
  std::string target = "\"zh\"";
  bool force = false, recognize = true, translate = true, persist = true;
  std::string json() const {
    return "{\"mode\":" + mode + ",\"cacheKey\":" + cache_key + ",\"language\":" + language + ",\"target\":" + target +
           ",\"force\":" + (force ? "true" : "false") + ",\"recognize\":" + (recognize ? "true" : "false") +
           ",\"translate\":" + (translate ? "true" : "false") + ",\"persist\":" + (persist ? "true" : "false") + "}";
  }
};

inline std::string cues_json(const std::vector<Cue>& cues) {
  std::string s = "[";
  for (const Cue& c : cues) {
    if (s.size() > 1) s += ',';
    s += "{\"id\":" + std::to_string(c.id) + ",\"startMs\":" + std::to_string(c.start_ms) +
         ",\"endMs\":" + std::to_string(c.end_ms) + ",\"text\":";
    json::write_string(s, c.text);
    s += ",\"translatedText\":";
    if (c.translated_text)
      json::write_string(s, *c.translated_text);
    else
      s += "null";
    s += c.is_final ? ",\"isFinal\":true}" : ",\"isFinal\":false}";
  }
  return s + "]";
}

// How a host reaches its scheduler: `apply` gives the result document, or none when the update
// is refused; `take_samples` the held audio of a recognize request.
struct SchedulerChannel {
  std::function<std::optional<std::string>(const std::string& update, std::vector<float> samples)> apply;
  std::function<std::vector<float>(uint64_t id)> take_samples;
};

class ScriptHost {
 public:
  explicit ScriptHost(SchedulerChannel channel) : channel_(std::move(channel)) {}

  PlaybackState playback{1, 0, 12000, false, true, false, 0};
  const Pcm* audio = nullptr;
  int64_t audio_cut_ms = std::numeric_limits<int64_t>::max();  // the audio ends here
  std::vector<Utterance> speech;
  std::vector<Cue> track;                    // the text track the host reads
  std::map<std::string, std::string> cache;  // "key|variant" -> cues document
  // Replaces the host's own answer to a request when it returns a reply document.
  std::function<std::optional<std::string>(const PendingRequest&)> answer_override;
  std::deque<PendingRequest> pending;
  std::vector<std::string> log;  // every effect so far
  json::Value status;
  std::optional<std::string> language;
  size_t recognized_windows = 0;

  // Sends one update; returns the summaries of its effects.
  std::vector<std::string> send(const std::string& update, std::vector<float> samples = {}) {
    const std::optional<std::string> result = channel_.apply(update, std::move(samples));
    if (!result) {
      ADD_FAILURE() << "update refused: " << update;
      return {};
    }
    const json::Value doc = json::parse(*result);
    status = *doc.find("status");
    const json::Value* lang = doc.find("language");
    language = lang->is_null() ? std::nullopt : std::optional<std::string>(lang->as_string());
    std::vector<std::string> lines;
    for (const auto& e : doc.find("effects")->as_array()) {
      lines.push_back(summary(e));
      const std::string& kind = e.find("kind")->as_string();
      if (kind == "request") {
        const json::Value& r = *e.find("request");
        PendingRequest p{r.find("run")->as_u64(), r.find("revision")->as_u64(), r.find("id")->as_u64(),
                         r.find("work")->find("kind")->as_string(), *r.find("work")};
        EXPECT_EQ(p.revision, playback.revision) << "a request stamped with another revision";
        pending.push_back(std::move(p));
      } else if (kind == "cancel") {
        const uint64_t id = e.find("id")->as_u64();
        std::erase_if(pending, [&](const PendingRequest& p) { return p.id == id; });
      }
    }
    log.insert(log.end(), lines.begin(), lines.end());
    return lines;
  }

  std::vector<std::string> start(const JobSpec& job) {
    return send("{\"kind\":\"start\",\"playback\":" + playback_json(playback) + ",\"job\":" + job.json() + "}");
  }
  std::vector<std::string> start_text(const JobSpec& job, int64_t track_number) {
    return send("{\"kind\":\"startText\",\"playback\":" + playback_json(playback) + ",\"job\":" + job.json() +
                ",\"track\":" + std::to_string(track_number) + "}");
  }
  std::vector<std::string> observe() {
    return send("{\"kind\":\"observe\",\"playback\":" + playback_json(playback) + "}");
  }
  std::vector<std::string> cancel() {
    return send("{\"kind\":\"cancel\",\"playback\":" + playback_json(playback) + "}");
  }
  std::vector<std::string> reply(const PendingRequest& p, const std::string& reply_doc,
                                 std::vector<float> samples = {}) {
    return send("{\"kind\":\"reply\",\"playback\":" + playback_json(playback) + ",\"run\":" + std::to_string(p.run) +
                    ",\"revision\":" + std::to_string(p.revision) + ",\"id\":" + std::to_string(p.id) +
                    ",\"reply\":" + reply_doc + "}",
                std::move(samples));
  }

  // Answers the oldest outstanding request.
  std::vector<std::string> answer_next() {
    PendingRequest p = std::move(pending.front());
    pending.pop_front();
    std::vector<float> samples;
    std::string doc;
    if (answer_override) {
      if (auto o = answer_override(p)) return reply(p, *o);
    }
    doc = own_answer(p, samples);
    return reply(p, doc, std::move(samples));
  }

  // Answers the oldest outstanding request of that work kind.
  std::vector<std::string> answer(const std::string& kind) {
    auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingRequest& p) { return p.kind == kind; });
    if (it == pending.end()) {
      ADD_FAILURE() << "no " << kind << " request is outstanding";
      return {};
    }
    std::rotate(pending.begin(), it, it + 1);
    return answer_next();
  }

  std::vector<std::string> answer_id(uint64_t id) {
    auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingRequest& p) { return p.id == id; });
    if (it == pending.end()) {
      ADD_FAILURE() << "request " << id << " is not outstanding";
      return {};
    }
    std::rotate(pending.begin(), it, it + 1);
    return answer_next();
  }

  // Answers until nothing is outstanding.
  void run(size_t limit = 500) {
    while (!pending.empty() && limit-- > 0) answer_next();
    EXPECT_TRUE(pending.empty()) << "the job did not settle";
  }

  std::string state() const { return status.find("state")->as_string(); }
  std::string notice() const { return text_or(status.find("notice")); }

 private:
  SchedulerChannel channel_;

  std::string own_answer(const PendingRequest& p, std::vector<float>& samples) {
    const json::Value& w = p.work;
    if (p.kind == "extract") {
      const int64_t start = w.find("start")->as_i64();
      const int64_t end = std::min({w.find("end")->as_i64(), audio->length_ms(), audio_cut_ms});
      const size_t frame = audio->channels;
      auto index = [&](int64_t ms) {
        return std::min(static_cast<size_t>(std::max<int64_t>(ms, 0)) * audio->rate / 1000 * frame,
                        audio->samples.size());
      };
      const size_t from = index(start);
      const size_t to = std::max(from, index(end));
      samples.assign(audio->samples.begin() + static_cast<std::ptrdiff_t>(from),
                     audio->samples.begin() + static_cast<std::ptrdiff_t>(to));
      return "{\"kind\":\"audio\",\"end\":" + std::to_string(end) + ",\"rate\":" + std::to_string(audio->rate) +
             ",\"channels\":" + std::to_string(audio->channels) + "}";
    }
    if (p.kind == "recognize") {
      const int64_t start = w.find("start")->as_i64();
      const int64_t end = start + w.find("duration")->as_i64();
      const std::vector<float> heard = channel_.take_samples(p.id);
      EXPECT_EQ(static_cast<int64_t>(heard.size()), (end - start) * 16) << "the samples of the window";
      ++recognized_windows;
      std::string doc = "{\"kind\":\"recognized\",\"segments\":[";
      bool first = true;
      for (Utterance& u : speech) {
        if (u.end <= start || u.start >= end) continue;
        doc += first ? "" : ",";
        doc += "{\"startMs\":" + std::to_string(u.start) + ",\"endMs\":" + std::to_string(u.end) + ",\"text\":";
        json::write_string(doc, u.again.empty() || !u.heard ? u.text : u.again);
        doc += first ? ",\"detectedLanguage\":\"en\"}" : "}";
        u.heard = true;
        first = false;
      }
      return doc + "]}";
    }
    if (p.kind == "translate") {
      std::string doc = "{\"kind\":\"translated\",\"values\":{";
      bool first = true;
      for (const auto& c : w.find("cues")->as_array()) {
        doc += first ? "" : ",";
        doc += "\"" + c.find("id")->number_text() + "\":";
        json::write_string(doc, "T:" + c.find("text")->as_string());
        first = false;
      }
      return doc + "}}";
    }
    if (p.kind == "load") {
      auto it = cache.find(w.find("key")->as_string() + "|" + w.find("variant")->as_string());
      return it == cache.end() ? std::string("{\"kind\":\"cache\",\"cues\":null}")
                               : "{\"kind\":\"cache\",\"cues\":" + it->second + "}";
    }
    if (p.kind == "save") {
      cache[w.find("key")->as_string() + "|" + w.find("variant")->as_string()] = json::write(*w.find("cues"));
      return "{\"kind\":\"saved\",\"ok\":true}";
    }
    if (p.kind == "readText") {
      const json::Value* s = w.find("start");
      const json::Value* e = w.find("end");
      std::vector<Cue> cues;
      for (const Cue& c : track)
        if ((s->is_null() || c.end_ms > s->as_i64()) && (e->is_null() || c.start_ms < e->as_i64())) cues.push_back(c);
      return "{\"kind\":\"text\",\"cues\":" + cues_json(cues) + "}";
    }
    ADD_FAILURE() << "unknown request " << p.kind;
    return "{\"kind\":\"failed\"}";
  }
};

}  // namespace zandrel::testing_host

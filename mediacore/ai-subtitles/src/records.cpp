#include "zandrel/ai_subtitles/records.h"

#include <charconv>
#include <limits>

#include "zandrel/shared/json.h"

namespace zandrel {

namespace {

using json::JsonError;
using json::Value;

json::ParseOptions strict() {
  json::ParseOptions o;
  o.allow_duplicate_keys = false;
  return o;
}

const std::vector<json::Member>& object_of(const Value& v) { return v.as_object(); }

// The member, or null when absent (the reader has already refused repeated names).
const Value* member(const Value& obj, std::string_view key) {
  for (const auto& m : object_of(obj))
    if (m.first == key) return &m.second;
  return nullptr;
}

const Value& required(const Value& obj, std::string_view key) {
  const Value* v = member(obj, key);
  if (!v) throw JsonError("missing field `" + std::string(key) + "`", obj.line(), obj.column());
  return *v;
}

// Absent and null both mean none.
const Value* optional(const Value& obj, std::string_view key) {
  const Value* v = member(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

std::optional<std::string> optional_text(const Value& obj, std::string_view key) {
  const Value* v = optional(obj, key);
  if (!v) return std::nullopt;
  return v->as_string();
}

std::optional<int64_t> optional_i64(const Value& obj, std::string_view key) {
  const Value* v = optional(obj, key);
  if (!v) return std::nullopt;
  return v->as_i64();
}

const std::string& kind_of(const Value& obj) { return required(obj, "kind").as_string(); }

[[noreturn]] void unknown_variant(const Value& obj, const std::string& kind) {
  const Value& k = required(obj, "kind");
  throw JsonError("unknown variant `" + kind + "`", k.line(), k.column());
}

Segment read_segment(const Value& v) {
  object_of(v);
  Segment s;
  s.start_ms = required(v, "startMs").as_i64();
  s.end_ms = required(v, "endMs").as_i64();
  s.text = required(v, "text").as_string();
  s.detected_language = optional_text(v, "detectedLanguage");
  return s;
}

std::vector<Cue> read_cue_list(const Value& v) {
  std::vector<Cue> cues;
  cues.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) cues.push_back(read_cue(item));
  return cues;
}

std::vector<Segment> read_segment_list(const Value& v) {
  std::vector<Segment> out;
  out.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) out.push_back(read_segment(item));
  return out;
}

std::vector<std::pair<std::string, std::string>> read_id_text_object(const Value& v) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(v.as_object().size());
  for (const auto& m : v.as_object()) out.emplace_back(m.first, m.second.as_string());
  return out;
}

Playback read_playback(const Value& v) {
  object_of(v);
  Playback p;
  p.revision = required(v, "revision").as_u64();
  p.position = required(v, "position").as_i64();
  p.duration = optional_i64(v, "duration");
  p.seeking = required(v, "seeking").as_bool();
  p.ready = required(v, "ready").as_bool();
  p.ended = required(v, "ended").as_bool();
  p.now = required(v, "now").as_u64();
  return p;
}

Job read_job(const Value& v) {
  object_of(v);
  Job j;
  if (const Value* m = optional(v, "mode")) {
    const std::string& s = m->as_string();
    if (s == "live")
      j.mode = JobMode::Live;
    else if (s == "offline")
      j.mode = JobMode::Offline;
    else
      throw JsonError("unknown variant `" + s + "`, expected `live` or `offline`", m->line(), m->column());
  }
  j.cache_key = optional_text(v, "cacheKey");
  j.language = optional_text(v, "language");
  j.target = optional_text(v, "target");
  j.force = required(v, "force").as_bool();
  j.recognize = required(v, "recognize").as_bool();
  j.translate = required(v, "translate").as_bool();
  j.persist = required(v, "persist").as_bool();
  return j;
}

Reply read_reply(const Value& v) {
  object_of(v);
  Reply r;
  const std::string& kind = kind_of(v);
  if (kind == "cache") {
    r.kind = Reply::Kind::Cache;
    if (const Value* c = optional(v, "cues")) r.cues = read_cue_list(*c);
  } else if (kind == "saved") {
    r.kind = Reply::Kind::Saved;
    r.ok = required(v, "ok").as_bool();
  } else if (kind == "text") {
    r.kind = Reply::Kind::Text;
    r.cues = read_cue_list(required(v, "cues"));
  } else if (kind == "audio") {
    r.kind = Reply::Kind::Audio;
    r.end = required(v, "end").as_i64();
    r.rate = static_cast<uint32_t>(required(v, "rate").as_u64(std::numeric_limits<uint32_t>::max()));
    r.channels = static_cast<uint16_t>(required(v, "channels").as_u64(std::numeric_limits<uint16_t>::max()));
  } else if (kind == "recognized") {
    r.kind = Reply::Kind::Recognized;
    if (const Value* s = optional(v, "segments")) r.segments = read_segment_list(*s);
  } else if (kind == "translated") {
    r.kind = Reply::Kind::Translated;
    r.values = read_id_text_object(required(v, "values"));
  } else if (kind == "failed") {
    r.kind = Reply::Kind::Failed;
  } else {
    unknown_variant(v, kind);
  }
  return r;
}

void write_opt_text(std::string& out, const std::optional<std::string>& s) {
  if (s)
    json::write_string(out, *s);
  else
    out += "null";
}

void write_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void write_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void write_opt_int(std::string& out, const std::optional<int64_t>& v) {
  if (v)
    write_int(out, *v);
  else
    out += "null";
}

struct WorkWriter {
  std::string& out;
  void operator()(const work::Load& w) {
    out += "{\"kind\":\"load\",\"key\":";
    json::write_string(out, w.key);
    out += ",\"variant\":";
    json::write_string(out, w.variant);
    out += '}';
  }
  void operator()(const work::Save& w) {
    out += "{\"kind\":\"save\",\"key\":";
    json::write_string(out, w.key);
    out += ",\"variant\":";
    json::write_string(out, w.variant);
    out += ",\"cues\":";
    write_cues(out, w.cues);
    out += '}';
  }
  void operator()(const work::ReadText& w) {
    out += "{\"kind\":\"readText\",\"track\":";
    write_int(out, w.track);
    out += ",\"start\":";
    write_opt_int(out, w.start);
    out += ",\"end\":";
    write_opt_int(out, w.end);
    out += '}';
  }
  void operator()(const work::Extract& w) {
    out += "{\"kind\":\"extract\",\"start\":";
    write_int(out, w.start);
    out += ",\"end\":";
    write_int(out, w.end);
    out += '}';
  }
  void operator()(const work::Recognize& w) {
    out += "{\"kind\":\"recognize\",\"start\":";
    write_int(out, w.start);
    out += ",\"duration\":";
    write_int(out, w.duration);
    out += ",\"language\":";
    write_opt_text(out, w.language);
    out += '}';
  }
  void operator()(const work::Translate& w) {
    out += "{\"kind\":\"translate\",\"cues\":";
    write_cues(out, w.cues);
    out += ",\"language\":";
    write_opt_text(out, w.language);
    out += ",\"target\":";
    json::write_string(out, w.target);
    out += '}';
  }
};

struct EffectWriter {
  std::string& out;
  void operator()(const effect::Request& e) {
    out += "{\"kind\":\"request\",\"request\":{\"run\":";
    write_uint(out, e.run);
    out += ",\"revision\":";
    write_uint(out, e.revision);
    out += ",\"id\":";
    write_uint(out, e.id);
    out += ",\"work\":";
    std::visit(WorkWriter{out}, e.work);
    out += "}}";
  }
  void operator()(const effect::Cancel& e) {
    out += "{\"kind\":\"cancel\",\"id\":";
    write_uint(out, e.id);
    out += '}';
  }
  void operator()(const effect::Clear&) { out += "{\"kind\":\"clear\"}"; }
  void operator()(const effect::Publish& e) {
    out += "{\"kind\":\"publish\",\"cues\":";
    write_cues(out, e.cues);
    out += ",\"language\":";
    write_opt_text(out, e.language);
    out += e.select ? ",\"select\":true}" : ",\"select\":false}";
  }
};

}  // namespace

Cue read_cue(const Value& v) {
  object_of(v);
  Cue c;
  c.id = required(v, "id").as_u64();
  c.start_ms = required(v, "startMs").as_i64();
  c.end_ms = required(v, "endMs").as_i64();
  c.text = required(v, "text").as_string();
  c.translated_text = optional_text(v, "translatedText");
  c.is_final = required(v, "isFinal").as_bool();
  return c;
}

Update read_update(std::string_view text) {
  const Value doc = json::parse(text, strict());
  object_of(doc);
  Update u;
  const std::string& kind = kind_of(doc);
  if (kind == "observe") {
    u.kind = Update::Kind::Observe;
    u.playback = read_playback(required(doc, "playback"));
  } else if (kind == "start" || kind == "startText") {
    u.kind = kind == "start" ? Update::Kind::Start : Update::Kind::StartText;
    u.playback = read_playback(required(doc, "playback"));
    u.job = read_job(required(doc, "job"));
    if (u.kind == Update::Kind::StartText) u.track = required(doc, "track").as_i64();
  } else if (kind == "reply") {
    u.kind = Update::Kind::Reply;
    u.playback = read_playback(required(doc, "playback"));
    u.run = required(doc, "run").as_u64();
    u.revision = required(doc, "revision").as_u64();
    u.id = required(doc, "id").as_u64();
    u.reply = read_reply(required(doc, "reply"));
  } else if (kind == "cancel") {
    u.kind = Update::Kind::Cancel;
    u.playback = read_playback(required(doc, "playback"));
  } else if (kind == "mediaChange") {
    u.kind = Update::Kind::MediaChange;
  } else {
    unknown_variant(doc, kind);
  }
  return u;
}

std::vector<Cue> read_cues(std::string_view text) { return read_cue_list(json::parse(text, strict())); }
std::vector<Segment> read_segments(std::string_view text) { return read_segment_list(json::parse(text, strict())); }
std::vector<std::pair<std::string, std::string>> read_id_texts(std::string_view text) {
  return read_id_text_object(json::parse(text, strict()));
}

std::optional<int64_t> parse_cue_id_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  bool negative = false;
  if (name[0] == '+' || name[0] == '-') {
    negative = name[0] == '-';
    name.remove_prefix(1);
  }
  if (name.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    if (magnitude > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    if (magnitude > uint64_t(1) << 63) return std::nullopt;
  }
  if (negative)
    return magnitude == uint64_t(1) << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

void write_cue(std::string& out, const Cue& c) {
  out += "{\"id\":";
  write_uint(out, c.id);
  out += ",\"startMs\":";
  write_int(out, c.start_ms);
  out += ",\"endMs\":";
  write_int(out, c.end_ms);
  out += ",\"text\":";
  json::write_string(out, c.text);
  out += ",\"translatedText\":";
  write_opt_text(out, c.translated_text);
  out += c.is_final ? ",\"isFinal\":true}" : ",\"isFinal\":false}";
}

void write_cues(std::string& out, const std::vector<Cue>& cues) {
  out += '[';
  for (size_t i = 0; i < cues.size(); ++i) {
    if (i) out += ',';
    write_cue(out, cues[i]);
  }
  out += ']';
}

std::string write_cues(const std::vector<Cue>& cues) {
  std::string out;
  write_cues(out, cues);
  return out;
}

const char* job_state_name(JobState s) {
  switch (s) {
    case JobState::Idle:
      return "idle";
    case JobState::LoadingCache:
      return "loadingCache";
    case JobState::Running:
      return "running";
    case JobState::Completed:
      return "completed";
    case JobState::Cancelled:
      return "cancelled";
    case JobState::Failed:
      return "failed";
  }
  return "idle";
}

const char* notice_name(NoticeKind n) {
  switch (n) {
    case NoticeKind::OpenMedia:
      return "openMedia";
    case NoticeKind::ConfigureEngine:
      return "configureEngine";
    case NoticeKind::UnknownDuration:
      return "unknownDuration";
    case NoticeKind::Recognition:
      return "recognition";
    case NoticeKind::InvalidAudio:
      return "invalidAudio";
    case NoticeKind::ReadText:
      return "readText";
    case NoticeKind::Translation:
      return "translation";
    case NoticeKind::CacheRead:
      return "cacheRead";
    case NoticeKind::CacheWrite:
      return "cacheWrite";
  }
  return "translation";
}

void write_status(std::string& out, const SchedulerStatus& s) {
  out += "{\"state\":\"";
  out += job_state_name(s.state);
  out += "\",\"mode\":";
  out += !s.mode ? "null" : *s.mode == JobMode::Live ? "\"live\"" : "\"offline\"";
  out += ",\"processed\":";
  write_int(out, s.processed);
  out += ",\"duration\":";
  write_opt_int(out, s.duration);
  out += s.restored ? ",\"restored\":true,\"notice\":" : ",\"restored\":false,\"notice\":";
  if (s.notice) {
    out += '"';
    out += notice_name(*s.notice);
    out += '"';
  } else {
    out += "null";
  }
  out += '}';
}

void write_effect(std::string& out, const Effect& e) { std::visit(EffectWriter{out}, e); }

std::string write_result(const SchedulerStatus& status, const std::optional<std::string>& language,
                         const std::vector<Effect>& effects) {
  std::string out;
  out.reserve(256);
  out += "{\"status\":";
  write_status(out, status);
  out += ",\"language\":";
  write_opt_text(out, language);
  out += ",\"effects\":[";
  for (size_t i = 0; i < effects.size(); ++i) {
    if (i) out += ',';
    write_effect(out, effects[i]);
  }
  out += "]}";
  return out;
}

}  // namespace zandrel

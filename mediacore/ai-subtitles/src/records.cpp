#include "zandrel/ai_subtitles/records.h"

#include <array>
#include <charconv>
#include <limits>
#include <unordered_set>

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

// The member, or null when absent; a name given twice is refused whatever the parse allowed.
const Value* member(const Value& obj, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& m : object_of(obj)) {
    if (m.first != key) continue;
    if (found) throw JsonError("duplicate field `" + std::string(key) + "`", m.second.line(), m.second.column());
    found = &m.second;
  }
  return found;
}

const Value& required(const Value& obj, std::string_view key) {
  const Value* v = member(obj, key);
  if (!v) throw JsonError("missing field `" + std::string(key) + "`", obj.line(), obj.column());
  return *v;
}

std::vector<std::pair<std::string, std::string>> read_id_text_object(const Value& v) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(v.as_object().size());
  for (const auto& m : v.as_object()) out.emplace_back(m.first, m.second.as_string());
  return out;
}

[[noreturn]] void fail_at(const Value& v, const std::string& message) {
  throw JsonError(message, v.line(), v.column());
}

template <size_t N>
using Names = std::array<std::string_view, N>;
template <size_t N>
using Fields = std::array<const Value*, N>;

// An object's members by name: unknown names are skipped, a known name given twice refused.
template <size_t N>
Fields<N> named_fields(const Value& obj, const Names<N>& names) {
  Fields<N> out{};
  for (const auto& m : object_of(obj)) {
    for (size_t i = 0; i < N; ++i) {
      if (m.first != names[i]) continue;
      if (out[i]) fail_at(m.second, "duplicate field `" + std::string(names[i]) + "`");
      out[i] = &m.second;
      break;
    }
  }
  return out;
}

// The positional form: exactly `N` values from `skip` on, optional ones as null.
template <size_t N>
Fields<N> positional_fields(const Value& arr, size_t skip) {
  const auto& items = arr.as_array();
  if (items.size() != N + skip)
    fail_at(arr, "invalid length " + std::to_string(items.size()) + ", expected " + std::to_string(N + skip));
  Fields<N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = &items[skip + i];
  return out;
}

// A record given as an object or as the array of all its members in declaration order.
template <size_t N>
Fields<N> record_fields(const Value& v, const Names<N>& names) {
  if (v.kind() == Value::Kind::Array) return positional_fields<N>(v, 0);
  return named_fields(v, names);
}

// The tag of a tagged record: its one "kind" member, or the first element of its array form.
const std::string& tag_of(const Value& v) {
  if (v.kind() == Value::Kind::Array) {
    if (v.as_array().empty()) fail_at(v, "an empty array has no `kind`");
    return v.as_array().front().as_string();
  }
  return required(v, "kind").as_string();
}

// The members of a tagged record's variant ("kind" is never one of them).
template <size_t N>
Fields<N> variant_fields(const Value& v, const Names<N>& names) {
  if (v.kind() == Value::Kind::Array) return positional_fields<N>(v, 1);
  return named_fields(v, names);
}

const Value& need(const Value* field, std::string_view name, const Value& record) {
  if (!field) fail_at(record, "missing field `" + std::string(name) + "`");
  return *field;
}

// Absent and null both mean none.
const Value* given(const Value* field) { return field && !field->is_null() ? field : nullptr; }

std::optional<std::string> given_text(const Value* field) {
  if (const Value* v = given(field)) return v->as_string();
  return std::nullopt;
}

JobMode mode_named(std::string_view name, const Value& at) {
  if (name == "live") return JobMode::Live;
  if (name == "offline") return JobMode::Offline;
  fail_at(at, "unknown variant `" + std::string(name) + "`, expected `live` or `offline`");
}

// "live", "offline" or null; or an object whose single member names the mode and holds null or {}.
std::optional<JobMode> read_mode(const Value* field) {
  const Value* v = given(field);
  if (!v) return std::nullopt;
  if (v->kind() != Value::Kind::Object) return mode_named(v->as_string(), *v);
  const auto& members = v->as_object();
  if (members.size() != 1) fail_at(*v, "a mode object holds exactly one member");
  const Value& inner = members.front().second;
  if (!inner.is_null() && !(inner.kind() == Value::Kind::Object && inner.as_object().empty()))
    fail_at(inner, "a mode carries no value");
  return mode_named(members.front().first, *v);
}

constexpr Names<4> kSegmentNames = {"startMs", "endMs", "text", "detectedLanguage"};

Segment read_recognized_segment(const Value& v) {
  const auto f = record_fields(v, kSegmentNames);
  auto field = [&](size_t i) -> const Value& { return need(f[i], kSegmentNames[i], v); };
  Segment s;
  s.start_ms = field(0).as_i64();
  s.end_ms = field(1).as_i64();
  s.text = field(2).as_string();
  s.detected_language = given_text(f[3]);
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
  for (const auto& item : v.as_array()) out.push_back(read_recognized_segment(item));
  return out;
}

// A list of records: repeated names are judged by the record readers (unknown ones may repeat).
Value parse_record_list(std::string_view text) {
  json::ParseOptions options;
  options.allow_duplicate_keys = true;
  return json::parse(text, options);
}

constexpr Names<7> kPlaybackNames = {"revision", "position", "duration", "seeking", "ready", "ended", "now"};

Playback read_playback(const Value& v) {
  const auto f = record_fields(v, kPlaybackNames);
  auto field = [&](size_t i) -> const Value& { return need(f[i], kPlaybackNames[i], v); };
  Playback p;
  p.revision = field(0).as_u64();
  p.position = field(1).as_i64();
  if (const Value* d = given(f[2])) p.duration = d->as_i64();
  p.seeking = field(3).as_bool();
  p.ready = field(4).as_bool();
  p.ended = field(5).as_bool();
  p.now = field(6).as_u64();
  return p;
}

constexpr Names<8> kJobNames = {"mode", "cacheKey", "language", "target", "force", "recognize", "translate", "persist"};

Job read_job(const Value& v) {
  const auto f = record_fields(v, kJobNames);
  auto field = [&](size_t i) -> const Value& { return need(f[i], kJobNames[i], v); };
  Job j;
  j.mode = read_mode(f[0]);
  j.cache_key = given_text(f[1]);
  j.language = given_text(f[2]);
  j.target = given_text(f[3]);
  j.force = field(4).as_bool();
  j.recognize = field(5).as_bool();
  j.translate = field(6).as_bool();
  j.persist = field(7).as_bool();
  return j;
}

// Translations by cue id name; a name given twice keeps its last value (at its last place).
std::vector<std::pair<std::string, std::string>> read_values(const Value& v) {
  const auto& members = v.as_object();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(members.size());
  for (const auto& m : members) out.emplace_back(m.first, m.second.as_string());
  if (out.size() < 2) return out;
  std::unordered_set<std::string_view> later;
  std::vector<bool> keep(out.size());
  for (size_t i = out.size(); i-- > 0;) keep[i] = later.insert(out[i].first).second;
  if (later.size() == out.size()) return out;
  std::vector<std::pair<std::string, std::string>> kept;
  kept.reserve(later.size());
  for (size_t i = 0; i < out.size(); ++i)
    if (keep[i]) kept.push_back(std::move(out[i]));
  return kept;
}

Reply read_reply(const Value& v) {
  Reply r;
  const std::string& kind = tag_of(v);
  if (kind == "cache") {
    r.kind = Reply::Kind::Cache;
    const auto f = variant_fields(v, Names<1>{"cues"});
    if (const Value* c = given(f[0])) r.cues = read_cue_list(*c);
  } else if (kind == "saved") {
    r.kind = Reply::Kind::Saved;
    const auto f = variant_fields(v, Names<1>{"ok"});
    r.ok = need(f[0], "ok", v).as_bool();
  } else if (kind == "text") {
    r.kind = Reply::Kind::Text;
    const auto f = variant_fields(v, Names<1>{"cues"});
    r.cues = read_cue_list(need(f[0], "cues", v));
  } else if (kind == "audio") {
    r.kind = Reply::Kind::Audio;
    const auto f = variant_fields(v, Names<3>{"end", "rate", "channels"});
    r.end = need(f[0], "end", v).as_i64();
    r.rate = static_cast<uint32_t>(need(f[1], "rate", v).as_u64(std::numeric_limits<uint32_t>::max()));
    r.channels = static_cast<uint16_t>(need(f[2], "channels", v).as_u64(std::numeric_limits<uint16_t>::max()));
  } else if (kind == "recognized") {
    r.kind = Reply::Kind::Recognized;
    const auto f = variant_fields(v, Names<1>{"segments"});
    if (const Value* s = given(f[0])) r.segments = read_segment_list(*s);
  } else if (kind == "translated") {
    r.kind = Reply::Kind::Translated;
    const auto f = variant_fields(v, Names<1>{"values"});
    r.values = read_values(need(f[0], "values", v));
  } else if (kind == "failed") {
    r.kind = Reply::Kind::Failed;
    variant_fields(v, Names<0>{});
  } else {
    fail_at(v, "unknown variant `" + kind + "`");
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
  static constexpr Names<6> kNames = {"id", "startMs", "endMs", "text", "translatedText", "isFinal"};
  const auto f = record_fields(v, kNames);
  auto field = [&](size_t i) -> const Value& { return need(f[i], kNames[i], v); };
  Cue c;
  c.id = field(0).as_u64();
  c.start_ms = field(1).as_i64();
  c.end_ms = field(2).as_i64();
  c.text = field(3).as_string();
  c.translated_text = given_text(f[4]);
  c.is_final = field(5).as_bool();
  return c;
}

Update read_update(std::string_view text) {
  // Repeated names are judged by each reader: a translation's names may repeat, members may not.
  json::ParseOptions options;
  options.allow_duplicate_keys = true;
  const Value doc = json::parse(text, options);
  Update u;
  const std::string& kind = tag_of(doc);
  if (kind == "observe" || kind == "cancel") {
    u.kind = kind == "observe" ? Update::Kind::Observe : Update::Kind::Cancel;
    const auto f = variant_fields(doc, Names<1>{"playback"});
    u.playback = read_playback(need(f[0], "playback", doc));
  } else if (kind == "start") {
    u.kind = Update::Kind::Start;
    const auto f = variant_fields(doc, Names<2>{"playback", "job"});
    u.playback = read_playback(need(f[0], "playback", doc));
    u.job = read_job(need(f[1], "job", doc));
  } else if (kind == "startText") {
    u.kind = Update::Kind::StartText;
    const auto f = variant_fields(doc, Names<3>{"playback", "job", "track"});
    u.playback = read_playback(need(f[0], "playback", doc));
    u.job = read_job(need(f[1], "job", doc));
    u.track = need(f[2], "track", doc).as_i64();
  } else if (kind == "reply") {
    u.kind = Update::Kind::Reply;
    constexpr Names<5> names = {"playback", "run", "revision", "id", "reply"};
    const auto f = variant_fields(doc, names);
    u.playback = read_playback(need(f[0], names[0], doc));
    u.run = need(f[1], names[1], doc).as_u64();
    u.revision = need(f[2], names[2], doc).as_u64();
    u.id = need(f[3], names[3], doc).as_u64();
    u.reply = read_reply(need(f[4], names[4], doc));
  } else if (kind == "mediaChange") {
    u.kind = Update::Kind::MediaChange;
    // Whatever else the object holds is skipped unread; the array form holds the tag alone.
    if (doc.kind() == Value::Kind::Array) positional_fields<0>(doc, 1);
  } else {
    fail_at(doc, "unknown variant `" + kind + "`");
  }
  return u;
}

std::vector<Cue> read_cues(std::string_view text) { return read_cue_list(parse_record_list(text)); }
std::vector<Segment> read_segments(std::string_view text) { return read_segment_list(parse_record_list(text)); }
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

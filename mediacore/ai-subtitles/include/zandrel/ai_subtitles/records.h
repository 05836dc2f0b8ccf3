#pragma once
// The records the host and the AI scheduler exchange, and their JSON forms: the host's Update
// (read strictly: a repeated member, a value out of range, a fraction or an unknown "kind"
// rejects the whole document) and the result document with its status and effects (written
// compactly, members in fixed order).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zandrel/shared/subtitle_cue.h"

namespace zandrel {

namespace json {
class Value;
}

struct Segment {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string text;
  std::optional<std::string> detected_language;
  bool operator==(const Segment&) const = default;
};

struct Playback {
  uint64_t revision = 0;
  int64_t position = 0;
  std::optional<int64_t> duration;  // as given; none, zero or negative mean no duration
  bool seeking = false;
  bool ready = false;
  bool ended = false;
  uint64_t now = 0;
  bool operator==(const Playback&) const = default;
};

enum class JobMode { Live, Offline };

struct Job {
  std::optional<JobMode> mode;
  std::optional<std::string> cache_key;
  std::optional<std::string> language;
  std::optional<std::string> target;
  bool force = false;
  bool recognize = false;
  bool translate = false;
  bool persist = false;
  bool operator==(const Job&) const = default;
};

struct Reply {
  enum class Kind { Cache, Saved, Text, Audio, Recognized, Translated, Failed };
  Kind kind = Kind::Failed;
  std::optional<std::vector<Cue>> cues;  // cache (optional), text (required)
  bool ok = false;                       // saved
  int64_t end = 0;                       // audio
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::optional<std::vector<Segment>> segments;             // recognized
  std::vector<std::pair<std::string, std::string>> values;  // translated: cue id name -> text
  bool operator==(const Reply&) const = default;
};

struct Update {
  enum class Kind { Observe, Start, StartText, Reply, Cancel, MediaChange };
  Kind kind = Kind::MediaChange;
  Playback playback;
  Job job;
  int64_t track = 0;
  uint64_t run = 0;
  uint64_t revision = 0;
  uint64_t id = 0;
  Reply reply;
  bool operator==(const Update&) const = default;
};

enum class JobState { Idle, LoadingCache, Running, Completed, Cancelled, Failed };
enum class NoticeKind {
  OpenMedia,
  ConfigureEngine,
  UnknownDuration,
  Recognition,
  InvalidAudio,
  ReadText,
  Translation,
  CacheRead,
  CacheWrite
};

struct SchedulerStatus {
  std::optional<int64_t> duration;
  int64_t processed = 0;
  bool restored = false;
  std::optional<JobMode> mode;
  JobState state = JobState::Idle;
  std::optional<NoticeKind> notice;
  bool operator==(const SchedulerStatus&) const = default;
};

namespace work {
struct Load {
  std::string key, variant;
  bool operator==(const Load&) const = default;
};
struct Save {
  std::string key, variant;
  std::vector<Cue> cues;
  bool operator==(const Save&) const = default;
};
struct ReadText {
  int64_t track = 0;
  std::optional<int64_t> start, end;
  bool operator==(const ReadText&) const = default;
};
struct Extract {
  int64_t start = 0, end = 0;
  bool operator==(const Extract&) const = default;
};
struct Recognize {
  int64_t start = 0, duration = 0;
  std::optional<std::string> language;
  bool operator==(const Recognize&) const = default;
};
struct Translate {
  std::optional<std::string> language;
  std::vector<Cue> cues;
  std::string target;
  bool operator==(const Translate&) const = default;
};
}  // namespace work
using Work = std::variant<work::Load, work::Save, work::ReadText, work::Extract, work::Recognize, work::Translate>;

namespace effect {
struct Request {
  Work work;
  uint64_t run = 0, revision = 0, id = 0;
  bool operator==(const Request&) const = default;
};
struct Cancel {
  uint64_t id = 0;
  bool operator==(const Cancel&) const = default;
};
struct Clear {
  bool operator==(const Clear&) const = default;
};
struct Publish {
  std::vector<Cue> cues;
  std::optional<std::string> language;
  bool select = false;
  bool operator==(const Publish&) const = default;
};
}  // namespace effect
using Effect = std::variant<effect::Request, effect::Cancel, effect::Clear, effect::Publish>;

// Reading. Each throws json::JsonError on any fault; nothing partial is returned.
Update read_update(std::string_view text);
// JSON arrays of cues or segments; each record is an object (a known member at most once, unknown
// ones skipped however often) or the array of all its member values in declaration order.
std::vector<Cue> read_cues(std::string_view text);
std::vector<Segment> read_segments(std::string_view text);
// A JSON object whose member names are decimal cue ids, values texts (order kept).
std::vector<std::pair<std::string, std::string>> read_id_texts(std::string_view text);
Cue read_cue(const json::Value& v);

// Writing, compact, in the fixed member orders.
void write_cue(std::string& out, const Cue& cue);
void write_cues(std::string& out, const std::vector<Cue>& cues);
std::string write_cues(const std::vector<Cue>& cues);
void write_status(std::string& out, const SchedulerStatus& status);
void write_effect(std::string& out, const Effect& effect);
// {"status":…,"language":…,"effects":[…]}
std::string write_result(const SchedulerStatus& status, const std::optional<std::string>& language,
                         const std::vector<Effect>& effects);

// Signed decimal with at most one leading sign, within 64 bits; none otherwise.
std::optional<int64_t> parse_cue_id_name(std::string_view name);

const char* job_state_name(JobState s);
const char* notice_name(NoticeKind n);

}  // namespace zandrel

#pragma once
// The AI subtitle scheduler: a state machine without I/O. The host hands it one Update at a
// time and receives the status, the detected language and the effects: requests for work the
// host performs (load, save, readText, extract, recognize, translate), cancels of requests no
// longer wanted, clear and publish. Replies are matched to their requests by run, revision and
// id, never by time. Not thread-safe: the exported object holds it behind one lock.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zandrel/ai_subtitles/ai_error.h"
#include "zandrel/ai_subtitles/coverage.h"
#include "zandrel/ai_subtitles/cue_index.h"
#include "zandrel/ai_subtitles/records.h"

namespace zandrel {

class Scheduler {
 public:
  // `config` as normalize_window_config returns it.
  explicit Scheduler(WindowConfig config);

  // Reads the payload as an Update and dispatches it; the result document, or
  // InvalidConfiguration with the scheduler untouched. Samples go only to a reply.
  std::variant<std::string, AiBridgeError> apply(std::string_view payload, std::vector<float> samples = {});
  // The dispatch of one read Update; the effects wait in effects() / take_effects().
  void apply(Update update, std::vector<float> samples = {});

  void observe(const Playback& playback);
  void start(const Job& job, const Playback& playback);
  void start_text(const Job& job, const Playback& playback, int64_t track);
  void cancel();
  void reset();
  void apply_reply(uint64_t run, uint64_t revision, uint64_t id, Reply reply, std::vector<float> samples);
  // The audio held for the recognize request `id` (moved out), or nothing.
  std::vector<float> take_run_samples(uint64_t id);

  const SchedulerStatus& status() const { return status_; }
  const std::optional<std::string>& language() const { return language_; }
  std::vector<Effect> take_effects();
  const CueIndex& cues() const { return cues_; }
  const Coverage& coverage() const { return coverage_; }

 private:
  enum class TrackRead { None, Requested, Done };
  enum class WindowPhase { None, Extracting, Recognizing };
  struct PendingTranslation {
    uint64_t id;
    std::vector<uint64_t> cue_ids;
  };
  struct HeldSamples {
    uint64_t id;
    std::vector<float> samples;
  };

  bool has_duration() const { return playback_.duration && *playback_.duration > 0; }
  bool text_job() const { return track_read_ != TrackRead::None; }
  uint64_t push_request(Work work);
  void push_cancel(uint64_t id);
  void fail(NoticeKind notice);
  void abort();
  void start_job(const Job& job, const Playback& playback, bool text, int64_t track);
  void begin_recognition();
  void plan_next_window();
  void plan_text_window();
  void plan_translation();
  void publish(std::vector<Cue> cues);
  void finish();
  void recount_text_status();
  void ingest_window(int64_t start, int64_t end, int64_t audio_end, std::vector<Segment> segments);
  void on_load_reply(Reply& reply);
  void on_cache_miss();
  void on_save_reply(const Reply& reply);
  void on_whole_track(Reply& reply);
  void on_text_window(Reply& reply);
  void on_window_reply(Reply& reply, std::vector<float>& samples);
  void on_translation_reply(Reply& reply);

  WindowConfig config_;
  Playback playback_;
  std::optional<uint64_t> bound_revision_;
  SchedulerStatus status_;
  std::optional<uint64_t> cache_request_;
  TrackRead track_read_ = TrackRead::None;
  uint64_t track_read_id_ = 0;
  std::optional<uint64_t> track_window_request_;
  int64_t track_number_ = 0;
  int64_t track_anchor_ = -1;
  int64_t window_start_ = 0;
  int64_t window_end_ = 0;
  uint64_t window_request_ = 0;
  WindowPhase window_phase_ = WindowPhase::None;
  int64_t audio_end_ = 0;
  CueIndex cues_;
  Coverage coverage_;
  std::deque<std::vector<Cue>> translation_batches_;
  std::vector<Effect> effects_;
  std::optional<std::string> language_;
  std::optional<PendingTranslation> translation_request_;
  std::optional<HeldSamples> held_samples_;
  std::optional<Job> job_;
  uint64_t run_ = 0;
  uint64_t last_request_id_ = 0;
  bool stream_exhausted_ = false;
  bool finished_ = false;
  bool fully_covered_ = false;
  bool save_blocked_ = false;
  bool truncated_ = false;
  bool select_next_publish_ = true;
};

}  // namespace zandrel

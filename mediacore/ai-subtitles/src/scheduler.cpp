#include "zandrel/ai_subtitles/scheduler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "zandrel/ai_subtitles/cache_keys.h"
#include "zandrel/shared/json.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr size_t kBatch = 8;

int64_t to_i64_saturating(uint64_t v) { return v > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(v); }

bool cue_before(const Cue& a, const Cue& b) { return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.id < b.id; }

}  // namespace

Scheduler::Scheduler(WindowConfig config) : config_(config) {}

std::variant<std::string, AiBridgeError> Scheduler::apply(std::string_view payload, std::vector<float> samples) {
  Update update;
  try {
    update = read_update(payload);
  } catch (const json::JsonError&) {
    return AiBridgeError{AiBridgeError::Kind::InvalidConfiguration};
  }
  apply(std::move(update), std::move(samples));
  std::string out = write_result(status_, language_, effects_);
  effects_.clear();
  return out;
}

void Scheduler::apply(Update u, std::vector<float> samples) {
  switch (u.kind) {
    case Update::Kind::Observe:
      observe(u.playback);
      break;
    case Update::Kind::Start:
      start(u.job, u.playback);
      break;
    case Update::Kind::StartText:
      start_text(u.job, u.playback, u.track);
      break;
    case Update::Kind::Reply:
      observe(u.playback);
      apply_reply(u.run, u.revision, u.id, std::move(u.reply), std::move(samples));
      break;
    case Update::Kind::Cancel:
      observe(u.playback);
      cancel();
      break;
    case Update::Kind::MediaChange:
      reset();
      break;
  }
}

std::vector<Effect> Scheduler::take_effects() { return std::exchange(effects_, {}); }

std::vector<float> Scheduler::take_run_samples(uint64_t id) {
  if (!held_samples_ || held_samples_->id != id) return {};
  std::vector<float> out = std::move(held_samples_->samples);
  held_samples_.reset();
  return out;
}

uint64_t Scheduler::push_request(Work work) {
  last_request_id_ += 1;
  effects_.emplace_back(effect::Request{std::move(work), run_, playback_.revision, last_request_id_});
  return last_request_id_;
}

void Scheduler::push_cancel(uint64_t id) { effects_.emplace_back(effect::Cancel{id}); }

// Every failure: the job's unfinished cues are published as final, its work cancelled.
void Scheduler::fail(NoticeKind notice) {
  cancel();
  status_.state = JobState::Failed;
  status_.notice = notice;
}

void Scheduler::abort() {
  run_ += 1;
  if (window_phase_ != WindowPhase::None) {
    push_cancel(window_request_);
    window_phase_ = WindowPhase::None;
  }
  held_samples_.reset();
  if (translation_request_) {
    push_cancel(translation_request_->id);
    translation_request_.reset();
  }
  if (cache_request_) {
    push_cancel(*cache_request_);
    cache_request_.reset();
  }
  if (track_read_ == TrackRead::Requested) push_cancel(track_read_id_);
  if (track_window_request_) {
    push_cancel(*track_window_request_);
    track_window_request_.reset();
  }
  track_read_ = TrackRead::None;
  translation_batches_.clear();
  job_.reset();
}

void Scheduler::cancel() {
  if (!job_) return;
  if (playback_.ready) {
    std::vector<uint64_t> open;
    for (const Cue& c : cues_.cues())
      if (!c.is_final) open.push_back(c.id);
    publish(cues_.finish(open, {}));
  }
  abort();
  status_.state = JobState::Cancelled;
}

void Scheduler::reset() {
  abort();
  bound_revision_.reset();
  cues_ = CueIndex();
  language_.reset();
  status_ = SchedulerStatus{};
}

void Scheduler::observe(const Playback& p) {
  const int64_t old_position = playback_.position;
  const uint64_t old_now = playback_.now;
  const bool old_seeking = playback_.seeking;
  playback_ = p;
  if (bound_revision_ && (p.revision != *bound_revision_ || !p.ready)) {
    reset();
    return;
  }
  if (text_job()) {
    if (status_.state == JobState::Running && p.seeking != old_seeking) plan_text_window();
    return;
  }
  status_.duration = has_duration() ? p.duration : std::nullopt;
  if (status_.state != JobState::Running || status_.mode != JobMode::Live) return;
  const int64_t elapsed = p.now > old_now ? to_i64_saturating(p.now - old_now) : 0;
  const int64_t allowance = std::max<int64_t>(1250, saturating_add(saturating_mul(4, elapsed), 500));
  const int64_t jump = saturating_sub(p.position, old_position);
  const int64_t at = std::max<int64_t>(p.position, 0);
  const bool inside = coverage_.first_uncovered(at) > at;
  const bool seek = (!old_seeking && p.seeking) || ((jump < -500 || jump > allowance) && !inside);
  if (seek) {
    if (window_phase_ != WindowPhase::None) {
      push_cancel(window_request_);
      window_phase_ = WindowPhase::None;
    }
    held_samples_.reset();
    stream_exhausted_ = false;
  }
  plan_next_window();
}

void Scheduler::start(const Job& job, const Playback& playback) { start_job(job, playback, false, 0); }

void Scheduler::start_text(const Job& job, const Playback& playback, int64_t track) {
  start_job(job, playback, true, track);
}

void Scheduler::start_job(const Job& job, const Playback& p, bool text, int64_t track) {
  if (bound_revision_ && (p.revision != *bound_revision_ || !p.ready)) reset();
  playback_ = p;
  // A start that recognises nothing never throws away what is there.
  if (!job.mode && (job_ || !cues_.empty())) return;
  abort();
  status_ = SchedulerStatus{};
  status_.duration = has_duration() ? p.duration : std::nullopt;
  status_.mode = job.mode;
  if (!p.ready) {
    if (job.mode) {
      status_.state = JobState::Failed;
      status_.notice = NoticeKind::OpenMedia;
    }
    return;
  }
  if (bound_revision_ && *bound_revision_ == p.revision) effects_.emplace_back(effect::Clear{});
  bound_revision_ = p.revision;
  cues_ = CueIndex();
  coverage_ = Coverage();
  language_.reset();
  stream_exhausted_ = finished_ = fully_covered_ = save_blocked_ = truncated_ = false;
  select_next_publish_ = true;
  std::optional<std::string> cache_key;
  if (!job.force && job.persist && job.cache_key) cache_key = job.cache_key;
  job_ = job;
  if (text) {
    status_.duration.reset();
    if (job.translate && job.target) {
      status_.state = JobState::Running;
      track_read_id_ = push_request(work::ReadText{track, std::nullopt, std::nullopt});
      track_read_ = TrackRead::Requested;
      track_window_request_.reset();
      track_number_ = track;
      track_anchor_ = -1;
      plan_text_window();
    } else {
      fail(NoticeKind::Translation);
    }
    return;
  }
  if (cache_key) {
    status_.state = JobState::LoadingCache;
    cache_request_ = push_request(work::Load{*cache_key, variant_key(job.language, job.target)});
  } else {
    begin_recognition();
  }
}

void Scheduler::begin_recognition() {
  if (!job_) return;
  if (!job_->mode) {
    status_.state = JobState::Idle;
    job_.reset();
    return;
  }
  if (!job_->recognize) return fail(NoticeKind::ConfigureEngine);
  if (*job_->mode == JobMode::Offline && !has_duration()) return fail(NoticeKind::UnknownDuration);
  if (job_->target && !job_->translate) {
    save_blocked_ = true;
    status_.notice = NoticeKind::Translation;
  }
  status_.state = JobState::Running;
  plan_next_window();
}

void Scheduler::plan_next_window() {
  if (!job_ || !job_->mode || window_phase_ != WindowPhase::None || finished_) return;
  const bool live = *job_->mode == JobMode::Live;
  if (live && playback_.seeking) return;
  const bool known = has_duration();
  const int64_t d = known ? *playback_.duration : 0;
  if (known && coverage_.first_uncovered(0) >= d) {
    finished_ = fully_covered_ = true;
    finish();
    return;
  }
  int64_t anchor = 0, limit = 0, cap = 0;
  if (!live) {
    limit = cap = d;  // no window at all without a duration
  } else {
    anchor = std::clamp<int64_t>(playback_.position, 0, known ? d : kMax);
    const int64_t span = saturating_add(
        saturating_mul(saturating_sub(config_.window, config_.overlap), config_.lookahead), config_.overlap);
    limit = saturating_add(anchor, span);
    if (known) limit = std::min(limit, d);
    cap = known ? d : limit;
  }
  if (!stream_exhausted_) {
    if (auto w = coverage_.next_window(anchor, limit, cap, config_)) {
      window_request_ = push_request(work::Extract{w->start, w->end});
      window_start_ = w->start;
      window_end_ = w->end;
      window_phase_ = WindowPhase::Extracting;
      return;
    }
  }
  if (playback_.ended || (live && !known && stream_exhausted_)) {
    finished_ = true;
    finish();
  }
}

void Scheduler::plan_text_window() {
  if (!text_job()) return;
  if (playback_.seeking) {
    if (translation_request_) {
      push_cancel(translation_request_->id);
      translation_request_.reset();
    }
    if (track_window_request_) {
      push_cancel(*track_window_request_);
      track_window_request_.reset();
    }
    return;
  }
  const int64_t p = std::max<int64_t>(playback_.position, 0);
  if (track_read_ == TrackRead::Requested) {
    const int64_t moved = saturating_sub(p, track_anchor_);
    const bool near = track_window_request_ && moved <= 1000 && moved >= -1000;
    if (!near) {
      if (track_window_request_) push_cancel(*track_window_request_);
      const int64_t from = playback_.position >= 4001 ? playback_.position - 4000 : 0;
      track_window_request_ = push_request(work::ReadText{track_number_, from, saturating_add(p, 25000)});
      track_anchor_ = p;
    }
  }
  if (translation_request_) {
    push_cancel(translation_request_->id);
    translation_request_.reset();
  }
  plan_translation();
}

void Scheduler::plan_translation() {
  if (translation_request_ || status_.state == JobState::LoadingCache || !job_ || !job_->target) return;
  if (text_job() && playback_.seeking) return;
  std::vector<Cue> batch;
  if (!text_job()) {
    if (translation_batches_.empty()) return;
    batch = std::move(translation_batches_.front());
    translation_batches_.pop_front();
  } else {
    // The open cues nearest the position; those already behind it count 10 s further away.
    const int64_t a = std::max<int64_t>(playback_.position, 0);
    struct Ranked {
      int64_t distance;
      const Cue* cue;
    };
    std::vector<Ranked> open;
    for (const Cue& c : cues_.cues()) {
      if (c.is_final) continue;
      int64_t distance = 0;
      if (c.start_ms > a)
        distance = saturating_sub(c.start_ms, a);
      else if (c.end_ms < a)
        distance = saturating_add(saturating_sub(a, c.end_ms), 10000);
      open.push_back({distance, &c});
    }
    auto rank = [](const Ranked& x, const Ranked& y) {
      if (x.distance != y.distance) return x.distance < y.distance;
      return cue_before(*x.cue, *y.cue);
    };
    const size_t take = std::min(open.size(), kBatch);
    std::partial_sort(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(take), open.end(), rank);
    for (size_t i = 0; i < take; ++i) batch.push_back(*open[i].cue);
    std::sort(batch.begin(), batch.end(), cue_before);
  }
  if (batch.empty()) return;
  std::optional<std::string> language = job_->language ? job_->language : language_;
  std::vector<uint64_t> ids;
  ids.reserve(batch.size());
  for (const Cue& c : batch) ids.push_back(c.id);
  const uint64_t id = push_request(work::Translate{std::move(language), std::move(batch), *job_->target});
  translation_request_ = PendingTranslation{id, std::move(ids)};
}

void Scheduler::publish(std::vector<Cue> cues) {
  if (cues.empty()) return;
  std::optional<std::string> language;
  if (job_) language = job_->target ? job_->target : job_->language;
  effects_.emplace_back(effect::Publish{std::move(cues), std::move(language), select_next_publish_});
  select_next_publish_ = false;
}

void Scheduler::finish() {
  if (!finished_ || translation_request_ || !translation_batches_.empty() || cache_request_ || !job_) return;
  if (fully_covered_ && !save_blocked_ && !truncated_ && job_->persist && job_->cache_key && !cues_.empty()) {
    cache_request_ =
        push_request(work::Save{*job_->cache_key, variant_key(job_->language, job_->target), cues_.snapshot()});
    return;
  }
  status_.state = JobState::Completed;
  job_.reset();
}

void Scheduler::recount_text_status() {
  int64_t final_count = 0;
  for (const Cue& c : cues_.cues()) final_count += c.is_final ? 1 : 0;
  status_.processed = final_count;
  status_.duration = finished_ ? std::optional<int64_t>(static_cast<int64_t>(cues_.size())) : std::nullopt;
}

void Scheduler::apply_reply(uint64_t run, uint64_t revision, uint64_t id, Reply reply, std::vector<float> samples) {
  if (run != run_ || revision != playback_.revision || !job_ || !playback_.ready) return;
  if (text_job() && track_read_ == TrackRead::Requested && id == track_read_id_) return on_whole_track(reply);
  if (text_job() && track_window_request_ && id == *track_window_request_) return on_text_window(reply);
  if (cache_request_ && id == *cache_request_) {
    if (status_.state == JobState::LoadingCache) return on_load_reply(reply);
    return on_save_reply(reply);
  }
  if (window_phase_ != WindowPhase::None && id == window_request_) return on_window_reply(reply, samples);
  if (translation_request_ && id == translation_request_->id) return on_translation_reply(reply);
}

void Scheduler::on_load_reply(Reply& reply) {
  cache_request_.reset();
  if (reply.kind != Reply::Kind::Cache) {
    status_.notice = NoticeKind::CacheRead;
    return on_cache_miss();
  }
  if (!reply.cues) return on_cache_miss();
  const bool needs_translation = job_->target.has_value();
  for (const Cue& c : *reply.cues) {
    if (!c.is_final) return on_cache_miss();
    if (needs_translation && (!c.translated_text || unicode::is_blank(*c.translated_text))) return on_cache_miss();
  }
  CueIndex restored;
  restored.replace(std::move(*reply.cues));
  if (restored.empty()) return on_cache_miss();
  // A text job may still be translating cues of its windowed reads: the cache replaces them.
  if (translation_request_) {
    push_cancel(translation_request_->id);
    translation_request_.reset();
  }
  cues_ = std::move(restored);
  int64_t last_end = std::numeric_limits<int64_t>::min();
  for (const Cue& c : cues_.cues()) last_end = std::max(last_end, c.end_ms);
  status_.processed = status_.duration ? *status_.duration : last_end;
  status_.restored = true;
  publish(cues_.snapshot());
  status_.state = JobState::Completed;
  job_.reset();
}

void Scheduler::on_cache_miss() {
  if (!text_job()) return begin_recognition();
  status_.state = JobState::Running;
  plan_translation();
  finish();
}

void Scheduler::on_save_reply(const Reply& reply) {
  cache_request_.reset();
  if (!(reply.kind == Reply::Kind::Saved && reply.ok)) status_.notice = NoticeKind::CacheWrite;
  status_.state = JobState::Completed;
  job_.reset();
}

void Scheduler::on_whole_track(Reply& reply) {
  track_read_ = TrackRead::Done;
  if (reply.kind != Reply::Kind::Text || !reply.cues || reply.cues->empty()) return fail(NoticeKind::ReadText);
  if (track_window_request_) {
    push_cancel(*track_window_request_);
    track_window_request_.reset();
  }
  std::unordered_set<uint64_t> ids;
  for (const Cue& c : *reply.cues) ids.insert(c.id);
  std::vector<Cue> snapshot = cues_.snapshot();
  const bool foreign = std::any_of(snapshot.begin(), snapshot.end(), [&](const Cue& c) { return !ids.count(c.id); });
  if (foreign) {
    // The windowed reads produced cues the whole track does not have: show the track's own.
    if (translation_request_) {
      push_cancel(translation_request_->id);
      translation_request_.reset();
    }
    std::erase_if(snapshot, [&](const Cue& c) { return !ids.count(c.id); });
    cues_.replace(std::move(snapshot));
    effects_.emplace_back(effect::Clear{});
    publish(cues_.snapshot());
  }
  if (job_->cache_key) job_->cache_key = track_cache_key(*job_->cache_key, *reply.cues);
  finished_ = fully_covered_ = true;
  publish(cues_.merge(std::move(*reply.cues)));
  recount_text_status();
  if (job_->cache_key && job_->persist && !job_->force) {
    status_.state = JobState::LoadingCache;
    cache_request_ = push_request(work::Load{*job_->cache_key, variant_key(job_->language, job_->target)});
    return;
  }
  plan_translation();
  finish();
}

void Scheduler::on_text_window(Reply& reply) {
  track_window_request_.reset();
  if (reply.kind != Reply::Kind::Text || !reply.cues) return;
  publish(cues_.merge(std::move(*reply.cues)));
  plan_translation();
  finish();
}

void Scheduler::on_window_reply(Reply& reply, std::vector<float>& samples) {
  const WindowPhase phase = window_phase_;
  window_phase_ = WindowPhase::None;
  if (phase == WindowPhase::Recognizing) {
    // The held audio stays until taken, replaced by the next window's, or dropped with the job.
    if (reply.kind != Reply::Kind::Recognized || !reply.segments) return fail(NoticeKind::Recognition);
    return ingest_window(window_start_, window_end_, audio_end_, std::move(*reply.segments));
  }
  if (reply.kind != Reply::Kind::Audio) return fail(NoticeKind::Recognition);
  if (reply.rate != 16000 || reply.channels != 1) return fail(NoticeKind::InvalidAudio);
  const int64_t audio_end = std::clamp(reply.end, window_start_, window_end_);
  const float silence = config_.silence;
  const bool voiced = audio_end > window_start_ && std::any_of(samples.begin(), samples.end(), [silence](float s) {
                        return std::isfinite(s) && std::fabs(s) > silence;
                      });
  if (!voiced) return ingest_window(window_start_, window_end_, audio_end, {});
  const uint64_t id = push_request(work::Recognize{window_start_, audio_end - window_start_, job_->language});
  held_samples_ = HeldSamples{id, std::move(samples)};
  window_request_ = id;
  window_phase_ = WindowPhase::Recognizing;
  audio_end_ = audio_end;
}

void Scheduler::ingest_window(int64_t start, int64_t end, int64_t audio_end, std::vector<Segment> segments) {
  const bool known = has_duration();
  if (end > audio_end) {
    // The last window of a medium may fall short by up to 100 ms.
    const bool short_tail = saturating_sub(end, audio_end) <= 100 && known && end == *playback_.duration;
    if (!short_tail) truncated_ = true;
    if (!known) stream_exhausted_ = true;
  }
  coverage_.insert(start, known ? end : audio_end);
  status_.processed = coverage_.length();
  for (const Segment& s : segments) {
    if (s.detected_language) {
      language_ = s.detected_language;
      break;
    }
  }
  const bool translate = job_->target && job_->translate;
  std::vector<Cue> created = cues_.ingest(std::move(segments), start, audio_end, !translate);
  if (translate) {
    for (size_t at = 0; at < created.size(); at += kBatch) {
      const size_t to = std::min(created.size(), at + kBatch);
      translation_batches_.emplace_back(created.begin() + static_cast<std::ptrdiff_t>(at),
                                        created.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  publish(std::move(created));
  plan_translation();
  plan_next_window();
}

void Scheduler::on_translation_reply(Reply& reply) {
  const std::vector<uint64_t> ids = std::move(translation_request_->cue_ids);
  translation_request_.reset();
  std::unordered_map<int64_t, std::string> texts;
  if (reply.kind == Reply::Kind::Translated) {
    for (auto& [name, text] : reply.values)
      if (auto id = parse_cue_id_name(name)) texts[*id] = std::move(text);
  }
  std::vector<Cue> updated = cues_.finish(ids, texts);
  if (std::any_of(updated.begin(), updated.end(), [](const Cue& c) { return !c.translated_text; })) {
    save_blocked_ = true;
    status_.notice = NoticeKind::Translation;
  }
  publish(std::move(updated));
  if (text_job()) recount_text_status();
  plan_translation();
  finish();
}

}  // namespace zandrel

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "zandrel/player_core/subtitles/stream.h"
#include "zandrel/shared/library_log.h"
#include "zandrel/shared/saturating.h"
#include "zandrel/shared/thread_names.h"

namespace zandrel::player_core {

namespace {
namespace streaming_subtitles_impl {

constexpr const char* kLogTarget = "player_core::subtitles::stream";

CancelToken token_for(ByteSource& source) {
  auto own = source.cancel_token();
  return own ? own->child() : CancelToken();
}

bool same_track(const std::weak_ptr<StreamingSubtitleTrack>& a, const std::shared_ptr<StreamingSubtitleTrack>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

bool send_wake(SubtitleStreamHandle& handle) { return !handle.wake.try_send(std::monostate{}); }

int64_t cue_end(const SubtitleEvent& e, bool& has_end) {
  has_end = true;
  if (const auto* line = std::get_if<AssLineEvent>(&e)) return add_sat(line->start_ms, line->duration_ms);
  if (const auto* text = std::get_if<TextEvent>(&e)) return add_sat(text->start_ms, text->duration_ms);
  const auto& bitmap = std::get<BitmapEvent>(e);
  has_end = bitmap.has_end;
  return bitmap.end_ms;
}

void publish_streamed_cues(const StreamedCueList& list, const SubtitleStreamJob& job) {
  if (job.token.is_cancelled()) return;
  auto snapshot = std::make_shared<StreamingTrackSnapshot>();
  snapshot->cues = list.cues;
  snapshot->generation = list.generation;
  snapshot->revision = list.revision;
  // A seek may cancel and reset between the check above and here: the track drops a stale list.
  (void)job.track->publish_current(std::move(snapshot));
}

// What a failed read leads to: nothing after a cancel; for a SUP file the control thread hears
// of it, for an embedded stream only the log does.
void report(const SubtitleStreamJob& job, const media::DecodeError& error, const Sender<SubtitleStreamError>& errors) {
  if (job.token.is_cancelled()) return;
  if (std::holds_alternative<ExternalSupInput>(job.input)) {
    SubtitleStreamError e{media::decode_error_text(error), job.track, job.generation};
    (void)errors.try_send(e);
    return;
  }
  library_log::log(
      library_log::Level::Warn, kLogTarget, "embedded subtitle read stopped",
      {library_log::Field::text("error", media::decode_error_text(error)),
       library_log::Field::integer("stream_index", std::get<EmbeddedStreamInput>(job.input).stream_index)});
}

// False once the handle is gone.
bool wait_for_wake(const Receiver<std::monostate>& wake) { return wake.recv().has_value(); }

void read_embedded(const SubtitleStreamJob& job, const EmbeddedStreamInput& input, const Receiver<std::monostate>& wake,
                   const Sender<SubtitleStreamError>& errors) {
  // Reads carry the job's token, so a cancel ends a read blocked on the source.
  auto view = std::make_shared<CancellableSource>(job.source, job.token);
  auto opened = media::open_streaming_subtitle_stream(view, input.name, input.stream_index);
  if (!opened) return report(job, opened.error(), errors);
  media::SubtitleStream& stream = opened.value();
  if (!job.track->ass_setup()) {
    media::AssTrackSetup setup = media::read_ass_track_setup(stream);
    std::string header =
        setup.header && !setup.header->empty() ? std::move(*setup.header) : std::string(kBuiltinAssHeader);
    (void)job.track->set_ass_setup({std::move(header), std::move(setup.fonts)});
  }
  int64_t p = job.position->load();
  int64_t mark = std::max<int64_t>(0, sub_sat(p, kEmbeddedStartBackOffMs));
  if (mark > 0 && job.source->is_seekable()) {
    auto sought = media::seek_subtitle_stream(stream, mark);
    if (!sought) return report(job, sought.error(), errors);
  }
  StreamedCueList list;
  list.generation = job.generation;
  while (!job.token.is_cancelled()) {
    p = job.position->load();
    if (add_sat(p, kSubtitleReadAheadMs) < mark) {
      if (!wait_for_wake(wake)) break;
      continue;
    }
    auto read = media::next_subtitle_event(stream);
    if (!read) {
      list = {};
      return report(job, read.error(), errors);
    }
    if (std::holds_alternative<media::EndOfStream>(read.value())) break;
    if (const auto* key = std::get_if<media::VideoKeyframe>(&read.value())) {
      mark = std::max(mark, key->pts_ms);
      continue;
    }
    auto& event = std::get<SubtitleEvent>(read.value());
    if (subtitle_event_size(event) > kStreamedByteLimit) continue;
    const int64_t start = subtitle_event_start(event);
    insert_streamed_cue(list, std::make_shared<const SubtitleEvent>(std::move(event)), p, job.track->is_bitmap());
    publish_streamed_cues(list, job);
    mark = std::max(mark, start);
  }
}

void read_sup(const SubtitleStreamJob& job, const ExternalSupInput& input, const Receiver<std::monostate>& wake,
              const Sender<SubtitleStreamError>& errors) {
  auto created = media::create_sup_decoder(input.sup, job.token);
  if (!created) return report(job, created.error(), errors);
  media::SupDecoder& decoder = *created.value();
  int64_t p = job.position->load();
  if (p >= 1) {
    auto sought = media::seek_sup(decoder, p);
    if (!sought) return report(job, sought.error(), errors);
  }
  StreamedCueList list;
  list.generation = job.generation;
  bool scanning = true;
  while (!job.token.is_cancelled()) {
    p = job.position->load();
    auto peeked = media::peek_display_set(decoder);
    if (!peeked) return report(job, peeked.error(), errors);
    const std::optional<int64_t> next = peeked.value();
    if (next && add_sat(p, kSubtitleReadAheadMs) >= *next) {
      auto decoded = media::decode_next_display_set(decoder);
      if (!decoded && media::is_pgs_budget_error(decoded.error()) && !list.cues.empty()) {
        // The overlays held here count against the budget: let them go once and try again.
        list.cues.clear();
        list.bytes = 0;
        ++list.revision;
        publish_streamed_cues(list, job);
        decoded = media::decode_next_display_set(decoder);
      }
      if (!decoded) return report(job, decoded.error(), errors);
      if (decoded.value()) {
        insert_streamed_cue(list, std::make_shared<const SubtitleEvent>(std::move(*decoded.value())), p, true);
        publish_streamed_cues(list, job);
      }
      continue;
    }
    if (scanning) {
      auto step = media::scan_sup_index_step(decoder);
      if (!step) return report(job, step.error(), errors);
      scanning = step.value();
      RecvError e{};
      if (!wake.recv_timeout(kSupScanPause, &e) && e == RecvError::Disconnected) break;
    } else if (next) {
      if (!wait_for_wake(wake)) break;
    } else {
      break;  // the file is done; the track keeps what it shows
    }
  }
}

void run_streaming_subtitle_worker(Receiver<std::monostate> wake, Sender<SubtitleStreamError> errors,
                                   std::shared_ptr<SubtitleJobSlot> slot) {
  // The job last run: it is not run again until its generation or track changes.
  bool has_last = false;
  std::weak_ptr<StreamingSubtitleTrack> last_track;
  uint64_t last_generation = 0;
  for (;;) {
    std::optional<SubtitleStreamJob> job;
    {
      std::lock_guard lock(slot->m);
      if (slot->job) job = *slot->job;
    }
    if (job && !(has_last && last_generation == job->generation && same_track(last_track, job->track))) {
      if (!job->token.is_cancelled()) {
        if (const auto* sup = std::get_if<ExternalSupInput>(&job->input)) {
          read_sup(*job, *sup, wake, errors);
        } else {
          read_embedded(*job, std::get<EmbeddedStreamInput>(job->input), wake, errors);
        }
      }
      has_last = true;
      last_track = job->track;
      last_generation = job->generation;
      continue;
    }
    job.reset();
    if (!wait_for_wake(wake)) return;  // the handle is gone; the slot and its job go with us
    std::lock_guard lock(slot->m);
    if (!slot->job) {
      has_last = false;
      last_track.reset();
    }
  }
}

std::shared_ptr<const SubtitleRenderSource> begin_subtitle_stream(SubtitleStreamHandle& handle, SharedSource source,
                                                                  SubtitleStreamInput input, bool is_bitmap,
                                                                  int64_t position_ms) {
  auto job = std::make_shared<SubtitleStreamJob>();
  job->track = std::make_shared<StreamingSubtitleTrack>(is_bitmap);
  job->token = token_for(*source);
  job->position = std::make_shared<std::atomic<int64_t>>(position_ms);
  job->source = std::move(source);
  job->input = std::move(input);
  job->generation = job->track->generation();
  auto track = job->track;
  (void)replace_subtitle_stream_job(handle, std::move(job));
  return std::make_shared<const SubtitleRenderSource>(StreamingTrack{std::move(track)});
}

}  // namespace streaming_subtitles_impl
}  // namespace

using namespace streaming_subtitles_impl;

SubtitleStreamDropGuard::~SubtitleStreamDropGuard() {
  auto s = slot.lock();
  if (!s) return;
  std::lock_guard lock(s->m);
  if (s->job) s->job->token.cancel();
}

void insert_streamed_cue(StreamedCueList& list, std::shared_ptr<const SubtitleEvent> event, int64_t position_ms,
                         bool is_bitmap) {
  auto& cues = list.cues;
  const uint64_t size = subtitle_event_size(*event);
  const int64_t cut = sub_sat(position_ms, kSubtitleKeepBehindMs);
  const auto drop = [&](const std::shared_ptr<const SubtitleEvent>& c) {
    list.bytes -= std::min(list.bytes, subtitle_event_size(*c));
  };
  bool dropped = false;
  if (is_bitmap) {
    // The latest cue that began before the cut may still be on screen until the next begins.
    const auto behind = std::lower_bound(cues.begin(), cues.end(), cut,
                                         [](const auto& c, int64_t v) { return subtitle_event_start(*c) < v; });
    if (behind - cues.begin() > 1) {
      const auto last_kept = behind - 1;
      std::for_each(cues.begin(), last_kept, drop);
      cues.erase(cues.begin(), last_kept);
      dropped = true;
    }
  } else {
    const auto gone = std::remove_if(cues.begin(), cues.end(), [&](const auto& c) {
      bool has_end = true;
      const int64_t end = cue_end(*c, has_end);
      if (has_end ? end < cut : subtitle_event_start(*c) < cut) {
        drop(c);
        return true;
      }
      return false;
    });
    dropped = gone != cues.end();
    cues.erase(gone, cues.end());
  }
  while (!cues.empty() && (cues.size() >= kStreamedCueLimit || list.bytes + size > kStreamedByteLimit)) {
    drop(cues.front());
    cues.erase(cues.begin());
    dropped = true;
  }
  if (dropped) ++list.revision;
  const int64_t start = subtitle_event_start(*event);
  const auto at = std::upper_bound(cues.begin(), cues.end(), start,
                                   [](int64_t v, const auto& c) { return v < subtitle_event_start(*c); });
  if (at != cues.end()) ++list.revision;
  cues.insert(at, std::move(event));
  list.bytes += size;
}

media::Result<SubtitleStreamHandle, std::string> spawn_streaming_subtitle_worker() {
  auto [wake_tx, wake_rx] = bounded_channel<std::monostate>(1);
  auto [error_tx, error_rx] = bounded_channel<SubtitleStreamError>(1);
  auto slot = std::make_shared<SubtitleJobSlot>();
  try {
    std::thread worker = start_named_thread(
        kStreamingSubtitleThreadName, [wake = std::move(wake_rx), errors = std::move(error_tx), slot]() mutable {
          run_streaming_subtitle_worker(std::move(wake), std::move(errors), std::move(slot));
        });
    // Not joined: it ends at its next wait once the handle's wake sender is gone.
    worker.detach();
  } catch (const std::system_error& e) {
    return e.code().message();
  }
  auto guard = std::make_shared<const SubtitleStreamDropGuard>(slot);
  return SubtitleStreamHandle{std::move(wake_tx), std::move(error_rx), std::move(slot), std::move(guard)};
}

bool replace_subtitle_stream_job(SubtitleStreamHandle& handle, std::shared_ptr<SubtitleStreamJob> job) {
  (void)handle.errors.try_recv();
  {
    std::lock_guard lock(handle.job_slot->m);
    std::swap(handle.job_slot->job, job);
    if (job) {
      job->token.cancel();
      job->track->reset();
    }
  }
  job.reset();  // outside the lock
  return send_wake(handle);
}

media::Result<std::shared_ptr<const SubtitleRenderSource>, media::DecodeError> start_sup_subtitle_stream(
    SubtitleStreamHandle& handle, SharedSource source, std::shared_ptr<media::PgsMemoryBudget> budget,
    int64_t position_ms) {
  auto opened = media::open_sup_source(source, std::move(budget));
  if (!opened) return opened.error();
  return begin_subtitle_stream(handle, std::move(source), ExternalSupInput{std::move(opened.value())}, true,
                               position_ms);
}

std::shared_ptr<const SubtitleRenderSource> start_subtitle_stream(SubtitleStreamHandle& handle, SharedSource source,
                                                                  std::optional<std::string> name,
                                                                  uint64_t stream_index, bool is_bitmap,
                                                                  int64_t position_ms) {
  return begin_subtitle_stream(handle, std::move(source), EmbeddedStreamInput{std::move(name), stream_index}, is_bitmap,
                               position_ms);
}

void stop_subtitle_stream(SubtitleStreamHandle& handle) { (void)replace_subtitle_stream_job(handle, nullptr); }

void update_subtitle_stream_position(SubtitleStreamHandle& handle, int64_t position_ms, bool seek) {
  std::lock_guard lock(handle.job_slot->m);
  SubtitleStreamJob* job = handle.job_slot->job.get();
  if (!job) return;
  if (seek && job->source->is_seekable()) {
    (void)handle.errors.try_recv();  // the replaced generation's error is stale
    job->token.cancel();
    job->token = token_for(*job->source);
    job->generation = job->track->reset();
    job->position = std::make_shared<std::atomic<int64_t>>(position_ms);  // the worker may hold the old cell
    (void)send_wake(handle);
    return;
  }
  const int64_t held = job->position->load();
  const __int128 moved = static_cast<__int128>(position_ms) - held;
  if (moved >= kSubtitlePositionStepMs || moved <= -kSubtitlePositionStepMs) {
    job->position->store(position_ms);
    (void)send_wake(handle);
  }
}

std::optional<std::string> poll_subtitle_worker_error(SubtitleStreamHandle& handle) {
  auto error = handle.errors.try_recv();
  if (!error) return std::nullopt;
  std::lock_guard lock(handle.job_slot->m);
  const SubtitleStreamJob* job = handle.job_slot->job.get();
  if (!job || job->generation != error->generation || !same_track(error->track, job->track)) return std::nullopt;
  return std::move(error->message);
}

void subtitle_collect_wait_channel(SubtitleStreamHandle& handle, std::vector<detail::ChannelCore*>& wait_set) {
  wait_set.push_back(handle.errors.core());
}

}  // namespace zandrel::player_core

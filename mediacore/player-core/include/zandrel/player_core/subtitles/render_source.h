#pragma once
// What a subtitle slot renders: immutable values shared by reference count between the player,
// the presenter and the screenshot path; only a streaming track changes, through its snapshot.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zandrel/media_ffmpeg/subtitle_stream.h"
#include "zandrel/player_core/subtitles/text_subtitles.h"
#include "zandrel/subtitle_ass/raster.h"

namespace zandrel::player_core {

using subtitle_ass::AssChunk;
using subtitle_ass::FontAttachment;
using subtitle_ass::SharedOverlay;

struct BitmapCue {
  std::optional<int64_t> end_ms;
  int64_t start_ms = 0;
  SharedOverlay overlay;  // none: the screen is clear from start_ms on
};

// The decoder's events, held as decoded by the streaming worker.
using AssLineEvent = media::subtitle_event::AssLine;  // ReadOrder, Layer, Style, Name, MarginL, MarginR, MarginV,
                                                      // Effect, Text
using TextEvent = media::subtitle_event::Text;
using BitmapEvent = media::subtitle_event::Bitmap;
using SubtitleEvent = media::SubtitleEvent;
int64_t subtitle_event_start(const SubtitleEvent& e);
// The bytes a cue holds: its text, or the RGBA of its picture.
uint64_t subtitle_event_size(const SubtitleEvent& e);

struct StreamingTrackSnapshot {
  std::vector<std::shared_ptr<const SubtitleEvent>> cues;  // ascending by start
  uint64_t generation = 0;                                 // 0: the empty snapshot of a reset
  uint64_t revision = 0;                                   // changes unless the list only grew
};

// Fonts as the container hands them out; the slot converts them once for libass.
struct StreamingAssSetup {
  std::string header;
  std::vector<media::FontAttachment> attachments;
};

// Written by its stream's worker, read by every slot that shows it.
class StreamingSubtitleTrack {
 public:
  explicit StreamingSubtitleTrack(bool is_bitmap)
      : is_bitmap_(is_bitmap), snapshot_(std::make_shared<const StreamingTrackSnapshot>()) {}
  ~StreamingSubtitleTrack() { delete setup_.load(); }
  StreamingSubtitleTrack(const StreamingSubtitleTrack&) = delete;
  StreamingSubtitleTrack& operator=(const StreamingSubtitleTrack&) = delete;

  bool is_bitmap() const { return is_bitmap_; }
  // Set once; later calls are ignored and answer false.
  bool set_ass_setup(StreamingAssSetup setup);
  const StreamingAssSetup* ass_setup() const { return setup_.load(std::memory_order_acquire); }
  std::shared_ptr<const StreamingTrackSnapshot> snapshot() const {
    std::lock_guard lock(m_);
    return snapshot_;
  }
  // The replaced snapshot is let go before this returns, unless a reader still holds it.
  void publish(std::shared_ptr<const StreamingTrackSnapshot> s);
  // As publish, but only while `s` belongs to the current generation: a worker's list made before
  // a reset never replaces the reset's empty snapshot. False when it was dropped.
  bool publish_current(std::shared_ptr<const StreamingTrackSnapshot> s);
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // A reset of the stream: a new generation and the empty snapshot.
  uint64_t reset();
  // The first snapshot, the one there now included, that `pred` accepts; none when the time-out
  // passes first. `pred` looks at each under the lock without holding it, so a waiter keeps no
  // cue (nor its budgeted picture) alive. For those who wait on the worker, not the render path.
  template <class Pred>
  std::shared_ptr<const StreamingTrackSnapshot> wait_for_snapshot(Pred pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_);
    if (!published_.wait_for(lock, timeout, [&] { return pred(*snapshot_); })) return nullptr;
    return snapshot_;
  }

 private:
  const bool is_bitmap_;
  std::atomic<const StreamingAssSetup*> setup_{nullptr};
  mutable std::mutex m_;  // held only to copy, swap or look at the snapshot pointer
  mutable std::condition_variable published_;
  std::shared_ptr<const StreamingTrackSnapshot> snapshot_;
  std::atomic<uint64_t> generation_{1};
};

struct GeneratedScript {
  std::string script;
};
struct ExternalDocument {
  SubtitleDocument document;
};
struct EmbeddedAssTrack {
  std::string header;
  std::vector<AssChunk> chunks;
  std::vector<FontAttachment> attachments;
};
struct BitmapCues {
  std::vector<BitmapCue> cues;  // ascending by start
};
struct StreamingTrack {
  std::shared_ptr<StreamingSubtitleTrack> track;
};

using SubtitleRenderSource =
    std::variant<GeneratedScript, ExternalDocument, EmbeddedAssTrack, BitmapCues, StreamingTrack>;

// The cues of an external document's own text; any other source is refused.
TextResult<std::vector<SubtitleCue>> read_external_subtitle_cues(const SubtitleRenderSource& source);

}  // namespace zandrel::player_core

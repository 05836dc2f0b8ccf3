// The streaming subtitle worker: embedded streams of media made by ffmpeg read on the worker's
// thread (start-up seek, read-ahead, restarts, teardown while it waits or reads), the cue list's
// pruning and limits, and the handle's position steps and error filtering.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <sstream>

#include "common/child_process.h"
#include "common/ffmpeg_tool.h"
#include "media_fixtures.h"
#include "zandrel/player_core/subtitles/stream.h"
#include "zandrel/shared/library_log.h"
#include "zandrel/source/local_file_source.h"

namespace streaming_subtitles_test_cases {

using namespace zandrel::player_core;
namespace fs = std::filesystem;
namespace ts = testing_support;
using zandrel::CancelToken;
using zandrel::SourceError;
using zandrel::SourceResult;

constexpr std::chrono::milliseconds kArrives{30000};  // "it arrived", not a time bound
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// ---- media -------------------------------------------------------------------------------

fs::path fixture_dir() { return ZANDREL_STREAMING_FIXTURE_DIR; }

fs::path make_medium(const std::string& name, const std::string& srt, const std::string& video) {
  ts::TempDir work("streaming-subs");
  ts::writeFile(work / "cues.srt", srt);
  return ts::ffmpegFixture(fixture_dir(), name,
                           {"-f", "lavfi", "-i", video, "-i", (work / "cues.srt").string(), "-map", "0:v", "-map", "1",
                            "-c:v", "mjpeg", "-q:v", "3", "-c:s", "copy"});
}

std::string srt_time(int64_t ms) {
  char b[32];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d,%03d", static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
                static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
  return b;
}

// 60 s of pictures (every one a key frame, 5 per second) and a SubRip track (stream 1) with
// "cue N" from N s to N.5 s.
const fs::path& seconds_medium() {
  static const fs::path p = [] {
    std::string srt;
    for (int k = 0; k < 60; ++k)
      srt += std::to_string(k + 1) + "\n" + srt_time(k * 1000) + " --> " + srt_time(k * 1000 + 500) + "\ncue " +
             std::to_string(k) + "\n\n";
    return make_medium("seconds_640.mkv", srt, "testsrc=size=640x480:rate=5:d=60");
  }();
  return p;
}

// 300 cues of 8 ms, one every 10 ms, all within the first read-ahead.
const fs::path& dense_medium() {
  static const fs::path p = [] {
    std::string srt;
    for (int k = 0; k < 300; ++k)
      srt += std::to_string(k + 1) + "\n" + srt_time(k * 10) + " --> " + srt_time(k * 10 + 8) + "\nd" +
             std::to_string(k) + "\n\n";
    return make_medium("dense.mkv", srt, "testsrc=size=64x48:rate=5:d=4");
  }();
  return p;
}

// The byte position of the first video packet at or after `seconds`, as ffprobe lists it.
uint64_t video_packet_pos(const fs::path& media, double seconds) {
  ts::ChildProcess::Options o;
  o.pipeStdin = false;
  o.captureStderr = true;
  ts::ChildProcess probe({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time,pos", "-of", "csv=p=0", media.string()},
                         o);
  std::istringstream lines(probe.readAll(std::chrono::seconds(120)));
  EXPECT_EQ(probe.wait(std::chrono::seconds(120)), 0) << probe.stderrText();
  std::string line;
  while (std::getline(lines, line)) {
    const auto comma = line.find(',');
    if (comma != std::string::npos && std::stod(line.substr(0, comma)) >= seconds)
      return std::stoull(line.substr(comma + 1));
  }
  ADD_FAILURE() << "no packet at " << seconds << " s";
  return 0;
}

// ---- sources -----------------------------------------------------------------------------

struct Signal {
  std::mutex m;
  std::condition_variable cv;
  bool raised = false;
  void raise() {
    std::lock_guard lock(m);
    raised = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kArrives, [&] { return raised; });
  }
};

// A local file that records its reads, may block reads from an offset on until they are
// cancelled, and tells when the last holder let it go (the worker's job, once the thread ended).
class ProbeSource final : public zandrel::ByteSource {
 public:
  ProbeSource(const fs::path& p, bool seekable, std::shared_ptr<Signal> released)
      : inner_(zandrel::open_local_file(p.string(), CancelToken()).value()),
        seekable_(seekable),
        released_(std::move(released)) {}
  ~ProbeSource() override { released_->raise(); }

  SourceResult<size_t> read_at(uint64_t o, uint8_t* d, size_t l) override {
    return read_at_with_token(o, d, l, token_);
  }
  SourceResult<size_t> read_at_with_token(uint64_t o, uint8_t* d, size_t l, const CancelToken& t) override {
    {
      std::lock_guard lock(m_);
      reads_.emplace_back(o, l);
    }
    if (block_from && o >= *block_from) {
      blocked.raise();
      t.wait();
      return SourceError::cancelled();
    }
    return inner_->read_at_with_token(o, d, l, t);
  }
  std::optional<CancelToken> cancel_token() override { return token_; }
  std::optional<uint64_t> size() override { return inner_->size(); }
  bool is_seekable() override { return seekable_; }
  void cancel() override { token_.cancel(); }

  // Whether a read touched [from, to).
  bool read_within(uint64_t from, uint64_t to) {
    std::lock_guard lock(m_);
    for (const auto& [o, l] : reads_)
      if (o < to && o + l > from) return true;
    return false;
  }

  std::optional<uint64_t> block_from;
  Signal blocked;

 private:
  zandrel::SharedSource inner_;
  const bool seekable_;
  std::shared_ptr<Signal> released_;
  CancelToken token_;
  std::mutex m_;
  std::vector<std::pair<uint64_t, size_t>> reads_;
};

// Never read: for the handle's own bookkeeping.
class IdleSource final : public zandrel::ByteSource {
 public:
  explicit IdleSource(bool seekable) : seekable_(seekable) {}
  SourceResult<size_t> read_at(uint64_t, uint8_t*, size_t) override { return SourceError::text("not read"); }
  SourceResult<size_t> read_at_with_token(uint64_t, uint8_t*, size_t, const CancelToken&) override {
    return SourceError::text("not read");
  }
  std::optional<uint64_t> size() override { return 0; }
  bool is_seekable() override { return seekable_; }
  void cancel() override {}

 private:
  const bool seekable_;
};

// ---- helpers -----------------------------------------------------------------------------

SubtitleStreamHandle spawn() {
  auto r = spawn_streaming_subtitle_worker();
  EXPECT_TRUE(r.ok());
  return std::move(r.value());
}

std::shared_ptr<StreamingSubtitleTrack> track_of(const std::shared_ptr<const SubtitleRenderSource>& s) {
  const auto* t = s ? std::get_if<StreamingTrack>(s.get()) : nullptr;
  return t ? t->track : nullptr;
}

int64_t last_start(const StreamingTrackSnapshot& s) {
  return s.cues.empty() ? -1 : subtitle_event_start(*s.cues.back());
}

std::vector<std::string> texts(const StreamingTrackSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& c : s.cues) {
    const auto* t = std::get_if<TextEvent>(c.get());
    out.push_back(t ? t->text : "?");
  }
  return out;
}

std::vector<std::string> cue_names(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int k = from; k <= to; ++k) out.push_back(prefix + std::to_string(k));
  return out;
}

// Waits for the snapshot of `generation` whose latest cue starts at `start_ms`.
std::shared_ptr<const StreamingTrackSnapshot> wait_until_last(StreamingSubtitleTrack& track, uint64_t generation,
                                                              int64_t start_ms) {
  auto s = track.wait_for_snapshot(
      [&](const StreamingTrackSnapshot& x) { return x.generation == generation && last_start(x) == start_ms; },
      kArrives);
  EXPECT_TRUE(s) << "no snapshot up to " << start_ms << " ms; now " << last_start(*track.snapshot());
  return s;
}

// A handle without a worker: the test holds the worker's ends of both channels.
struct Bench {
  zandrel::Receiver<std::monostate> wake;
  zandrel::Sender<SubtitleStreamError> errors;
  SubtitleStreamHandle handle;
  int wakes() {
    int n = 0;
    while (wake.try_recv()) ++n;
    return n;
  }
};
Bench bench() {
  auto [wake_tx, wake_rx] = zandrel::bounded_channel<std::monostate>(1);
  auto [error_tx, error_rx] = zandrel::bounded_channel<SubtitleStreamError>(1);
  return Bench{std::move(wake_rx), std::move(error_tx),
               SubtitleStreamHandle{std::move(wake_tx), std::move(error_rx), std::make_shared<SubtitleJobSlot>(), {}}};
}

std::shared_ptr<SubtitleStreamJob> job_of(Bench& b) {
  std::lock_guard lock(b.handle.job_slot->m);
  return b.handle.job_slot->job;
}

class LogRecorder final : public zandrel::library_log::Subscriber {
 public:
  zandrel::library_log::Level max_level() const override { return zandrel::library_log::Level::Trace; }
  void on_record(const zandrel::library_log::Record& r) override {
    std::lock_guard lock(m_);
    records_.push_back(r);
    cv_.notify_all();
  }
  std::optional<zandrel::library_log::Record> wait_for(const std::string& message) {
    std::unique_lock lock(m_);
    std::optional<zandrel::library_log::Record> found;
    cv_.wait_for(lock, kArrives, [&] {
      for (const auto& r : records_)
        if (r.message == message) found = r;
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<zandrel::library_log::Record> records_;
};

// ---- the worker on embedded streams ------------------------------------------------------

TEST(StreamingWorker, EmbeddedStreamReadsAheadRestartsOnSeekAndFollowsThePlayhead) {
  auto released = std::make_shared<Signal>();
  auto source = std::make_shared<ProbeSource>(seconds_medium(), true, released);
  auto handle = spawn();
  auto out = start_subtitle_stream(handle, source, std::nullopt, 1, false, 0);
  auto track = track_of(out);
  ASSERT_TRUE(track);
  ASSERT_FALSE(track->is_bitmap());

  // From the start without a seek, 3 s ahead: the cue at 3 s is the last one read.
  auto s = wait_until_last(*track, 1, 3000);
  ASSERT_TRUE(s);
  EXPECT_EQ(texts(*s), cue_names("cue ", 0, 3));
  ASSERT_NE(track->ass_setup(), nullptr);
  EXPECT_EQ(track->ass_setup()->header, kBuiltinAssHeader);  // a SubRip track brings no header

  // A playhead move reads on; cues wholly 4 s behind it go.
  update_subtitle_stream_position(handle, 10000, false);
  s = wait_until_last(*track, 1, 13000);
  ASSERT_TRUE(s);
  EXPECT_EQ(texts(*s), cue_names("cue ", 6, 13));

  // A seek empties the track at once and reads again from the new place.
  update_subtitle_stream_position(handle, 30000, true);
  EXPECT_EQ(track->generation(), 2u);
  // The seek leaves the reset's empty list; the woken worker may have published its first one.
  {
    const auto cleared = track->snapshot();
    EXPECT_TRUE(cleared->generation == 0u ? cleared->cues.empty() : cleared->generation == 2u);
  }
  s = wait_until_last(*track, 2, 33000);
  ASSERT_TRUE(s);
  EXPECT_EQ(texts(*s), cue_names("cue ", 26, 33));
  EXPECT_EQ(poll_subtitle_worker_error(handle), std::nullopt);

  // A stop resets the track; the worker lets the job and its source go.
  source.reset();
  stop_subtitle_stream(handle);
  EXPECT_EQ(track->generation(), 3u);
  EXPECT_TRUE(track->snapshot()->cues.empty());
  EXPECT_TRUE(released->wait());
}

// A start 45 s in enters the stream 30 s earlier: by a seek on a seekable source, by reading
// from the start on one that is not. Both end with the same cues.
TEST(StreamingWorker, LateStartSeeksThirtySecondsBackOnlyOnASeekableSource) {
  const uint64_t skipped_from = video_packet_pos(seconds_medium(), 4);  // past the header's read
  const uint64_t skipped_to = video_packet_pos(seconds_medium(), 12);
  ASSERT_GT(skipped_to, skipped_from + 2 * zandrel::media::kAvioBufferSize);  // more than a read
  for (const bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "seekable" : "not seekable");
    auto source = std::make_shared<ProbeSource>(seconds_medium(), seekable, std::make_shared<Signal>());
    auto handle = spawn();
    auto track = track_of(start_subtitle_stream(handle, source, std::nullopt, 1, false, 45000));
    auto s = wait_until_last(*track, 1, 48000);
    ASSERT_TRUE(s);
    EXPECT_EQ(texts(*s), cue_names("cue ", 41, 48));
    EXPECT_EQ(source->read_within(skipped_from, skipped_to), !seekable);
  }
}

TEST(StreamingWorker, DenseTrackKeepsTheLatestTwoHundredFiftySixCues) {
  auto handle = spawn();
  auto source = std::make_shared<ProbeSource>(dense_medium(), true, std::make_shared<Signal>());
  auto track = track_of(start_subtitle_stream(handle, source, std::nullopt, 1, false, 0));
  auto s = wait_until_last(*track, 1, 2990);
  ASSERT_TRUE(s);
  EXPECT_EQ(texts(*s), cue_names("d", 44, 299));
  EXPECT_EQ(s->revision, 1u + 44u);  // one bump per eviction, none for appending
}

// Embedded read errors are only logged; the control thread never hears of them.
TEST(StreamingWorker, EmbeddedReadErrorIsLoggedWithItsStreamIndex) {
  for (const uint64_t index : {uint64_t{0}, uint64_t{4294967297}}) {
    SCOPED_TRACE(index);
    auto recorder = std::make_shared<LogRecorder>();
    auto previous = zandrel::library_log::set_subscriber(recorder);
    auto handle = spawn();
    auto source = std::make_shared<ProbeSource>(seconds_medium(), true, std::make_shared<Signal>());
    auto track = track_of(start_subtitle_stream(handle, source, std::nullopt, index, false, 0));
    auto record = recorder->wait_for("embedded subtitle read stopped");
    zandrel::library_log::set_subscriber(previous);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->level, zandrel::library_log::Level::Warn);
    EXPECT_EQ(record->target, "player_core::subtitles::stream");
    ASSERT_EQ(record->fields.size(), 2u);
    EXPECT_EQ(record->fields[0].name, "error");
    EXPECT_FALSE(record->fields[0].value.empty());
    EXPECT_EQ(record->fields[1], zandrel::library_log::Field::integer("stream_index", index));
    EXPECT_EQ(poll_subtitle_worker_error(handle), std::nullopt);
    EXPECT_EQ(track->snapshot()->generation, 0u);
  }
}

// ---- the worker on SUP files ----------------------------------------------------------------

namespace pgs = media_test::pgs;
constexpr std::string_view kInvalidSup = "FFmpeg decode failed: invalid external PGS subtitle: ";

// A 100 x 20 picture shown at N s and cleared at N.5 s, for `count` seconds; `broken_at` gets
// the offset of the display set shown at that second.
std::string seconds_sup(int count, int broken_second = -1, size_t* broken_at = nullptr) {
  std::string out;
  for (int k = 0; k < count; ++k) {
    if (k == broken_second && broken_at) *broken_at = out.size();
    pgs::shown_set(out, k * 1000, 2 * k, 10, 900, 100, 20);
    pgs::empty_set(out, k * 1000 + 500, 2 * k + 1);
  }
  return out;
}

std::vector<int64_t> every_half_second(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t t = from; t <= to; t += 500) out.push_back(t);
  return out;
}

std::vector<int64_t> cue_starts(const StreamingTrackSnapshot& s) {
  std::vector<int64_t> out;
  for (const auto& c : s.cues) out.push_back(subtitle_event_start(*c));
  return out;
}

// Waits for the error channel through the control thread's wait set, then polls it.
std::optional<std::string> wait_for_error(SubtitleStreamHandle& handle) {
  std::vector<zandrel::detail::ChannelCore*> wait_set;
  subtitle_collect_wait_channel(handle, wait_set);
  EXPECT_EQ(zandrel::select_ready(wait_set, kArrives), 0u);
  return poll_subtitle_worker_error(handle);
}

TEST(StreamingSupWorker, BitmapTrackKeepsTheLatestCueBehindTheCutAndRestartsOnSeek) {
  auto source = std::make_shared<media_test::MemorySource>(seconds_sup(60));
  auto handle = spawn();
  auto started = start_sup_subtitle_stream(handle, source, zandrel::media::make_pgs_memory_budget(), 0);
  ASSERT_TRUE(started.ok()) << zandrel::media::decode_error_text(started.error());
  auto track = track_of(started.value());
  ASSERT_TRUE(track && track->is_bitmap());

  auto s = wait_until_last(*track, 1, 3000);
  ASSERT_TRUE(s);
  EXPECT_EQ(cue_starts(*s), every_half_second(0, 3000));
  const auto& shown = std::get<BitmapEvent>(*s->cues[0]);
  ASSERT_TRUE(shown.overlay);
  ASSERT_EQ(shown.overlay->rects.size(), 1u);
  EXPECT_EQ(shown.overlay->rects[0].width, 100);
  EXPECT_EQ(shown.overlay->rects[0].height, 20);
  EXPECT_FALSE(std::get<BitmapEvent>(*s->cues[1]).overlay);  // the clearing set

  // 4 s behind 10 s: of the cues begun before 6 s only the clearing one at 5.5 s stays.
  update_subtitle_stream_position(handle, 10000, false);
  s = wait_until_last(*track, 1, 13000);
  ASSERT_TRUE(s);
  EXPECT_EQ(cue_starts(*s), every_half_second(5500, 13000));

  update_subtitle_stream_position(handle, 30000, true);
  // No cue from before the seek stays; the woken worker may already have begun at 30 s.
  for (const int64_t start : cue_starts(*track->snapshot())) EXPECT_GE(start, 30000);
  s = wait_until_last(*track, 2, 33000);
  ASSERT_TRUE(s);
  EXPECT_EQ(cue_starts(*s), every_half_second(30000, 33000));
  EXPECT_EQ(poll_subtitle_worker_error(handle), std::nullopt);
}

TEST(StreamingSupWorker, BrokenDisplaySetReachesTheControlThread) {
  size_t at = 0;
  std::string bytes = seconds_sup(10, 2, &at);
  bytes[at] = 'X';  // the "PG" magic of the display set at 2 s
  auto handle = spawn();
  auto started = start_sup_subtitle_stream(handle, std::make_shared<media_test::MemorySource>(bytes),
                                           zandrel::media::make_pgs_memory_budget(), 0);
  ASSERT_TRUE(started.ok()) << zandrel::media::decode_error_text(started.error());
  const auto error = wait_for_error(handle);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind(kInvalidSup, 0), 0u) << *error;
  EXPECT_NE(error->find("magic"), std::string::npos) << *error;
}

// A 1920 x 1080 set needs about 10 MiB of the budget and a 1920 x 300 one keeps 2.2 MiB: the big
// one fits only once the list let the small one go, and not at all while another decoder holds
// its working memory from the same budget.
TEST(StreamingSupWorker, BudgetFailureEmptiesTheTrackOnceThenReportsASecondInARow) {
  std::string bytes;
  pgs::shown_set(bytes, 0, 0, 0, 0, 1920, 300);
  pgs::shown_set(bytes, 1000, 1, 0, 0, 1920, 1080);
  pgs::shown_set(bytes, 2000, 2, 0, 0, 1920, 300);
  for (const bool crowded : {false, true}) {
    SCOPED_TRACE(crowded ? "another decoder holds the budget" : "the list alone");
    auto budget = zandrel::media::make_pgs_memory_budget();
    std::optional<zandrel::media::SupDecoderPtr> other;
    if (crowded) {
      auto opened = zandrel::media::open_sup_source(std::make_shared<media_test::MemorySource>(bytes), budget);
      ASSERT_TRUE(opened.ok());
      auto decoder = zandrel::media::create_sup_decoder(opened.value(), CancelToken());
      ASSERT_TRUE(decoder.ok());
      other = std::move(decoder.value());
    }
    auto handle = spawn();
    auto started = start_sup_subtitle_stream(handle, std::make_shared<media_test::MemorySource>(bytes), budget, 0);
    ASSERT_TRUE(started.ok()) << zandrel::media::decode_error_text(started.error());
    auto track = track_of(started.value());
    if (crowded) {
      EXPECT_EQ(wait_for_error(handle), "FFmpeg allocation failed: external PGS 16 MiB budget");
      continue;
    }
    auto s = wait_until_last(*track, 1, 2000);
    ASSERT_TRUE(s);
    EXPECT_EQ(cue_starts(*s), (std::vector<int64_t>{1000, 2000}));
    EXPECT_EQ(s->revision, 2u);  // the one emptying
    EXPECT_EQ(poll_subtitle_worker_error(handle), std::nullopt);
  }
}

// SUP bytes in memory whose first read at or past `block_from` waits until its token is
// cancelled; every later read there fails as a removed disk would.
class GateSource final : public zandrel::ByteSource {
 public:
  GateSource(std::string bytes, uint64_t block_from) : bytes_(std::move(bytes)), block_from_(block_from) {}
  SourceResult<size_t> read_at(uint64_t o, uint8_t* d, size_t l) override {
    return read_at_with_token(o, d, l, CancelToken());
  }
  SourceResult<size_t> read_at_with_token(uint64_t o, uint8_t* d, size_t l, const CancelToken& t) override {
    if (o >= block_from_) {
      if (gate_passed_.exchange(true)) return SourceError::text("disk removed");
      blocked.raise();
      t.wait();
      return SourceError::cancelled();
    }
    if (o >= bytes_.size()) return size_t{0};
    const size_t n = std::min<size_t>(l, bytes_.size() - o);
    std::memcpy(d, bytes_.data() + o, n);
    return n;
  }
  std::optional<uint64_t> size() override { return bytes_.size(); }
  bool is_seekable() override { return true; }
  void cancel() override {}

  Signal blocked;

 private:
  const std::string bytes_;
  const uint64_t block_from_;
  std::atomic<bool> gate_passed_{false};
};

// The read a seek cancels is not reported: its error would take the one place of the channel
// and push out the error of the generation that follows.
TEST(StreamingSupWorker, ReadCancelledBySeekIsNotReported) {
  // Display sets at every second, 8 to a 512 KiB window: the index scan of the second window
  // is the first read there.
  std::string bytes;
  for (int k = 0; k < 20; ++k) {
    pgs::segment(bytes, k * 1000, pgs::kPcs, pgs::pcs(1920, 1080, k, pgs::kEpochStart, 0, {}));
    pgs::segment(bytes, k * 1000, pgs::kWds, std::string(65000, '\x01'));
    pgs::segment(bytes, k * 1000, pgs::kEnd, "");
  }
  auto source = std::make_shared<GateSource>(bytes, 524288);
  auto handle = spawn();
  auto started = start_sup_subtitle_stream(handle, source, zandrel::media::make_pgs_memory_budget(), 0);
  ASSERT_TRUE(started.ok()) << zandrel::media::decode_error_text(started.error());
  auto track = track_of(started.value());
  ASSERT_TRUE(source->blocked.wait());
  update_subtitle_stream_position(handle, 2000, true);
  // The new generation decodes from 2 s, then its own scan of the second window fails.
  const auto error = wait_for_error(handle);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("disk removed"), std::string::npos) << *error;
  auto s = track->snapshot();
  EXPECT_EQ(s->generation, 2u);
  EXPECT_EQ(cue_starts(*s), (std::vector<int64_t>{2000, 3000, 4000, 5000}));
}

TEST(StreamingSupWorker, UnreadableFileLeavesTheJobAsItWas) {
  auto b = bench();
  start_subtitle_stream(b.handle, std::make_shared<IdleSource>(true), {}, 1, false, 0);
  const auto before = job_of(b);
  b.wakes();
  auto started = start_sup_subtitle_stream(b.handle, std::make_shared<media_test::MemorySource>(""),
                                           zandrel::media::make_pgs_memory_budget(), 0);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(zandrel::media::decode_error_text(started.error()).rfind(kInvalidSup, 0), 0u);
  EXPECT_EQ(job_of(b), before);
  EXPECT_FALSE(before->token.is_cancelled());
  EXPECT_EQ(b.wakes(), 0);
}

// ---- teardown ------------------------------------------------------------------------------

// The handle goes while the worker waits for the playhead: the closed wake channel ends the
// thread, which lets its job and the source go.
TEST(StreamingWorkerTeardown, DroppedHandleEndsTheWorkerWaitingForReadAhead) {
  auto released = std::make_shared<Signal>();
  auto handle = std::make_optional(spawn());
  auto track = track_of(start_subtitle_stream(*handle, std::make_shared<ProbeSource>(seconds_medium(), true, released),
                                              std::nullopt, 1, false, 0));
  ASSERT_TRUE(wait_until_last(*track, 1, 3000));
  // Keep the guard: only the closed channel may end the worker here.
  auto guard = std::move(handle->drop_guard);
  handle.reset();
  EXPECT_TRUE(released->wait());
}

// The handle goes while the worker is blocked in a read that only a cancel ends: dropping the
// handle cancels the job, the read returns, and the thread ends.
TEST(StreamingWorkerTeardown, DroppedHandleEndsTheWorkerBlockedInARead) {
  auto released = std::make_shared<Signal>();
  auto source = std::make_shared<ProbeSource>(seconds_medium(), false, released);
  source->block_from = video_packet_pos(seconds_medium(), 10);
  Signal* blocked = &source->blocked;
  auto handle = std::make_optional(spawn());
  auto track = track_of(start_subtitle_stream(*handle, std::move(source), std::nullopt, 1, false, 20000));
  ASSERT_TRUE(blocked->wait());
  handle.reset();
  EXPECT_TRUE(released->wait());
  EXPECT_EQ(track->snapshot()->generation, 1u);  // what it read before stays; nobody reset it
}

// ---- the handle ---------------------------------------------------------------------------

TEST(StreamingHandle, StartShowsNothingUntilPublishedAndReplacingResetsTheOldTrack) {
  auto b = bench();
  auto first = track_of(start_subtitle_stream(b.handle, std::make_shared<IdleSource>(true), "x.mkv", 2, true, 5000));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_bitmap());
  EXPECT_EQ(first->generation(), 1u);
  EXPECT_EQ(first->snapshot()->generation, 0u);
  auto job = job_of(b);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->position->load(), 5000);
  const auto& input = std::get<EmbeddedStreamInput>(job->input);
  EXPECT_EQ(input.name, "x.mkv");
  EXPECT_EQ(input.stream_index, 2u);

  // The wake channel holds one message: a second wake is dropped, not waited for.
  EXPECT_FALSE(replace_subtitle_stream_job(b.handle, nullptr));
  EXPECT_TRUE(job->token.is_cancelled());
  EXPECT_EQ(first->generation(), 2u);
  EXPECT_EQ(b.wakes(), 1);
  auto second = track_of(start_subtitle_stream(b.handle, std::make_shared<IdleSource>(true), {}, 3, false, 0));
  EXPECT_NE(second, first);
  EXPECT_EQ(b.wakes(), 1);
}

TEST(StreamingHandle, PositionReachesTheWorkerOncePerQuarterSecondOfMovement) {
  struct Step {
    int64_t to;
    int64_t held;  // the cell afterwards
  };
  const std::vector<Step> steps = {{100, 0},
                                   {200, 0},
                                   {300, 300},
                                   {400, 300},
                                   {500, 300},
                                   {600, 600},
                                   {351, 600},
                                   {350, 350},
                                   {kI64Max, kI64Max},
                                   {kI64Min, kI64Min},
                                   {kI64Min + 249, kI64Min}};
  auto b = bench();
  start_subtitle_stream(b.handle, std::make_shared<IdleSource>(true), {}, 1, false, 0);
  const auto job = job_of(b);
  b.wakes();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.to);
    const int64_t before = job->position->load();
    update_subtitle_stream_position(b.handle, step.to, false);
    EXPECT_EQ(job->position->load(), step.held);
    EXPECT_EQ(b.wakes(), step.held != before ? 1 : 0);
  }
  EXPECT_EQ(job->generation, 1u);
}

// The worker checks its token, then publishes: a seek between the two must not see the old list
// replace the reset's empty snapshot.
TEST(StreamingHandle, AListOfTheGenerationBeforeASeekIsNeverPublished) {
  StreamingSubtitleTrack track(false);
  const uint64_t before = track.generation();
  auto list = std::make_shared<StreamingTrackSnapshot>();
  list->generation = before;
  list->cues.push_back(std::make_shared<const SubtitleEvent>(TextEvent{0, 10, "a"}));
  EXPECT_TRUE(track.publish_current(list));
  EXPECT_EQ(track.snapshot()->cues.size(), 1u);
  const uint64_t after = track.reset();
  EXPECT_EQ(after, before + 1);
  EXPECT_FALSE(track.publish_current(list));  // made before the reset
  EXPECT_TRUE(track.snapshot()->cues.empty());
  auto fresh = std::make_shared<StreamingTrackSnapshot>(*list);
  fresh->generation = after;
  EXPECT_TRUE(track.publish_current(fresh));
  EXPECT_EQ(track.snapshot()->cues.size(), 1u);
}

TEST(StreamingHandle, SeekRestartsOnlyASeekableSource) {
  for (const bool seekable : {true, false}) {
    SCOPED_TRACE(seekable);
    auto b = bench();
    auto track = track_of(start_subtitle_stream(b.handle, std::make_shared<IdleSource>(seekable), {}, 1, false, 0));
    auto snapshot = std::make_shared<StreamingTrackSnapshot>();
    snapshot->generation = 1;
    snapshot->cues.push_back(std::make_shared<const SubtitleEvent>(TextEvent{0, 10, "a"}));
    track->publish(snapshot);
    const auto job = job_of(b);
    const auto old_cell = job->position;
    const CancelToken old_token = job->token;
    b.wakes();
    update_subtitle_stream_position(b.handle, 100, true);  // less than a step: a seek all the same
    EXPECT_EQ(b.wakes(), seekable ? 1 : 0);
    EXPECT_EQ(old_token.is_cancelled(), seekable);
    EXPECT_EQ(job->generation, seekable ? 2u : 1u);
    EXPECT_EQ(track->generation(), job->generation);
    EXPECT_EQ(track->snapshot()->cues.empty(), seekable);
    EXPECT_EQ(job->position != old_cell, seekable);
    EXPECT_EQ(job->position->load(), seekable ? 100 : 0);
    EXPECT_EQ(old_cell->load(), 0);  // a worker still holding the old cell is not moved
  }
}

// An error reaches the control thread only while its job and generation are the installed ones.
TEST(StreamingHandle, ErrorsOfOtherJobsAndGenerationsAreNeverPolled) {
  struct Case {
    const char* name;
    bool seek_before_send;     // the error was made before a seek, sent after it
    bool seek_while_pending;   // a seek comes while the error waits
    bool replace_before_send;  // another start replaced the job
    bool stop;
    bool polled;
  };
  const std::vector<Case> cases = {
      {"current", false, false, false, false, true},
      {"pending across a seek", false, true, false, false, false},
      {"older generation", true, false, false, false, false},
      {"replaced job", false, false, true, false, false},
      {"stopped job", false, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bench();
    auto track = track_of(start_subtitle_stream(b.handle, std::make_shared<IdleSource>(true), {}, 1, false, 0));
    const uint64_t made_for = job_of(b)->generation;
    if (c.seek_before_send) update_subtitle_stream_position(b.handle, 9000, true);
    if (c.replace_before_send) start_subtitle_stream(b.handle, std::make_shared<IdleSource>(true), {}, 1, false, 0);
    ASSERT_FALSE(b.errors.try_send(SubtitleStreamError{"broken", track, made_for}));
    if (c.seek_while_pending) update_subtitle_stream_position(b.handle, 9000, true);
    if (c.stop) stop_subtitle_stream(b.handle);
    EXPECT_EQ(poll_subtitle_worker_error(b.handle), c.polled ? std::optional<std::string>("broken") : std::nullopt);
    EXPECT_EQ(poll_subtitle_worker_error(b.handle), std::nullopt);  // taken off either way
  }
}

// A seek or a new job drops the error still waiting, so the channel has room for the next one.
TEST(StreamingHandle, SeekAndRestartMakeRoomForTheNextError) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "another start" : "a seek");
    auto b = bench();
    auto track = track_of(start_subtitle_stream(b.handle, std::make_shared<IdleSource>(true), {}, 1, false, 0));
    ASSERT_FALSE(b.errors.try_send(SubtitleStreamError{"stale", track, job_of(b)->generation}));
    if (restart) {
      track = track_of(start_subtitle_stream(b.handle, std::make_shared<IdleSource>(true), {}, 1, false, 0));
    } else {
      update_subtitle_stream_position(b.handle, 9000, true);
    }
    ASSERT_FALSE(b.errors.try_send(SubtitleStreamError{"fresh", track, job_of(b)->generation}))
        << "the stale error still takes the channel";
    EXPECT_EQ(poll_subtitle_worker_error(b.handle), "fresh");
  }
}

TEST(StreamingHandle, ReportedErrorWakesTheWaitSet) {
  auto b = bench();
  std::vector<zandrel::detail::ChannelCore*> wait_set;
  subtitle_collect_wait_channel(b.handle, wait_set);
  ASSERT_EQ(wait_set.size(), 1u);
  EXPECT_EQ(zandrel::select_ready(wait_set, std::chrono::nanoseconds(0)), std::nullopt);
  ASSERT_FALSE(b.errors.try_send(SubtitleStreamError{}));
  EXPECT_EQ(zandrel::select_ready(wait_set, kArrives), 0u);
}

// ---- the cue list -------------------------------------------------------------------------

zandrel::subtitles::SharedOverlay picture(size_t bytes) {
  auto o = std::make_shared<zandrel::subtitles::SubtitleOverlay>();
  if (bytes) o->rects.push_back({std::vector<uint8_t>(bytes, 0xff), 0, 0, 1, static_cast<int32_t>(bytes / 4)});
  return o;
}
std::shared_ptr<const SubtitleEvent> text_cue(int64_t start, int64_t duration, std::string text = "t") {
  return std::make_shared<const SubtitleEvent>(TextEvent{start, duration, std::move(text)});
}
std::shared_ptr<const SubtitleEvent> bitmap_cue(int64_t start, std::optional<int64_t> end = {}, size_t bytes = 4) {
  return std::make_shared<const SubtitleEvent>(BitmapEvent{picture(bytes), start, end.has_value(), end.value_or(0)});
}
std::vector<int64_t> starts(const StreamedCueList& l) {
  std::vector<int64_t> out;
  for (const auto& c : l.cues) out.push_back(subtitle_event_start(*c));
  return out;
}

TEST(StreamedCues, InsertPrunesBehindThePlayheadAndCountsRevisions) {
  struct Case {
    const char* name;
    bool bitmap;
    std::vector<std::shared_ptr<const SubtitleEvent>> held;
    std::shared_ptr<const SubtitleEvent> added;
    int64_t position;
    std::vector<int64_t> after;
    uint64_t revision;  // from 1
  };
  const std::vector<Case> cases = {
      {"latest appended", false, {text_cue(0, 100), text_cue(500, 100)}, text_cue(900, 10), 0, {0, 500, 900}, 1},
      {"equal start after the held one", false, {text_cue(0, 100)}, text_cue(0, 10), 0, {0, 0}, 1},
      {"earlier one inserted", false, {text_cue(0, 100), text_cue(500, 100)}, text_cue(200, 10), 0, {0, 200, 500}, 2},
      {"text behind the cut goes, a long one stays",
       false,
       {text_cue(0, 20000), text_cue(1000, 500), text_cue(5500, 1000)},
       text_cue(10000, 10),
       10000,
       {0, 5500, 10000},
       2},
      {"text ending at the cut stays", false, {text_cue(5000, 1000)}, text_cue(10000, 10), 10000, {5000, 10000}, 1},
      {"bitmap on a text track: no end or ended goes",
       false,
       {bitmap_cue(1000), bitmap_cue(2000, 3000), bitmap_cue(3000, 7000)},
       text_cue(10000, 10),
       10000,
       {3000, 10000},
       2},
      {"bitmap track keeps the latest begun behind the cut",
       true,
       {bitmap_cue(0, 500), bitmap_cue(1000), bitmap_cue(2000), bitmap_cue(9000)},
       bitmap_cue(12000),
       10000,
       {2000, 9000, 12000},
       2},
      {"bitmap track with one cue behind keeps it",
       true,
       {bitmap_cue(0), bitmap_cue(8000)},
       bitmap_cue(12000),
       10000,
       {0, 8000, 12000},
       1},
      {"empty list", true, {}, bitmap_cue(5), kI64Min, {5}, 1},
      {"saturated cut and end",
       false,
       {text_cue(kI64Max - 5, kI64Max)},
       text_cue(kI64Max, 1),
       kI64Min,
       {kI64Max - 5, kI64Max},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamedCueList list;
    for (const auto& e : c.held) {
      list.cues.push_back(e);
      list.bytes += subtitle_event_size(*e);
    }
    insert_streamed_cue(list, c.added, c.position, c.bitmap);
    EXPECT_EQ(starts(list), c.after);
    EXPECT_EQ(list.revision, c.revision);
    uint64_t bytes = 0;
    for (const auto& e : list.cues) bytes += subtitle_event_size(*e);
    EXPECT_EQ(list.bytes, bytes);
  }
}

TEST(StreamedCues, LimitsEvictTheOldestAndStopAtAnEmptyList) {
  // 256 cues: the next one pushes out the oldest.
  StreamedCueList full;
  for (int k = 0; k < 256; ++k) insert_streamed_cue(full, text_cue(k * 10, 5), 0, false);
  EXPECT_EQ(full.revision, 1u);
  insert_streamed_cue(full, text_cue(5000, 5), 0, false);
  ASSERT_EQ(full.cues.size(), 256u);
  EXPECT_EQ(subtitle_event_start(*full.cues.front()), 10);
  EXPECT_EQ(full.revision, 2u);

  // Bytes: 10 MiB of pictures, then 8 MiB more, leaves only the newer.
  StreamedCueList heavy;
  insert_streamed_cue(heavy, bitmap_cue(0, {}, 10u << 20), 0, true);
  insert_streamed_cue(heavy, bitmap_cue(100, {}, 8u << 20), 0, true);
  EXPECT_EQ(starts(heavy), std::vector<int64_t>{100});
  EXPECT_EQ(heavy.bytes, 8u << 20);
  EXPECT_EQ(heavy.revision, 2u);

  // A cue above the limit on its own empties the list and still goes in.
  insert_streamed_cue(heavy, text_cue(200, 5, std::string(kStreamedByteLimit + 1, 'x')), 0, false);
  EXPECT_EQ(starts(heavy), std::vector<int64_t>{200});
  EXPECT_EQ(heavy.bytes, kStreamedByteLimit + 1);
}

}  // namespace streaming_subtitles_test_cases

// The player's subtitles on the control thread (control_harness.h): sidecar files added by the
// host, dynamic tracks, both display slots, their parameters, and what reaches the recording
// renderer's two overlay slots. Sidecars are real files (SUP files from the .sup writer of the
// FFmpeg tests), loopback HTTP stands in for sources that cannot seek.
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <sys/stat.h>

#include "control_harness.h"
// The .sup writer of the FFmpeg tests; its fixture folder is this program's.
#ifndef ZANDREL_MEDIA_FIXTURE_DIR
#define ZANDREL_MEDIA_FIXTURE_DIR ZANDREL_CONTROL_FIXTURE_DIR
#endif
#include "../../media-ffmpeg/tests/media_fixtures.h"
#include "controller.h"
#include "http_peer/http_peer.h"

namespace control_thread_test {
namespace player_subtitles_test {

using Event = PlayerEvent;
using AddResult = zandrel::media::Result<int64_t, PlayerError>;
namespace fs = std::filesystem;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

fs::path subs_dir() {
  const auto d = fixture_dir() / "subtitles";
  fs::create_directories(d);
  return d;
}

// A file of the sidecar folder with these bytes (rewritten each time: cases own their names).
fs::path sidecar(const std::string& name, const std::string& bytes) {
  const auto p = subs_dir() / name;
  ts::writeFile(p, bytes);
  return p;
}

const std::string kSrt = "1\n00:00:00,000 --> 00:01:00,000\nHello there\n";
// One opaque 600 x 80 picture from 0 until a minute in.
std::string minute_sup() { return media_test::pgs_sup(660, 900, 600, 80, 0, 60000); }

MediaSource local(const fs::path& p) { return MediaSource{p.string(), {}, std::nullopt}; }

std::string message_of(const PlayerError& e) {
  return std::visit([](const auto& v) { return v.message; }, e.value);
}
// "Format: ..." and so on, as the tables read.
std::string describe_error(const PlayerError& e) {
  static const char* kinds[] = {"Source", "Format", "Decoder", "Render", "Audio", "Internal"};
  return std::string(kinds[e.value.index()]) + ": " + message_of(e);
}

const TrackInfo* find_track(const std::vector<TrackInfo>& tracks, int64_t id) {
  for (const auto& t : tracks)
    if (t.kind == TrackKind::Subtitle && t.id == id) return &t;
  return nullptr;
}
std::vector<int64_t> selected_subtitles(const std::vector<TrackInfo>& tracks) {
  std::vector<int64_t> out;
  for (const auto& t : tracks)
    if (t.kind == TrackKind::Subtitle && t.selected) out.push_back(t.id);
  return out;
}

// The control thread, optionally with a test surface, and everything it sent so far.
struct SubtitleRig {
  explicit SubtitleRig(bool surface = true) {
    if (surface) {
      EXPECT_FALSE(c.attach(test_surface(platform)).has_value());
    }
  }

  void take() {
    for (auto& item : c.already_queued())
      if (auto* e = std::get_if<PlayerEvent>(&item)) events.push_back(std::move(*e));
  }
  // Until an event that `done` accepts, looking from the `from`th event on; its index.
  std::optional<size_t> wait(const std::function<bool(const Event&)>& done, size_t from = 0) {
    take();
    for (size_t i = from; i < events.size(); ++i)
      if (done(events[i])) return i;
    for (;;) {
      events.push_back(c.next());
      if (done(events.back())) return events.size() - 1;
      if (testing::Test::HasFailure()) return std::nullopt;
    }
  }
  template <class E>
  std::optional<size_t> wait_for(size_t from = 0) {
    return wait([](const Event& e) { return std::holds_alternative<E>(e.value); }, from);
  }
  // Loads `path` and waits for Playing (with a surface) or Ready.
  void load(const std::string& path, bool playing = true) {
    take();
    const size_t from = events.size();
    c.load(MediaSource{path, {}, std::nullopt});
    const auto state = playing ? PlaybackState::Playing : PlaybackState::Ready;
    ASSERT_TRUE(wait(
        [&](const Event& e) {
          const auto* s = std::get_if<Event::StateChanged>(&e.value);
          return s && s->state == state;
        },
        from));
  }
  AddResult add(MediaSource source) {
    auto [tx, rx] = zandrel::bounded_channel<AddResult>(1);
    c.send(command::AddExternalSubtitle{std::move(source), std::move(tx)});
    auto reply = rx.recv_timeout(kCap);
    if (!reply) {
      ADD_FAILURE() << "no reply to the subtitle file";
      return internal_error("no reply");
    }
    return std::move(*reply);
  }
  int64_t add_ok(const fs::path& p) {
    auto r = add(local(p));
    if (!r.ok()) {
      ADD_FAILURE() << p << ": " << describe_error(r.error());
      return 0;
    }
    return r.value();
  }
  // The tracks of the last TracksChanged, after every command sent so far was handled.
  std::vector<TrackInfo> tracks() {
    c.barrier();
    take();
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (const auto* t = std::get_if<Event::TracksChanged>(&it->value)) return t->tracks;
    return {};
  }
  size_t tracks_changes() {
    c.barrier();
    take();
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const Event& e) {
      return std::holds_alternative<Event::TracksChanged>(e.value);
    }));
  }
  std::vector<PlayerError> errors() {
    c.barrier();
    take();
    std::vector<PlayerError> out;
    for (const auto& e : events)
      if (const auto* x = std::get_if<Event::Error>(&e.value)) out.push_back(x->error);
    return out;
  }
  PlayerSnapshot snapshot() { return c.shared->snapshot.copy(); }

  // One presenter period, then the rounds of the control thread that saw it.
  void step(std::chrono::milliseconds advance = 20ms) {
    platform->pacing->advance(advance);
    ASSERT_TRUE(platform->host()->tick()) << "the session's presenter is gone";
    c.barrier();
    take();
  }
  // Steps without moving the clock until `done` holds; the workers get the processor between
  // steps until the control thread says something or a moment has passed.
  bool step_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kCap;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      step(0ms);
      if (testing::Test::HasFatalFailure()) return false;
      if (auto item = c.events.recv_timeout(2ms))
        if (auto* e = std::get_if<PlayerEvent>(&*item)) events.push_back(std::move(*e));
    }
    return true;
  }
  bool first_frame() {
    return step_until([&] {
      return std::any_of(events.begin(), events.end(),
                         [](const Event& e) { return std::holds_alternative<Event::FirstFramePresented>(e.value); });
    });
  }
  // The last overlay a slot received.
  std::optional<RecordingLiveRenderer::OverlayCall> overlay(int32_t slot) const {
    const auto all = platform->renderer->overlays();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->slot == slot) return *it;
    return std::nullopt;
  }
  // Until the slot shows something (`shown`) or shows nothing again (!`shown`).
  bool until_overlay(int32_t slot, bool shown) {
    return step_until([&] {
      const auto o = overlay(slot);
      return o && (o->count > 0) == shown;
    });
  }

  std::shared_ptr<TestPlatform> platform = std::make_shared<TestPlatform>();
  Control c;
  std::vector<Event> events;
};

// Loopback HTTP over a file's bytes: with ranges (a source that can seek) or without; once told,
// each further request waits until told again or the peer goes.
class FilePeer {
 public:
  FilePeer(std::string bytes, bool ranges) : bytes_(std::move(bytes)), ranges_(ranges) {}
  ~FilePeer() {
    {
      std::lock_guard lock(m_);
      closing_ = true;
      cv_.notify_all();
    }
    peer_.reset();
  }
  std::string url(const std::string& name) const { return peer_->url("/" + name); }
  void hold(bool on) {
    std::lock_guard lock(m_);
    hold_ = on;
    cv_.notify_all();
  }
  size_t requests() const { return peer_->request_count(); }
  bool wait_held() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kCap, [&] { return held_ > 0; });
  }

 private:
  ts::PeerAnswer answer(const ts::PeerRequest& r) {
    std::unique_lock lock(m_);
    if (hold_) {
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return closing_ || !hold_; });
      if (closing_) {
        ts::PeerAnswer gone;
        gone.status = 503;
        gone.close = true;
        return gone;
      }
    }
    return ts::serve_bytes(bytes_, r, !ranges_);
  }

  const std::string bytes_;
  const bool ranges_;
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool closing_ = false;
  int held_ = 0;
  std::unique_ptr<ts::HttpPeer> peer_ =
      std::make_unique<ts::HttpPeer>([this](const ts::PeerRequest& r) { return answer(r); });
};

// Ten seconds of video with a SubRip stream as stream 1.
std::string clip_with_subtitle_stream() {
  const auto srt = sidecar("embedded.srt", "1\n00:00:00,000 --> 00:00:09,000\nInside\n");
  const auto path = ts::ffmpegFixture(fixture_dir(), "with-subtitles.mkv",
                                      {"-f",      "lavfi",      "-i",       "testsrc=size=320x240:rate=25",
                                       "-i",      srt.string(), "-map",     "0:v",
                                       "-map",    "1:s",        "-t",       "10",
                                       "-c:v",    "libx264",    "-g",       "25",
                                       "-preset", "veryfast",   "-pix_fmt", "yuv420p",
                                       "-c:s",    "srt"});
  EXPECT_FALSE(path.empty());
  return path.string();
}

SubtitleParams extreme_delays(SubtitleParams p) {
  p.delay_ms = std::numeric_limits<int64_t>::max();
  p.secondary_delay_ms = std::numeric_limits<int64_t>::min();
  return p;
}

SubtitleParams params(float scale, float position, float secondary_scale, float secondary_position, float white,
                      int64_t delay = 0) {
  SubtitleParams p;
  p.delay_ms = delay;
  p.scale = scale;
  p.vertical_position = position;
  p.hdr_reference_white_nits = white;
  p.secondary_scale = secondary_scale;
  p.secondary_vertical_position = secondary_position;
  return p;
}

TEST(PlayerSubtitleFiles, AnAddedTextFileIsSelectedOnceWhateverHowOftenItIsAdded) {
  SubtitleRig r;
  r.load(clip());
  const auto srt = sidecar("film.srt", kSrt);
  const auto vtt = sidecar("film.vtt", "WEBVTT\n\n00:00.000 --> 01:00.000\nOther\n");

  EXPECT_EQ(r.add_ok(srt), -1);
  auto tracks = r.tracks();
  const TrackInfo* t = find_track(tracks, -1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->source, TrackSource::ExternalFile);
  EXPECT_EQ(t->label, "film.srt");
  EXPECT_EQ(t->codec, "srt");
  EXPECT_EQ(t->language, std::nullopt);
  EXPECT_EQ(selected_subtitles(tracks), std::vector<int64_t>({-1}));
  // The document reaches the primary overlay slot.
  EXPECT_TRUE(r.until_overlay(0, true));

  // The same file, by path, by a path with a dot component and by file URL: one track.
  EXPECT_EQ(r.add_ok(srt), -1);
  EXPECT_EQ(r.add_ok(subs_dir() / "." / "film.srt"), -1);
  EXPECT_EQ(r.add(MediaSource{"file://" + srt.string(), {}, std::nullopt}).value(), -1);
  EXPECT_EQ(r.add_ok(vtt), -2);
  tracks = r.tracks();
  EXPECT_EQ(
      std::count_if(tracks.begin(), tracks.end(), [](const TrackInfo& x) { return x.kind == TrackKind::Subtitle; }), 2);
  EXPECT_EQ(find_track(tracks, -2)->codec, "vtt");
  EXPECT_EQ(selected_subtitles(tracks), std::vector<int64_t>{-2});
  EXPECT_TRUE(r.errors().empty());
}

TEST(PlayerSubtitleFiles, AFileIsTakenAsPgsByItsFirstBytesAndRefusedWhenItsNameSaysPgsWithoutThem) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;  // the codec of the new track, or the error
  };
  const Case cases[] = {
      {"pictures.srt", minute_sup(), "hdmv_pgs_subtitle"},
      {"pictures.sup", minute_sup(), "hdmv_pgs_subtitle"},
      {"words.sup", kSrt, "Format: invalid external PGS subtitle: expected PG magic"},
      {"empty.sup", "", "Format: invalid external PGS subtitle: expected PG magic"},
      {"notes.txt", "nothing a subtitle reader knows", "Format: unsupported subtitle format"},
      {"words.ass", kSrt, "ass"},
  };
  // After the first picture: a PGS track is selected, and listed, at once.
  SubtitleRig r;
  r.load(long_clip());
  ASSERT_TRUE(r.first_frame());
  size_t changes = r.tracks_changes();
  for (const Case& c : cases) {
    auto added = r.add(local(sidecar(c.name, c.bytes)));
    const size_t now = r.tracks_changes();
    if (added.ok()) {
      const auto tracks = r.tracks();
      const TrackInfo* t = find_track(tracks, added.value());
      ASSERT_NE(t, nullptr) << c.name;
      EXPECT_EQ(t->codec, c.expected) << c.name;
      EXPECT_EQ(t->label, c.name);
    } else {
      EXPECT_EQ(describe_error(added.error()), c.expected) << c.name;
      EXPECT_EQ(now, changes) << c.name << ": a refused file changes no track";
    }
    changes = now;
  }
  auto missing = r.add(local(subs_dir() / "missing.srt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().value.index(), 0u) << describe_error(missing.error());
  // A FIFO with a subtitle's name is refused at once: no writer ever comes to end its open.
  const auto fifo = subs_dir() / "pipe.srt";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = r.add(local(fifo));
  ASSERT_FALSE(piped.ok());
  EXPECT_EQ(describe_error(piped.error()), "Source: I/O error: Illegal seek");
}

TEST(PlayerSubtitleFiles, ASourceThatCannotSeekIsReadAsTextButRefusedForPgs) {
  FilePeer text(kSrt, false), pictures(minute_sup(), false);
  SubtitleRig r(false);
  r.load(clip(), false);
  auto added = r.add(MediaSource{text.url("live.srt"), {}, std::nullopt});
  ASSERT_TRUE(added.ok()) << describe_error(added.error());
  const auto tracks = r.tracks();
  EXPECT_EQ(find_track(tracks, added.value())->label, "live.srt");
  EXPECT_EQ(selected_subtitles(tracks), std::vector<int64_t>({added.value()}));

  auto refused = r.add(MediaSource{pictures.url("live.sup"), {}, std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(describe_error(refused.error()), "Format: PGS requires a seekable source");
}

TEST(PlayerSubtitleFiles, APgsFileAddedBeforeTheFirstPictureIsShownOnceItCame) {
  SubtitleRig r;
  r.load(long_clip());
  const size_t changes = r.tracks_changes();
  EXPECT_EQ(r.add_ok(sidecar("early.sup", minute_sup())), -1);
  EXPECT_EQ(r.tracks_changes(), changes) << "nothing is selected before the first picture";
  ASSERT_TRUE(r.first_frame());
  const auto from = r.wait_for<Event::FirstFramePresented>();
  ASSERT_TRUE(r.wait(
      [](const Event& e) {
        const auto* t = std::get_if<Event::TracksChanged>(&e.value);
        return t && selected_subtitles(t->tracks) == std::vector<int64_t>({-1});
      },
      *from));
  ASSERT_TRUE(r.until_overlay(0, true));
  EXPECT_EQ(r.overlay(0)->anchor, 0.92f) << "a picture subtitle is placed at the primary's position";
  EXPECT_TRUE(r.errors().empty());
}

// Put off in one slot, then chosen for the other before the first picture: only the last choice
// is applied.
TEST(PlayerSubtitleFiles, APgsFileMovedBetweenSlotsBeforeTheFirstPictureEndsInTheLastOne) {
  SubtitleRig r;
  r.load(long_clip());
  const int64_t id = r.add_ok(sidecar("moved.sup", minute_sup()));
  r.c.send(command::SelectSecondarySubtitle{id});
  r.c.send(command::SelectTrack{TrackKind::Subtitle, id});
  ASSERT_TRUE(r.first_frame());
  ASSERT_TRUE(r.until_overlay(0, true));
  EXPECT_EQ(selected_subtitles(r.tracks()), std::vector<int64_t>({id}));
  EXPECT_EQ(r.snapshot().secondary_subtitle_id, std::nullopt);
  EXPECT_TRUE(r.errors().empty());
}

TEST(PlayerSubtitleFiles, APgsFileBrokenAfterItsFirstPictureClearsTheSlotWithAFormatError) {
  SubtitleRig r;
  r.load(long_clip());
  ASSERT_TRUE(r.first_frame());
  std::string broken = minute_sup();
  broken += std::string("PX") + std::string(11, '\0');  // a segment without its magic
  EXPECT_EQ(r.add_ok(sidecar("broken.sup", broken)), -1);
  ASSERT_TRUE(r.wait_for<Event::Error>());
  const auto errors = r.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value.index(), 1u) << describe_error(errors[0]);
  EXPECT_TRUE(message_of(errors[0]).starts_with("FFmpeg decode failed: invalid external PGS subtitle: "))
      << describe_error(errors[0]);
  EXPECT_TRUE(selected_subtitles(r.tracks()).empty());
  EXPECT_NE(r.snapshot().state, PlaybackState::Error) << "playback goes on without the subtitle";
}

TEST(PlayerSubtitleSlots, ATrackIsShownInOneSlotOnly) {
  SubtitleRig r(false);
  r.load(clip(), false);
  const int64_t a = r.add_ok(sidecar("a.srt", kSrt));
  const int64_t b = r.add_ok(sidecar("b.srt", kSrt));
  EXPECT_EQ(selected_subtitles(r.tracks()), std::vector<int64_t>({b}));

  // The primary's track moved to the secondary slot leaves the primary empty.
  r.c.send(command::SelectSecondarySubtitle{b});
  EXPECT_TRUE(selected_subtitles(r.tracks()).empty());
  EXPECT_EQ(r.snapshot().secondary_subtitle_id, b);
  // The secondary's track chosen as primary leaves the secondary empty.
  r.c.send(command::SelectTrack{TrackKind::Subtitle, b});
  EXPECT_EQ(selected_subtitles(r.tracks()), std::vector<int64_t>({b}));
  EXPECT_EQ(r.snapshot().secondary_subtitle_id, std::nullopt);
  // Clearing the primary keeps the secondary.
  r.c.send(command::SelectSecondarySubtitle{a});
  r.c.send(command::SelectTrack{TrackKind::Subtitle, std::nullopt});
  EXPECT_TRUE(selected_subtitles(r.tracks()).empty());
  EXPECT_EQ(r.snapshot().secondary_subtitle_id, a);

  // Ids that name no subtitle track change nothing and say nothing.
  const size_t changes = r.tracks_changes();
  for (int64_t id : {int64_t{-3}, int64_t{0}, std::numeric_limits<int64_t>::min()}) {
    r.c.send(command::SelectSecondarySubtitle{id});
    r.c.send(command::SelectTrack{TrackKind::Subtitle, id});
  }
  EXPECT_EQ(r.tracks_changes(), changes);
  EXPECT_EQ(r.snapshot().secondary_subtitle_id, a);
  EXPECT_TRUE(r.errors().empty());
}

TEST(PlayerSubtitleSlots, AnEmbeddedStreamIsChosenByItsWholeId) {
  SubtitleRig r;
  r.load(clip_with_subtitle_stream());
  ASSERT_TRUE(r.first_frame());
  const size_t changes = r.tracks_changes();
  // 2^32 + 1 is not stream 1.
  r.c.send(command::SelectTrack{TrackKind::Subtitle, int64_t{4294967297}});
  EXPECT_EQ(r.tracks_changes(), changes);
  r.c.send(command::SelectTrack{TrackKind::Subtitle, int64_t{1}});
  EXPECT_EQ(selected_subtitles(r.tracks()), std::vector<int64_t>{1});
  EXPECT_TRUE(r.until_overlay(0, true)) << "the stream's worker decodes its cue";
  EXPECT_TRUE(r.errors().empty());
}

TEST(PlayerSubtitleSlots, TheParametersAreBroughtIntoRangeForBothSlots) {
  struct Case {
    SubtitleParams in;
    float scale, position, secondary_scale, secondary_position, white;
  };
  const Case cases[] = {
      {params(kNaN, 0.5f, 1.0f, 0.99f, 0.0f), 1.0f, 0.5f, 1.0f, 0.95f, 1.0f},
      {params(7.0f, kNaN, kNaN, 0.0f, kNaN), 5.0f, 0.92f, 0.85f, 0.05f, 203.0f},
      {params(0.01f, 2.0f, 0.01f, kNaN, 20000.0f), 0.1f, 1.0f, 0.1f, 0.10f, 10000.0f},
      // Delays are not limited: the streams' positions saturate.
      {extreme_delays(params(1.0f, 0.5f, 1.0f, 0.5f, 500.0f)), 1.0f, 0.5f, 1.0f, 0.5f, 500.0f},
  };
  SubtitleRig r;
  r.load(long_clip());
  ASSERT_TRUE(r.first_frame());
  const int64_t first = r.add_ok(sidecar("one.sup", minute_sup()));
  r.add_ok(sidecar("two.sup", minute_sup()));
  r.c.send(command::SelectSecondarySubtitle{first});
  ASSERT_TRUE(r.until_overlay(0, true));
  ASSERT_TRUE(r.until_overlay(1, true));
  EXPECT_EQ(r.overlay(1)->anchor, 0.10f);
  EXPECT_EQ(r.overlay(1)->max_scale, 0.85f);
  for (const Case& c : cases) {
    r.c.send(command::SetSubtitleParams{c.in});
    EXPECT_TRUE(r.step_until([&] {
      const auto p = r.overlay(0), s = r.overlay(1);
      return p && s && p->max_scale == c.scale && p->anchor == c.position && p->white == c.white &&
             s->max_scale == c.secondary_scale && s->anchor == c.secondary_position && s->white == c.white;
    })) << "scale "
        << c.scale << ": primary " << r.overlay(0)->max_scale << "/" << r.overlay(0)->anchor << "/"
        << r.overlay(0)->white << ", secondary " << r.overlay(1)->max_scale << "/" << r.overlay(1)->anchor;
  }
}

// The stream of a seekable loopback file, held in its reads once shown: a restart of the stream
// empties the slot (and its reads wait), a retime keeps what is shown.
TEST(PlayerSubtitleSlots, ADelayMovedByLessThanThreeSecondsRetimesTheStreamAndByMoreRestartsIt) {
  FilePeer peer(minute_sup(), true);
  SubtitleRig r;
  r.load(long_clip());
  ASSERT_TRUE(r.first_frame());
  auto added = r.add(MediaSource{peer.url("held.sup"), {}, std::nullopt});
  ASSERT_TRUE(added.ok()) << describe_error(added.error());
  ASSERT_TRUE(r.until_overlay(0, true));
  peer.hold(true);

  const size_t uploads = r.platform->renderer->overlays().size();
  r.c.send(command::SetSubtitleParams{params(1.0f, 0.92f, 0.85f, 0.10f, 203.0f, -2999)});
  r.step(0ms);
  r.step(0ms);
  const auto after_retime = r.platform->renderer->overlays();
  EXPECT_EQ(after_retime.size(), uploads) << "a retime keeps what is shown";

  r.c.send(command::SetSubtitleParams{params(1.0f, 0.92f, 0.85f, 0.10f, 203.0f, -5999)});
  EXPECT_TRUE(r.until_overlay(0, false)) << "a restart begins with an empty track";
  EXPECT_TRUE(peer.wait_held()) << "and reads the file again";
  // Emptied by the restart, not by a failed read: the track stays chosen.
  EXPECT_TRUE(r.errors().empty());
  EXPECT_EQ(selected_subtitles(r.tracks()), std::vector<int64_t>({added.value()}));
  // The control thread goes while the worker's read waits.
  r.c.shut_down();
}

// Han characters whose Chinese and Japanese glyph forms differ: the slot's renderer draws the
// forms of its track's language, so equal text shows different pixels under another language.
TEST(PlayerSubtitleSlots, EachSlotDrawsWithTheLanguageOfItsTrack) {
  SubtitleRig r;
  r.load(long_clip());
  ASSERT_TRUE(r.first_frame());
  auto create = [&](std::optional<std::string> language) {
    auto [tx, rx] = zandrel::bounded_channel<int64_t>(1);
    r.c.send(command::CreateDynamicSubtitleTrack{"Han", std::move(language), std::move(tx)});
    const int64_t id = rx.recv_timeout(kCap).value_or(0);
    r.c.send(command::UpsertSubtitleCues{
        id, {SubtitleCue{1, 0, 60000, "\xE7\x9B\xB4\xE9\xAA\xA8\xE8\x91\x9B", std::nullopt, true}}});
    return id;
  };
  const int64_t chinese = create("zh-Hans"), unset = create(std::nullopt), chinese_again = create("zh-Hans");
  // The pixels a slot shows once it drew the track just chosen.
  auto shown = [&](int32_t slot, CommandBody choose) -> uint64_t {
    const size_t from = r.platform->renderer->overlays().size();
    r.c.send(std::move(choose));
    const bool drawn = r.step_until([&] {
      const auto all = r.platform->renderer->overlays();
      for (size_t i = all.size(); i > from; --i)
        if (all[i - 1].slot == slot) return all[i - 1].count > 0;
      return false;
    });
    EXPECT_TRUE(drawn) << "slot " << slot;
    return r.overlay(slot) ? r.overlay(slot)->pixels : 0;
  };
  for (int32_t slot : {0, 1}) {
    SCOPED_TRACE(slot);
    auto choose = [&](int64_t id) -> CommandBody {
      if (slot == 0) return command::SelectTrack{TrackKind::Subtitle, id};
      return command::SelectSecondarySubtitle{id};
    };
    const uint64_t in_chinese = shown(slot, choose(chinese));
    const uint64_t without = shown(slot, choose(unset));
    const uint64_t in_chinese_again = shown(slot, choose(chinese_again));
    EXPECT_NE(in_chinese, without);
    EXPECT_EQ(in_chinese, in_chinese_again);
    if (slot == 0) r.c.send(command::SelectTrack{TrackKind::Subtitle, std::nullopt});
  }
  EXPECT_TRUE(r.errors().empty());
}

TEST(PlayerDynamicSubtitles, ATrackBelongsToOneMediaAndIdsGoOnDownwards) {
  SubtitleRig r(false);
  r.load(clip(), false);
  auto create = [&](std::string label, std::optional<std::string> language) {
    auto [tx, rx] = zandrel::bounded_channel<int64_t>(1);
    r.c.send(command::CreateDynamicSubtitleTrack{std::move(label), std::move(language), std::move(tx)});
    return rx.recv_timeout(kCap).value_or(0);
  };
  EXPECT_EQ(create("Live", "en"), -1);
  auto tracks = r.tracks();
  const TrackInfo* t = find_track(tracks, -1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->source, TrackSource::DynamicStream);
  EXPECT_EQ(t->codec, "ass");
  EXPECT_EQ(t->label, "Live");
  EXPECT_EQ(t->language, "en");
  EXPECT_FALSE(t->selected);

  r.load(clip(), false);
  EXPECT_EQ(find_track(r.tracks(), -1), nullptr);
  // Commands for the track of the earlier media change nothing.
  r.c.send(command::UpsertSubtitleCues{-1, {SubtitleCue{1, 0, 1000, "old", std::nullopt, true}}});
  r.c.send(command::SelectTrack{TrackKind::Subtitle, -1});
  EXPECT_TRUE(selected_subtitles(r.tracks()).empty());
  EXPECT_EQ(create("Next", std::nullopt), -2);
  EXPECT_NE(find_track(r.tracks(), -2), nullptr);
  EXPECT_TRUE(r.errors().empty());
}

// What the renderer gets is only renewed when the cues changed.
TEST(PlayerDynamicSubtitles, OnlyAChangeOfTheCuesReachesTheRenderer) {
  SubtitleRig r;
  r.load(long_clip());
  ASSERT_TRUE(r.first_frame());
  auto [tx, rx] = zandrel::bounded_channel<int64_t>(1);
  r.c.send(command::CreateDynamicSubtitleTrack{"Live", std::nullopt, std::move(tx)});
  const int64_t id = rx.recv_timeout(kCap).value_or(0);
  r.c.send(command::SelectTrack{TrackKind::Subtitle, id});
  r.c.send(command::UpsertSubtitleCues{id, {SubtitleCue{7, 0, 60000, "Final words", std::nullopt, true}}});
  ASSERT_TRUE(r.until_overlay(0, true));
  r.step(0ms);
  const size_t shown = r.platform->renderer->overlays().size();

  struct Case {
    const char* name;
    CommandBody command;
    bool renews;
  };
  const Case cases[] = {
      {"an interim cue over the final one",
       command::UpsertSubtitleCues{id, {SubtitleCue{7, 0, 60000, "Interim", std::nullopt, false}}}, false},
      {"a cue that ends where it starts",
       command::UpsertSubtitleCues{id, {SubtitleCue{8, 500, 500, "Nothing", std::nullopt, true}}}, false},
      {"the mode it has", command::SetSubtitleDisplayMode{id, SubtitleDisplayMode::OriginalFirst}, false},
      {"another track's cue", command::UpsertSubtitleCues{id - 1, {SubtitleCue{1, 0, 60000, "x", std::nullopt, true}}},
       false},
      {"a new final text", command::UpsertSubtitleCues{id, {SubtitleCue{7, 0, 60000, "New words", std::nullopt, true}}},
       true},
      {"cleared", command::ClearDynamicSubtitleTrack{id}, true},
  };
  size_t before = shown;
  for (const Case& c : cases) {
    r.c.send(c.command);
    r.step(0ms);
    r.step(0ms);
    const size_t now = r.platform->renderer->overlays().size();
    EXPECT_EQ(now > before, c.renews) << c.name;
    before = now;
  }
  EXPECT_EQ(r.overlay(0)->count, 0) << "a cleared track shows nothing";
  EXPECT_NE(find_track(r.tracks(), id), nullptr) << "the track stays";
}

TEST(PlayerSubtitleLifecycle, AStopOrANewLoadForgetsTheSidecarsAndTheSecondarySlot) {
  SubtitleRig r(false);
  r.load(clip(), false);
  const int64_t a = r.add_ok(sidecar("gone.srt", kSrt));
  r.c.send(command::SelectSecondarySubtitle{a});
  r.c.barrier();
  EXPECT_EQ(r.snapshot().secondary_subtitle_id, a);
  auto stopped = r.c.stop();
  ASSERT_TRUE(stopped.recv_timeout(kCap));
  EXPECT_EQ(r.snapshot().secondary_subtitle_id, std::nullopt);
  r.load(clip(), false);
  EXPECT_EQ(find_track(r.tracks(), a), nullptr);
  r.c.send(command::SelectSecondarySubtitle{a});
  EXPECT_EQ(r.snapshot().secondary_subtitle_id, std::nullopt) << "the old id names nothing now";
  // The same file again is a new track with the next id.
  EXPECT_EQ(r.add_ok(subs_dir() / "gone.srt"), a - 1);
}

// A media file with companion subtitle files in a folder of its own.
fs::path companion_folder(const std::string& name) {
  const auto d = subs_dir() / name;
  fs::remove_all(d);
  fs::create_directories(d);
  fs::copy_file(clip(), d / "Show.mp4");
  return d;
}

TEST(PlayerSubtitleLifecycle, CompanionFilesAreListedAtTheLoadAndReadOnlyOnceChosen) {
  const auto d = companion_folder("companions");
  ts::writeFile(d / "Show.en.srt", kSrt);
  ts::writeFile(d / "Show.vtt", "WEBVTT\n\n00:00.000 --> 01:00.000\nOther\n");
  ts::writeFile(d / "Show.ass", "[Script Info]\n");
  SubtitleRig r(false);
  r.load((d / "Show.mp4").string(), false);
  // In path order.
  auto tracks = r.tracks();
  std::vector<std::pair<std::string, std::string>> listed;
  for (int64_t id : {-1, -2, -3}) {
    const TrackInfo* t = find_track(tracks, id);
    ASSERT_NE(t, nullptr) << id;
    listed.emplace_back(t->label, t->codec);
  }
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"Show.ass", "ass"}, {"Show.en.srt", "srt"}, {"Show.vtt", "vtt"}}));
  EXPECT_TRUE(selected_subtitles(tracks).empty()) << "a text companion waits to be chosen";

  // Read in the background; shown once read.
  r.c.send(command::SelectTrack{TrackKind::Subtitle, -2});
  ASSERT_TRUE(r.wait([](const Event& e) {
    const auto* t = std::get_if<Event::TracksChanged>(&e.value);
    return t && selected_subtitles(t->tracks) == std::vector<int64_t>({-2});
  }));
  // A companion gone since the load cannot be read.
  fs::remove(d / "Show.vtt");
  const int64_t vtt = -3;
  r.c.send(command::SelectSecondarySubtitle{vtt});
  const auto errors = r.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value.index(), 0u) << describe_error(errors[0]);
  EXPECT_EQ(r.snapshot().secondary_subtitle_id, std::nullopt);
  EXPECT_EQ(selected_subtitles(r.tracks()), std::vector<int64_t>({-2}));
}

TEST(PlayerSubtitleLifecycle, AStopAndAShutdownWhileACompanionIsReadAreSafe) {
  const auto d = companion_folder("large");
  std::string big;
  for (int i = 0; big.size() < (8u << 20); ++i)
    big += std::to_string(i + 1) + "\n00:00:01,000 --> 00:00:02,000\nline " + std::to_string(i) + "\n\n";
  ts::writeFile(d / "Show.srt", big);
  for (bool stop : {true, false}) {
    SubtitleRig r(false);
    r.load((d / "Show.mp4").string(), false);
    ASSERT_NE(find_track(r.tracks(), -1), nullptr);
    r.c.send(command::SelectTrack{TrackKind::Subtitle, -1});
    if (stop) {
      auto stopped = r.c.stop();
      ASSERT_TRUE(stopped.recv_timeout(kCap));
      EXPECT_TRUE(r.tracks().empty());
      EXPECT_TRUE(r.errors().empty());
    }
    r.c.shut_down();
  }
}

}  // namespace player_subtitles_test
}  // namespace control_thread_test

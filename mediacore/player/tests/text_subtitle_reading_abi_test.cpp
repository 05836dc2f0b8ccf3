// The cue lists of text tracks through the exports: a loaded player's embedded track with and
// without an interval, the tracks it cannot read, cancellation before the query and a stop that
// overtakes a waiting read; a headless media's sidecars and embedded streams.
#include <fcntl.h>
#include <future>
#include <sys/stat.h>

#include "common/temp_dir.h"
#include "headless_host.h"
#include "player_host.h"

namespace text_subtitle_reading_abi_test_cases {

using namespace player_host;
using PS = pl::PlaybackState;
using Strings = std::vector<std::string>;

// The host's handle of one TextSubtitleExtraction; every call clones it.
class Extraction {
 public:
  Extraction() {
    Status st;
    h_ = api().hostbind_player_fn_constructor_textsubtitleextraction_new(&st);
    expect_ok(st, "TextSubtitleExtraction::new");
  }
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;
  ~Extraction() {
    Status st;
    if (h_) api().hostbind_player_fn_free_textsubtitleextraction(h_, &st);
  }
  std::variant<std::vector<pl::SubtitleCue>, pl::PlayerError> read(Player& player, int64_t track_id,
                                                                   std::optional<int64_t> start_ms = std::nullopt,
                                                                   std::optional<int64_t> end_ms = std::nullopt) {
    Status st;
    HostbindBuffer b = api().hostbind_player_fn_method_textsubtitleextraction_read(
        ref(), player.ref(), track_id, value_buf(start_ms), value_buf(end_ms), &st);
    if (auto e = player_error(st, "TextSubtitleExtraction::read")) return *e;
    return take_value<std::vector<pl::SubtitleCue>>(b);
  }
  void cancel() {
    Status st;
    api().hostbind_player_fn_method_textsubtitleextraction_cancel(ref(), &st);
    expect_ok(st, "TextSubtitleExtraction::cancel");
  }

 private:
  uint64_t ref() {
    Status st;
    const uint64_t c = api().hostbind_player_fn_clone_textsubtitleextraction(h_, &st);
    expect_ok(st, "clone TextSubtitleExtraction");
    return c;
  }
  uint64_t h_ = 0;
};

using ReadResult = Outcome<std::vector<pl::SubtitleCue>>;

Strings texts_of(const std::vector<pl::SubtitleCue>& cues) {
  Strings out;
  for (const auto& c : cues) out.push_back(c.text);
  return out;
}

// The cues around the interval [2000, 3000): one ending where it starts, one 10 ms into it, two
// identical ones inside, one from 10 ms before its end on and one starting where it ends. ASS,
// since ffmpeg's SubRip reader folds identical cues into one.
constexpr const char* kAss =
    "[Script Info]\nScriptType: v4.00+\n\n"
    "[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,Arial,20\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,before\n"
    "Dialogue: 0,0:00:01.00,0:00:02.01,Default,,0,0,0,,into\n"
    "Dialogue: 0,0:00:02.20,0:00:02.50,Default,,0,0,0,,twin\n"
    "Dialogue: 0,0:00:02.20,0:00:02.50,Default,,0,0,0,,twin\n"
    "Dialogue: 0,0:00:02.99,0:00:05.00,Default,,0,0,0,,out of\n"
    "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,after\n";
const Strings kWholeTrack = {"before", "into", "twin", "twin", "out of", "after"};

// 6 s of 64x48 video (a keyframe every second), a FLAC tone and the text track above:
// streams 0 video, 1 audio, 2 text.
std::filesystem::path media_with_text() {
  const auto ass = text_fixture("cues-of-text-reading.ass", kAss);
  auto p = testing_support::ffmpegFixture(fixture_dir(), "text-reading.mkv",
                                          {"-f",   "lavfi",      "-i",      "testsrc=size=64x48:rate=10:d=6",
                                           "-f",   "lavfi",      "-i",      "sine=frequency=440:sample_rate=48000:d=6",
                                           "-i",   ass.string(), "-map",    "0:v",
                                           "-map", "1:a",        "-map",    "2:s",
                                           "-c:v", "libx264",    "-preset", "ultrafast",
                                           "-g",   "10",         "-c:a",    "flac",
                                           "-c:s", "ass"});
  EXPECT_FALSE(p.empty()) << "ffmpeg could not make text-reading.mkv";
  return p;
}
constexpr int64_t kVideoStream = 0;
constexpr int64_t kAudioStream = 1;
constexpr int64_t kTextStream = 2;

// A player with the media loaded and Ready.
struct Loaded {
  RecordingListener listener;
  Player player = Player::create(listener);
  explicit Loaded(const std::filesystem::path& media) {
    EXPECT_EQ(describe(player.load(media.string())), "none");
    EXPECT_TRUE(listener.wait_state(PS::Ready)) << joined(listener.described());
  }
};

TEST(TextSubtitleReading, EmbeddedTrackWithAndWithoutAnInterval) {
  Loaded loaded(media_with_text());
  Extraction extraction;
  const struct {
    const char* what;
    std::optional<int64_t> start, end;
    Strings texts;
  } cases[] = {
      {"overlapping [2000, 3000)", 2000, 3000, {"into", "twin", "twin", "out of"}},
      {"one millisecond of overlap", 2009, 2991, {"into", "twin", "twin", "out of"}},
      {"touching at one point", 2010, 2990, {"twin", "twin"}},
      {"no bounds", std::nullopt, std::nullopt, kWholeTrack},
      {"a start alone", 2000, std::nullopt, kWholeTrack},
      {"an end alone", std::nullopt, 3000, kWholeTrack},
      {"start after end", 10000, 5000, kWholeTrack},
      {"start at end", 2000, 2000, kWholeTrack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cues = value_of(extraction.read(loaded.player, kTextStream, c.start, c.end));
    EXPECT_EQ(texts_of(cues), c.texts);
    for (const auto& cue : cues) {
      EXPECT_FALSE(cue.is_final);
      EXPECT_FALSE(cue.translated_text.has_value());
      EXPECT_LT(cue.start_ms, cue.end_ms);
    }
  }

  // The twins keep ids of their own, and a second reading gives the same ids.
  const auto first = value_of(extraction.read(loaded.player, kTextStream));
  ASSERT_EQ(texts_of(first), kWholeTrack);
  EXPECT_NE(first[2].id, first[3].id);
  EXPECT_EQ(first[2].start_ms, 2200);
  EXPECT_EQ(first[2].end_ms, 2500);
  const auto again = value_of(Extraction().read(loaded.player, kTextStream));
  EXPECT_EQ(again, first);
}

TEST(TextSubtitleReading, TracksWithoutTextAreNotAvailable) {
  const std::string not_available = "Format: text subtitle track is not available";
  {
    SCOPED_TRACE("no media");
    RecordingListener listener;
    Player player = Player::create(listener);
    EXPECT_EQ(error_of(Extraction().read(player, kTextStream)), not_available);
  }
  Loaded loaded(media_with_text());
  Extraction extraction;
  const struct {
    const char* what;
    int64_t id;
  } cases[] = {
      {"the video stream", kVideoStream},
      {"the audio stream", kAudioStream},
      {"no such track", 7},
      {"no track of the player's own", -1},
      {"an id whose low 32 bits name the text stream", (int64_t{1} << 32) + kTextStream},
      {"the lowest id", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(extraction.read(loaded.player, c.id)), not_available);
  }
  EXPECT_EQ(value_of(extraction.read(loaded.player, kTextStream)).size(), kWholeTrack.size())
      << "a refused read leaves the object usable";
}

// A cancelled object answers without a word to the control thread: here that thread is held in
// a read of the next load, so a query would wait for it.
TEST(TextSubtitleReading, CancelledBeforeTheReadNeverAsksTheControlThread) {
  Loaded loaded(media_with_text());
  Extraction cancelled;
  cancelled.cancel();
  HostSource held = HostSource::from_file(media_with_text());
  ASSERT_TRUE(hold_in_read(loaded.player, held));
  auto read = std::async(std::launch::async, [&] { return error_of(cancelled.read(loaded.player, kTextStream)); });
  const bool answered = read.wait_for(kPatience) == std::future_status::ready;
  held.release();
  ASSERT_TRUE(answered) << "the cancelled read waited for the control thread";
  EXPECT_EQ(read.get(), "Source: subtitle extraction cancelled");
  EXPECT_EQ(error_of(cancelled.read(loaded.player, kTextStream)), "Source: subtitle extraction cancelled")
      << "a cancelled object stays cancelled";
}

// A read queued behind a busy control thread when the host stops: the stop drops it or the
// control thread answers it after the cancelled load; either way it returns and the player ends.
TEST(TextSubtitleReading, StopWhileAReadWaitsInTheQueue) {
  Loaded loaded(media_with_text());
  HostSource held = HostSource::from_file(media_with_text());
  ASSERT_TRUE(hold_in_read(loaded.player, held));
  Extraction extraction;
  std::atomic<pid_t> reader{0};
  auto read = std::async(std::launch::async, [&] {
    reader = gettid();
    return error_of(extraction.read(loaded.player, kTextStream));
  });
  ASSERT_TRUE(wait_blocked(reader, [&] { return read.wait_for(0s) == std::future_status::ready; }))
      << "the read did not wait for the control thread";
  loaded.player.stop();
  ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
  const std::string error = read.get();
  EXPECT_TRUE(error == "Internal: receiving on a closed channel" ||
              error == "Format: text subtitle track is not available")
      << error;
  loaded.player.release();
}

// ---- a player's text file tracks ----

constexpr const char* kSidecarSrt =
    "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n"
    "2\n00:00:03,000 --> 00:00:03,000\nnever shown\n\n"
    "3\n00:00:04,000 --> 00:00:05,000\nagain\n\n";
constexpr const char* kSidecarVtt =
    "WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nBonjour\n\n00:00:02.000 --> 00:00:03.000\nencore\n\n";

// One PGS display set with no objects: a picture track that a player takes as PGS by its magic.
std::string empty_pgs_display_set() {
  auto segment = [](uint8_t type, const std::string& body) {
    std::string s = "PG";
    s += std::string(8, '\0');  // pts and dts 0
    s += static_cast<char>(type);
    s += static_cast<char>(body.size() >> 8);
    s += static_cast<char>(body.size() & 0xff);
    return s + body;
  };
  // 1920 x 1080, frame rate code, composition 0, epoch start, no palette update, palette 0, 0 objects.
  const std::string pcs("\x07\x80\x04\x38\x10\x00\x00\x80\x00\x00\x00", 11);
  return segment(0x16, pcs) + segment(0x80, "");
}

int64_t add_external_subtitle(Player& player, const std::filesystem::path& file) {
  Status st;
  const int64_t id =
      api().hostbind_player_fn_method_player_add_external_subtitle(player.ref(), value_buf(source(file.string())), &st);
  if (auto e = player_error(st, "add_external_subtitle")) ADD_FAILURE() << describe(*e);
  return id;
}

TEST(TextSubtitleReading, FileTracksAreReadAndFilteredDynamicTracksAreNot) {
  testing_support::TempDir dir("text-file-tracks");
  std::ofstream(dir / "other.srt", std::ios::binary) << kSidecarSrt;
  Loaded loaded(media_with_text());
  const int64_t file = add_external_subtitle(loaded.player, dir / "other.srt");
  ASSERT_LT(file, 0);
  Extraction extraction;
  const auto whole = value_of(extraction.read(loaded.player, file));
  EXPECT_EQ(texts_of(whole), (Strings{"Hello", "again"})) << "a cue of no length is none";
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[0].start_ms, 1000);
  EXPECT_EQ(whole[0].end_ms, 2500);
  EXPECT_EQ(texts_of(value_of(extraction.read(loaded.player, file, 2500, 4001))), (Strings{"again"}))
      << "the document's cues are filtered as the embedded reader's";
  EXPECT_EQ(value_of(extraction.read(loaded.player, file)), whole);

  Status st;
  const int64_t dynamic = api().hostbind_player_fn_method_player_create_dynamic_subtitle_track(
      loaded.player.ref(), to_buf(std::string("live")), value_buf(std::optional<std::string>()), &st);
  expect_ok(st, "create_dynamic_subtitle_track");
  EXPECT_EQ(error_of(extraction.read(loaded.player, dynamic)), "Format: text subtitle track is not available");

  // A PGS file is pictures: its track has no text to read, though the player knows its file.
  std::ofstream(dir / "pictures.sup", std::ios::binary) << empty_pgs_display_set();
  const int64_t pictures = add_external_subtitle(loaded.player, dir / "pictures.sup");
  ASSERT_LT(pictures, file);
  EXPECT_EQ(error_of(extraction.read(loaded.player, pictures)), "Format: text subtitle track is not available");
  EXPECT_EQ(texts_of(value_of(extraction.read(loaded.player, file))), (Strings{"Hello", "again"}))
      << "the text file is still read";
}

// ---- headless media ----

class Headless : public headless_host::HeadlessHost {
 public:
  using HeadlessHost::HeadlessHost;
  ReadResult read_text(int64_t track_id) {
    Status st;
    HostbindBuffer b = api().hostbind_player_fn_method_headlessmedia_read_text(ref(), track_id, &st);
    if (auto e = player_error(st, "HeadlessMedia::read_text")) return *e;
    return take_value<std::vector<pl::SubtitleCue>>(b);
  }
};

// The embedded text media with two companion files: Show.S01E01.en.srt and Show.S01E01.fr.vtt.
struct Episode {
  testing_support::TempDir dir{"headless-text"};
  std::filesystem::path media = dir / "Show.S01E01.mkv";
  Episode() {
    std::filesystem::copy_file(media_with_text(), media);
    std::ofstream(dir / "Show.S01E01.en.srt", std::ios::binary) << kSidecarSrt;
    std::ofstream(dir / "Show.S01E01.fr.vtt", std::ios::binary) << kSidecarVtt;
  }
};

// The sidecar id of a file, by the media's track list.
std::optional<int64_t> sidecar_id(const pl::HeadlessMediaInfo& info, const std::string& name) {
  for (const auto& t : info.text)
    if (t.sidecar_path && std::filesystem::path(*t.sidecar_path).filename() == name) return t.id;
  return std::nullopt;
}

TEST(HeadlessTextReading, SidecarsAndEmbeddedStreams) {
  Episode episode;
  Headless media(episode.media);
  const auto info = media.info();
  const auto srt = sidecar_id(info, "Show.S01E01.en.srt");
  const auto vtt = sidecar_id(info, "Show.S01E01.fr.vtt");
  ASSERT_TRUE(srt && vtt) << "the companions are listed";

  const auto srt_cues = value_of(media.read_text(*srt));
  EXPECT_EQ(texts_of(srt_cues), (Strings{"Hello", "again"}));
  EXPECT_EQ(value_of(media.read_text(*srt)), srt_cues) << "the same ids again";
  EXPECT_EQ(texts_of(value_of(media.read_text(*vtt))), (Strings{"Bonjour", "encore"}));

  // The embedded track reads as the player's reading of it does, ids included.
  const auto embedded = value_of(media.read_text(kTextStream));
  EXPECT_EQ(texts_of(embedded), kWholeTrack);
  for (const auto& cue : embedded) EXPECT_FALSE(cue.is_final || cue.translated_text);
  Loaded loaded(media_with_text());
  EXPECT_EQ(value_of(Extraction().read(loaded.player, kTextStream)), embedded);

  const struct {
    const char* what;
    int64_t id;
    std::string error;
  } refused[] = {
      {"a third sidecar", -3, "Format: unknown subtitle file"},
      {"the lowest id", std::numeric_limits<int64_t>::min(), "Format: unknown subtitle file"},
      {"the audio stream", kAudioStream, "Format: FFmpeg decode failed: stream is not a usable subtitle track"},
      {"the video stream", kVideoStream, "Format: FFmpeg decode failed: stream is not a usable subtitle track"},
      {"an id whose low 32 bits name the text stream", (int64_t{1} << 32) + kTextStream,
       "Format: FFmpeg decode failed: stream is not a usable subtitle track"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(media.read_text(c.id)), c.error);
  }

  // A sidecar that went away after the open is a source error; the others still read.
  std::filesystem::remove(episode.dir / "Show.S01E01.en.srt");
  const std::string gone = error_of(media.read_text(*srt));
  EXPECT_EQ(gone.rfind("Source: I/O error: ", 0), 0u) << gone;
  EXPECT_EQ(texts_of(value_of(media.read_text(*vtt))), (Strings{"Bonjour", "encore"}));
}

TEST(HeadlessTextReading, CancelledMediaReadsNothing) {
  Episode episode;
  Headless media(episode.media);
  const auto srt = sidecar_id(media.info(), "Show.S01E01.en.srt");
  ASSERT_TRUE(srt);
  media.cancel();
  for (int64_t id : {*srt, kTextStream, int64_t{-3}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of(media.read_text(id)), "Source: subtitle extraction cancelled");
  }
  EXPECT_FALSE(media.info().text.empty()) << "info still answers";
}

}  // namespace text_subtitle_reading_abi_test_cases

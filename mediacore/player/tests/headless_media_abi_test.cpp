// Headless media through the exports of the dlopen-ed test library, as a host's worker calls them:
// the track lists of files that ffmpeg made, the companion subtitle files found beside them, the
// failures of the open, and cancellation of the opener and of one media while they are in use.
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "common/temp_dir.h"
#include "player_host.h"

namespace headless_media_abi_test_cases {

using namespace player_host;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// ---- the calls a host binding makes ----

struct Outcome {
  uint64_t media = 0;
  std::optional<pl::PlayerError> error;
};

// A host's handle on one object of a kind; every call takes a fresh reference.
template <uint64_t (*Clone)(uint64_t), void (*Free)(uint64_t)>
class Handle {
 public:
  explicit Handle(uint64_t h = 0) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, 0)) {}
  Handle& operator=(Handle&& o) noexcept {
    release();
    h_ = std::exchange(o.h_, 0);
    return *this;
  }
  ~Handle() { release(); }
  explicit operator bool() const { return h_ != 0; }
  uint64_t ref() const { return Clone(h_); }
  void release() {
    if (uint64_t h = std::exchange(h_, 0)) Free(h);
  }

 private:
  uint64_t h_;
};

uint64_t clone_opener(uint64_t h) {
  Status st;
  const uint64_t c = api().hostbind_player_fn_clone_headlessmediaopen(h, &st);
  expect_ok(st, "clone HeadlessMediaOpen");
  return c;
}
void free_opener(uint64_t h) {
  Status st;
  api().hostbind_player_fn_free_headlessmediaopen(h, &st);
  expect_ok(st, "free HeadlessMediaOpen");
}
uint64_t clone_media(uint64_t h) {
  Status st;
  const uint64_t c = api().hostbind_player_fn_clone_headlessmedia(h, &st);
  expect_ok(st, "clone HeadlessMedia");
  return c;
}
void free_media(uint64_t h) {
  Status st;
  api().hostbind_player_fn_free_headlessmedia(h, &st);
  expect_ok(st, "free HeadlessMedia");
}
using Opener = Handle<clone_opener, free_opener>;
using Media = Handle<clone_media, free_media>;

Opener new_opener() {
  Status st;
  const uint64_t h = api().hostbind_player_fn_constructor_headlessmediaopen_new(&st);
  expect_ok(st, "HeadlessMediaOpen::new");
  return Opener(h);
}
Outcome open_media(const Opener& o, const std::string& path) {
  Status st;
  const uint64_t h = api().hostbind_player_fn_method_headlessmediaopen_open(o.ref(), to_buf(path), &st);
  return {st.code() == 0 ? h : 0, player_error(st, "open")};
}
Media open_ok(const Opener& o, const fs::path& path) {
  auto r = open_media(o, path.string());
  EXPECT_FALSE(r.error) << path << ": " << describe(r.error);
  return Media(r.media);
}
void cancel_opener(const Opener& o) {
  Status st;
  api().hostbind_player_fn_method_headlessmediaopen_cancel(o.ref(), &st);
  expect_ok(st, "HeadlessMediaOpen.cancel");
}
pl::HeadlessMediaInfo info(const Media& m) {
  Status st;
  HostbindBuffer b = api().hostbind_player_fn_method_headlessmedia_info(m.ref(), &st);
  expect_ok(st, "info");
  return st.code() == 0 ? take_value<pl::HeadlessMediaInfo>(b) : pl::HeadlessMediaInfo{};
}
void cancel_media(const Media& m) {
  Status st;
  api().hostbind_player_fn_method_headlessmedia_cancel(m.ref(), &st);
  expect_ok(st, "HeadlessMedia.cancel");
}
std::optional<pl::PlayerError> read_text_error(const Media& m, int64_t track_id) {
  Status st;
  HostbindBuffer b = api().hostbind_player_fn_method_headlessmedia_read_text(m.ref(), track_id, &st);
  if (st.code() == 0) take(b);
  return player_error(st, "read_text");
}

// "id label codec [language] [default] [sidecar file name]", one track per line of a check.
std::string line(const pl::HeadlessMediaTrack& t) {
  std::string s = std::to_string(t.id) + " " + t.label + " " + t.codec;
  if (t.language) s += " lang=" + *t.language;
  if (t.is_default) s += " default";
  if (t.sidecar_path)
    s += " at=" +
         fs::path(*t.sidecar_path).lexically_relative(fs::path(*t.sidecar_path).parent_path().parent_path()).string();
  return s;
}
Strings lines(const std::vector<pl::HeadlessMediaTrack>& ts) {
  Strings out;
  for (const auto& t : ts) out.push_back(line(t));
  return out;
}

// ---- media ----

constexpr const char* kSrt = "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n2\n00:00:01,000 --> 00:00:01,800\nWorld\n";
constexpr const char* kAss =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,Sign\n";

// One empty PGS display set (a presentation segment without objects, then the end segment): all
// a bitmap subtitle stream in the container needs to be one.
std::string empty_pgs_display_set() {
  auto segment = [](uint8_t type, const std::string& body) {
    std::string s = "PG";
    const uint32_t pts = 500 * 90;
    for (int shift : {24, 16, 8, 0}) s += static_cast<char>((pts >> shift) & 0xff);
    s += std::string(4, '\0');  // dts
    s += static_cast<char>(type);
    s += static_cast<char>(body.size() >> 8);
    s += static_cast<char>(body.size() & 0xff);
    return s + body;
  };
  // 1920 x 1080, frame rate code, composition 0, epoch start, no palette update, palette 0, 0 objects.
  const std::string pcs("\x07\x80\x04\x38\x10\x00\x00\x80\x00\x00\x00", 11);
  return segment(0x16, pcs) + segment(0x80, "");
}

// Video, two audio streams, subrip, ass and a PGS stream, 2 s.
fs::path tracks_mkv() {
  const auto srt = text_fixture("headless-subs.srt", kSrt);
  const auto ass = text_fixture("headless-subs.ass", kAss);
  const auto sup = text_fixture("headless-subs.sup", empty_pgs_display_set());
  auto p = testing_support::ffmpegFixture(fixture_dir(), "headless-tracks.mkv",
                                          {"-f",
                                           "lavfi",
                                           "-i",
                                           "testsrc=size=64x48:rate=10",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "sine=frequency=500:sample_rate=48000",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "sine=frequency=700:sample_rate=48000",
                                           "-i",
                                           srt.string(),
                                           "-i",
                                           ass.string(),
                                           "-i",
                                           sup.string(),
                                           "-t",
                                           "2",
                                           "-map",
                                           "0:v",
                                           "-map",
                                           "1:a",
                                           "-map",
                                           "2:a",
                                           "-map",
                                           "3",
                                           "-map",
                                           "4",
                                           "-map",
                                           "5",
                                           "-c:v",
                                           "libx264",
                                           "-preset",
                                           "veryfast",
                                           "-c:a",
                                           "aac",
                                           "-c:s:0",
                                           "srt",
                                           "-c:s:1",
                                           "copy",
                                           "-c:s:2",
                                           "copy",
                                           "-metadata:s:a:0",
                                           "language=eng",
                                           "-metadata:s:a:0",
                                           "title=Commentary",
                                           "-metadata:s:a:1",
                                           "language=UND",
                                           "-metadata:s:s:0",
                                           "language=fre",
                                           "-metadata:s:s:1",
                                           "title=Signs",
                                           "-disposition:a:0",
                                           "default",
                                           "-disposition:a:1",
                                           "0",
                                           "-disposition:s:0",
                                           "0",
                                           "-disposition:s:1",
                                           "default",
                                           "-disposition:s:2",
                                           "0"});
  EXPECT_FALSE(p.empty()) << "ffmpeg could not make headless-tracks.mkv";
  return p;
}

// Audio (language "und") and a mov_text track, 2 s.
fs::path mov_text_mp4() {
  const auto srt = text_fixture("headless-subs.srt", kSrt);
  auto p =
      testing_support::ffmpegFixture(fixture_dir(), "headless-mov-text.mp4",
                                     {"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000", "-i", srt.string(),
                                      "-t", "2", "-c:a", "aac", "-c:s", "mov_text", "-metadata:s:s:0", "language=jpn"});
  EXPECT_FALSE(p.empty()) << "ffmpeg could not make headless-mov-text.mp4";
  return p;
}

// Video alone, 1 s.
fs::path video_only_mkv() {
  auto p = testing_support::ffmpegFixture(
      fixture_dir(), "headless-video-only.mkv",
      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-c:v", "libx264", "-preset", "veryfast"});
  EXPECT_FALSE(p.empty()) << "ffmpeg could not make headless-video-only.mkv";
  return p;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// ---- track lists ----

TEST(HeadlessMediaAbiTest, TrackListsNameAudioAndTextStreamsInContainerOrder) {
  const struct {
    const char* what;
    fs::path media;
    std::optional<int64_t> duration_ms;
    Strings audio;
    Strings text;
  } cases[] = {
      {"matroska: video and the PGS stream left out, a missing title labels by codec, UND is no language",
       tracks_mkv(),
       2000,
       {"1 Commentary aac lang=eng default", "2 aac aac"},
       {"3 subrip subrip lang=fre", "4 Signs ass default"}},
      {"mp4: mov_text is text, und is no language",
       mov_text_mp4(),
       2000,
       {"0 aac aac default"},
       {"1 mov_text mov_text lang=jpn default"}},
      {"video alone: two empty lists", video_only_mkv(), 1000, {}, {}},
  };
  auto opener = new_opener();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto media = open_ok(opener, c.media);
    ASSERT_TRUE(media);
    const auto got = info(media);
    ASSERT_TRUE(got.duration_ms.has_value());
    EXPECT_NEAR(static_cast<double>(*got.duration_ms), static_cast<double>(*c.duration_ms), 100);
    EXPECT_EQ(lines(got.audio), c.audio);
    EXPECT_EQ(lines(got.text), c.text);
  }
}

// The media copied under `name` into `dir`, with the files (and folders, for names ending in "/")
// of `beside` around it.
fs::path media_among(const fs::path& dir, const std::string& name, const Strings& beside) {
  fs::create_directories(dir);
  fs::copy_file(tracks_mkv(), dir / name);
  for (const auto& b : beside) {
    if (b.back() == '/') {
      fs::create_directories(dir / b);
    } else {
      write(dir / b, kSrt);
    }
  }
  return dir / name;
}

TEST(HeadlessMediaAbiTest, CompanionSubtitleFilesComeFirstSortedByPathWithNegativeIds) {
  const struct {
    const char* what;
    std::string media;
    Strings beside;
    Strings sidecars;  // expected, in id order -1, -2, ...
  } cases[] = {
      {"the Subs folder sorts before a lower-case name; PGS and machine-made tracks are not listed",
       "Show.S01E01.mkv",
       {"show.s01e01.ENG.srt", "Subs/Show.S01E01.ass", "Show.S01E01.sup", "Show.S01E01.ai.en.srt",
        "Show.S01E01.ai.zh-Hans.vtt"},
       {"-1 Show.S01E01.ass ass at=Subs/Show.S01E01.ass", "-2 show.s01e01.ENG.srt srt at=x/show.s01e01.ENG.srt"}},
      {"a stem equal or followed by a dot; upper-case extensions; an .ai. tag with more dots is kept",
       "Movie.mkv",
       {"MOVIE.SSA", "Movie.ai.en.forced.srt", "Movie.ai..srt", "Movie2.srt", "Movie-en.srt", "Movie.en.txt",
        "Movie.srt.bak", "Movie.d.srt/", "subs/Movie.vtt", "Other/Movie.vtt", "Subs/Subs/Movie.vtt"},
       {"-1 MOVIE.SSA ssa at=x/MOVIE.SSA", "-2 Movie.ai..srt srt at=x/Movie.ai..srt",
        "-3 Movie.ai.en.forced.srt srt at=x/Movie.ai.en.forced.srt"}},
      {"stems are compared lower-cased by Unicode rules, not ASCII ones",
       "ÄRGER.mkv",
       {"ärger.de.vtt", "Ärger.srt", "ärger-x.srt"},
       {"-1 Ärger.srt srt at=x/Ärger.srt", "-2 ärger.de.vtt vtt at=x/ärger.de.vtt"}},
  };
  testing_support::TempDir dir("headless-sidecars");
  auto opener = new_opener();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = dir.path() / std::to_string(n++) / "x";
    auto media = open_ok(opener, media_among(folder, c.media, c.beside));
    ASSERT_TRUE(media);
    const auto got = info(media);
    ASSERT_GE(got.text.size(), c.sidecars.size());
    EXPECT_EQ(lines({got.text.begin(), got.text.begin() + static_cast<ptrdiff_t>(c.sidecars.size())}), c.sidecars);
    EXPECT_EQ(lines({got.text.begin() + static_cast<ptrdiff_t>(c.sidecars.size()), got.text.end()}),
              (Strings{"3 subrip subrip lang=fre", "4 Signs ass default"}))
        << "the embedded text streams follow";
    for (const auto& t : got.text) {
      if (t.id < 0) {
        ASSERT_TRUE(t.sidecar_path);
        EXPECT_TRUE(fs::path(*t.sidecar_path).is_absolute()) << "the full path";
        EXPECT_EQ(fs::path(*t.sidecar_path).filename().string(), t.label);
      }
    }
  }
}

// Only regular files are companions: a FIFO among them would block whoever opens it, and a link
// counts as what it names. A stem that is not UTF-8 cannot be compared and is left out.
TEST(HeadlessMediaAbiTest, CompanionsAreRegularFilesAndLinksToThem) {
  testing_support::TempDir dir("headless-special");
  const auto media = media_among(dir.path(), "Movie.mkv", {"Movie.real.srt", "Movie.\xff.srt"});
  ASSERT_EQ(mkfifo((dir.path() / "Movie.fifo.srt").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "Movie.real.srt", dir.path() / "Movie.link.srt");
  fs::create_symlink(dir.path() / "gone.srt", dir.path() / "Movie.dangling.srt");
  fs::create_symlink(dir.path() / "Movie.d", dir.path() / "Movie.dirlink.srt");
  fs::create_directories(dir.path() / "Movie.d");
  auto opener = new_opener();
  auto m = open_ok(opener, media);
  ASSERT_TRUE(m);
  Strings labels;
  for (const auto& t : info(m).text)
    if (t.id < 0) labels.push_back(t.label);
  EXPECT_EQ(labels, (Strings{"Movie.link.srt", "Movie.real.srt"}));
}

// ---- the open's failures ----

TEST(HeadlessMediaAbiTest, OpenFailuresAreSourceOrFormatErrorsAndAFifoFailsAtOnce) {
  testing_support::TempDir dir("headless-fail");
  ASSERT_EQ(mkfifo((dir.path() / "Movie.mkv").c_str(), 0600), 0);
  write(dir.path() / "notes.mkv", "not a medium at all, only text\n");
  write(dir.path() / "a.mkv", "x");
  const struct {
    const char* what;
    std::string path;
    std::string error;  // "Kind: message", or a prefix ending in "*"
  } cases[] = {
      {"missing", (dir.path() / "missing.mkv").string(), "Source: I/O error: No such file or directory"},
      {"a folder", dir.path().string(), "Source: I/O error: Is a directory"},
      {"a FIFO", (dir.path() / "Movie.mkv").string(), "Source: I/O error: Illegal seek"},
      {"a device", "/dev/zero", "Source: I/O error: Illegal seek"},
      {"no container", (dir.path() / "notes.mkv").string(), "Format: could not open source: *"},
      {"a NUL byte", (dir.path() / "a.mkv").string() + std::string(1, '\0') + "b",
       "Format: input path contains a NUL byte"},
  };
  auto opener = new_opener();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opening = std::async(std::launch::async, [&] { return open_media(opener, c.path); });
    if (opening.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the open waits";
      ::close(::open((dir.path() / "Movie.mkv").c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked open go
    }
    auto r = opening.get();
    Media(r.media).release();
    const std::string got = describe(r.error);
    if (c.error.back() == '*') {
      EXPECT_EQ(got.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  EXPECT_TRUE(open_ok(opener, video_only_mkv())) << "failures leave the opener usable";
}

// ---- cancellation ----

TEST(HeadlessMediaAbiTest, CancelledOpenerRefusesLaterOpensAndItsMediaAnswerOnlyInfo) {
  auto opener = new_opener();
  auto first = open_ok(opener, tracks_mkv());
  auto second = open_ok(opener, mov_text_mp4());
  ASSERT_TRUE(first && second);
  const auto first_info = info(first);
  const auto second_info = info(second);
  auto other = new_opener();
  auto untouched = open_ok(other, tracks_mkv());

  cancel_opener(opener);
  cancel_opener(opener);  // a second cancel changes nothing

  EXPECT_EQ(info(first), first_info) << "info answers after the cancel";
  EXPECT_EQ(info(second), second_info);
  EXPECT_EQ(describe(read_text_error(first, 3)), "Source: subtitle extraction cancelled");
  EXPECT_EQ(describe(read_text_error(second, 1)), "Source: subtitle extraction cancelled");
  EXPECT_EQ(describe(open_media(opener, tracks_mkv().string()).error), "Source: source read cancelled")
      << "even when the file exists";
  EXPECT_EQ(read_text_error(untouched, 3), std::nullopt) << "another opener's media is not cancelled";

  // One media's cancel leaves its opener and the opener's other media alone.
  auto third = open_ok(other, mov_text_mp4());
  ASSERT_TRUE(third);
  cancel_media(untouched);
  EXPECT_EQ(describe(read_text_error(untouched, 3)), "Source: subtitle extraction cancelled");
  EXPECT_EQ(info(untouched).text.size(), 2u);
  EXPECT_EQ(read_text_error(third, 1), std::nullopt);
  EXPECT_TRUE(open_ok(other, video_only_mkv()));
}

// Releasing the opener cancels nothing: its media stay usable, and an open running on another
// thread when the host lets go of the last handle finishes on the reference the call holds.
TEST(HeadlessMediaAbiTest, ReleasingHandlesCancelsNothingAndAnOpenInProgressOutlivesTheHostsHandle) {
  auto opener = new_opener();
  auto media = open_ok(opener, tracks_mkv());
  ASSERT_TRUE(media);
  const uint64_t held = opener.ref();  // the reference an open call takes over
  opener.release();
  EXPECT_EQ(read_text_error(media, 3), std::nullopt) << "the media outlives its opener";

  Status st;
  const uint64_t h = api().hostbind_player_fn_method_headlessmediaopen_open(held, to_buf(mov_text_mp4().string()), &st);
  ASSERT_EQ(player_error(st, "open"), std::nullopt);
  Media late(h);
  EXPECT_EQ(lines(info(late).text), (Strings{"1 mov_text mov_text lang=jpn default"}));
  media.release();
  EXPECT_EQ(read_text_error(late, 1), std::nullopt);
}

// A cancel that races the opens of another thread ends each of them in one of the ways an open
// can end, until the opens are refused.
TEST(HeadlessMediaAbiTest, CancelRacingOpensEndsEachOneCleanly) {
  auto opener = new_opener();
  const std::string path = tracks_mkv().string();
  std::promise<void> first_done;
  auto opens = std::async(std::launch::async, [&] {
    Strings outcomes;
    while (outcomes.empty() || outcomes.back() != "Source: source read cancelled") {
      auto r = open_media(opener, path);
      Media m(r.media);
      if (m) {
        EXPECT_EQ(info(m).audio.size(), 2u);
      }
      outcomes.push_back(r.error ? describe(r.error) : "opened");
      if (outcomes.size() == 1) first_done.set_value();
    }
    return outcomes;
  });
  first_done.get_future().wait();
  cancel_opener(opener);
  const Strings outcomes = opens.get();
  EXPECT_EQ(outcomes.front(), "opened");
  EXPECT_EQ(describe(open_media(opener, path).error), "Source: source read cancelled") << "the cancel is final";
  for (const auto& o : outcomes) {
    const bool known = o == "opened" || o == "Source: source read cancelled" ||
                       o == "Source: subtitle extraction cancelled" || o.rfind("Format: ", 0) == 0;
    EXPECT_TRUE(known) << o;
  }
}

}  // namespace headless_media_abi_test_cases

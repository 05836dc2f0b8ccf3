// Online subtitle media through the exports: the capture of the playing media, the movie hash over
// its bytes against a sum this file computes itself, and the attachment of downloaded subtitles,
// refused once the player has moved on to other media.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "http_peer/http_peer.h"
#include "player_host.h"

namespace online_subtitle_media_abi_test {

using namespace player_host;
using PS = pl::PlaybackState;

// ---- the host's handle on one lookup ----

class Lookup {
 public:
  explicit Lookup(uint64_t h = 0) : h_(h) {}
  Lookup(Lookup&& o) noexcept : h_(std::exchange(o.h_, 0)) {}
  Lookup& operator=(Lookup&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Lookup() { release(); }

  // The object, or the capture's error.
  static std::variant<Lookup, pl::PlayerError> capture(Player& player) {
    Status st;
    const uint64_t h = api().hostbind_player_fn_constructor_onlinesubtitlemedia_capture(player.ref(), &st);
    if (auto e = player_error(st, "OnlineSubtitleMedia::capture")) return *e;
    return Lookup(h);
  }
  void release() {
    if (uint64_t h = std::exchange(h_, 0)) {
      Status st;
      api().hostbind_player_fn_free_onlinesubtitlemedia(h, &st);
      expect_ok(st, "free OnlineSubtitleMedia");
    }
  }
  std::optional<std::string> movie_hash() {
    Status st;
    HostbindBuffer b = api().hostbind_player_fn_method_onlinesubtitlemedia_movie_hash(ref(), &st);
    expect_ok(st, "movie_hash");
    return st.code() == 0 ? take_value<std::optional<std::string>>(b) : std::nullopt;
  }
  // The track id, or the error's description.
  std::variant<int64_t, std::string> attach(const std::string& label, const std::string& format,
                                            std::optional<std::string> language, const std::string& body,
                                            bool secondary = false) {
    Status st;
    const int64_t id = api().hostbind_player_fn_method_onlinesubtitlemedia_attach(
        ref(), to_buf(label), to_buf(format), value_buf(language), value_buf(Bytes(body.begin(), body.end())),
        secondary ? 1 : 0, &st);
    if (auto e = player_error(st, "attach")) return describe(*e);
    return id;
  }
  void cancel() {
    Status st;
    api().hostbind_player_fn_method_onlinesubtitlemedia_cancel(ref(), &st);
    expect_ok(st, "cancel");
  }

 private:
  uint64_t ref() {
    EXPECT_NE(h_, 0u) << "lookup already released";
    Status st;
    const uint64_t c = api().hostbind_player_fn_clone_onlinesubtitlemedia(h_, &st);
    expect_ok(st, "clone OnlineSubtitleMedia");
    return c;
  }
  uint64_t h_ = 0;
};

Lookup captured(Player& player) {
  auto r = Lookup::capture(player);
  if (auto* e = std::get_if<pl::PlayerError>(&r)) {
    ADD_FAILURE() << "capture: " << describe(*e);
    return Lookup();
  }
  return std::move(std::get<Lookup>(r));
}

std::string capture_error(Player& player) {
  auto r = Lookup::capture(player);
  return std::holds_alternative<pl::PlayerError>(r) ? describe(std::get<pl::PlayerError>(r)) : "captured";
}

std::string described(const std::variant<int64_t, std::string>& r) {
  return std::holds_alternative<int64_t>(r) ? "id " + std::to_string(std::get<int64_t>(r)) : std::get<std::string>(r);
}

// ---- media ----

// An 8-bit mono PCM WAV of exactly `total` bytes whose samples are a fixed pseudo-random run, so
// every word of the hash windows differs. `open_ended`: the sizes say "unknown", so opening it
// never looks at its end (FFmpeg looks for tags after a sized data chunk).
Bytes wav_bytes(size_t total, bool open_ended = false) {
  Bytes b(total);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  std::memcpy(b.data(), "RIFF", 4);
  put32(4, open_ended ? 0xFFFFFFFFu : static_cast<uint32_t>(total - 8));
  std::memcpy(b.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);  // PCM
  put16(22, 1);
  put32(24, 8000);
  put32(28, 8000);
  put16(32, 1);
  put16(34, 8);
  std::memcpy(b.data() + 36, "data", 4);
  put32(40, open_ended ? 0xFFFFFFFFu : static_cast<uint32_t>(total - 44));
  uint32_t x = 0x12345678;
  for (size_t i = 44; i < total; ++i) {
    x = x * 1664525u + 1013904223u;
    b[i] = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

std::filesystem::path wav_fixture(size_t total) {
  return publish_fixture("online_media_" + std::to_string(total) + ".wav", [&](const std::filesystem::path& p) {
    const Bytes b = wav_bytes(total);
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  });
}

// The published hash, from the file's own bytes: the size plus the little-endian 64-bit words of
// the first and the last 64 KiB.
std::string expected_hash(const Bytes& file) {
  uint64_t sum = file.size();
  for (const size_t start : {size_t{0}, file.size() - 65536}) {
    for (size_t i = start; i < start + 65536; i += 8) {
      uint64_t word = 0;
      for (int k = 7; k >= 0; --k) word = (word << 8) | file[i + static_cast<size_t>(k)];
      sum += word;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, sum);
  return text;
}

Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Loads `uri` and waits until it is Ready.
::testing::AssertionResult load_ready(Player& player, RecordingListener& l, const std::string& uri) {
  const size_t from = l.size();
  if (auto e = player.load(uri)) return ::testing::AssertionFailure() << "load: " << describe(*e);
  if (!l.wait_state(PS::Ready, from)) return ::testing::AssertionFailure() << joined(l.described());
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult load_custom_ready(Player& player, RecordingListener& l, HostSource& s) {
  const size_t from = l.size();
  if (auto e = player.load_custom(s, "online.wav")) return ::testing::AssertionFailure() << describe(*e);
  if (!l.wait_state(PS::Ready, from)) return ::testing::AssertionFailure() << joined(l.described());
  return ::testing::AssertionSuccess();
}

// ---- documents ----

const std::string kSrt = "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n";
const std::string kVtt = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHello\n";
const std::string kAssHead =
    "[Script Info]\nScriptType: v4.00+\n[V4+ Styles]\n"
    "Format: Name,Fontname,Fontsize,PrimaryColour,SecondaryColour,OutlineColour,BackColour,Bold,Italic,Underline,"
    "StrikeOut,ScaleX,ScaleY,Spacing,Angle,BorderStyle,Outline,Shadow,Alignment,MarginL,MarginR,MarginV,Encoding\n"
    "Style: Default,Arial,42,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,2,25,25,40,1\n"
    "[Events]\nFormat: Layer,Start,End,Style,Name,MarginL,MarginR,MarginV,Effect,Text\n";
const std::string kAss = kAssHead + "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hi\n";

std::string srt_of(size_t cues) {
  std::string s;
  for (size_t i = 0; i < cues; ++i) {
    const size_t sec = i % 3600;
    char line[96];
    std::snprintf(line, sizeof line, "%zu\n00:%02zu:%02zu,000 --> 00:%02zu:%02zu,500\nc%zu\n\n", i + 1, sec / 60,
                  sec % 60, sec / 60, sec % 60, i);
    s += line;
  }
  return s;
}

// The latest track list sent once the track `id` is in it.
std::vector<pl::TrackInfo> tracks_with(RecordingListener& l, int64_t id) {
  std::vector<pl::TrackInfo> found;
  l.wait_event([&](const pl::PlayerEvent& e) {
    auto* t = std::get_if<pl::PlayerEvent::TracksChanged>(&e.value);
    if (!t) return false;
    for (const auto& track : t->tracks)
      if (track.id == id) return found = t->tracks, true;
    return false;
  });
  return found;
}
const pl::TrackInfo* track_of(const std::vector<pl::TrackInfo>& tracks, int64_t id) {
  for (const auto& t : tracks)
    if (t.id == id) return &t;
  return nullptr;
}

// ---- a control thread kept busy ----

// An HTTP peer whose answers wait until opened; opened at the latest when it goes, so the peer's
// threads end.
class GatedPeer {
 public:
  GatedPeer()
      : peer_([this](const testing_support::PeerRequest&) {
          std::unique_lock lock(m_);
          cv_.wait(lock, [&] { return open_; });
          testing_support::PeerAnswer a;
          a.body = kSrt;
          return a;
        }) {}
  ~GatedPeer() { open(); }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  std::string url(const std::string& path) const { return peer_.url(path); }
  bool wait_requests(size_t n) const { return peer_.wait_requests(n, kPatience); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  testing_support::HttpPeer peer_;
};

// Runs `body` on a thread of its own and tells its thread id, for "it waits" checks.
class Worker {
 public:
  explicit Worker(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          tid_ = gettid();
          body();
          done_ = true;
        }) {}
  ~Worker() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool waits() const {
    return wait_blocked(tid_, [&] { return done_.load(); });
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// ---- the cases ----

TEST(OnlineSubtitleMedia, CaptureNeedsOpenMedia) {
  RecordingListener l;
  auto p = Player::create(l);
  EXPECT_EQ(capture_error(p), "Source: no active media for subtitle lookup");
  ASSERT_TRUE(load_ready(p, l, wav_fixture(131072).string()));
  EXPECT_EQ(capture_error(p), "captured");
  p.stop();
  EXPECT_EQ(capture_error(p), "Source: no active media for subtitle lookup");
}

TEST(OnlineSubtitleMedia, MovieHashCoversBothWindowsOfASeekableFileOfAtLeast128KiB) {
  struct Case {
    size_t size;
    bool hashed;
  };
  // 131072: the two windows touch; 200003: the last window starts off any word boundary.
  for (const Case c : {Case{131071, false}, Case{131072, true}, Case{200003, true}}) {
    SCOPED_TRACE(c.size);
    const auto file = wav_fixture(c.size);
    RecordingListener l;
    auto p = Player::create(l);
    ASSERT_TRUE(load_ready(p, l, file.string()));
    Lookup lookup = captured(p);
    const auto hash = lookup.movie_hash();
    if (!c.hashed) {
      EXPECT_EQ(hash, std::nullopt);
      continue;
    }
    EXPECT_EQ(hash, expected_hash(file_bytes(file)));
  }
}

TEST(OnlineSubtitleMedia, MovieHashIsNoneWithoutSizeSeekOrReadableBytes) {
  // Shortened after the open: the last window reads to an early end.
  const auto original = wav_fixture(200003);
  const auto shortened = fixture_dir() / ("online_shortened_" + std::to_string(::getpid()) + ".wav");
  std::filesystem::copy_file(original, shortened, std::filesystem::copy_options::overwrite_existing);
  {
    RecordingListener l;
    auto p = Player::create(l);
    ASSERT_TRUE(load_ready(p, l, shortened.string()));
    Lookup lookup = captured(p);
    std::filesystem::resize_file(shortened, 150000);
    EXPECT_EQ(lookup.movie_hash(), std::nullopt) << "short read";
  }
  std::filesystem::remove(shortened);

  // A host source that tells no size, or cannot seek, is not read for a hash.
  const Bytes media = wav_bytes(1u << 20, true);
  struct Case {
    const char* name;
    std::function<void(HostSource&)> configure;
  };
  const Case cases[] = {
      {"no size", [](HostSource& s) { s.report_size(std::optional<uint64_t>()); }},
      {"not seekable", [](HostSource& s) { s.set_seekable(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostSource src(media);
    c.configure(src);
    RecordingListener l;
    auto p = Player::create(l);
    ASSERT_TRUE(load_custom_ready(p, l, src));
    EXPECT_EQ(captured(p).movie_hash(), std::nullopt);
  }

  // The same host source telling both is hashed.
  HostSource src(media);
  RecordingListener l;
  auto p = Player::create(l);
  ASSERT_TRUE(load_custom_ready(p, l, src));
  EXPECT_EQ(captured(p).movie_hash(), expected_hash(media));
}

TEST(OnlineSubtitleMedia, CancelIsFinalForHashAndAttachment) {
  RecordingListener l;
  auto p = Player::create(l);
  ASSERT_TRUE(load_ready(p, l, wav_fixture(131072).string()));
  Lookup lookup = captured(p);
  ASSERT_TRUE(lookup.movie_hash());
  lookup.cancel();
  lookup.cancel();
  EXPECT_EQ(lookup.movie_hash(), std::nullopt);
  EXPECT_EQ(described(lookup.attach("x", "srt", std::nullopt, kSrt)), "Source: subtitle attachment cancelled");
  // Another lookup of the same media has a token of its own.
  EXPECT_TRUE(captured(p).movie_hash());
}

TEST(OnlineSubtitleMedia, AttachRefusesBadRequestsAndDocumentsWithoutCues) {
  RecordingListener l;
  auto p = Player::create(l);
  ASSERT_TRUE(load_ready(p, l, wav_fixture(131072).string()));
  Lookup lookup = captured(p);

  struct Case {
    const char* name;
    std::string label;
    std::string format;
    std::string body;
    std::string expected;
  };
  const std::string invalid = "Format: invalid online subtitle";
  const Case cases[] = {
      {"upper-case format", "en", "SRT", kSrt, invalid},
      {"format by another name", "en", "webvtt", kVtt, invalid},
      {"format with a space", "en", "srt ", kSrt, invalid},
      {"label of 1025 bytes", std::string(1025, 'l'), "srt", kSrt, invalid},
      {"body over 32 MiB", "en", "srt", kSrt + std::string(33554433 - kSrt.size(), '\n'), invalid},
      {"ASS without dialogue", "en", "ass", kAssHead, "Format: online subtitle does not contain text cues"},
      {"empty body", "en", "srt", "", "Format: online subtitle does not contain text cues"},
      {"more cues than a track holds", "en", "srt", srt_of(100001), "Format: text subtitle track exceeds limits"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(described(lookup.attach(c.label, c.format, "en", c.body)), c.expected) << c.name;

  // None of them took a track id; two attachments from one object add two tracks.
  EXPECT_EQ(described(lookup.attach(std::string(1024, 'l'), "vtt", std::nullopt, kVtt)), "id -1");
  EXPECT_EQ(described(lookup.attach("Deutsch", "ass", "de", kAss)), "id -2");
  const auto tracks = tracks_with(l, -2);
  const pl::TrackInfo* first = track_of(tracks, -1);
  const pl::TrackInfo* second = track_of(tracks, -2);
  ASSERT_TRUE(first && second) << tracks.size() << " tracks";
  EXPECT_EQ(first->label, std::string(1024, 'l'));
  EXPECT_EQ(first->codec, "vtt");
  EXPECT_EQ(first->language, std::nullopt);
  EXPECT_EQ(second->kind, pl::TrackKind::Subtitle);
  EXPECT_EQ(second->source, pl::TrackSource::ExternalFile);
  EXPECT_EQ(second->label, "Deutsch");
  EXPECT_EQ(second->language, std::optional<std::string>("de"));
  EXPECT_EQ(second->codec, "ass");
  EXPECT_FALSE(second->is_default);
}

TEST(OnlineSubtitleMedia, AttachSelectsInTheRequestedSlot) {
  RecordingListener l;
  auto p = Player::create(l);
  ASSERT_TRUE(load_ready(p, l, wav_fixture(131072).string()));
  Lookup lookup = captured(p);

  ASSERT_EQ(described(lookup.attach("English", "srt", "en", kSrt)), "id -1");
  auto tracks = tracks_with(l, -1);
  ASSERT_TRUE(track_of(tracks, -1));
  EXPECT_TRUE(track_of(tracks, -1)->selected);
  EXPECT_EQ(p.snapshot().secondary_subtitle_id, std::nullopt);

  ASSERT_EQ(described(lookup.attach("Deutsch", "srt", "de", kSrt, true)), "id -2");
  tracks = tracks_with(l, -2);
  ASSERT_TRUE(track_of(tracks, -1) && track_of(tracks, -2));
  EXPECT_TRUE(track_of(tracks, -1)->selected) << "the primary selection stays";
  EXPECT_FALSE(track_of(tracks, -2)->selected);
  EXPECT_EQ(p.snapshot().secondary_subtitle_id, std::optional<int64_t>(-2));
}

TEST(OnlineSubtitleMedia, AttachIsRefusedOnceOtherMediaIsOpen) {
  const auto a = wav_fixture(131072);
  const auto b = wav_fixture(200003);
  struct Case {
    const char* name;
    std::function<void(Player&, RecordingListener&)> move_on;
  };
  const Case cases[] = {
      {"other file", [&](Player& p, RecordingListener& l) { ASSERT_TRUE(load_ready(p, l, b.string())); }},
      // The same file opened again is another generation of media.
      {"same file again", [&](Player& p, RecordingListener& l) { ASSERT_TRUE(load_ready(p, l, a.string())); }},
      {"stopped", [](Player& p, RecordingListener&) { p.stop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingListener l;
    auto p = Player::create(l);
    ASSERT_TRUE(load_ready(p, l, a.string()));
    Lookup stale = captured(p);
    c.move_on(p, l);
    EXPECT_EQ(described(stale.attach("en", "srt", "en", kSrt)), "Source: media changed during subtitle attachment");
    if (std::string(c.name) == "stopped") continue;
    // The refusal added no track and took no id: the open media's lookup gets the first one.
    Lookup fresh = captured(p);
    EXPECT_EQ(described(fresh.attach("en", "srt", "en", kSrt)), "id -1");
    size_t subtitles = 0;
    for (const auto& t : tracks_with(l, -1)) subtitles += t.kind == pl::TrackKind::Subtitle;
    EXPECT_EQ(subtitles, 1u);
  }
}

TEST(OnlineSubtitleMedia, AnAttachmentQueuedBehindABusyControlThreadIsRefusedAfterACancelOrAStop) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "cancel");
    GatedPeer peer;
    RecordingListener l;
    auto p = Player::create(l);
    ASSERT_TRUE(load_ready(p, l, wav_fixture(131072).string()));
    Lookup lookup = captured(p);

    // The control thread opens the subtitle file itself, and waits for the peer there.
    std::string added;
    Worker adding([&] {
      Status st;
      api().hostbind_player_fn_method_player_add_external_subtitle(p.ref(), value_buf(source(peer.url("/a.srt"))), &st);
      if (auto e = player_error(st, "add_external_subtitle")) added = describe(*e);
    });
    ASSERT_TRUE(peer.wait_requests(1));

    std::string attached;
    Worker attaching([&] { attached = described(lookup.attach("en", "srt", "en", kSrt)); });
    ASSERT_TRUE(attaching.waits()) << attached;
    if (by_stop) {
      p.stop();  // overtakes the queued attachment and discards it
    } else {
      lookup.cancel();
    }
    peer.open();
    adding.join();
    attaching.join();
    EXPECT_EQ(attached, "Source: media changed during subtitle attachment");
  }
}

TEST(OnlineSubtitleMedia, TheLookupKeepsThePlayerUntilItIsReleased) {
  const auto baseline = thread_baseline();
  {
    RecordingListener l;
    auto p = Player::create(l);
    ASSERT_TRUE(load_ready(p, l, wav_fixture(131072).string()));
    Lookup lookup = captured(p);
    p.release();
    // The host's last player handle is gone; the lookup's still reaches the control thread.
    EXPECT_EQ(described(lookup.attach("en", "srt", "en", kSrt)), "id -1");
    EXPECT_TRUE(lookup.movie_hash());
    lookup.release();
    EXPECT_TRUE(l.wait_freed());
  }
  EXPECT_TRUE(threads_back_to(baseline));
}

}  // namespace online_subtitle_media_abi_test

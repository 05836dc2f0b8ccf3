// Nested opens of the FFmpeg input against playlists served on loopback: playlists that name
// themselves, loops and a 10,000-playlist chain end with a clear error, quickly and in bounded
// memory; masters with many variants and live reloads still open; a cancel ends a playlist walk
// that waits in a nested open or a nested read. The playlist lines the input counts: masters
// with too many variants and playlists with too many segments end likewise, in any split of the
// reads, and so does a reload that turns into a master; a cancel ends a long playlist's fetch.
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <span>
#include <sys/resource.h>
#include <thread>

#include "http_peer/http_peer.h"
#include "media_fixtures.h"
#include "zandrel/media_ffmpeg/media_input.h"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace zandrel;
using namespace zandrel::media;
using namespace media_test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The goal is a peak under 200 MB. The sanitizers raise it many times over (AddressSanitizer
// keeps freed memory in quarantine, ThreadSanitizer its shadow and history: about 150 and 430 MB
// for the chain here), so under them the bound only tells a runaway from a working build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZANDREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZANDREL_SANITIZED 1
#endif
#endif
#ifdef ZANDREL_SANITIZED
constexpr long kMaxResidentKb = 1024 * 1024;
constexpr long kSlowdown = 5;
#else
constexpr long kMaxResidentKb = 200 * 1024;
constexpr long kSlowdown = 1;
#endif

long max_resident_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long elapsed_ms(steady_clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(steady_clock::now() - since).count());
}

std::string variant(const std::string& url) { return "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + url + "\n"; }

// A VOD playlist as a live one: no end, no type.
std::string live_of(std::string vod) {
  vod.erase(vod.find("#EXT-X-ENDLIST"));
  vod.erase(vod.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::strlen("#EXT-X-PLAYLIST-TYPE:VOD\n"));
  return vod;
}

// Playlists and segments by request target; "{base}" in a body stands for the peer's URL.
using Catalogue = std::function<std::optional<std::string>(const std::string& target)>;

class PlaylistPeer {
 public:
  explicit PlaylistPeer(
      Catalogue catalogue,
      std::function<void(const testing_support::PeerRequest&, testing_support::PeerAnswer&)> shape = nullptr)
      : catalogue_(std::move(catalogue)),
        shape_(std::move(shape)),
        peer_([this](const testing_support::PeerRequest& r) { return answer(r); }) {}
  std::string url(const std::string& path) const { return peer_.url(path); }
  size_t requests() const { return peer_.request_count(); }
  size_t requests_of(const std::string& target) const {
    size_t n = 0;
    for (auto& r : peer_.requests()) n += r.target == target;
    return n;
  }

 private:
  testing_support::PeerAnswer answer(const testing_support::PeerRequest& r) {
    auto body = catalogue_(r.target);
    if (!body) {
      testing_support::PeerAnswer missing;
      missing.status = 404;
      missing.reason = "Not Found";
      return missing;
    }
    const std::string base = "http://" + r.header("host") + "/";
    for (size_t at; (at = body->find("{base}")) != std::string::npos;) body->replace(at, 6, base);
    auto a = testing_support::serve_bytes(*body, r);
    if (r.target.find(".m3u8") != std::string::npos)
      a.headers.push_back({"Content-Type", "application/vnd.apple.mpegurl"});
    if (shape_) shape_(r, a);
    return a;
  }
  Catalogue catalogue_;
  std::function<void(const testing_support::PeerRequest&, testing_support::PeerAnswer&)> shape_;
  testing_support::HttpPeer peer_;
};

// Passes everything on to the source it wraps.
class PassThrough : public ByteSource {
 public:
  explicit PassThrough(SharedSource inner) : inner_(std::move(inner)) {}
  SourceResult<size_t> read_at(uint64_t o, uint8_t* d, size_t n) override { return inner_->read_at(o, d, n); }
  SourceResult<size_t> read_at_with_token(uint64_t o, uint8_t* d, size_t n, const CancelToken& t) override {
    return inner_->read_at_with_token(o, d, n, t);
  }
  SourceResult<SharedSource> open_related(const std::string& url, const CancelToken& t) override {
    return inner_->open_related(url, t);
  }
  std::optional<std::string> hls_playlist_url() override { return inner_->hls_playlist_url(); }
  std::optional<CancelToken> cancel_token() override { return inner_->cancel_token(); }
  std::optional<uint64_t> size() override { return inner_->size(); }
  bool is_seekable() override { return inner_->is_seekable(); }
  void cancel() override { inner_->cancel(); }

 private:
  SharedSource inner_;
};

// Counts nested opens; far beyond the input's own bound it refuses them, so that a build without
// that bound fails here instead of eating the machine's memory.
class OpenFuse final : public PassThrough {
 public:
  static constexpr uint64_t kBlowsAt = 1024;
  using PassThrough::PassThrough;
  SourceResult<SharedSource> open_related(const std::string& url, const CancelToken& t) override {
    if (++opens > kBlowsAt) return SourceError::text("the test's fuse blew");
    return PassThrough::open_related(url, t);
  }
  std::atomic<uint64_t> opens{0};
};

// "/chain/<n>.m3u8" names "<n + 1>.m3u8", up to the last one.
std::optional<std::string> chain_link(const std::string& target, int last) {
  int n = 0;
  if (std::sscanf(target.c_str(), "/chain/%d.m3u8", &n) != 1 || n < 0 || n > last) return std::nullopt;
  return variant(std::to_string(n + 1) + ".m3u8");
}

// Probes a loopback medium through a fuse and expects the open to fail with `error`, quickly and
// in bounded memory. The nested opens that reached the source; none when it opened.
std::optional<uint64_t> probe_fails_quickly(const PlaylistPeer& peer, const std::string& start, const char* what,
                                            const char* error) {
  auto source = http_source(peer.url(start));
  if (!source) return std::nullopt;
  auto fuse = std::make_shared<OpenFuse>(source);
  const auto started = steady_clock::now();
  auto result = probe_media(fuse, std::nullopt, "");
  const long took = elapsed_ms(started);
  if (result.ok()) {
    ADD_FAILURE() << what << ": opened, with " << result->streams.size() << " streams, after " << fuse->opens.load()
                  << " nested opens";
    return std::nullopt;
  }
  EXPECT_EQ(input_error_text(result.error()), std::string("could not open source: ") + error) << what;
  EXPECT_LT(took, 15000 * kSlowdown) << what << ": the goal is under one second";
  EXPECT_LT(max_resident_kb(), kMaxResidentKb) << what;
  std::printf("%s: %ld ms, %llu nested opens, %zu requests, peak resident %ld kB\n", what, took,
              static_cast<unsigned long long>(fuse->opens.load()), peer.requests(), max_resident_kb());
  return fuse->opens.load();
}

// Cancels the source of a probe running in `done` and expects the probe to end at once with
// FFmpeg's text for an exit.
void expect_cancel_ends_probe(ByteSource& source, std::future<Result<MediaProbe, MediaInputError>>& done,
                              const std::string& what) {
  const auto cancelled = steady_clock::now();
  source.cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << what << ": goal 200 ms";
  const long took = elapsed_ms(cancelled);
  auto result = done.get();
  ASSERT_FALSE(result.ok()) << what;
  const std::string text = input_error_text(result.error());
  EXPECT_NE(text.find(ffmpeg_error_text(AVERROR_EXIT)), std::string::npos) << what << ": " << text;
  EXPECT_LT(took, 5000 * kSlowdown) << what << ": the goal is 200 ms";
  std::printf("%s: returned %ld ms after the cancel\n", what.c_str(), took);
}

// The rules at the callback: while the header is read, the input's own URL is refused and so
// is every open past the bound, each with its text in the error slot, and once one is refused
// all later ones are; afterwards the same URL opens (a live reload), and a cancelled input opens
// nothing whether or not its source looks at the token.
TEST(NestedOpenBoundTest, CallbackRulesWhileTheHeaderIsRead) {
  auto source = std::make_shared<MemorySource>("#EXTM3U\n");
  source->related["http://h/list.m3u8"] = source;
  source->related["http://h/seg.ts"] = std::make_shared<MemorySource>("0123456789");
  InputIo main;
  main.source = source;
  main.error_slot = std::make_shared<SourceErrorSlot>();
  main.url = "http://h/list.m3u8";
  AVFormatContext* fmt = avformat_alloc_context();
  fmt->opaque = &main;
  auto open = [&](const char* url) {
    AVIOContext* pb = nullptr;
    const int rc = io_open_nested(fmt, &pb, url, AVIO_FLAG_READ, nullptr);
    if (rc == 0) io_close_nested(fmt, pb);
    return rc;
  };

  main.reading_header = true;
  EXPECT_EQ(open("http://h/list.m3u8"), AVERROR(EIO));
  EXPECT_EQ(main.error_slot->get(), kNestedSelfText);
  EXPECT_TRUE(source->opened.empty()) << "refused before the source is asked";
  EXPECT_EQ(open("http://h/seg.ts"), AVERROR(EIO)) << "the walk is over once one is refused";

  main.refused = nullptr;
  main.error_slot = std::make_shared<SourceErrorSlot>();
  for (uint32_t i = 0; i < kMaxHeaderNestedOpens; ++i) ASSERT_EQ(open("http://h/seg.ts"), 0) << i;
  EXPECT_FALSE(main.error_slot->get());
  EXPECT_EQ(open("http://h/seg.ts"), AVERROR(EIO));
  EXPECT_EQ(main.error_slot->get(), kNestedTooManyText);
  EXPECT_EQ(source->opened.size(), kMaxHeaderNestedOpens);

  main.reading_header = false;
  main.refused = nullptr;
  EXPECT_EQ(open("http://h/list.m3u8"), 0) << "after the header: a reload";
  EXPECT_EQ(open("http://h/seg.ts"), 0) << "after the header the count does not bound segments";

  struct Careless final : ByteSource {
    SourceResult<size_t> read_at(uint64_t, uint8_t*, size_t) override { return size_t{0}; }
    SourceResult<size_t> read_at_with_token(uint64_t, uint8_t*, size_t, const CancelToken&) override {
      return size_t{0};
    }
    SourceResult<SharedSource> open_related(const std::string&, const CancelToken&) override {
      ++opens;
      return SharedSource(std::make_shared<MemorySource>("x"));
    }
    std::optional<uint64_t> size() override { return 0; }
    bool is_seekable() override { return true; }
    void cancel() override {}
    int opens = 0;
  };
  auto careless = std::make_shared<Careless>();
  main.source = careless;
  main.cancel.cancel();
  EXPECT_EQ(open("http://h/seg.ts"), AVERROR_EXIT);
  EXPECT_EQ(careless->opens, 0);
  avformat_free_context(fmt);
  source->related.clear();  // it holds itself
}

TEST(NestedOpenBoundTest, PlaylistLoopsAndChainsEndWithAClearError) {
  struct Case {
    const char* what;
    Catalogue catalogue;
    const char* start;
    const char* error;
    uint64_t max_opens;  // nested opens that reach the source
  };
  const Case cases[] = {
      {"names itself",
       [](const std::string& t) -> std::optional<std::string> {
         if (t == "/self.m3u8") return variant("self.m3u8");
         return std::nullopt;
       },
       "/self.m3u8", kNestedSelfText, 0},
      {"names itself by its absolute URL",
       [](const std::string& t) -> std::optional<std::string> {
         if (t == "/hls/self.m3u8") return variant("{base}hls/self.m3u8");
         return std::nullopt;
       },
       "/hls/self.m3u8", kNestedSelfText, 0},
      {"two playlists name each other",
       [](const std::string& t) -> std::optional<std::string> {
         if (t == "/a.m3u8") return variant("b.m3u8");
         if (t == "/b.m3u8") return variant("a.m3u8");
         return std::nullopt;
       },
       "/a.m3u8", kNestedSelfText, 1},
      {"a loop behind the first playlist",
       [](const std::string& t) -> std::optional<std::string> {
         if (t == "/m.m3u8") return variant("a.m3u8");
         if (t == "/a.m3u8") return variant("b.m3u8");
         if (t == "/b.m3u8") return variant("a.m3u8");
         return std::nullopt;
       },
       "/m.m3u8", kNestedTooManyText, kMaxHeaderNestedOpens},
      {"names itself under another query",
       [](const std::string& t) -> std::optional<std::string> {
         if (t == "/self.m3u8" || t == "/self.m3u8?again") return variant("self.m3u8?again");
         return std::nullopt;
       },
       "/self.m3u8", kNestedTooManyText, kMaxHeaderNestedOpens},
      {"a chain of 10,000 playlists", [](const std::string& t) { return chain_link(t, 10000); }, "/chain/0.m3u8",
       kNestedTooManyText, kMaxHeaderNestedOpens},
  };
  for (const auto& c : cases) {
    PlaylistPeer peer(c.catalogue);
    const auto opens = probe_fails_quickly(peer, c.start, c.what, c.error);
    if (!opens) continue;
    EXPECT_LE(*opens, c.max_opens) << c.what;
    // Each nested open of a new URL costs the playlist's own request and at most one more.
    EXPECT_LE(peer.requests(), 2 * c.max_opens + 2) << c.what;
  }
}

// The bounds are on the walk, not on what an ordinary stream needs: a master with more variants
// than 16 opens them all (each keeps a segment open at the same time), and a live playlist is
// reloaded under its own URL once the header has been read.
TEST(NestedOpenBoundTest, ManyVariantsAndLiveReloadsStillOpen) {
  const fs::path list = fixtures().hls_vod();
  const std::string media = file_bytes(list);
  constexpr int kVariants = 20;
  std::string master = "#EXTM3U\n";
  for (int i = 0; i < kVariants; ++i)
    master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(1000 + i) + "\nv" + std::to_string(i) + "/list.m3u8\n";
  const std::string live = live_of(media);
  PlaylistPeer peer([&](const std::string& t) -> std::optional<std::string> {
    if (t == "/master.m3u8") return master;
    if (t == "/live.m3u8") return live;
    const auto slash = t.rfind('/');
    const std::string name = t.substr(slash + 1);
    if (t.rfind("/v", 0) == 0 && name == "list.m3u8") return media;
    if (name.rfind("seg", 0) == 0 && fs::exists(list.parent_path() / name))
      return file_bytes(list.parent_path() / name);
    return std::nullopt;
  });

  auto probe = probe_media(http_source(peer.url("/master.m3u8")), std::nullopt, "");
  ASSERT_TRUE(probe.ok()) << input_error_text(probe.error());
  EXPECT_EQ(probe->streams.size(), static_cast<size_t>(kVariants)) << "one video stream a variant";

  auto in = open_media_input(http_source(peer.url("/live.m3u8")), std::nullopt);
  ASSERT_TRUE(in.ok()) << input_error_text(in.error());
  const size_t before = peer.requests_of("/live.m3u8");
  AVPacket* pkt = av_packet_alloc();
  int packets = 0;
  while (av_read_frame(in->format(), pkt) >= 0) {
    ++packets;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  EXPECT_GT(packets, 0);
  EXPECT_GT(peer.requests_of("/live.m3u8"), before) << "the playlist was reloaded";
}

// A cancel while the walk waits for a nested playlist's answer, or in the middle of a segment's
// body, ends the probe at once with FFmpeg's text for an exit.
TEST(NestedOpenCancelTest, CancelEndsAWalkWaitingInANestedOpenOrRead) {
  const fs::path list = fixtures().hls_vod();
  struct Case {
    const char* what;
    const char* stalled;  // the request that gets no (whole) answer
    bool head;            // no answer at all, else a body that stops
  };
  const Case cases[] = {
      {"nested open", "/chain/5.m3u8", true},
      {"nested read", "/seg0.ts", false},
  };
  for (const auto& c : cases) {
    std::promise<void> reached;
    std::once_flag once;
    PlaylistPeer peer(
        [&](const std::string& t) -> std::optional<std::string> {
          if (t == "/list.m3u8") return file_bytes(list);
          if (t == "/seg0.ts") return file_bytes(list.parent_path() / "seg0.ts");
          return chain_link(t, 10);
        },
        [&](const testing_support::PeerRequest& r, testing_support::PeerAnswer& a) {
          if (r.target != c.stalled || r.method != "GET") return;
          if (c.head) {
            a.stall_head = true;
          } else {
            a.stall_after = 1000;
          }
          std::call_once(once, [&] { reached.set_value(); });
        });
    auto source = http_source(peer.url(c.head ? "/chain/0.m3u8" : "/list.m3u8"));
    ASSERT_TRUE(source) << c.what;
    auto done = std::async(std::launch::async, [&] { return probe_media(source, std::nullopt, ""); });
    ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.what;
    expect_cancel_ends_probe(*source, done, std::string("cancel in a ") + c.what);
  }
}

// ---- playlist lines ----------------------------------------------------------------------

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The lines counted in `bytes` fed in pieces cut at the given offsets; the lines each piece
// completes must add up to the total.
PlaylistLines fed_in_pieces(std::string_view bytes, const std::vector<size_t>& cuts, bool* playlist = nullptr) {
  PlaylistLineCounter counter;
  PlaylistLines sum;
  size_t at = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    const PlaylistLines fresh = counter.feed(at, bytes_of(bytes.substr(at, to - at)));
    sum.variants += fresh.variants;
    sum.segments += fresh.segments;
    at = to;
  }
  EXPECT_EQ(sum, counter.total());
  if (playlist) *playlist = counter.is_playlist();
  return counter.total();
}

std::string repeated(size_t n, const std::function<std::string(size_t)>& line) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += line(i);
  return out;
}

// The counter reads lines as FFmpeg's HLS demuxer does, in every split of the bytes: a line ends
// at a line feed, a carriage return or a NUL byte, a tag counts only at a line's start and with
// its colon, and only in a stream that starts with "#EXTM3U".
TEST(PlaylistLineCounterTest, CountsTheLinesTheDemuxerReadsInAnySplit) {
  using namespace std::string_literals;
  const std::string long_line(10000, 'x');
  struct Case {
    const char* what;
    std::string bytes;
    PlaylistLines lines;
    bool playlist;
  };
  const Case cases[] = {
      {"a master",
       "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXT-X-I-FRAME-STREAM-INF:URI=\"i.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\"\n#EXT-X-SESSION-DATA:DATA-ID=\"d\"\n",
       {3, 0},
       true},
      {"a media playlist",
       "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXT-X-KEY:METHOD=NONE\n"
       "#EXTINF:1,\ns0.ts\n#EXTINF:1,\ns1.ts\n#EXT-X-ENDLIST\n",
       {0, 3},
       true},
      {"every line end, the last line unended",
       "#EXTM3U\r#EXTINF:1,\r\n#EXTINF:1,\0#EXTINF:1,\n\n\r\r#EXTINF:"s,
       {0, 4},
       true},
      {"tags in the first line, inside a line, without their colon or in lower case",
       "#EXTM3U #EXTINF:1,\n #EXTINF:1,\nx#EXT-X-STREAM-INF:\n#EXT-X-STREAM-INF\n#extinf:1,\n#EXT-X-MEDIA;\n"
       "#EXT-X-MAP\n#EXT-X-I-FRAME-STREAM-INF\n",
       {0, 0},
       true},
      {"tags after long lines",
       "#EXTM3U\n#EXTINF:" + long_line + "#EXTINF:\n#EXT-X-MEDIA:" + long_line + "\n#EXTINF:1,\n",
       {1, 2},
       true},
      {"the start alone", "#EXTM3U", {}, true},
      {"a byte-order mark first", "\xef\xbb\xbf#EXTM3U\n#EXTINF:1,\n", {}, false},
      {"a space first", " #EXTM3U\n#EXTINF:1,\n", {}, false},
      {"a cut start", "#EXTM3\n#EXTINF:1,\n", {}, false},
      {"a segment's bytes", "\x47\x40\x00\x10\n#EXT-X-STREAM-INF:\n#EXTINF:1,\n"s, {}, false},
      {"nothing", "", {}, false},
  };
  for (const auto& c : cases) {
    bool playlist = false;
    EXPECT_EQ(fed_in_pieces(c.bytes, {}, &playlist), c.lines) << c.what << ": whole";
    EXPECT_EQ(playlist, c.playlist) << c.what;
    std::vector<size_t> every;
    for (size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
    EXPECT_EQ(fed_in_pieces(c.bytes, every), c.lines) << c.what << ": byte by byte";
    if (c.bytes.size() > 512) continue;
    for (size_t i = 1; i < c.bytes.size(); ++i) EXPECT_EQ(fed_in_pieces(c.bytes, {i}), c.lines) << c.what << ": " << i;
  }
}

// Reading back after a seek counts nothing twice; after a seek forward the demuxer reads a line
// from there; a stream read from beyond its start is no playlist.
TEST(PlaylistLineCounterTest, BytesFedAgainCountOnceAndASeekForwardStartsALine) {
  const std::string list = "#EXTM3U\n#EXTINF:1,\ns0.ts\n#EXTINF:1,\ns1.ts\n";
  PlaylistLineCounter counter;
  counter.feed(0, bytes_of(std::string_view(list).substr(0, 20)));
  EXPECT_EQ(counter.feed(0, bytes_of(list)), (PlaylistLines{0, 1}));
  EXPECT_EQ(counter.feed(10, bytes_of(std::string_view(list).substr(10, 5))), PlaylistLines{});
  EXPECT_EQ(counter.total(), (PlaylistLines{0, 2}));
  EXPECT_EQ(counter.feed(list.size() + 100, bytes_of("#EXT-X-MEDIA:x\n")), (PlaylistLines{1, 0}));

  PlaylistLineCounter skipped;
  skipped.feed(1, bytes_of(std::string_view(list).substr(1)));
  skipped.feed(0, bytes_of(list));
  EXPECT_FALSE(skipped.is_playlist());
  EXPECT_EQ(skipped.total(), PlaylistLines{});
}

// Reads a state to its end through the read callback: the last result.
int read_through(InputIo* io) {
  std::vector<uint8_t> buf(kAvioBufferSize);
  int rc;
  while ((rc = io_read_packet(io, buf.data(), static_cast<int>(buf.size()))) > 0) {
  }
  return rc;
}

// The rules at the read callback: while the header is read, variant and segment lines count
// over the main input and its nested opens; afterwards a playlist may have no variant line and
// its segment lines count on their own. The read that passes a bound fails, so does every later
// one of that resource, the text is recorded, and while the header is read the open fails with it.
TEST(PlaylistBoundTest, CallbackRulesAtTheBounds) {
  const auto renditions = [](size_t n) {
    return "#EXTM3U\n" +
           repeated(n, [](size_t i) { return "#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"" + std::to_string(i) + "\"\n"; });
  };
  const auto segments = [](size_t n) { return "#EXTM3U\n" + repeated(n, [](size_t) { return "#EXTINF:1,\ns.ts\n"; }); };
  std::map<std::string, SharedSource> related = {
      {"http://h/24.m3u8", std::make_shared<MemorySource>(renditions(24))},
      {"http://h/1.m3u8", std::make_shared<MemorySource>(renditions(1))},
      {"http://h/seg.ts", std::make_shared<MemorySource>("\x47\n" + renditions(2000).substr(8))},
      {"http://h/150k.m3u8", std::make_shared<MemorySource>(segments(150000))},
      {"http://h/limit.m3u8", std::make_shared<MemorySource>(segments(kMaxPlaylistSegmentLines))},
      {"http://h/over.m3u8", std::make_shared<MemorySource>(segments(kMaxPlaylistSegmentLines + 1))},
  };
  AVFormatContext* fmt = avformat_alloc_context();
  auto fresh_main = [&](const std::string& bytes) {
    auto main = std::make_unique<InputIo>();
    auto source = std::make_shared<MemorySource>(bytes);
    source->related = related;
    main->source = source;
    main->error_slot = std::make_shared<SourceErrorSlot>();
    main->url = "http://h/list.m3u8";
    fmt->opaque = main.get();
    return main;
  };
  // Reads a nested resource to its end; with `again`, one read more after that.
  auto read_nested = [&](const char* url, bool again = false) {
    AVIOContext* pb = nullptr;
    int rc = io_open_nested(fmt, &pb, url, AVIO_FLAG_READ, nullptr);
    if (rc < 0) return rc;
    auto* io = static_cast<InputIo*>(pb->opaque);
    rc = read_through(io);
    if (again) {
      io->position = 0;
      rc = read_through(io);
    }
    io_close_nested(fmt, pb);
    return rc;
  };

  auto main = fresh_main(renditions(1000));
  main->reading_header = true;
  EXPECT_EQ(read_through(main.get()), AVERROR_EOF);
  EXPECT_EQ(read_nested("http://h/24.m3u8"), AVERROR_EOF) << "1,024 lines: at the bound";
  EXPECT_EQ(read_nested("http://h/seg.ts"), AVERROR_EOF) << "a segment's bytes are no playlist";
  EXPECT_FALSE(main->error_slot->get());
  EXPECT_EQ(read_nested("http://h/1.m3u8", true), AVERROR(EIO)) << "and read again from the start";
  EXPECT_EQ(main->error_slot->get(), kPlaylistTooManyVariantsText);
  EXPECT_STREQ(main->refused, kPlaylistTooManyVariantsText);
  // Once the header has been read a playlist read (a reload) may have no variant line at all;
  // the open being over, nothing is refused.
  main = fresh_main("#EXTM3U\n");
  EXPECT_EQ(read_nested("http://h/seg.ts"), AVERROR_EOF);
  EXPECT_EQ(read_nested("http://h/1.m3u8"), AVERROR(EIO));
  EXPECT_EQ(main->error_slot->get(), kPlaylistReloadVariantsText);
  EXPECT_EQ(main->refused, nullptr);

  main = fresh_main("#EXTM3U\n");
  main->reading_header = true;
  EXPECT_EQ(read_nested("http://h/150k.m3u8"), AVERROR_EOF);
  EXPECT_EQ(read_nested("http://h/150k.m3u8"), AVERROR(EIO)) << "300,000 over the playlists of the header";
  EXPECT_EQ(main->error_slot->get(), kPlaylistTooManySegmentsText);
  EXPECT_STREQ(main->refused, kPlaylistTooManySegmentsText);
  main = fresh_main("#EXTM3U\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_nested("http://h/150k.m3u8"), AVERROR_EOF) << "after the header " << i;
  EXPECT_EQ(read_nested("http://h/limit.m3u8"), AVERROR_EOF);
  EXPECT_FALSE(main->error_slot->get());
  EXPECT_EQ(read_nested("http://h/over.m3u8"), AVERROR(EIO));
  EXPECT_EQ(main->error_slot->get(), kPlaylistTooManySegmentsText);
  EXPECT_EQ(main->refused, nullptr);
  avformat_free_context(fmt);
}

std::string variants(size_t n) {
  return "#EXTM3U\n" + repeated(n, [](size_t i) {
           return "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(1000 + i) + "\nv" + std::to_string(i) + ".m3u8\n";
         });
}

std::string media_playlist(size_t segments) {
  return "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n" +
         repeated(segments, [](size_t i) { return "#EXTINF:1,\ns" + std::to_string(i) + ".ts\n"; }) +
         "#EXT-X-ENDLIST\n";
}

// `lines` counted lines: four variants with their I-frame playlists, the rest audio renditions
// in a group no variant names and without playlists of their own, so that FFmpeg opens the
// four variants alone. The last line is a rendition's.
std::string master_of(size_t lines, const char* eol = "\n") {
  std::string out = std::string("#EXTM3U") + eol;
  for (int i = 0; i < 4; ++i)
    out +=
        "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(1000 + i) + eol + "v" + std::to_string(i) + "/list.m3u8" + eol;
  for (int i = 0; i < 4; ++i)
    out += "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"i" + std::to_string(i) + ".m3u8\"" + eol;
  for (size_t i = 8; i < lines; ++i)
    out += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"unused\",NAME=\"r" + std::to_string(i) + "\"" + eol;
  return out;
}

// Playlists with many variant, rendition or segment lines end the open with the bound's error,
// quickly and in bounded memory. Without the bounds FFmpeg's HLS demuxer takes about 10 KB a
// variant line, and 20,000 of them over a second in loops that never look at a cancel.
TEST(PlaylistBoundTest, LargePlaylistsEndWithAClearError) {
  const std::string renditions =
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nv.m3u8\n" + repeated(2000, [](size_t i) {
        return "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"r" + std::to_string(i) + "\",URI=\"r" +
               std::to_string(i) + ".m3u8\"\n";
      });
  const std::string long_media = media_playlist(100000);
  const std::string longest_media = media_playlist(kMaxPlaylistSegmentLines + 1);
  struct Case {
    const char* what;
    std::string master;
    const std::string* variant;  // the body of every variant playlist, else none
    const char* error;
  };
  const Case cases[] = {
      {"2,000 variants", variants(2000), nullptr, kPlaylistTooManyVariantsText},
      {"20,000 variants in 0.9 MB", variants(20000), nullptr, kPlaylistTooManyVariantsText},
      {"2,000 renditions with playlists of their own", renditions, nullptr, kPlaylistTooManyVariantsText},
      {"1,025 variant, I-frame and rendition lines", master_of(kMaxPlaylistVariantLines + 1), nullptr,
       kPlaylistTooManyVariantsText},
      {"one playlist of 250,001 segments", longest_media, nullptr, kPlaylistTooManySegmentsText},
      {"three variants of 100,000 segments each", variants(3), &long_media, kPlaylistTooManySegmentsText},
  };
  for (const auto& c : cases) {
    PlaylistPeer peer([&](const std::string& t) -> std::optional<std::string> {
      if (t == "/master.m3u8") return c.master;
      if (c.variant && t.rfind("/v", 0) == 0) return *c.variant;
      return std::nullopt;
    });
    const auto opens = probe_fails_quickly(peer, "/master.m3u8", c.what, c.error);
    if (opens) {
      EXPECT_LE(*opens, 3u) << c.what << ": the playlists the bound leaves";
    }
  }
}

// A master at the bound opens and one line more does not, however the reads cut its lines
// (inside the last tag, before its colon, between a carriage return and its line feed).
TEST(PlaylistBoundTest, TheBoundHoldsAcrossAwkwardReadBoundaries) {
  const fs::path list = fixtures().hls_vod();
  auto media = std::make_shared<MemorySource>(file_bytes(list));
  std::map<std::string, SharedSource> related;
  for (int v = 0; v < 4; ++v) {
    const std::string dir = "http://h/v" + std::to_string(v) + "/";
    related[dir + "list.m3u8"] = media;
    for (int s = 0; s < 4; ++s) {
      const std::string seg = "seg" + std::to_string(s) + ".ts";
      related[dir + seg] = std::make_shared<MemorySource>(file_bytes(list.parent_path() / seg));
    }
  }
  for (const uint64_t lines : {kMaxPlaylistVariantLines, kMaxPlaylistVariantLines + 1}) {
    const std::string master = master_of(lines, "\r\n");
    const size_t last = master.rfind("#EXT-X-MEDIA:");
    const struct {
      const char* what;
      size_t read;  // the size of every read, 0: as asked
    } cuts[] = {
        {"whole", 0},
        {"after the last tag's first byte", last + 1},
        {"inside the last tag", last + 6},
        {"before the last tag's colon", last + std::strlen("#EXT-X-MEDIA")},
        {"between a carriage return and its line feed", last - 1},
        {"every 3 bytes", 3},
    };
    for (const auto& cut : cuts) {
      auto source = std::make_shared<MemorySource>(master);
      source->hls_url = "http://h/master.m3u8";
      source->related = related;
      source->max_read = cut.read;
      auto probe = probe_media_headless(source, std::nullopt, "");
      if (cut.read) {
        EXPECT_GE(source->reads.load(), 2u) << lines << " lines, " << cut.what;
      }
      if (lines <= kMaxPlaylistVariantLines) {
        ASSERT_TRUE(probe.ok()) << lines << " lines, " << cut.what << ": " << input_error_text(probe.error());
        EXPECT_EQ(probe->streams.size(), 4u) << lines << " lines, " << cut.what;
      } else {
        ASSERT_FALSE(probe.ok()) << lines << " lines, " << cut.what;
        EXPECT_EQ(input_error_text(probe.error()),
                  std::string("could not open source: ") + kPlaylistTooManyVariantsText)
            << lines << " lines, " << cut.what;
      }
    }
  }
}

// After the header a live playlist's reload may not turn into a master: FFmpeg's HLS demuxer
// would take in variants and renditions it never opens and crash on them (one is enough). The
// reading ends with the cause recorded instead, in bounded memory.
TEST(PlaylistBoundTest, ALiveReloadThatTurnsIntoAMasterEnds) {
  const fs::path list = fixtures().hls_vod();
  const std::string live = live_of(file_bytes(list));
  const struct {
    const char* what;
    std::string reload;
  } cases[] = {
      {"a master of one variant", variants(1)},
      {"a master of 20,000 variants", variants(20000)},
      {"a rendition with a playlist of its own",
       "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",URI=\"r.m3u8\"\n"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> opened{false};
    PlaylistPeer peer([&](const std::string& t) -> std::optional<std::string> {
      if (t == "/live.m3u8") return opened ? c.reload : live;
      const std::string name = t.substr(1);
      if (name.rfind("seg", 0) == 0 && fs::exists(list.parent_path() / name))
        return file_bytes(list.parent_path() / name);
      return std::nullopt;
    });
    auto in = open_media_input(http_source(peer.url("/live.m3u8")), std::nullopt);
    ASSERT_TRUE(in.ok()) << c.what << ": " << input_error_text(in.error());
    opened = true;
    const auto started = steady_clock::now();
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(in->format(), pkt) >= 0) av_packet_unref(pkt);
    av_packet_free(&pkt);
    EXPECT_GT(peer.requests_of("/live.m3u8"), 1u) << c.what << ": the playlist was reloaded";
    EXPECT_EQ(recorded_source_error(in.value()), kPlaylistReloadVariantsText) << c.what;
    EXPECT_LT(elapsed_ms(started), 30000 * kSlowdown) << c.what;
    EXPECT_LT(max_resident_kb(), kMaxResidentKb) << c.what;
  }
}

// Signals once a read reaches an offset.
class ReadWatch final : public PassThrough {
 public:
  ReadWatch(SharedSource inner, uint64_t at) : PassThrough(std::move(inner)), at_(at) {}
  SourceResult<size_t> read_at_with_token(uint64_t o, uint8_t* d, size_t n, const CancelToken& t) override {
    if (o >= at_) std::call_once(once_, [&] { reached.set_value(); });
    return PassThrough::read_at_with_token(o, d, n, t);
  }
  std::promise<void> reached;

 private:
  uint64_t at_;
  std::once_flag once_;
};

// A cancel while a long playlist is still coming in, slowly or not at all any more, ends the
// open at once with FFmpeg's text for an exit.
TEST(PlaylistBoundCancelTest, CancelWhileALongPlaylistIsFetched) {
  const std::string media = media_playlist(200000);
  constexpr uint64_t kStopsAt = 2 << 20;
  struct Case {
    const char* what;
    uint64_t cancel_at;  // once a read reaches this offset
    std::function<void(const testing_support::PeerRequest&, testing_support::PeerAnswer&)> shape;
  };
  const Case cases[] = {
      {"coming in slowly", 1 << 20,
       [](const testing_support::PeerRequest&, testing_support::PeerAnswer& a) {
         a.drip = {{64 << 10, milliseconds(20)}};
       }},
      {"no longer coming", kStopsAt,
       [&](const testing_support::PeerRequest& r, testing_support::PeerAnswer& a) {
         unsigned long long from = 0;
         if (std::sscanf(r.header("range").c_str(), "bytes=%llu-", &from) == 1 && from >= kStopsAt) a.stall_head = true;
       }},
  };
  for (const auto& c : cases) {
    PlaylistPeer peer(
        [&](const std::string& t) -> std::optional<std::string> {
          if (t == "/long.m3u8") return media;
          return std::nullopt;
        },
        [&](const testing_support::PeerRequest& r, testing_support::PeerAnswer& a) {
          if (r.method == "GET") c.shape(r, a);
        });
    auto source = http_source(peer.url("/long.m3u8"));
    ASSERT_TRUE(source) << c.what;
    auto watch = std::make_shared<ReadWatch>(source, c.cancel_at);
    auto done = std::async(std::launch::async, [&] { return probe_media(watch, std::nullopt, ""); });
    ASSERT_EQ(watch->reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.what;
    expect_cancel_ends_probe(*watch, done, std::string("cancel with a long playlist ") + c.what);
  }
}

}  // namespace

// Nested opens of the FFmpeg input against playlists served on loopback: playlists that name
// themselves, loops and a 10,000-playlist chain end with a clear error, quickly and in bounded
// memory; masters with many variants and live reloads still open; a cancel ends a playlist walk
// that waits in a nested open or a nested read.
#include <future>
#include <gtest/gtest.h>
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

// Passes everything on, counting nested opens; far beyond the input's own bound it refuses them,
// so that a build without that bound fails here instead of eating the machine's memory.
class OpenFuse final : public ByteSource {
 public:
  static constexpr uint64_t kBlowsAt = 1024;
  explicit OpenFuse(SharedSource inner) : inner_(std::move(inner)) {}
  SourceResult<size_t> read_at(uint64_t o, uint8_t* d, size_t n) override { return inner_->read_at(o, d, n); }
  SourceResult<size_t> read_at_with_token(uint64_t o, uint8_t* d, size_t n, const CancelToken& t) override {
    return inner_->read_at_with_token(o, d, n, t);
  }
  SourceResult<SharedSource> open_related(const std::string& url, const CancelToken& t) override {
    if (++opens > kBlowsAt) return SourceError::text("the test's fuse blew");
    return inner_->open_related(url, t);
  }
  std::optional<std::string> hls_playlist_url() override { return inner_->hls_playlist_url(); }
  std::optional<CancelToken> cancel_token() override { return inner_->cancel_token(); }
  std::optional<uint64_t> size() override { return inner_->size(); }
  bool is_seekable() override { return inner_->is_seekable(); }
  void cancel() override { inner_->cancel(); }
  std::atomic<uint64_t> opens{0};

 private:
  SharedSource inner_;
};

// "/chain/<n>.m3u8" names "<n + 1>.m3u8", up to the last one.
std::optional<std::string> chain_link(const std::string& target, int last) {
  int n = 0;
  if (std::sscanf(target.c_str(), "/chain/%d.m3u8", &n) != 1 || n < 0 || n > last) return std::nullopt;
  return variant(std::to_string(n + 1) + ".m3u8");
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
    auto source = http_source(peer.url(c.start));
    ASSERT_TRUE(source) << c.what;
    auto fuse = std::make_shared<OpenFuse>(source);
    const auto started = steady_clock::now();
    auto result = probe_media(fuse, std::nullopt, "");
    const long took = elapsed_ms(started);
    if (result.ok()) {
      ADD_FAILURE() << c.what << ": opened, with " << result->streams.size() << " streams, after " << fuse->opens.load()
                    << " nested opens";
      continue;
    }
    EXPECT_EQ(input_error_text(result.error()), std::string("could not open source: ") + c.error) << c.what;
    EXPECT_LE(fuse->opens.load(), c.max_opens) << c.what;
    // Each nested open of a new URL costs the playlist's own request and at most one more.
    EXPECT_LE(peer.requests(), 2 * c.max_opens + 2) << c.what;
    EXPECT_LT(took, 15000 * kSlowdown) << c.what << ": the goal is under one second";
    EXPECT_LT(max_resident_kb(), kMaxResidentKb) << c.what;
    std::printf("%s: %ld ms, %llu nested opens, %zu requests, peak resident %ld kB\n", c.what, took,
                static_cast<unsigned long long>(fuse->opens.load()), peer.requests(), max_resident_kb());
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
  std::string live = media;
  live.erase(live.find("#EXT-X-ENDLIST"));
  live.erase(live.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::strlen("#EXT-X-PLAYLIST-TYPE:VOD\n"));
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
    const auto cancelled = steady_clock::now();
    source->cancel();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.what << ": goal 200 ms";
    const long took = elapsed_ms(cancelled);
    auto result = done.get();
    ASSERT_FALSE(result.ok()) << c.what;
    const std::string text = input_error_text(result.error());
    EXPECT_NE(text.find(ffmpeg_error_text(AVERROR_EXIT)), std::string::npos) << c.what << ": " << text;
    EXPECT_LT(took, 5000 * kSlowdown) << c.what << ": the goal is 200 ms";
    std::printf("cancel in a %s: returned %ld ms later\n", c.what, took);
  }
}

}  // namespace

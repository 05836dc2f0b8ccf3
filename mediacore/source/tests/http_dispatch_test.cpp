// HTTP(S) locators through the locator dispatch and the block cache, against nginx and the
// scripted peer; HLS playlists made by the ffmpeg program.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

#include "common/temp_dir.h"
#include "common/test_ca.h"
#include "ffmpeg_program.h"
#include "http_peer/http_peer.h"
#include "http_test_support.h"
#include "test_support.h"
#include "zandrel/source/block_cache.h"
#include "zandrel/source/locator.h"

using namespace zandrel;
using testing_support::HttpPeer;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::serve_bytes;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kBs = 262144;

SourceCacheConfig cache_config(uint64_t memory = 64 << 20, uint32_t prefetch = 4) {
  SourceCacheConfig c;
  c.max_memory_bytes = memory;
  c.block_size_bytes = kBs;
  c.prefetch_blocks = prefetch;
  return c;
}

SourceResult<OpenedSource> open(const std::string& uri, const SourceCacheConfig& c,
                                std::optional<std::string> key = std::nullopt) {
  return open_media_source(c, MediaLocator{uri, {}}, std::move(key), nullptr, CancelToken());
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string err_text(const SourceResult<SharedSource>& r) { return r.ok() ? "opened" : source_error_text(r.error()); }

using HttpDispatchTest = HttpSettingsScope;

TEST_F(HttpDispatchTest, RandomReadsThroughTheCacheEqualTheFileServedByNginx) {
  TempDir dir;
  const std::string data = pattern(5 * kBs + 12345, 7);
  std::ofstream(dir / "media.bin", std::ios::binary) << data;
  testing_support::NginxPeer nginx(dir.path());
  ASSERT_EQ(nginx.error(), "");
  auto opened = open(nginx.url("/media.bin"), cache_config());
  ASSERT_TRUE(opened.ok()) << source_error_text(opened.error());
  EXPECT_EQ(opened.value().hint, "media.bin");
  auto& s = *opened.value().source;
  EXPECT_TRUE(s.is_seekable());
  EXPECT_EQ(s.size(), data.size());
  std::mt19937_64 rng(42);
  for (int i = 0; i < 40; ++i) {
    uint64_t off = rng() % data.size();
    size_t len = 1 + rng() % 300000;
    ASSERT_EQ(read_fully(s, off, len), data.substr(off, len)) << off << "+" << len;
  }
  EXPECT_EQ(read_fully(s, 0, data.size()), data);
  auto st = s.cache_stats();
  ASSERT_TRUE(st);
  EXPECT_GE(st->network_bytes, data.size());
  EXPECT_EQ(st->size, data.size());
  EXPECT_EQ(st->cached_ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, data.size()}}));
}

TEST_F(HttpDispatchTest, AServerThatIgnoresRangeIsReadAsOneForwardStream) {
  const std::string data = pattern(4 * kBs, 3);
  HttpPeer peer([&](const PeerRequest& r) { return serve_bytes(data, r, /*ignore_range=*/true); });
  // No memory tier: every block read reaches the source.
  auto opened = open(peer.url("/v.mkv"), cache_config(0));
  ASSERT_TRUE(opened.ok()) << source_error_text(opened.error());
  auto& s = *opened.value().source;
  EXPECT_FALSE(s.is_seekable());
  for (uint64_t off : {0u, kBs, 2 * kBs}) ASSERT_EQ(read_fully(s, off, kBs), data.substr(off, kBs)) << off;
  EXPECT_EQ(peer.request_count(), 1u) << "the probe's answer serves the reads at 0, len and 2 len";
  ASSERT_EQ(read_fully(s, 0, kBs), data.substr(0, kBs));
  EXPECT_EQ(peer.request_count(), 2u) << "an earlier read starts a new request";
}

// A VOD playlist with four segments, made by the ffmpeg program.
fs::path make_vod(const fs::path& dir) {
  run_ffmpeg("testsrc=size=64x48:rate=10",
             {"-t", "2", "-c:v", "mpeg2video", "-g", "5", "-f", "hls", "-hls_time", "0.5", "-hls_playlist_type", "vod",
              "-hls_segment_filename", (dir / "seg%d.ts").string(), (dir / "list.m3u8").string()});
  return dir / "list.m3u8";
}

// One VOD for every test of the program (ffmpeg takes a second or two to start).
const fs::path& vod_dir() {
  static TempDir dir;
  static bool made = (make_vod(dir.path()), true);
  (void)made;
  return dir.path();
}

// Serves the folder with byte ranges; paths are looked up without their query.
PeerAnswer serve_folder(const fs::path& dir, const PeerRequest& r) {
  std::string path = r.target.substr(0, r.target.find('?'));
  if (path == "/live" || path == "/list.M3U8") path = "/list.m3u8";
  fs::path file = dir / path.substr(1);
  if (path.find("..") != std::string::npos || !fs::is_regular_file(file)) {
    PeerAnswer a;
    a.status = 404;
    a.reason = "Not Found";
    return a;
  }
  PeerAnswer a = serve_bytes(file_text(file), r);
  std::string type = "application/octet-stream";
  if (r.target == "/live") type = "application/vnd.apple.mpegurl; charset=utf-8";
  for (auto& h : a.headers)
    if (h.first == "Content-Type") h.second = type;
  return a;
}

std::vector<std::string> segment_uris(const std::string& playlist, const std::string& base_url) {
  auto base = parse_url(base_url);
  std::vector<std::string> out;
  std::istringstream in(playlist);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(parse_url(line, &*base)->href());
  }
  return out;
}

size_t ranged_reads(const HttpPeer& p) {
  size_t n = 0;
  for (auto& r : p.requests())
    if (r.header("range") != "bytes=0-0") ++n;
  return n;
}

TEST_F(HttpDispatchTest, HlsPlaylistsOpenTheirSegmentsThroughTheirCache) {
  const fs::path& dir = vod_dir();
  HttpPeer peer([&](const PeerRequest& r) {
    if (r.target == "/moved.m3u8") {
      PeerAnswer a;
      a.status = 302;
      a.reason = "Found";
      a.headers = {{"Location", "/list.m3u8"}};
      return a;
    }
    return serve_folder(dir, r);
  });
  // Found by the Content-Type, by the ".m3u8" path of the locator or of the final URL; never by the query.
  struct Case {
    std::string path;
    bool playlist;
  };
  for (const auto& c :
       {Case{"/live", true}, Case{"/list.M3U8", true}, Case{"/moved.m3u8", true}, Case{"/seg0.ts?x=.m3u8", false}}) {
    auto o = open(peer.url(c.path), cache_config());
    ASSERT_TRUE(o.ok()) << c.path << ": " << source_error_text(o.error());
    EXPECT_EQ(o.value().source->hls_playlist_url().has_value(), c.playlist) << c.path;
  }
  auto o = open(peer.url("/moved.m3u8"), cache_config());
  ASSERT_TRUE(o.ok());
  auto& playlist = *o.value().source;
  EXPECT_EQ(playlist.hls_playlist_url(), peer.url("/list.m3u8")) << "the final URL after redirects";
  auto segs = segment_uris(file_text(dir / "list.m3u8"), *playlist.hls_playlist_url());
  ASSERT_EQ(segs.size(), 4u);
  auto first = playlist.open_related(segs[0], CancelToken());
  ASSERT_TRUE(first.ok()) << source_error_text(first.error());
  EXPECT_EQ(read_fully(*first.value(), 0, 100000), file_text(dir / "seg0.ts"));
  size_t before = peer.request_count();
  auto again = playlist.open_related(segs[0], CancelToken());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), first.value()) << "the same cache";
  EXPECT_EQ(peer.request_count(), before) << "a repeated segment URL makes no request";
  EXPECT_FALSE(playlist.cache_stats()->size);
  EXPECT_TRUE(playlist.cache_stats()->cached_ranges.empty());
  // 65 distinct URLs: the first leaves the table, its bytes still count.
  uint64_t counted = playlist.cache_stats()->network_bytes;
  EXPECT_GE(counted, file_text(dir / "seg0.ts").size());
  for (int k = 1; k <= 64; ++k) {
    auto r = playlist.open_related(segs[1] + "?n=" + std::to_string(k), CancelToken());
    ASSERT_TRUE(r.ok()) << k;
  }
  EXPECT_GE(playlist.cache_stats()->network_bytes, counted);
  before = peer.request_count();
  auto reopened = playlist.open_related(segs[0], CancelToken());
  ASSERT_TRUE(reopened.ok());
  EXPECT_NE(reopened.value(), first.value()) << "the evicted URL is opened anew";
  EXPECT_GT(peer.request_count(), before);
  EXPECT_EQ(err_text(playlist.open_related("seg0.ts", CancelToken())), "invalid manifest resource URL");
  EXPECT_EQ(err_text(playlist.open_related("ftp://127.0.0.1/x", CancelToken())),
            "unsupported manifest resource scheme");
  auto plain = open(peer.url("/seg0.ts"), cache_config());
  EXPECT_TRUE(plain.value().source->open_related(segs[0], CancelToken()).error().is_cancelled())
      << "only a playlist cache opens related resources";
}

TEST_F(HttpDispatchTest, KeyedPlaylistsFindTheirSegmentsOnDiskInALaterLoad) {
  const fs::path& dir = vod_dir();
  TempDir cache_dir;
  HttpPeer peer([&](const PeerRequest& r) { return serve_folder(dir, r); });
  auto cfg = cache_config(64 << 20, 0);
  cfg.directory = (cache_dir.path() / "cache").string();
  cfg.max_disk_bytes = 64 << 20;
  const std::string seg = peer.url("/seg2.ts");
  {
    auto o = open(peer.url("/list.m3u8"), cfg, "playlist-K");
    ASSERT_TRUE(o.ok());
    auto s = o.value().source->open_related(seg, CancelToken());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(read_fully(*s.value(), 0, 100000), file_text(dir / "seg2.ts"));
    const std::string id = cache_identity(kBs, "playlist-K\n" + seg);
    EXPECT_TRUE(fs::exists(fs::path(*cfg.directory) / block_file_name(id, 0)));
  }
  cfg.max_memory_bytes = 32 << 20;  // another store: the memory tier of the first is not seen
  size_t ranged = ranged_reads(peer);
  auto o = open(peer.url("/list.m3u8"), cfg, "playlist-K");
  ASSERT_TRUE(o.ok());
  auto s = o.value().source->open_related(seg, CancelToken());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(read_fully(*s.value(), 0, 100000), file_text(dir / "seg2.ts"));
  EXPECT_EQ(ranged_reads(peer), ranged) << "only the probe went to the network: the blocks came from disk";
  // Without a playlist key the segments stay in memory.
  auto anon = open(peer.url("/list.m3u8"), cfg);
  ASSERT_TRUE(anon.value().source->open_related(peer.url("/seg3.ts"), CancelToken()).ok());
  size_t files = 0;
  for (auto& e : fs::directory_iterator(*cfg.directory)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(HttpDispatchTest, AnHttpsPlaylistRefusesPlainHttpSegments) {
  set_read_timeout(std::chrono::seconds(6));  // the handshake counts in, and may be slow here
  auto ca = testing_support::TestCa::generate();
  http_trust_test_certificate(ca.caCertificatePem);
  const std::string list = "#EXTM3U\n#EXTINF:1,\nhttp://127.0.0.1/seg.ts\n";
  HttpPeer plain([&](const PeerRequest& r) { return serve_bytes("segment", r); });
  HttpPeer tls(
      [&](const PeerRequest& r) {
        PeerAnswer a = serve_bytes(list, r);
        a.headers = {{"Content-Type", "application/x-mpegURL"}};
        if (a.status == 206) a.headers.push_back({"Content-Range", "bytes 0-0/" + std::to_string(list.size())});
        return a;
      },
      std::make_pair(ca.serverCertificatePem, ca.serverKeyPem));
  auto o = open_media_source(cache_config(), MediaLocator{tls.url("/p"), {{"Authorization", "Bearer t"}}}, std::nullopt,
                             nullptr, CancelToken());
  ASSERT_TRUE(o.ok()) << source_error_text(o.error());
  auto r = o.value().source->open_related(plain.url("/seg.ts"), CancelToken());
  EXPECT_EQ(r.ok() ? "opened" : source_error_text(r.error()), "insecure manifest resource URL");
  EXPECT_EQ(plain.request_count(), 0u);
}

}  // namespace

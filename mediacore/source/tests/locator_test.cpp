#include "zandrel/source/locator.h"

#include <atomic>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "test_support.h"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Installs factories for one test and restores the defaults afterwards.
struct Factories {
  std::vector<HttpLocator> http_calls;
  std::vector<BlockCachePlacement> placements;
  bool network = false;
  std::optional<HttpOpened> http_answer;
  Factories() {
    auto& f = source_factories();
    f.open_http = [this](const HttpLocator& l, CancelToken) -> SourceResult<HttpOpened> {
      http_calls.push_back(l);
      if (!http_answer) return SourceError::text("offline");
      return *http_answer;
    };
    f.block_cache = [this](const BlockCachePlacement& p, SharedSource s) {
      placements.push_back(p);
      return s;
    };
    f.network_probe = [this](const std::string&, int) { return network; };
  }
  ~Factories() { source_factories() = SourceFactories{}; }
};

SourceCacheConfig config() {
  SourceCacheConfig c;
  c.directory = "/var/cache/x";
  c.max_memory_bytes = 1000;
  c.max_disk_bytes = 5000;
  c.block_size_bytes = 1 << 20;
  c.prefetch_blocks = 4;
  return c;
}

SourceResult<OpenedSource> open(const std::string& uri, bool primary = true, CancelToken t = CancelToken()) {
  MediaLocator l{uri, {}};
  return primary ? open_media_source(config(), l, std::nullopt, nullptr, t)
                 : open_secondary_source(config(), l, std::nullopt, nullptr, t);
}

std::string error_of(const SourceResult<OpenedSource>& r) { return r.ok() ? "opened" : source_error_text(r.error()); }

TEST(LocatorTest, SchemesAreClassifiedIgnoringCase) {
  Factories f;
  struct Case {
    std::string uri;
    std::string error;
    bool http;
  };
  std::vector<Case> cases = {
      {"HTTPS://example.invalid/a.mkv", "offline", true},
      {"Http://example.invalid:8080/a", "offline", true},
      {"http://[::1]:80/v", "offline", true},
      {"http://[::1/v", "invalid HTTP URL", false},
      {"https://", "invalid HTTP URL", false},
      {"http://host:99999/", "invalid HTTP URL", false},
      {"https:/single-slash", "I/O error: No such file or directory", false},
      {"ftp://example.invalid/a", "I/O error: No such file or directory", false},
      {"file:///%zz", "invalid file URL", false},
      {"file://", "invalid file URL", false},
      {"file:///a%00b", "invalid file URL", false},
      {"file:///%C3%28", "invalid file URL", false},
  };
  for (const auto& c : cases) {
    size_t before = f.http_calls.size();
    EXPECT_EQ(error_of(open(c.uri)), c.error) << c.uri;
    EXPECT_EQ(f.http_calls.size() - before, c.http ? 1u : 0u) << c.uri;
  }
  ASSERT_FALSE(f.http_calls.empty());
  EXPECT_TRUE(f.http_calls.front().primary);
  open("https://example.invalid/s", false);
  EXPECT_FALSE(f.http_calls.back().primary);
}

TEST(LocatorTest, WithoutAnHttpOpenerHttpLocatorsFailClearly) {
  source_factories() = SourceFactories{};
  EXPECT_EQ(error_of(open("https://example.invalid/a")), "HTTP(S) sources are not available in this build");
}

TEST(LocatorTest, LocalPathsAndFileUrlsOpenTheFile) {
  Factories f;
  TempDir dir;
  writeFile(dir / "a b.mkv", pattern(64));
  std::string path = (dir / "a b.mkv").string();
  std::string encoded = "file://" + dir.path().string() + "/a%20b.mkv";
  for (const std::string& uri : {path, encoded, "file://localhost" + dir.path().string() + "/a%20b.mkv",
                                 "FILE://" + dir.path().string() + "/a%20b.mkv"}) {
    auto r = open(uri);
    ASSERT_TRUE(r.ok()) << uri << ": " << error_of(r);
    EXPECT_EQ(r.value().hint, path) << uri;
    EXPECT_EQ(r.value().local_path, path) << uri;
    EXPECT_EQ(r.value().source->size(), 64u);
  }
  EXPECT_TRUE(f.placements.empty()) << "ordinary files are read without a cache";
  EXPECT_EQ(file_url_to_path("file://server/share/a.mkv"), "//server/share/a.mkv");
  // A NUL in the host or the path is refused, not cut off when the file is opened.
  for (const std::string& uri : {std::string("file://ser\0ver/share/a.mkv", 26), std::string("file:///a%00b")}) {
    EXPECT_EQ(file_url_to_path(uri), std::nullopt) << uri;
  }
  EXPECT_EQ(error_of(open("file://server/share/a.mkv")), "I/O error: No such file or directory");
}

TEST(LocatorTest, APrimaryNetworkFileGetsAMemoryOnlyCacheAndASecondaryNone) {
  Factories f;
  f.network = true;
  TempDir dir;
  writeFile(dir / "n.mkv", pattern(64));
  auto r = open((dir / "n.mkv").string(), true);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(f.placements.size(), 1u);
  const auto& p = f.placements[0];
  EXPECT_TRUE(p.mounted_file);
  EXPECT_FALSE(p.config.directory.has_value());
  EXPECT_EQ(p.config.max_memory_bytes, 8388608u);
  EXPECT_EQ(p.config.max_disk_bytes, 5000u);
  EXPECT_EQ(p.config.block_size_bytes, 524288u);
  EXPECT_EQ(p.config.prefetch_blocks, 0u);
  EXPECT_FALSE(p.cache_key.has_value());
  auto s = open((dir / "n.mkv").string(), false);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(f.placements.size(), 1u);
  uint8_t b[8];
  EXPECT_EQ(s.value().source->read_at(0, b, 8).value(), 8u);
}

TEST(LocatorTest, ACancelledTokenFailsEveryOpenerButTheCustomOne) {
  Factories f;
  CancelToken t;
  t.cancel();
  EXPECT_EQ(error_of(open("/no/such/file", true, t)), "source read cancelled");
  EXPECT_EQ(error_of(open("https://example.invalid/", false, t)), "source read cancelled");
  EXPECT_TRUE(f.http_calls.empty());
}

class NullSource final : public ByteSource {
 public:
  SourceResult<size_t> read_at(uint64_t, uint8_t*, size_t) override { return size_t{0}; }
  SourceResult<size_t> read_at_with_token(uint64_t, uint8_t*, size_t, const CancelToken&) override { return size_t{0}; }
  std::optional<uint64_t> size() override { return std::nullopt; }
  bool is_seekable() override { return false; }
  void cancel() override {}
};

TEST(LocatorTest, HttpHintsFormatRuleAndPlaylistDetection) {
  struct Case {
    std::string uri;
    std::string effective;
    bool hls_content;
    bool primary;
    std::string hint;
    bool playlist;
  };
  std::vector<Case> cases = {
      {"https://h.invalid/v/movie.mkv?sig=1", "https://h.invalid/v/movie.mkv", false, true, "movie.mkv", false},
      {"https://h.invalid/v/", "https://cdn.invalid/files/real%20name.mp4?x", false, true, "real%20name.mp4", false},
      {"https://h.invalid/v/", "https://cdn.invalid/files/", false, true, "", false},
      {"https://h.invalid/s?format=vtt&format=srt", "", false, false, "s.vtt", false},
      {"https://h.invalid/s?format=SRT", "", false, false, "s", false},
      {"https://h.invalid/s?format=vtt", "", false, true, "s", false},
      {"https://h.invalid/sub?id=7&format=srt", "", false, false, "sub.srt", false},
      {"https://h.invalid/a.SRT?format=srt", "", false, false, "a.SRT", false},
      {"https://h.invalid/.srt?format=srt", "", false, false, ".srt.srt", false},
      {"https://h.invalid/x?format=bad&format=ass", "", false, false, "x.ass", false},
      {"https://h.invalid/live/Index.M3U8?token=a.mp4", "", false, true, "Index.M3U8", true},
      {"https://h.invalid/live?x=.m3u8", "https://h.invalid/live?x=.m3u8", false, true, "live", false},
      {"https://h.invalid/play", "https://cdn.invalid/p/master.m3u8", false, true, "play", true},
      {"https://h.invalid/play", "https://h.invalid/play", true, true, "play", true},
  };
  for (const auto& c : cases) {
    Factories f;
    f.http_answer = HttpOpened{std::make_shared<NullSource>(), c.effective, c.hls_content};
    auto r = open(c.uri, c.primary);
    ASSERT_TRUE(r.ok()) << c.uri;
    EXPECT_EQ(r.value().hint, c.hint) << c.uri;
    EXPECT_FALSE(r.value().local_path) << c.uri;
    if (c.primary) {
      ASSERT_EQ(f.placements.size(), 1u) << c.uri;
      EXPECT_EQ(f.placements[0].playlist, c.playlist) << c.uri;
      EXPECT_TRUE(f.placements[0].http_transport);
      EXPECT_EQ(f.placements[0].config.directory, "/var/cache/x") << "the caller's settings unchanged";
    } else {
      EXPECT_TRUE(f.placements.empty()) << "a secondary HTTP source is uncached: " << c.uri;
    }
  }
}

TEST(LocatorTest, TheRefresherIsUsedOnlyWithACacheKey) {
  Factories f;
  auto refresher = std::make_shared<UrlRefresher>();
  open_media_source(config(), MediaLocator{"https://h.invalid/a", {}}, std::nullopt, refresher, CancelToken());
  open_media_source(config(), MediaLocator{"https://h.invalid/a", {{"Cookie", "c"}}}, std::string("k"), refresher,
                    CancelToken());
  ASSERT_EQ(f.http_calls.size(), 2u);
  EXPECT_EQ(f.http_calls[0].refresher, nullptr);
  EXPECT_EQ(f.http_calls[1].refresher, refresher);
  EXPECT_EQ(f.http_calls[1].headers.at("Cookie"), "c");
  EXPECT_EQ(f.http_calls[1].cache_key, "k");
}

class FakeHost final : public HostDataSource {
 public:
  SourceResult<size_t> read_at(uint64_t, uint8_t* dst, size_t len) override {
    ++reads;
    if (len) dst[0] = 9;
    return len ? size_t{1} : size_t{0};
  }
  std::optional<uint64_t> size() override { return 10; }
  bool is_seekable() override { return true; }
  void cancel() override { ++cancels; }
  std::atomic<int> reads{0}, cancels{0};
};

TEST(LocatorTest, CustomSourcesGoBehindTheCacheAndCancelThroughTheHost) {
  Factories f;
  auto host = std::make_shared<FakeHost>();
  CancelToken t;
  auto opened = open_custom_source(config(), host, "movie.mkv", std::string("key"), t);
  EXPECT_EQ(opened.hint, "movie.mkv");
  EXPECT_FALSE(opened.local_path);
  ASSERT_EQ(f.placements.size(), 1u);
  EXPECT_EQ(f.placements[0].cache_key, "key");
  EXPECT_EQ(f.placements[0].config.directory, "/var/cache/x");
  auto& s = *opened.source;
  uint8_t b;
  s.interrupt();
  EXPECT_EQ(host->cancels.load(), 1);
  EXPECT_TRUE(s.read_at(0, &b, 1).ok()) << "interrupt leaves the adapter usable";
  s.cancel();
  EXPECT_EQ(host->cancels.load(), 2);
  int reads = host->reads.load();
  EXPECT_TRUE(s.read_at(0, &b, 1).error().is_cancelled());
  EXPECT_EQ(host->reads.load(), reads) << "a cancelled adapter does not call the host";
  EXPECT_TRUE(t.is_cancelled());

  CancelToken gone;
  gone.cancel();
  auto still = open_custom_source(config(), host, "h", std::nullopt, gone);
  EXPECT_TRUE(still.source->read_at(0, &b, 1).error().is_cancelled()) << "never fails at creation";
}

}  // namespace

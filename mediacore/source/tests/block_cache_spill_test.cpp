// A server that ignores Range, read through the block cache's disk spill: reads anywhere within
// the disk limit, backwards from the spill and forwards by reading on; past the limit, the clear
// error; nothing left on disk; cancels and teardown while the spill is being filled.
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <random>

#include "common/temp_dir.h"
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

// One megabyte of memory tier: going back further is served by the spill.
SourceCacheConfig spill_config(const fs::path& dir, uint64_t disk_bytes, uint32_t prefetch = 0) {
  SourceCacheConfig c;
  c.directory = dir.string();
  c.max_disk_bytes = disk_bytes;
  c.max_memory_bytes = 4 * kBs;
  c.block_size_bytes = kBs;
  c.prefetch_blocks = prefetch;
  return c;
}

SharedSource open(const std::string& url, const SourceCacheConfig& c) {
  auto o = open_media_source(c, MediaLocator{url, {}}, std::nullopt, nullptr, CancelToken());
  EXPECT_TRUE(o.ok()) << source_error_text(o.error());
  return o.ok() ? o.value().source : nullptr;
}

using BlockCacheSpillTest = HttpSettingsScope;

TEST_F(BlockCacheSpillTest, ARangeLessSourceIsReadAnywhereFromOneDownload) {
  const std::string data = pattern(12 * kBs + 777, 5);
  // A steady server, and one whose first answer breaks half-way: the spill goes on from where
  // it stopped, through a new answer.
  for (bool breaks : {false, true}) {
    const std::string what = breaks ? "broken answer" : "steady answer";
    std::atomic<int> answers{0};
    HttpPeer peer([&](const PeerRequest& r) {
      PeerAnswer a = serve_bytes(data, r, /*ignore_range=*/true);
      if (breaks && answers++ == 0) a.cut_after = 5 * kBs + 11;
      return a;
    });
    TempDir dir;
    auto s = open(peer.url("/v.mp4"), spill_config(dir.path(), 64 << 20));
    ASSERT_TRUE(s) << what;
    EXPECT_TRUE(s->is_seekable()) << what;
    EXPECT_EQ(s->size(), data.size()) << what;
    // The end first (the index of an MP4), then back to the start and around.
    ASSERT_EQ(read_fully(*s, data.size() - 1000, 1000), data.substr(data.size() - 1000)) << what;
    ASSERT_EQ(read_fully(*s, 0, 3 * kBs), data.substr(0, 3 * kBs)) << what;
    std::mt19937_64 rng(3);
    for (int i = 0; i < 30; ++i) {
      uint64_t off = rng() % data.size();
      size_t len = 1 + rng() % (2 * kBs);
      ASSERT_EQ(read_fully(*s, off, len), data.substr(off, len)) << what << " " << off << "+" << len;
    }
    EXPECT_EQ(peer.request_count(), breaks ? 2u : 1u) << what << ": the file was downloaded once";
    auto st = s->cache_stats();
    ASSERT_TRUE(st) << what;
    EXPECT_EQ(st->cached_ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, data.size()}})) << what;
    EXPECT_EQ(dir.entries(), 0u) << what << ": the spill has no name on disk";
  }
}

TEST_F(BlockCacheSpillTest, ASourceOfUnknownSizeGoesOnPastTheLimitButNotBackThere) {
  const std::string data = pattern(12 * kBs, 9);
  HttpPeer peer([&](const PeerRequest& r) {
    PeerAnswer a = serve_bytes(data, r, /*ignore_range=*/true);
    a.content_length = false;
    return a;
  });
  TempDir dir;
  auto s = open(peer.url("/live.ts"), spill_config(dir.path(), 4 * kBs));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_seekable());
  EXPECT_EQ(s->size(), std::nullopt);
  ASSERT_EQ(read_fully(*s, 0, 100), data.substr(0, 100));
  ASSERT_EQ(read_fully(*s, 8 * kBs, kBs), data.substr(8 * kBs, kBs)) << "forward past the limit reads on";
  ASSERT_EQ(read_fully(*s, kBs + 5, 2 * kBs), data.substr(kBs + 5, 2 * kBs)) << "back within the limit";
  EXPECT_EQ(read_fully(*s, 6 * kBs, 10), std::string("error: ") + kSpillPastLimit);
  ASSERT_EQ(read_fully(*s, 10 * kBs, 3 * kBs), data.substr(10 * kBs)) << "on to the end";
  EXPECT_EQ(read_fully(*s, 12 * kBs, 10), "");
  EXPECT_EQ(peer.request_count(), 1u);
  EXPECT_EQ(dir.entries(), 0u);
}

TEST_F(BlockCacheSpillTest, WithoutRoomForAllOfItTheSourceStaysForwardOnly) {
  const std::string data = pattern(8 * kBs, 2);
  HttpPeer peer([&](const PeerRequest& r) { return serve_bytes(data, r, /*ignore_range=*/true); });
  TempDir dir;
  for (uint64_t disk : {uint64_t{0}, uint64_t{8 * kBs - 1}}) {
    auto s = open(peer.url("/big.mp4"), spill_config(dir.path(), disk, 4));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->is_seekable()) << disk;
    ASSERT_EQ(read_fully(*s, 0, 2 * kBs), data.substr(0, 2 * kBs)) << disk;
  }
  EXPECT_EQ(dir.entries(), 0u) << "nothing was kept";
}

// An MP4 made by the ffmpeg program: its index after its media data (the muxer's default), or
// before it.
std::string make_mp4(const fs::path& dir, bool index_first) {
  const fs::path out = dir / (index_first ? "first.mp4" : "last.mp4");
  // Noise keeps the pictures from compressing: a file of some megabytes, past the memory tier.
  std::vector<std::string> args = {"-t", "2", "-vf", "noise=alls=40:allf=t", "-c:v", "mpeg4", "-q:v", "2"};
  if (index_first) args.insert(args.end(), {"-movflags", "+faststart"});
  args.push_back(out.string());
  run_ffmpeg("testsrc=size=320x240:rate=25", args);
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Without Range support and without a disk tier that holds it, such an MP4 cannot play: the
// first read says why and what lets it play. A disk tier of its size, or an index in front, does.
TEST_F(BlockCacheSpillTest, AnMp4WithItsIndexAtTheEndNamesWhatLetsItPlay) {
  TempDir media;
  const std::string last = make_mp4(media.path(), false);
  const std::string first = make_mp4(media.path(), true);
  ASSERT_GT(last.size(), 4 * kBs) << "past the memory tier";
  ASSERT_LT(last.find("mdat"), last.find("moov"));
  ASSERT_GT(first.find("mdat"), first.find("moov"));
  HttpPeer peer([&](const PeerRequest& r) {
    return serve_bytes(r.target == "/first.mp4" ? first : last, r, /*ignore_range=*/true);
  });
  struct Case {
    const char* name;
    const char* path;
    uint64_t disk;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"memory only", "/last.mp4", 0, true},
      {"a disk limit below the size", "/last.mp4", last.size() - 1, true},
      {"a disk limit of the size", "/last.mp4", last.size(), false},
      {"the index in front, memory only", "/first.mp4", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cache;
    auto s = open(peer.url(c.path), spill_config(cache.path(), c.disk));
    ASSERT_TRUE(s);
    const std::string& bytes = std::string(c.path) == "/first.mp4" ? first : last;
    const std::string head = read_fully(*s, 0, 4096);
    if (c.refused) {
      for (const std::string& named : {std::string("does not support Range requests"), std::string("disk cache"),
                                       std::to_string(last.size()) + " bytes"}) {
        EXPECT_NE(head.find(named), std::string::npos) << head;
      }
      continue;
    }
    EXPECT_EQ(head, bytes.substr(0, 4096));
    if (c.disk > 0) {
      // Seekable over the spill: the index at the end, then the media data again.
      EXPECT_TRUE(s->is_seekable());
      EXPECT_EQ(read_fully(*s, bytes.size() - 5000, 5000), bytes.substr(bytes.size() - 5000));
      EXPECT_EQ(read_fully(*s, 100, 5000), bytes.substr(100, 5000));
    }
  }
}

TEST_F(BlockCacheSpillTest, AFillWaitingForTheServerEndsOnCancelAndTeardownIsSafe) {
  const std::string data = pattern(16 * kBs, 4);
  HttpPeer peer([&](const PeerRequest& r) {
    PeerAnswer a = serve_bytes(data, r, /*ignore_range=*/true);
    a.stall_after = 3 * kBs;  // then nothing more, until the client goes
    return a;
  });
  set_read_timeout(std::chrono::seconds(60));
  TempDir dir;
  auto s = open(peer.url("/v.mp4"), spill_config(dir.path(), 64 << 20, 4));
  ASSERT_TRUE(s);
  auto view = cancellable_source(s);
  auto other = cancellable_source(s);
  // One reader fills towards the end, another waits for it; the read-ahead runs behind them.
  auto filling = std::async(std::launch::async, [&] { return read_fully(*view, 15 * kBs, 10); });
  auto waiting = std::async(std::launch::async, [&] { return read_fully(*other, 10 * kBs, 10); });
  view->cancel();
  ASSERT_EQ(filling.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(filling.get(), "error: source read cancelled");
  // The other view's read then takes over the fill, still stalled: cancelling the source ends it.
  s->cancel();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "error: source read cancelled");
  view.reset();
  other.reset();
  s.reset();  // a read-ahead job may still hold the spill; it ends on the cancelled token
  EXPECT_EQ(dir.entries(), 0u);
}

}  // namespace

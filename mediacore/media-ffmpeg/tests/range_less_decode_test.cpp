// An MP4 whose index sits at its end, read from a server that ignores Range: the block cache's
// disk spill lets FFmpeg go back from the index, and every picture equals the ffmpeg program's;
// without room on disk for it, the failure says what is missing.
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "http_peer/http_peer.h"
#include "media_fixtures.h"
#include "picture_checks.h"
#include "zandrel/source/block_cache.h"
#include "zandrel/source/locator.h"

using namespace zandrel;
using namespace zandrel::media;
using namespace media_test;

namespace {

// A small memory tier, so that going back is served by the spill on disk.
SourceCacheConfig spill_config(const fs::path& dir, uint64_t disk_bytes) {
  SourceCacheConfig c;
  c.directory = dir.string();
  c.max_disk_bytes = disk_bytes;
  c.max_memory_bytes = 1 << 20;
  c.block_size_bytes = 262144;
  c.prefetch_blocks = 4;
  return c;
}

TEST(RangeLessDecodeTest, AnIndexAtTheEndDecodesEveryPictureFromTheSpill) {
  const fs::path file = fixtures().index_last_mp4();
  const std::string bytes = file_bytes(file);
  ASSERT_GT(bytes.size(), 6u << 20);
  const auto want = reference_pictures(file);
  ASSERT_GT(want.size(), 100u);
  testing_support::HttpPeer peer(
      [&](const testing_support::PeerRequest& r) { return testing_support::serve_bytes(bytes, r, true); });
  testing_support::TempDir dir("zandrel-spill");
  {
    auto opened = open_media_source(spill_config(dir.path(), 64 << 20), MediaLocator{peer.url("/movie.mp4"), {}},
                                    std::nullopt, nullptr, CancelToken());
    ASSERT_TRUE(opened.ok()) << source_error_text(opened.error());
    auto d = open_video_decoder_sw(opened.value().source, std::string("movie.mp4"), std::nullopt);
    ASSERT_TRUE(d.ok()) << decode_error_text(d.error());
    expect_same_pictures(decode_all(d.value()), want, "index at the end over a server without Range");
    EXPECT_EQ(dir.entries(), 0u) << "the spill leaves no file behind, even while open";
  }
  EXPECT_LE(peer.request_count(), 2u) << "the probe's answer and at most one more carry the whole file";
}

// Without a disk tier that holds the whole file (memory only, or a disk limit below its size) the
// file cannot play: opening it says why, and what lets it play; nothing is kept on disk.
TEST(RangeLessDecodeTest, WithoutRoomOnDiskTheFailureNamesTheMissingRangeSupportAndTheDiskItNeeds) {
  const fs::path file = fixtures().index_last_mp4();
  const std::string bytes = file_bytes(file);
  testing_support::HttpPeer peer(
      [&](const testing_support::PeerRequest& r) { return testing_support::serve_bytes(bytes, r, true); });
  testing_support::TempDir dir("zandrel-spill");
  SourceCacheConfig memory_only = spill_config(dir.path(), 0);
  memory_only.directory.reset();
  const std::vector<std::pair<const char*, SourceCacheConfig>> cases = {
      {"memory only", memory_only},
      {"a disk limit one byte below the size", spill_config(dir.path(), bytes.size() - 1)},
  };
  for (const auto& [name, config] : cases) {
    SCOPED_TRACE(name);
    auto opened =
        open_media_source(config, MediaLocator{peer.url("/movie.mp4"), {}}, std::nullopt, nullptr, CancelToken());
    ASSERT_TRUE(opened.ok()) << source_error_text(opened.error());
    EXPECT_FALSE(opened.value().source->is_seekable());
    auto d = open_video_decoder_sw(opened.value().source, std::string("movie.mp4"), std::nullopt);
    ASSERT_FALSE(d.ok());
    const std::string text = decode_error_text(d.error());
    EXPECT_NE(text.find("does not support Range requests"), std::string::npos) << text;
    EXPECT_NE(
        text.find("disk cache (cache directory and disk limit) of at least " + std::to_string(bytes.size()) + " bytes"),
        std::string::npos)
        << text;
    EXPECT_EQ(dir.entries(), 0u) << "nothing was kept on disk";
  }
}

}  // namespace

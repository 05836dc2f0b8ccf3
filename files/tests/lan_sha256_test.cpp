#include "files/lan_sha256.h"

#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include <vector>

namespace velmora {
namespace {

TEST(LanSha256, KnownDigestsInLowerCaseHex) {
  LanSha256 empty;
  EXPECT_EQ(empty.finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  LanSha256 abc;
  abc.add(std::string_view("abc"));
  EXPECT_EQ(abc.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LanSha256, AnyChunkingGivesTheWholeDigest) {
  std::vector<std::uint8_t> data(300000);
  std::mt19937 random(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  LanSha256 whole(data.size());
  whole.add(data);
  const std::string expected = whole.finish();
  for (std::size_t step : {1u, 63u, 64u, 65u, 65536u, 99999u}) {
    LanSha256 chunked(65536 * 2);
    for (std::size_t at = 0; at < data.size(); at += step) {
      chunked.add(std::span(data).subspan(at, std::min(step, data.size() - at)));
    }
    chunked.add(std::span<const std::uint8_t>());  // empty chunks change nothing
    EXPECT_EQ(chunked.finish(), expected) << step;
  }
}

TEST(LanSha256, ChunkAboveBlockSizeIsRefusedAndHashesNothing) {
  std::vector<std::uint8_t> block(16, 'x');
  LanSha256 hasher(16);
  hasher.add(block);  // exactly the block size is fine
  std::vector<std::uint8_t> tooLong(17, 'y');
  try {
    hasher.add(tooLong);
    FAIL() << "accepted an over-long chunk";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("block length"), std::string::npos);
  }
  LanSha256 reference(16);
  reference.add(block);
  EXPECT_EQ(hasher.finish(), reference.finish());
}

}  // namespace
}  // namespace velmora

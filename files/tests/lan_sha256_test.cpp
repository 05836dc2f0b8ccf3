#include "files/lan_sha256.h"

#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include <vector>

#include "files/sha256_lanes.h"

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

// Every lane width against the one-by-one hash: lengths around each padding boundary, mixed in
// one call, and counts that leave lanes idle or make lanes take several messages in turn.
TEST(Sha256Each, EveryLaneWidthGivesEachMessageItsOwnDigest) {
  std::mt19937 random(11);
  std::vector<std::vector<std::uint8_t>> data;
  for (std::size_t length : {0u, 1u, 3u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u, 4096u,
                             65535u, 65536u, 200000u}) {
    data.emplace_back(length);
    for (auto& b : data.back()) b = static_cast<std::uint8_t>(random());
  }
  for (int i = 0; i < 40; ++i) data.emplace_back(static_cast<std::size_t>(random() % 5000), 'x');
  std::vector<std::array<std::uint8_t, 32>> expected;
  for (const auto& message : data) {
    LanSha256 one(message.size() + 1);
    one.add(message);
    one.finish();
    expected.push_back(one.digestBytes());
  }
  for (const Sha256Lanes lanes : {Sha256Lanes::none, Sha256Lanes::avx2, Sha256Lanes::avx512}) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{16},
                                    std::size_t{17}, std::size_t{33}, data.size()}) {
      std::vector<std::span<const std::uint8_t>> messages(data.begin(), data.begin() + count);
      std::vector<std::array<std::uint8_t, 32>> out(count);
      sha256Each(messages, out, lanes);
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(out[i], expected[i]) << "lanes " << static_cast<int>(lanes) << ", message " << i << " of " << count;
      }
    }
  }
  std::vector<std::array<std::uint8_t, 32>> tooFew(1);
  std::vector<std::span<const std::uint8_t>> two(data.begin(), data.begin() + 2);
  EXPECT_THROW(sha256Each(two, tooFew), std::invalid_argument);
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

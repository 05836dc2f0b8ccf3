#include "binary_patch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

#include "file_checks.h"
#include "fixture_maker.h"
#include "updater_error.h"

namespace orvane {
namespace {

using namespace fixtures;

class BinaryPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("updater-patch-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Applies a compressed patch to `old`; the result, or the failure text in `error`.
  Bytes apply(const Bytes& patch, const Bytes& old, std::string* error = nullptr, std::uint64_t limit = kOneGiB + 1) {
    writeFile(dir_ / "old", old);
    writeFile(dir_ / "patch", patch);
    UniqueFd oldFd(::open((dir_ / "old").c_str(), O_RDONLY));
    UniqueFd patchFd(::open((dir_ / "patch").c_str(), O_RDONLY));
    Bytes out;
    try {
      ApplyBinaryPatch(patchFd.get(), oldFd.get(), limit,
                       [&](const unsigned char* d, std::size_t n) { out.insert(out.end(), d, d + n); });
    } catch (const UpdateError& e) {
      if (error)
        *error = e.what();
      else
        ADD_FAILURE() << e.what();
    }
    return out;
  }
  std::string failure(const Bytes& patch, const Bytes& old) {
    std::string error;
    apply(patch, old, &error);
    return error;
  }

  fs::path dir_;
};

TEST_F(BinaryPatch, WriterAndReaderRoundTrip) {
  std::mt19937 rng(7);
  for (std::size_t oldSize : {0u, 1u, 5000u, 300000u}) {
    Bytes old(oldSize), fresh(oldSize + 12345);
    for (auto& b : old) b = static_cast<unsigned char>(rng());
    for (std::size_t i = 0; i < fresh.size(); ++i)
      fresh[i] = i < old.size() && i % 7 ? old[i] : static_cast<unsigned char>(rng());
    EXPECT_EQ(apply(makePatch(old, fresh), old), fresh) << oldSize;
    EXPECT_EQ(apply(makePatch(fresh, old), fresh), old) << oldSize;
  }
}

TEST_F(BinaryPatch, OperationsSeekAddAndCopy) {
  Bytes old = textBytes("abcdef");
  // add 2 over "ab" (+1 each -> "bc"), copy "XY", seek -1 (zig-zag 1); add 1 over "b" (+0), copy "", seek 0.
  auto stream = patchStream({{{1, 1}, textBytes("XY"), -1}, {{0}, {}, 0}});
  EXPECT_EQ(apply(zstdCompress(stream), old), textBytes("bcXYb"));
  EXPECT_TRUE(apply(zstdCompress(patchStream({})), old).empty());
  // The stream may end inside the next add length: the patch is complete.
  auto cut = patchStream({{{}, textBytes("Z"), 0}});
  cut.push_back(0x80);
  EXPECT_EQ(apply(zstdCompress(cut), old), textBytes("Z"));
}

TEST_F(BinaryPatch, StopsTakingOutputAtTheLimit) {
  Bytes big(10000, 'x');
  Bytes out = apply(zstdCompress(patchStream({{{}, big, 0}})), {}, nullptr, 100);
  EXPECT_EQ(out.size(), 100u);
}

// A patch that expands past the cap is not decoded any further: neither its tail (which is
// damaged here) nor the rest of the file is read.
TEST_F(BinaryPatch, StopsDecodingAtTheLimit) {
  std::mt19937 rng(11);
  Bytes noise(4 << 20);
  for (auto& b : noise) b = static_cast<unsigned char>(rng());
  struct Case {
    const char* what;
    Bytes stream;
  };
  Bytes damagedTail = patchStream({{{}, Bytes(200, 'y'), 0}});
  for (int i = 0; i < 11; ++i) damagedTail.push_back(0x80);  // an unterminated varint
  Bytes addThenNoise = patchStream({{Bytes(6, 1), {}, -6}, {{}, noise, 0}});
  const std::vector<Case> cases = {
      {"damaged tail after the cap", damagedTail},
      {"megabytes of copy bytes after the cap", patchStream({{{}, noise, 0}})},
      {"an add reaching the cap, then more", addThenNoise},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes patch = zstdCompress(c.stream);
    writeFile(dir_ / "old", textBytes("abcdef"));
    writeFile(dir_ / "patch", patch);
    UniqueFd oldFd(::open((dir_ / "old").c_str(), O_RDONLY));
    UniqueFd patchFd(::open((dir_ / "patch").c_str(), O_RDONLY));
    Bytes out;
    std::uint64_t produced = 0;
    try {
      produced = ApplyBinaryPatch(patchFd.get(), oldFd.get(), 5,
                                  [&](const unsigned char* d, std::size_t n) { out.insert(out.end(), d, d + n); });
    } catch (const UpdateError& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(produced, 5u);
    EXPECT_EQ(out.size(), 5u);
    const off_t readUpTo = ::lseek(patchFd.get(), 0, SEEK_CUR);
    EXPECT_LT(static_cast<std::size_t>(readUpTo), patch.size() / 2 + 1024)
        << "read " << readUpTo << " of " << patch.size();
  }
}

TEST_F(BinaryPatch, RefusesDamagedPatches) {
  Bytes old = textBytes("abcdef");
  Bytes good = zstdCompress(patchStream({{{0, 0}, textBytes("new"), 0}}));
  Bytes truncatedZstd(good.begin(), good.end() - 3);
  Bytes corrupted = good;
  corrupted[corrupted.size() / 2] ^= 0x5A;
  Bytes afterAdd = patchStream({});
  afterAdd.insert(afterAdd.end(), {2, 0, 0});  // add of 2, then the stream ends before the copy length
  Bytes cutCopy = patchStream({});
  cutCopy.insert(cutCopy.end(), {0, 5, 'a', 'b'});
  Bytes cutSeek = patchStream({});
  cutSeek.insert(cutSeek.end(), {0, 0, 0x80});
  Bytes longVarint = patchStream({});
  for (int i = 0; i < 11; ++i) longVarint.push_back(0x80);
  Bytes shortHeader = {0xDF, 0xB1, 0, 0, 0, 0x10};
  struct Case {
    const char* what;
    Bytes patch;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"big-endian magic", zstdCompress(patchStream({}, 0xDFB10000)), "invalid patch header"},
      {"other version", zstdCompress(patchStream({}, 0xB1DF, 0x1001)), "invalid patch header"},
      {"short header", zstdCompress(shortHeader), "invalid patch header"},
      {"not zstd at all", textBytes("plain text, not a zstd frame"), ""},
      {"truncated zstd stream", truncatedZstd, "truncated zstd stream"},
      {"empty file", {}, "truncated zstd stream"},
      {"add past the old program", zstdCompress(patchStream({{Bytes(7, 0), {}, 0}})),
       "patch reads past the end of the old program"},
      {"seek before the start", zstdCompress(patchStream({{{}, {}, -1}})),
       "patch seeks before the start of the old program"},
      // Zig-zag UINT64_MAX: back by 2^63, which a signed negation cannot hold.
      {"seek back by 2^63", zstdCompress(patchStream({{{}, textBytes("X"), INT64_MIN}, {{0}, {}, 0}})),
       "patch seeks before the start of the old program"},
      {"seek forward past the largest position", zstdCompress(patchStream({{{0}, {}, INT64_MAX}})),
       "patch seeks past the end of the old program"},
      {"patch for another build", makePatch(Bytes(100, 1), Bytes(120, 2)),
       "patch reads past the end of the old program"},
      {"end before the copy length", zstdCompress(afterAdd), "Reached EOF"},
      {"end inside copy bytes", zstdCompress(cutCopy), "Reached EOF"},
      {"end inside the seek", zstdCompress(cutSeek), "Reached EOF"},
      {"unterminated varint", zstdCompress(longVarint), "Unterminated varint"},
  };
  for (const auto& c : cases) {
    std::string text = failure(c.patch, old);
    if (c.text.empty())
      EXPECT_EQ(text.rfind("zstd: ", 0), 0u) << c.what << ": " << text;
    else
      EXPECT_EQ(text, c.text) << c.what;
  }
  // A corrupted frame fails one way or another (checksum or data error), never silently.
  EXPECT_FALSE(failure(corrupted, old).empty());
}

}  // namespace
}  // namespace orvane

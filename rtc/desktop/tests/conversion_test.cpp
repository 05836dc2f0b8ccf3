// The BT.709 converter, the output size rule and the scaler.

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "m1/desktop/nv12.h"
#include "m1/desktop/x11_duplicator.h"
#include "x11_fixture.h"

namespace m1 {
namespace {

using test::Rgb;

std::vector<uint8_t> bgra_of(int width, int height, Rgb c) {
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = c.b;
    px[i + 1] = c.g;
    px[i + 2] = c.r;
    px[i + 3] = 0xFF;
  }
  return px;
}

TEST(Bt709Converter, FlatColoursMatchTheReferenceWithinOne) {
  const Rgb colours[] = {{0, 0, 0},       {255, 255, 255}, {255, 0, 0},    {0, 255, 0},  {0, 0, 255},
                         {128, 128, 128}, {200, 40, 90},   {12, 180, 240}, {255, 255, 0}};
  for (const Rgb c : colours) {
    SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    const auto px = bgra_of(36, 2, c);  // vector columns and a remainder
    Nv12Buffer out(36, 2);
    bgra_to_nv12_bt709(px.data(), 36 * 4, 36, 2, out.y(), 36, out.uv(), 36);
    const auto ref = test::bt709_limited(c);
    for (int i = 0; i < 72; ++i) EXPECT_NEAR(out.y()[i], ref.y, 1.0);
    for (int i = 0; i < 36; i += 2) {
      EXPECT_NEAR(out.uv()[i], ref.u, 1.0);
      EXPECT_NEAR(out.uv()[i + 1], ref.v, 1.0);
    }
  }
}

// Chroma is the mean of each 2x2 block, and strides are honoured on both sides.
TEST(Bt709Converter, ChromaAveragesEachBlockAndRowsFollowTheirStrides) {
  const int stride = 4 * 4 + 8;  // padded source rows
  std::vector<uint8_t> px(static_cast<size_t>(stride) * 2, 0xEE);
  const Rgb left[4] = {{255, 0, 0}, {255, 0, 0}, {0, 0, 255}, {0, 0, 255}};
  for (int row = 0; row < 2; ++row)
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = px.data() + row * stride + 4 * x;
      p[0] = left[x].b;
      p[1] = left[x].g;
      p[2] = left[x].r;
    }
  std::vector<uint8_t> y(6 * 2, 0), uv(6, 0);
  bgra_to_nv12_bt709(px.data(), stride, 4, 2, y.data(), 6, uv.data(), 6);
  EXPECT_NEAR(y[0], test::bt709_limited({255, 0, 0}).y, 1.0);
  EXPECT_NEAR(y[6 + 3], test::bt709_limited({0, 0, 255}).y, 1.0);
  EXPECT_EQ(y[4], 0);  // padding of the destination is left alone
  EXPECT_NEAR(uv[0], test::bt709_limited({255, 0, 0}).u, 1.0);
  EXPECT_NEAR(uv[3], test::bt709_limited({0, 0, 255}).v, 1.0);
}

// The vector form gives exactly the portable form's bytes, remainder columns included.
TEST(Bt709Converter, VectorAndPortableFormsAgree) {
  for (const int width : {16, 34, 70, 130}) {
    SCOPED_TRACE(width);
    const int height = 6;
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
    uint32_t seed = 12345u + static_cast<uint32_t>(width);
    for (auto& b : px) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
    }
    Nv12Buffer fast(width, height), portable(width, height);
    bgra_to_nv12_bt709(px.data(), width * 4, width, height, fast.y(), width, fast.uv(), width);
    bgra_to_nv12_bt709_portable(px.data(), width * 4, width, height, portable.y(), width, portable.uv(), width);
    const auto a = fast.image(), b = portable.image();
    EXPECT_TRUE(std::equal(a.y, a.y + width * height * 3 / 2, b.y));
  }
}

TEST(DuplicatorOutputSize, EvenSidesAndTheHeightLimit) {
  struct Case {
    int32_t width, height;
    uint32_t limit;
    OutputSize out;
  } cases[] = {
      {3440, 1440, 720, {1720, 720}},
      {1366, 768, 0, {1366, 768}},
      {1921, 1081, 0, {1920, 1080}},
      {1920, 1080, 1080, {1920, 1080}},
      {1920, 1080, 721, {1280, 720}},
      {5120, 2880, 720, {1280, 720}},
      {1, 600, 0, {}},
      {800, 1, 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(duplicator_output_size(c.width, c.height, c.limit), c.out)
        << c.width << "x" << c.height << "/" << c.limit;
}

TEST(GpuScaler, ScalesIntoTheSlotAndRefusesOtherSizes) {
  Nv12Buffer source(64, 36);
  std::fill(source.y(), source.y() + 64 * 36, 80);
  std::fill(source.uv(), source.uv() + 64 * 18, 140);
  GpuScaler scaler;
  ASSERT_TRUE(scaler.initialize(64, 36, 32, 18));
  const Nv12Image* out = scaler.scale(source.image(), 2);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->width, 32);
  EXPECT_EQ(out->height, 18);
  EXPECT_EQ(out->y[5 * out->y_stride + 7], 80);
  EXPECT_EQ(out->uv[3 * out->uv_stride + 4], 140);
  EXPECT_NE(scaler.scale(source.image(), 1), out);  // every slot has its own picture
  Nv12Buffer other(32, 18);
  EXPECT_EQ(scaler.scale(other.image(), 0), nullptr);
  EXPECT_EQ(scaler.scale(source.image(), 3), nullptr);
}

// A picture scaled over its slot's last output, only its changed rows told, comes out exactly as a
// whole scale of it would, for the ratios that scale in bands and the ones that do not.
TEST(GpuScaler, AChangeScaledOverTheLastOutputEqualsAWholeScale) {
  struct Case {
    int sw, sh, tw, th;
    int top, bottom;  // the changed rows
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720, 448, 512},    // 3:2, a band in the middle
      {1920, 1080, 1280, 720, 449, 450},    // one odd row
      {1920, 1080, 1280, 720, 0, 1},        // the first row
      {1920, 1080, 1280, 720, 1079, 1080},  // the last row
      {1920, 1080, 1280, 720, 0, 1080},     // every row
      {2560, 1440, 1280, 720, 701, 733},    // 2:1
      {3840, 2160, 1280, 720, 1000, 1003},  // 3:1
      {1366, 768, 1280, 720, 300, 320},     // 16:15, a step not exact in 16.16: the whole picture
      {1920, 1200, 1152, 720, 500, 502},    // 5:3, the same
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " rows " + std::to_string(c.top) + "-" +
                 std::to_string(c.bottom));
    Nv12Buffer before(c.sw, c.sh), after(c.sw, c.sh);
    uint32_t seed = 12345;
    auto noise = [&] { return static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24); };
    const size_t bytes = static_cast<size_t>(c.sw) * c.sh * 3 / 2;
    for (size_t i = 0; i < bytes; ++i) before.y()[i] = after.y()[i] = noise();
    for (int y = c.top; y < c.bottom; ++y)
      for (int x = 0; x < c.sw; ++x) {
        after.y()[static_cast<size_t>(y) * c.sw + x] = noise();
        after.uv()[static_cast<size_t>(y / 2) * c.sw + x] = noise();
      }
    GpuScaler banded, whole;
    ASSERT_TRUE(banded.initialize(c.sw, c.sh, c.tw, c.th));
    ASSERT_TRUE(whole.initialize(c.sw, c.sh, c.tw, c.th));
    ASSERT_NE(banded.scale(before.image(), 1, {7, 0, 0, c.sh}), nullptr);
    const Nv12Image* got = banded.scale(after.image(), 1, {8, 7, c.top, c.bottom});
    const Nv12Image* want = whole.scale(after.image(), 1);
    ASSERT_NE(got, nullptr);
    ASSERT_NE(want, nullptr);
    const size_t out_bytes = static_cast<size_t>(c.tw) * c.th * 3 / 2;
    EXPECT_EQ(std::vector<uint8_t>(got->y, got->y + out_bytes), std::vector<uint8_t>(want->y, want->y + out_bytes));
  }
}

// The same picture again (a repeat) is not scaled again; one over another base is scaled whole.
TEST(GpuScaler, ARepeatKeepsItsOutputAndAnUnknownBaseScalesWhole) {
  Nv12Buffer a(64, 36), b(64, 36);
  std::fill(a.y(), a.y() + 64 * 36 * 3 / 2, 50);
  std::fill(b.y(), b.y() + 64 * 36 * 3 / 2, 200);
  GpuScaler scaler;
  ASSERT_TRUE(scaler.initialize(64, 36, 32, 18));
  ASSERT_NE(scaler.scale(a.image(), 0, {3, 0, 0, 36}), nullptr);
  // A picture with the same id keeps the output it made: the slot's pixels did not change.
  EXPECT_EQ(scaler.scale(b.image(), 0, {3, 2, 0, 0})->y[0], 50);
  // Told no rows changed but over a base this slot never scaled: the whole picture.
  EXPECT_EQ(scaler.scale(b.image(), 0, {5, 4, 0, 0})->y[0], 200);
}

}  // namespace
}  // namespace m1

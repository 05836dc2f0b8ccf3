#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace m1 {

// A CPU NV12 picture: a luma plane and an interleaved chroma plane of half height.
struct Nv12Image {
  int32_t width = 0;
  int32_t height = 0;
  const uint8_t* y = nullptr;
  int32_t y_stride = 0;
  const uint8_t* uv = nullptr;
  int32_t uv_stride = 0;
};

// An owned NV12 picture (strides equal the width).
class Nv12Buffer {
 public:
  Nv12Buffer(int32_t width, int32_t height);
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  uint8_t* y() { return bytes_.data(); }
  uint8_t* uv() { return bytes_.data() + static_cast<size_t>(width_) * height_; }
  Nv12Image image() const;

 private:
  int32_t width_, height_;
  std::vector<uint8_t> bytes_;
};

// BGRA (little-endian 32-bit, as X11 ZPixmaps of depth 24 are laid out) to BT.709 limited-range
// NV12. Width and height are even; chroma is the mean of each 2x2 block.
// AVX2 where the processor has it; the same results as the portable form.
void bgra_to_nv12_bt709(const uint8_t* bgra, int32_t bgra_stride, int32_t width, int32_t height, uint8_t* y,
                        int32_t y_stride, uint8_t* uv, int32_t uv_stride);
void bgra_to_nv12_bt709_portable(const uint8_t* bgra, int32_t bgra_stride, int32_t width, int32_t height, uint8_t* y,
                                 int32_t y_stride, uint8_t* uv, int32_t uv_stride);

// What a caller knows of a picture against the one its slot held before: its conversion's id, the
// id of the picture it was converted over (0: unknown) and the rows [top, bottom) that differ.
struct PictureChange {
  uint32_t id = 0;
  uint32_t base = 0;
  int32_t top = 0, bottom = 0;
};

// Brings NV12 pictures of one size to another (the encode size) into three output slots, so a
// frame still held downstream is never overwritten by the next one. A picture whose slot's last
// output came from its base is scaled only in the bands of its changed rows where the ratio lets
// a band come out exactly as in the whole picture; one scaled already is not scaled again.
class GpuScaler {
 public:
  bool initialize(int32_t source_width, int32_t source_height, int32_t target_width, int32_t target_height);
  // The scaled picture in `slot` (0-2); null when the source is not the initialised size.
  const Nv12Image* scale(const Nv12Image& source, uint32_t slot, const PictureChange& change = {});

 private:
  bool scale_rows(const Nv12Image& source, uint32_t slot, int32_t top, int32_t bottom);

  int32_t source_width_ = 0, source_height_ = 0;
  // Source and output rows of one band (0: the whole picture only).
  int32_t band_in_ = 0, band_out_ = 0;
  std::vector<Nv12Buffer> outputs_;
  Nv12Image views_[3];
  uint32_t scaled_id_[3] = {};
};

}  // namespace m1

#pragma once

// The viewer's video decoding: the decoder factory handed to the engine, the decoder it makes
// for the negotiated format, and the pictures that leave it.
//
// Pictures go first to the viewer's frame sink, then to the engine's decode-complete callback,
// both on the thread that called `decode` (the transport's receive thread).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "m1/media.h"
#include "m1/video_codec_settings.h"
#include "m1/viewer/frame_id_map.h"

namespace m1 {

// What decoded a picture.
struct ViewerDecodeInfo {
  int32_t codec = 0;      // 0 H.264, 1 HEVC, 2 HEVC Main 10
  bool hardware = false;  // decoded on the GPU (never here: software decoding only)
};

// A decoded picture, held by reference to the decoder's own frame (no copy). Lives as long as
// any holder keeps it; the decoder may go away first.
class DecodedPicture final : public NativeVideoBuffer {
 public:
  // Planar layouts a picture may come in; only `I420` with 8 bits is drawn by the viewer.
  enum class Layout { I420, NV12, Other };
  enum class Matrix { Unspecified, Bt709, Bt601, Other };

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  Layout layout() const { return layout_; }
  int32_t bit_depth() const { return bit_depth_; }
  bool full_range() const { return full_range_; }
  Matrix matrix() const { return matrix_; }
  // Planes: Y, U, V for I420 (Y, UV for NV12); null past the last plane.
  const uint8_t* plane(int i) const { return i >= 0 && i < 3 ? plane_[i] : nullptr; }
  int32_t stride(int i) const { return i >= 0 && i < 3 ? stride_[i] : 0; }
  // An 8-bit 4:2:0 planar picture: what the renderer takes.
  bool is_8bit_i420() const { return layout_ == Layout::I420 && bit_depth_ == 8; }

  // Made by the decoder from its frame; `holder` keeps the planes alive.
  DecodedPicture(int32_t width, int32_t height, Layout layout, int32_t bit_depth, bool full_range, Matrix matrix,
                 const uint8_t* const planes[3], const int32_t strides[3], std::shared_ptr<void> holder);

 private:
  int32_t width_, height_;
  Layout layout_;
  int32_t bit_depth_;
  bool full_range_;
  Matrix matrix_;
  const uint8_t* plane_[3];
  int32_t stride_[3];
  std::shared_ptr<void> holder_;
};

// The picture of a frame that left a ViewerDecoder, or null.
inline const DecodedPicture* decoded_picture(const VideoFrame& frame) {
  return dynamic_cast<const DecodedPicture*>(frame.native.get());
}

// Receives every decoded frame (its `native` is a DecodedPicture; `id` the frame-id SEI's low 16
// bits or 0; `rtp_timestamp` the access unit's) with how it was decoded.
using ViewerFrameSink = std::function<void(const VideoFrame&, const ViewerDecodeInfo&)>;

// Decodes the received access units of one stream in software (libavcodec, low delay, slice
// threads only) and carries each access unit's frame id to its picture.
class ViewerDecoder final : public VideoDecoder {
 public:
  ViewerDecoder(const SdpVideoFormat& format, ViewerFrameSink sink);
  ~ViewerDecoder() override;
  ViewerDecoder(const ViewerDecoder&) = delete;
  ViewerDecoder& operator=(const ViewerDecoder&) = delete;

  // Opens the software decoder; false for HEVC (no software HEVC decoding in the viewer).
  bool configure(const VideoDecoderSettings& settings) override;
  int32_t register_decode_complete_callback(DecodedImageCallback callback) override;
  // kOk, kUninitialized before configure, kError when the access unit does not decode (before the
  // first picture: when it gives none).
  int32_t decode(const EncodedImage& image, int64_t render_time_ms) override;
  int32_t release() override;
  VideoDecoderInfo decoder_info() const override;

  int32_t codec_kind() const { return codec_kind_; }
  // Frame ids stored for access units whose pictures have not come out (tests).
  size_t pending_frame_ids() const;

 private:
  struct Codec;
  void deliver(VideoFrame& frame);

  ViewerFrameSink sink_;
  bool is_hevc_;
  int32_t codec_kind_;
  std::unique_ptr<Codec> codec_;  // the active (software) decoder, once configured
  DecodedImageCallback callback_;
  FrameIdMap ids_;      // decode and delivery may run on different threads
  bool shown_ = false;  // a picture came out since configure
};

// Offers the formats this computer decodes and makes a ViewerDecoder for the negotiated one. No
// decoder device reaches the factory here, so no HEVC is offered: H.264 in software.
class ViewerDecoderFactory final : public VideoDecoderFactory {
 public:
  // The formats follow M1_VIDEO_CODEC and M1_COLOR_DEPTH, read once here.
  explicit ViewerDecoderFactory(ViewerFrameSink sink);
  std::vector<SdpVideoFormat> supported_formats() const override { return formats_; }
  std::shared_ptr<VideoFrameSink> frame_sink() override { return nullptr; }
  // Null when the format is not one of the supported formats.
  std::unique_ptr<VideoDecoder> create(const SdpVideoFormat& format) override;

 private:
  ViewerFrameSink sink_;
  std::vector<SdpVideoFormat> formats_;
};

// Whether this computer decodes 3840x2160 HEVC of that profile and rate on its GPU: never here
// (no decoder device).
bool probe_hevc_decoder(bool main10, bool high_rate);

}  // namespace m1

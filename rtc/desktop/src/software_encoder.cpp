#include <algorithm>
#include <chrono>
#include <cstring>
#include <libyuv/convert.h>
#include <wels/codec_api.h>

#include "m1/desktop/encoder.h"

namespace orvane_m0 {
namespace {

uint64_t now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint32_t clamp_bps(uint32_t bps) { return std::clamp(bps, SoftwareEncoder::kMinBps, SoftwareEncoder::kMaxBps); }

// Threads for the frame size on a 4-core budget, as the usual WebRTC wrapper picks them.
int threads_for(uint32_t width, uint32_t height) {
  constexpr int cores = 4;
  if (width * height >= 1280 * 720 && cores > 4) return 4;
  if (width * height >= 640 * 480 && cores > 2) return 2;
  return 1;
}

}  // namespace

struct SoftwareEncoder::Impl {
  ISVCEncoder* encoder = nullptr;
  bool initialized = false;
  ~Impl() {
    if (!encoder) return;
    if (initialized) encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
};

SoftwareEncoder::SoftwareEncoder() : impl_(std::make_unique<Impl>()) {}
SoftwareEncoder::~SoftwareEncoder() = default;

std::unique_ptr<SoftwareEncoder> create_software_encoder() {
  auto e = std::make_unique<SoftwareEncoder>();
  return e;
}

bool SoftwareEncoder::initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_bps) {
  if (width < 2 || height < 2 || fps == 0 || impl_->encoder) return false;
  if (WelsCreateSVCEncoder(&impl_->encoder) != 0 || !impl_->encoder) return false;
  width_ = width;
  height_ = height;
  fps_ = fps;
  int log_level = WELS_LOG_ERROR;
  impl_->encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &log_level);

  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  impl_->encoder->GetDefaultParams(&p);
  // Camera real-time mode: several times faster than screen-content mode on desktop pictures.
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = static_cast<int>(width);
  p.iPicHeight = static_cast<int>(height);
  start_bps_ = applied_bps_ = clamp_bps(bitrate_bps / 1000 * 1000);
  p.iTargetBitrate = static_cast<int>(start_bps_);
  p.iMaxBitrate = static_cast<int>(kMaxBps);
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  // A skipped picture waits for the next grab, which an idle desktop gives only as a resend tens
  // of milliseconds later; over the rate after a key frame the quantiser rises instead.
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = 2 * fps;
  p.uiMaxNalSize = 0;
  p.iMultipleThreadIdc = static_cast<unsigned short>(threads_for(width, height));
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iEntropyCodingModeFlag = 0;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = p.fMaxFrameRate;
  layer.iSpatialBitrate = p.iTargetBitrate;
  layer.iMaxSpatialBitrate = p.iMaxBitrate;
  layer.uiProfileIdc = PRO_BASELINE;
  // The format this backend is made for: "42e01f", constrained baseline at level 3.1 (which
  // holds 1280x720 at 30 fps, the largest the backend choice gives it).
  layer.uiLevelIdc = LEVEL_3_1;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  // The capture's conversion: BT.709, limited range.
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = VF_UNDEF;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_BT709;
  layer.uiTransferCharacteristics = TRC_BT709;
  layer.uiColorMatrix = CM_BT709;
  if (impl_->encoder->InitializeExt(&p) != cmResultSuccess) return false;
  impl_->initialized = true;
  int format = videoFormatI420;
  impl_->encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  i420_.assign(static_cast<size_t>(width) * height * 3 / 2, 0);
  return true;
}

bool SoftwareEncoder::encode(const m1::Nv12Image& picture, uint64_t timestamp_us, bool key_frame, EncodedFrame& out) {
  const uint64_t start = now_us();
  if (!impl_->initialized || picture.width != static_cast<int32_t>(width_) ||
      picture.height != static_cast<int32_t>(height_))
    return false;
  const int w = static_cast<int>(width_), h = static_cast<int>(height_);
  uint8_t* y = i420_.data();
  uint8_t* u = y + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
  if (libyuv::NV12ToI420(picture.y, picture.y_stride, picture.uv, picture.uv_stride, y, w, u, w / 2, v, w / 2, w, h) !=
      0)
    return false;
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.iStride[0] = w;
  pic.iStride[1] = pic.iStride[2] = w / 2;
  pic.pData[0] = y;
  pic.pData[1] = u;
  pic.pData[2] = v;
  pic.uiTimeStamp = static_cast<long long>(timestamp_us / 1000);
  if (key_frame) impl_->encoder->ForceIntraFrame(true);
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  const bool ok = impl_->encoder->EncodeFrame(&pic, &info) == cmResultSuccess;
  out.data.clear();
  out.key_frame = false;
  if (ok && info.eFrameType != videoFrameTypeSkip && info.eFrameType != videoFrameTypeInvalid) {
    for (int i = 0; i < info.iLayerNum; ++i) {
      const SLayerBSInfo& layer = info.sLayerInfo[i];
      size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
      out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    out.key_frame = info.eFrameType == videoFrameTypeIDR;
  }
  if (!out.data.empty()) {
    out.coded_width = width_;
    out.coded_height = height_;
  }
  out.input_accepted = ok && !out.data.empty();
  out.timestamp_us = timestamp_us;
  out.encode_us = static_cast<uint32_t>(now_us() - start);
  out.awaiting_input = ok && out.data.empty();
  return out.input_accepted;
}

bool SoftwareEncoder::set_bitrate(uint32_t bitrate_bps) {
  if (!impl_->initialized) return true;
  SBitrateInfo rate;
  std::memset(&rate, 0, sizeof rate);
  rate.iLayer = SPATIAL_LAYER_ALL;
  rate.iBitrate = static_cast<int>(clamp_bps(bitrate_bps));
  impl_->encoder->SetOption(ENCODER_OPTION_BITRATE, &rate);
  float fps = static_cast<float>(fps_);
  impl_->encoder->SetOption(ENCODER_OPTION_FRAME_RATE, &fps);
  applied_bps_ = static_cast<uint32_t>(rate.iBitrate);
  return true;
}

}  // namespace orvane_m0

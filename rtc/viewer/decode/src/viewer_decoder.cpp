#include "m1/viewer/viewer_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <thread>

#include "m1/viewer/frame_id_sei.h"

namespace m1 {
namespace {

constexpr const char* kSoftwareName = "OpenH264 Windows Viewer fallback";
constexpr int kMaxThreads = 4;

DecodedPicture::Layout layout_of(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUV420P10LE:
      return DecodedPicture::Layout::I420;
    case AV_PIX_FMT_NV12:
      return DecodedPicture::Layout::NV12;
    default:
      return DecodedPicture::Layout::Other;
  }
}

DecodedPicture::Matrix matrix_of(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_UNSPECIFIED:
      return DecodedPicture::Matrix::Unspecified;
    case AVCOL_SPC_BT709:
      return DecodedPicture::Matrix::Bt709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return DecodedPicture::Matrix::Bt601;
    default:
      return DecodedPicture::Matrix::Other;
  }
}

// The picture of a decoded frame: a new reference to the decoder's buffers, no copy.
std::shared_ptr<DecodedPicture> picture_of(const AVFrame* frame) {
  AVFrame* ref = av_frame_alloc();
  if (!ref || av_frame_ref(ref, frame) < 0) {
    av_frame_free(&ref);
    return nullptr;
  }
  std::shared_ptr<void> holder(ref, [](void* f) {
    AVFrame* p = static_cast<AVFrame*>(f);
    av_frame_free(&p);
  });
  const auto format = static_cast<AVPixelFormat>(ref->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  const uint8_t* planes[3] = {ref->data[0], ref->data[1], ref->data[2]};
  const int32_t strides[3] = {ref->linesize[0], ref->linesize[1], ref->linesize[2]};
  const bool full = ref->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P;
  return std::make_shared<DecodedPicture>(ref->width, ref->height, layout_of(format), desc ? desc->comp[0].depth : 0,
                                          full, matrix_of(ref->colorspace), planes, strides, std::move(holder));
}

}  // namespace

DecodedPicture::DecodedPicture(int32_t width, int32_t height, Layout layout, int32_t bit_depth, bool full_range,
                               Matrix matrix, const uint8_t* const planes[3], const int32_t strides[3],
                               std::shared_ptr<void> holder)
    : width_(width),
      height_(height),
      layout_(layout),
      bit_depth_(bit_depth),
      full_range_(full_range),
      matrix_(matrix),
      plane_{planes[0], planes[1], planes[2]},
      stride_{strides[0], strides[1], strides[2]},
      holder_(std::move(holder)) {}

// libavcodec's H.264 decoder, one access unit in, its picture out at once.
struct ViewerDecoder::Codec {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~Codec() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
};

ViewerDecoder::ViewerDecoder(const SdpVideoFormat& format, ViewerFrameSink sink)
    : sink_(std::move(sink)),
      is_hevc_(format.name == "H265"),
      codec_kind_(is_hevc_main10(format) ? 2
                  : is_hevc_             ? 1
                                         : 0) {}

ViewerDecoder::~ViewerDecoder() { release(); }

bool ViewerDecoder::configure(const VideoDecoderSettings& settings) {
  codec_.reset();
  shown_ = false;
  if (is_hevc_) return false;  // no software HEVC path
  const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!h264) return false;
  auto codec = std::make_unique<Codec>();
  codec->context = avcodec_alloc_context3(h264);
  codec->packet = av_packet_alloc();
  codec->frame = av_frame_alloc();
  if (!codec->context || !codec->packet || !codec->frame) return false;
  AVCodecContext* c = codec->context;
  // Every picture leaves with its own access unit: no frame threads (they hold pictures back),
  // no reordering delay.
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  c->thread_type = FF_THREAD_SLICE;
  const int cores = settings.cores > 0 ? settings.cores : static_cast<int>(std::thread::hardware_concurrency());
  c->thread_count = std::clamp(cores, 1, kMaxThreads);
  if (settings.max_width > 0 && settings.max_height > 0) {
    c->coded_width = settings.max_width;
    c->coded_height = settings.max_height;
  }
  if (avcodec_open2(c, h264, nullptr) < 0) return false;
  codec_ = std::move(codec);
  return true;
}

int32_t ViewerDecoder::register_decode_complete_callback(DecodedImageCallback callback) {
  callback_ = std::move(callback);
  return kOk;
}

int32_t ViewerDecoder::decode(const EncodedImage& image, int64_t) {
  if (!codec_) return kUninitialized;
  if (!image.data || image.size == 0 || image.size > static_cast<size_t>(INT32_MAX)) return kError;
  const uint32_t id = read_frame_id_sei(image.data, image.size, is_hevc_);
  if (id != 0) ids_.remember(image.rtp_timestamp, id);
  AVPacket* packet = codec_->packet;
  packet->data = const_cast<uint8_t*>(image.data);
  packet->size = static_cast<int>(image.size);
  packet->pts = image.rtp_timestamp;
  packet->flags = image.key_frame ? AV_PKT_FLAG_KEY : 0;
  const int sent = avcodec_send_packet(codec_->context, packet);
  packet->data = nullptr;
  packet->size = 0;
  int32_t result = sent < 0 ? kError : kOk;
  bool pictured = false;
  while (sent >= 0) {
    const int got = avcodec_receive_frame(codec_->context, codec_->frame);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
    if (got < 0) {
      result = kError;
      break;
    }
    AVFrame* f = codec_->frame;
    // A picture the decoder had to conceal is not shown: the sender is asked for a key frame.
    if (f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT)) {
      result = kError;
      av_frame_unref(f);
      continue;
    }
    auto picture = picture_of(f);
    VideoFrame frame;
    frame.width = f->width;
    frame.height = f->height;
    frame.rtp_timestamp = static_cast<uint32_t>(f->pts != AV_NOPTS_VALUE ? f->pts : image.rtp_timestamp);
    frame.timestamp_us = static_cast<int64_t>(frame.rtp_timestamp) * 1000 / 90;
    av_frame_unref(f);
    if (!picture) {
      result = kError;
      continue;
    }
    frame.native = std::move(picture);
    pictured = true;
    deliver(frame);
  }
  if (pictured) shown_ = true;
  // Each picture leaves with its own access unit, so before the first one, one that leaves none
  // refers to a key frame this side never had (sent before it could take packets in): without a
  // request for one, a still screen would never send it.
  if (!shown_ && !pictured && result == kOk) result = kError;
  if (result != kOk && id != 0) ids_.forget(image.rtp_timestamp);
  return result;
}

void ViewerDecoder::deliver(VideoFrame& frame) {
  frame.id = static_cast<uint16_t>(ids_.take(frame.rtp_timestamp));
  if (sink_) sink_(frame, ViewerDecodeInfo{codec_kind_, false});
  if (callback_) callback_(frame);
}

int32_t ViewerDecoder::release() {
  codec_.reset();
  shown_ = false;
  callback_ = nullptr;
  ids_.clear();
  return kOk;
}

VideoDecoderInfo ViewerDecoder::decoder_info() const { return VideoDecoderInfo{kSoftwareName, false}; }

size_t ViewerDecoder::pending_frame_ids() const { return ids_.size(); }

ViewerDecoderFactory::ViewerDecoderFactory(ViewerFrameSink sink) : sink_(std::move(sink)) {
  const int codec = video_codec_from_env();
  const int depth = color_depth_from_env();
  // No decoder device reaches the factory: each probe answers no.
  bool hevc_main = false, hevc_main10 = false;
  if (codec != 1 && depth != 2) {
    hevc_main = probe_hevc_decoder(false, false);
    hevc_main10 = hevc_main && depth != 1 && probe_hevc_decoder(true, false);
  } else {
    hevc_main10 = codec != 1 && depth != 1 && probe_hevc_decoder(true, false);
  }
  const bool high_rate = hevc_main && probe_hevc_decoder(false, true);
  formats_ = desktop_video_formats(hevc_main, codec, hevc_main10, depth, high_rate);
}

std::unique_ptr<VideoDecoder> ViewerDecoderFactory::create(const SdpVideoFormat& format) {
  for (const auto& f : formats_)
    if (is_same_video_format(f, format)) return std::make_unique<ViewerDecoder>(format, sink_);
  return nullptr;
}

bool probe_hevc_decoder(bool, bool) { return false; }

}  // namespace m1

#include "zandrel/media_ffmpeg/video_decoder.h"

#include <cmath>
#include <limits>

#include "ffmpeg_handles.h"
#include "h264_access_unit.h"
#include "saturating.h"
#include "zandrel/media_ffmpeg/native_helpers.h"

extern "C" {
#include <libavutil/dovi_meta.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

namespace zandrel::media {

namespace {

uint8_t depth_byte(int depth) { return depth <= 0 || depth >= 256 ? 0 : static_cast<uint8_t>(depth); }

int pixel_depth(int format, int fallback) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  if (d && d->nb_components > 0) return d->comp[0].depth;
  return fallback;
}

float rational_float(AVRational r) { return r.den == 0 ? 0.0f : static_cast<float>(av_q2d(r)); }

// The larger of a mastering display's maximum luminance and MaxCLL; 0 when neither is given.
float peak_of(const AVMasteringDisplayMetadata* md, const AVContentLightMetadata* cl) {
  float peak = 0;
  if (md && md->has_luminance) peak = std::max(peak, rational_float(md->max_luminance));
  if (cl) peak = std::max(peak, static_cast<float>(cl->MaxCLL));
  return peak;
}

struct StreamColour {
  float peak = 0;
  int dv_profile = 0;
  int dv_compatibility = 0;
  int bit_depth = 0;
};

StreamColour stream_colour(const AVStream* st) {
  StreamColour c;
  size_t size = 0;
  const auto* md = reinterpret_cast<const AVMasteringDisplayMetadata*>(
      av_stream_get_side_data(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size));
  if (size < sizeof(AVMasteringDisplayMetadata)) md = nullptr;
  const auto* cl = reinterpret_cast<const AVContentLightMetadata*>(
      av_stream_get_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size));
  if (size < sizeof(AVContentLightMetadata)) cl = nullptr;
  c.peak = peak_of(md, cl);
  const auto* dv = reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(
      av_stream_get_side_data(st, AV_PKT_DATA_DOVI_CONF, &size));
  // FFmpeg 5.1's record ends at the compatibility id (8 bytes); later ones append fields.
  if (dv && size >= 8) {
    c.dv_profile = dv->dv_profile;
    c.dv_compatibility = dv->dv_bl_signal_compatibility_id;
  }
  c.bit_depth = pixel_depth(st->codecpar->format, st->codecpar->bits_per_raw_sample);
  return c;
}

DecodeError ffmpeg_failure(int rc) { return DecodeError::ffmpeg(ffmpeg_error_text(rc)); }

Result<std::unique_ptr<AVCodecContext, CodecContextDeleter>, DecodeError> open_video_codec(const AVCodec* decoder,
                                                                                           const AVCodecParameters* par,
                                                                                           bool keyframes_only,
                                                                                           HardwareDevice* device) {
  if (!decoder) return DecodeError::no_video();
  std::unique_ptr<AVCodecContext, CodecContextDeleter> ctx(avcodec_alloc_context3(decoder));
  if (!ctx) return DecodeError::allocation("AVCodecContext");
  int rc = avcodec_parameters_to_context(ctx.get(), par);
  if (rc < 0) return ffmpeg_failure(rc);
  if (keyframes_only) {
    ctx->thread_count = 1;
    ctx->skip_frame = AVDISCARD_NONKEY;
  }
  if (device && !device->attach(ctx.get()))
    return DecodeError::ffmpeg(std::string("could not initialize ") + kHardwareApiName + " device");
  rc = avcodec_open2(ctx.get(), decoder, nullptr);
  if (rc < 0) return ffmpeg_failure(rc);
  return ctx;
}

}  // namespace

std::optional<std::string> transfer_name(int transfer) {
  switch (transfer) {
    case 1:
      return "bt709";
    case 4:
      return "gamma22";
    case 5:
      return "gamma28";
    case 6:
      return "smpte170m";
    case 8:
      return "linear";
    case 13:
      return "iec61966-2-1";
    case 14:
      return "bt2020-10";
    case 15:
      return "bt2020-12";
    case 16:
      return "smpte2084";
    case 18:
      return "arib-std-b67";
    default:
      return std::nullopt;
  }
}

int32_t rotation_from_angle(double angle) {
  double x = std::fmod(std::round(-angle), 360.0);
  if (x < 0) x += 360.0;
  if (x >= 45 && x < 135) return 90;
  if (x >= 135 && x < 225) return 180;
  if (x >= 225 && x < 315) return 270;
  return 0;
}

int32_t stream_rotation_degrees(const AVStream* stream) { return rotation_from_angle(stream_display_rotation(stream)); }

uint64_t frame_duration_ms(double frame_rate) {
  if (!(frame_rate > 0) || !std::isfinite(frame_rate)) return 33;
  const double ns = std::round(1e9 / frame_rate);
  return static_cast<uint64_t>(ns) / 1'000'000;
}

std::optional<DecodedVideoFrame> clone_video_frame(const DecodedVideoFrame& f) {
  AVFrame* c = f.frame ? av_frame_clone(f.frame.get()) : nullptr;
  if (!c) return std::nullopt;
  DecodedVideoFrame out;
  out.transfer = f.transfer;
  out.pts_ms = f.pts_ms;
  out.duration_ms = f.duration_ms;
  out.generation = f.generation;
  out.frame.reset(c);
  out.rotation = f.rotation;
  out.peak_luminance = f.peak_luminance;
  out.dolby_vision_compatibility = f.dolby_vision_compatibility;
  out.bit_depth = f.bit_depth;
  out.has_dolby_vision = f.has_dolby_vision;
  out.dolby_vision_profile = f.dolby_vision_profile;
  out.is_hardware = f.is_hardware;
  out.has_dolby_vision_rpu = f.has_dolby_vision_rpu;
  out.interlaced = f.interlaced;
  out.top_field_first = f.top_field_first;
  return out;
}

Result<VideoDecoder, DecodeError> open_video_decoder(SharedSource source, const std::optional<std::string>& name_hint,
                                                     std::optional<int> stream, bool keyframes_only,
                                                     std::shared_ptr<HardwareDevice> device) {
  auto opened = open_media_input(std::move(source), name_hint);
  if (!opened) return DecodeError::from_input(opened.error());
  MediaInput input = std::move(opened.value());
  if (auto info = ensure_stream_info(input, StreamKind::Video); !info) return DecodeError::from_input(info.error());
  AVFormatContext* f = input.format();
  int index = -1;
  if (stream)
    index = *stream;
  else if (auto hls = hls_best_video_stream(input))
    index = *hls;
  else
    index = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  // The index is checked before any stream is touched: a host-given index past the list
  // must not reach the stream array.
  if (index < 0 || static_cast<unsigned>(index) >= f->nb_streams || !f->streams[index] ||
      !f->streams[index]->codecpar || f->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
    return DecodeError::no_video();
  for (unsigned i = 0; i < f->nb_streams; ++i)
    if (f->streams[i]) f->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  const AVStream* st = f->streams[index];
  const AVCodecParameters* par = st->codecpar;

  const AVCodec* hw_decoder;
  const AVCodec* sw_decoder;
  if (par->codec_id == AV_CODEC_ID_AV1) {
    hw_decoder = avcodec_find_decoder_by_name("av1");
    sw_decoder = avcodec_find_decoder_by_name("libdav1d");
  } else {
    hw_decoder = sw_decoder = avcodec_find_decoder(par->codec_id);
  }
  VideoCodec codec;
  if (device) {
    auto hw = open_video_codec(hw_decoder, par, keyframes_only, device.get());
    if (hw) {
      codec.context = std::move(hw.value());
      codec.hardware = true;
    } else {
      auto sw = open_video_codec(sw_decoder, par, keyframes_only, nullptr);
      if (!sw) return sw.error();
      codec.context = std::move(sw.value());
      codec.fallback_reason =
          std::string(kHardwareApiName) + " could not open this stream (" + decode_error_text(hw.error()) + ")";
    }
  } else {
    auto sw = open_video_codec(sw_decoder, par, keyframes_only, nullptr);
    if (!sw) return sw.error();
    codec.context = std::move(sw.value());
  }

  const StreamColour colour = stream_colour(st);
  VideoStreamInfo info;
  info.codec = codec_name_text(par->codec_id);
  info.decode_mode = codec.hardware ? kDecodeModeHardware : kDecodeModeSoftware;
  info.frame_rate = st->avg_frame_rate.den == 0 ? 0.0 : av_q2d(st->avg_frame_rate);
  info.transfer = transfer_name(par->color_trc);
  info.stream_index = index;
  info.width = par->width < 0 ? 0 : static_cast<uint32_t>(par->width);
  info.height = par->height < 0 ? 0 : static_cast<uint32_t>(par->height);
  info.time_base_num = st->time_base.num;
  info.time_base_den = st->time_base.den;
  info.rotation = stream_rotation_degrees(st);
  if (st->sample_aspect_ratio.num > 0 && st->sample_aspect_ratio.den > 0) {
    info.sample_aspect_num = st->sample_aspect_ratio.num;
    info.sample_aspect_den = st->sample_aspect_ratio.den;
  }
  info.peak_luminance = colour.peak;
  info.has_dolby_vision = colour.dv_profile >= 1 && colour.dv_profile <= 255;
  info.dolby_vision_profile = info.has_dolby_vision ? static_cast<uint8_t>(colour.dv_profile) : 0;
  info.bit_depth = depth_byte(colour.bit_depth);
  info.dolby_vision_compatibility = depth_byte(colour.dv_compatibility);

  codec.info = info;
  codec.decode_mode = info.decode_mode;
  codec.continues_at_idr = par->codec_id == AV_CODEC_ID_H264 && !keyframes_only;
  codec.nal_length_size = h264_nal_length_size(par->extradata, par->extradata_size < 0 ? 0 : par->extradata_size);
  VideoDecoder d;
  d.info = info;
  d.input = std::move(input);
  d.codec = std::move(codec);
  return d;
}

Result<std::optional<MediaPacket>, DecodeError> read_video_packet(VideoDecoder& decoder, uint64_t generation) {
  return read_stream_packet(decoder.input, decoder.info.stream_index, generation);
}

namespace {

bool continues_without_flush(const VideoCodec& codec, const MediaPacket* packet) {
  if (!codec.continues_at_idr || codec.drained || !packet || !packet->packet) return false;
  const AVPacket* p = packet->packet.get();
  return p->size > 0 && h264_access_unit_is_idr(p->data, static_cast<size_t>(p->size), codec.nal_length_size);
}

}  // namespace

Result<bool, DecodeError> video_send_packet(VideoCodec& codec, const MediaPacket* packet) {
  if (codec.flush_pending) {
    codec.flush_pending = false;
    if (continues_without_flush(codec, packet)) {
      // As the flush would: timestamps before the seek must not count as faults after it.
      codec.context->pts_correction_last_pts = codec.context->pts_correction_last_dts = INT64_MIN;
    } else {
      avcodec_flush_buffers(codec.context.get());
      codec.drained = false;
    }
  }
  if (packet) {
    codec.last_generation = packet->generation;
    codec.context->reordered_opaque = static_cast<int64_t>(packet->generation);
  }
  const int rc = avcodec_send_packet(codec.context.get(), packet ? packet->packet.get() : nullptr);
  if (!packet && rc >= 0) codec.drained = true;
  if (rc == AVERROR(EAGAIN)) return true;
  if (rc < 0) return ffmpeg_failure(rc);
  return false;
}

Result<std::optional<DecodedVideoFrame>, DecodeError> video_receive_frame(VideoCodec& codec) {
  OwnedFrame frame(av_frame_alloc());
  if (!frame) return DecodeError::allocation("AVFrame");
  const int rc = avcodec_receive_frame(codec.context.get(), frame.get());
  if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::optional<DecodedVideoFrame>();
  if (rc < 0) return ffmpeg_failure(rc);
  const AVFrame* f = frame.get();
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  const bool is_hw = desc && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
  if (!is_hw && codec.hardware) codec.decode_mode = kDecodeModeSoftware;

  DecodedVideoFrame out;
  out.transfer = transfer_name(f->color_trc);
  if (!out.transfer) out.transfer = codec.info.transfer;
  if (f->best_effort_timestamp != AV_NOPTS_VALUE)
    out.pts_ms =
        rescale_to_ms(f->best_effort_timestamp, codec.info.time_base_num, codec.info.time_base_den).value_or(0);
  out.duration_ms = frame_duration_ms(codec.info.frame_rate);
  out.generation = codec.continues_at_idr ? static_cast<uint64_t>(f->reordered_opaque) : codec.last_generation;
  out.rotation = codec.info.rotation;
  const AVFrameSideData* md = av_frame_get_side_data(f, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
  const AVFrameSideData* cl = av_frame_get_side_data(f, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
  const float own_peak = peak_of(md && md->size >= sizeof(AVMasteringDisplayMetadata)
                                     ? reinterpret_cast<const AVMasteringDisplayMetadata*>(md->data)
                                     : nullptr,
                                 cl && cl->size >= sizeof(AVContentLightMetadata)
                                     ? reinterpret_cast<const AVContentLightMetadata*>(cl->data)
                                     : nullptr);
  out.peak_luminance = own_peak > 0 ? own_peak : codec.info.peak_luminance;
  out.dolby_vision_compatibility = codec.info.dolby_vision_compatibility;
  int depth_format = f->format;
  if (is_hw && f->hw_frames_ctx)
    depth_format = reinterpret_cast<const AVHWFramesContext*>(f->hw_frames_ctx->data)->sw_format;
  out.bit_depth = depth_byte(pixel_depth(depth_format, 0));
  out.has_dolby_vision = codec.info.has_dolby_vision;
  out.dolby_vision_profile = codec.info.dolby_vision_profile;
  out.is_hardware = is_hw;
  out.has_dolby_vision_rpu = dovi_usable(f);
  out.interlaced = f->interlaced_frame != 0;
  out.top_field_first = f->top_field_first != 0;
  // An aspect the container states wins over the coded picture's (as a display size in the
  // container overrides the stream's), so pictures of such files are not shown with square pixels.
  if (codec.info.sample_aspect_num > 0 && codec.info.sample_aspect_den > 0)
    frame->sample_aspect_ratio = AVRational{codec.info.sample_aspect_num, codec.info.sample_aspect_den};
  out.frame = std::move(frame);
  return std::optional<DecodedVideoFrame>(std::move(out));
}

void video_flush(VideoCodec& codec) {
  codec.flush_pending = true;
  codec.last_generation = 0;
}

Result<Ok, DecodeError> video_seek(VideoDecoder& decoder, int64_t position_ms) {
  if (decoder.info.time_base_num == 0) return DecodeError::ffmpeg("invalid video time base");
  const __int128 t = static_cast<__int128>(std::max<int64_t>(position_ms, 0)) * decoder.info.time_base_den /
                     (static_cast<__int128>(decoder.info.time_base_num) * 1000);
  const int64_t ts = t > kI64Max || t < std::numeric_limits<int64_t>::min() ? kI64Max : static_cast<int64_t>(t);
  const int rc = av_seek_frame(decoder.input.format(), decoder.info.stream_index, ts, AVSEEK_FLAG_BACKWARD);
  if (rc < 0) return ffmpeg_failure(rc);
  return Ok{};
}

Result<DecodedVideoFrame, DecodeError> decode_frame_near(VideoDecoder& decoder, int64_t position_ms) {
  if (auto s = video_seek(decoder, std::max<int64_t>(position_ms, 0)); !s) return s.error();
  avcodec_flush_buffers(decoder.codec.context.get());
  decoder.codec.last_generation = 0;
  decoder.codec.flush_pending = false;
  decoder.codec.drained = false;
  for (;;) {
    auto p = read_video_packet(decoder, 0);
    if (!p) return p.error();
    if (!p.value()) break;
    auto sent = video_send_packet(decoder.codec, &*p.value());
    if (!sent) return sent.error();
    auto got = video_receive_frame(decoder.codec);
    if (!got) return got.error();
    if (got.value()) return std::move(*got.value());
    if (sent.value()) return DecodeError::ffmpeg("decoder returned EAGAIN without an output frame");
  }
  auto drained = video_send_packet(decoder.codec, nullptr);
  if (!drained) return drained.error();
  auto got = video_receive_frame(decoder.codec);
  if (!got) return got.error();
  if (got.value()) return std::move(*got.value());
  return DecodeError::ffmpeg(drained.value() ? "decoder drain returned EAGAIN without an output frame"
                                             : "end of stream before requested frame");
}

}  // namespace zandrel::media

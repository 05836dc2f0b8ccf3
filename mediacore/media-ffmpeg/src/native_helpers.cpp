#include "zandrel/media_ffmpeg/native_helpers.h"

#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

namespace zandrel::media {
namespace {
namespace native_helpers_detail {

// The smallest blocks a usable record must hold: what this FFmpeg's structures need, and never
// less than the sizes later FFmpeg versions give them.
constexpr size_t kDoviMetadataMin = 48;
constexpr size_t kDoviHeaderMin = std::max<size_t>(20, sizeof(AVDOVIRpuDataHeader));
constexpr size_t kDoviMappingMin = std::max<size_t>(5144, sizeof(AVDOVIDataMapping));
constexpr size_t kDoviColorMin = std::max<size_t>(196, sizeof(AVDOVIColorMetadata));

int descriptor_depth(int format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  return d && d->nb_components > 0 ? d->comp[0].depth : 0;
}

float nits(AVRational r) { return r.den == 0 ? 0.0f : static_cast<float>(av_q2d(r)); }

void read_mastering(const uint8_t* data, size_t size, FrameColorInfo& out) {
  if (!data || size < sizeof(AVMasteringDisplayMetadata)) return;
  AVMasteringDisplayMetadata md;
  std::memcpy(&md, data, sizeof md);
  if (!md.has_luminance) return;
  out.mastering_min = nits(md.min_luminance);
  out.mastering_max = nits(md.max_luminance);
}

void read_light_level(const uint8_t* data, size_t size, FrameColorInfo& out) {
  if (!data || size < sizeof(AVContentLightMetadata)) return;
  AVContentLightMetadata cl;
  std::memcpy(&cl, data, sizeof cl);
  out.max_cll = cl.MaxCLL;
  out.max_fall = cl.MaxFALL;
}

bool block_inside(size_t offset, size_t length, size_t size) { return offset <= size && length <= size - offset; }

}  // namespace native_helpers_detail
}  // namespace

int32_t averror_eof() { return AVERROR_EOF; }
int32_t averror_invaliddata() { return AVERROR_INVALIDDATA; }
int32_t averror_exit() { return AVERROR_EXIT; }
int32_t averror_eagain() { return AVERROR(EAGAIN); }
int32_t avseek_size() { return AVSEEK_SIZE; }
int32_t avfmt_flag_custom_io() { return AVFMT_FLAG_CUSTOM_IO; }

double stream_display_rotation(const AVStream* stream) {
  if (!stream) return 0.0;
  size_t size = 0;
  const uint8_t* m = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!m || size < 9 * sizeof(int32_t)) return 0.0;
  int32_t matrix[9];
  std::memcpy(matrix, m, sizeof matrix);
  const double angle = av_display_rotation_get(matrix);
  return std::isfinite(angle) ? angle : 0.0;
}

void codec_context_set_thread_count(AVCodecContext* context, int n) {
  if (context && n > 0) context->thread_count = n;
}

int download_hw_frame(AVFrame* destination, const AVFrame* hardware_frame) {
  // FFmpeg reads the source's frames context without checking it, so a software frame is refused here.
  if (!destination || !hardware_frame || !hardware_frame->hw_frames_ctx) return AVERROR(EINVAL);
  const int rc = av_hwframe_transfer_data(destination, hardware_frame, 0);
  if (rc < 0) return rc;
  return av_frame_copy_props(destination, hardware_frame);
}

void frame_color_properties(const AVFrame* f, FrameColorInfo* out) {
  namespace d = native_helpers_detail;
  if (!f || !out) return;
  FrameColorInfo c;
  c.width = f->width;
  c.height = f->height;
  c.format = f->format;
  int depth_format = f->format;
  if (!frame_is_software(f) && f->hw_frames_ctx)
    depth_format = reinterpret_cast<const AVHWFramesContext*>(f->hw_frames_ctx->data)->sw_format;
  c.bit_depth = d::descriptor_depth(depth_format);
  if (f->interlaced_frame) c.frame_flags |= kFrameFlagInterlaced;
  if (f->top_field_first) c.frame_flags |= kFrameFlagTopFieldFirst;
  c.range = f->color_range;
  c.primaries = f->color_primaries;
  c.transfer = f->color_trc;
  c.matrix = f->colorspace;
  c.chroma_location = f->chroma_location;
  c.dovi_usable = dovi_usable(f);
  if (const AVFrameSideData* sd = av_frame_get_side_data(f, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA))
    d::read_mastering(sd->data, sd->size, c);
  if (const AVFrameSideData* sd = av_frame_get_side_data(f, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL))
    d::read_light_level(sd->data, sd->size, c);
  *out = c;
}

void stream_color_properties(const AVStream* st, FrameColorInfo* out) {
  namespace d = native_helpers_detail;
  if (!st || !st->codecpar || !out) return;
  const AVCodecParameters* p = st->codecpar;
  FrameColorInfo c;
  c.width = p->width;
  c.height = p->height;
  c.format = p->format;
  c.bit_depth = d::descriptor_depth(p->format);
  if (c.bit_depth == 0) c.bit_depth = p->bits_per_raw_sample;
  c.range = p->color_range;
  c.primaries = p->color_primaries;
  c.transfer = p->color_trc;
  c.matrix = p->color_space;
  c.chroma_location = p->chroma_location;
  size_t size = 0;
  const uint8_t* dv = av_stream_get_side_data(st, AV_PKT_DATA_DOVI_CONF, &size);
  // Bytes 2 and 7: the profile and the compatibility id; FFmpeg 5.1's record is 8 bytes long.
  if (dv && size >= 8) {
    c.dovi_profile = dv[2];
    c.dovi_compatibility = dv[7];
  }
  const uint8_t* md = av_stream_get_side_data(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size);
  d::read_mastering(md, md ? size : 0, c);
  const uint8_t* cl = av_stream_get_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size);
  d::read_light_level(cl, cl ? size : 0, c);
  *out = c;
}

bool frame_is_software(const AVFrame* frame) {
  if (!frame) return false;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  return d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

bool dovi_metadata_usable(std::span<const uint8_t> bytes) {
  namespace d = native_helpers_detail;
  if (bytes.size() < d::kDoviMetadataMin) return false;
  AVDOVIMetadata m;
  std::memcpy(&m, bytes.data(), sizeof m);
  const size_t n = bytes.size();
  if (!d::block_inside(m.header_offset, d::kDoviHeaderMin, n) ||
      !d::block_inside(m.mapping_offset, d::kDoviMappingMin, n) ||
      !d::block_inside(m.color_offset, d::kDoviColorMin, n))
    return false;
  AVDOVIRpuDataHeader header;
  std::memcpy(&header, bytes.data() + m.header_offset, sizeof header);
  return header.disable_residual_flag != 0;
}

bool dovi_usable(const AVFrame* frame) {
  if (!frame) return false;
  const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DOVI_METADATA);
  if (!sd || !sd->data) return false;
  return dovi_metadata_usable({sd->data, sd->size});
}

std::optional<library_log::Level> ffmpeg_log_level(int level) {
  using L = library_log::Level;
  if (level < -7) return std::nullopt;
  if (level <= 16) return L::Error;
  if (level <= 24) return L::Warn;
  if (level <= 32) return L::Info;
  return L::Debug;
}

void ffmpeg_log_callback(void* context, int level, const char* format, va_list arguments) {
  if (level > av_log_get_level() || !format) return;
  // Nobody listens: FFmpeg's own output keeps the errors from being lost.
  if (!library_log::enabled(library_log::Level::Error)) {
    if (level <= AV_LOG_ERROR) av_log_default_callback(context, level, format, arguments);
    return;
  }
  const auto mapped = ffmpeg_log_level(level);
  // Formatting only for what the log takes keeps FFmpeg's chatty levels cheap.
  if (!mapped || !library_log::enabled(*mapped)) return;
  char line[kFfmpegLogLineBytes];
  va_list copy;
  va_copy(copy, arguments);
  const int n = std::vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  if (n < 0) return;
  library_log::forward_native("ffmpeg", *mapped, line);
}

std::string ffmpeg_version_string() {
  const char* v = av_version_info();
  return v && *v ? std::string(v) : std::string("unknown");
}

}  // namespace zandrel::media

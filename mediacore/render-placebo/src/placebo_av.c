#include "placebo_av.h"

#include <libplacebo/utils/libav.h>

bool zandrel_placebo_map_avframe(pl_gpu gpu, pl_tex* tex, const struct AVFrame* frame, struct pl_frame* out) {
  return pl_map_avframe_ex(gpu, out, pl_avframe_params(.frame = frame, .tex = tex));
}

void zandrel_placebo_unmap_avframe(pl_gpu gpu, struct pl_frame* frame) { pl_unmap_avframe(gpu, frame); }

static bool zandrel_stage_plane(pl_gpu gpu, pl_buf* staging, const uint8_t* src, size_t size) {
  if (!*staging || (*staging)->params.size < size) {
    pl_buf_destroy(gpu, staging);
    *staging = pl_buf_create(gpu, pl_buf_params(.size = size, .host_writable = true, .host_mapped = true));
    if (!*staging) return false;
  }
  // Mapped, so the write is a copy (an unmapped one goes through a temporary buffer); it
  // blocks while the previous frame's upload still reads the buffer.
  pl_buf_write(gpu, *staging, 0, src, size);
  return true;
}

bool zandrel_placebo_upload_avframe(pl_gpu gpu, pl_tex* tex, pl_buf* staging, struct pl_dovi_metadata* dovi,
                                    const struct AVFrame* frame, struct pl_frame* out) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(frame->format);
  if (!desc) return false;
  if (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) return zandrel_placebo_map_avframe(gpu, tex, frame, out);

  struct pl_plane_data data[4] = {0};
  pl_frame_from_avframe(out, frame);
  out->user_data = NULL;
#ifdef PL_HAVE_LAV_DOLBY_VISION
  const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DOVI_METADATA);
  if (sd && dovi) {
    const AVDOVIMetadata* metadata = (const AVDOVIMetadata*)sd->data;
    const AVDOVIColorMetadata* color = av_dovi_get_color(metadata);
    pl_map_dovi_metadata(dovi, metadata);
    out->repr.dovi = dovi;
    out->repr.sys = PL_COLOR_SYSTEM_DOLBYVISION;
    out->color.primaries = PL_COLOR_PRIM_BT_2020;
    out->color.transfer = PL_COLOR_TRC_PQ;
    out->color.hdr.min_luma = pl_hdr_rescale(PL_HDR_PQ, PL_HDR_NITS, color->source_min_pq / 4095.0f);
    out->color.hdr.max_luma = pl_hdr_rescale(PL_HDR_PQ, PL_HDR_NITS, color->source_max_pq / 4095.0f);
  }
#else
  (void)dovi;
#endif

  const int planes = pl_plane_data_from_pixfmt(data, &out->repr.bits, frame->format);
  if (!planes) return false;
  for (int p = 0; p < planes; p++) {
    const bool chroma = p == 1 || p == 2;
    data[p].width = AV_CEIL_RSHIFT(frame->width, chroma ? desc->log2_chroma_w : 0);
    data[p].height = AV_CEIL_RSHIFT(frame->height, chroma ? desc->log2_chroma_h : 0);
    const uint8_t* src = frame->data[p];
    size_t stride = (size_t)frame->linesize[p];
    if (frame->linesize[p] < 0) {
      src = frame->data[p] + (ptrdiff_t)frame->linesize[p] * (data[p].height - 1);
      stride = (size_t)(-(ptrdiff_t)frame->linesize[p]);
      out->planes[p].flipped = true;
    }
    if (!src || stride == 0) return false;
    if (!zandrel_stage_plane(gpu, &staging[p], src, stride * (size_t)data[p].height)) return false;
    data[p].row_stride = stride;
    data[p].buf = staging[p];
    data[p].buf_offset = 0;
    data[p].pixels = NULL;
    if (!pl_upload_plane(gpu, &out->planes[p], &tex[p], &data[p])) return false;
    out->planes[p].texture = tex[p];
  }
  return true;
}

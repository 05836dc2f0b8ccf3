#include "placebo_av.h"

#include <libplacebo/utils/libav.h>

bool zandrel_placebo_map_avframe(pl_gpu gpu, pl_tex* tex, const struct AVFrame* frame, struct pl_frame* out) {
  return pl_map_avframe_ex(gpu, out, pl_avframe_params(.frame = frame, .tex = tex));
}

void zandrel_placebo_unmap_avframe(pl_gpu gpu, struct pl_frame* frame) { pl_unmap_avframe(gpu, frame); }

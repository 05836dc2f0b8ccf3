#pragma once
// libplacebo's FFmpeg mapping helpers are a C-only header implementation: they are compiled in
// one C file and reached through these two functions.

#include <libplacebo/gpu.h>
#include <libplacebo/renderer.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVFrame;

// Uploads `frame` into `tex` (the queue's four backing textures) and describes it in `out`;
// out->user_data then holds the mapping's own frame reference.
bool zandrel_placebo_map_avframe(pl_gpu gpu, pl_tex* tex, const struct AVFrame* frame, struct pl_frame* out);
void zandrel_placebo_unmap_avframe(pl_gpu gpu, struct pl_frame* frame);

#ifdef __cplusplus
}
#endif

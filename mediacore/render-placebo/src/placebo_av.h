#pragma once
// libplacebo's FFmpeg mapping helpers are a C-only header implementation: they are compiled in
// one C file and reached through these functions.

#include <libplacebo/colorspace.h>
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

// Like zandrel_placebo_map_avframe, but a software frame is copied into the caller's `staging`
// buffers (kept and grown across frames) and uploaded from there; `dovi` holds its Dolby Vision
// metadata. The plain mapping makes and drops a transfer buffer per plane and frame, whose
// semaphore lavapipe's submit thread may still signal after libplacebo has destroyed it (see
// HeadlessGpu::drain_queue).
// Hardware frames take the plain mapping. Undone by zandrel_placebo_unmap_avframe.
bool zandrel_placebo_upload_avframe(pl_gpu gpu, pl_tex* tex, pl_buf* staging, struct pl_dovi_metadata* dovi,
                                    const struct AVFrame* frame, struct pl_frame* out);

#ifdef __cplusplus
}
#endif

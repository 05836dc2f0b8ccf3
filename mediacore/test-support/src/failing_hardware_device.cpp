#include "zandrel/test_support/failing_hardware_device.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace zandrel::test_support {

bool FailingHardwareDevice::attach(AVCodecContext* context) {
  attaches_.fetch_add(1);
  if (!attachable_) return false;
  // One picture per packet, in packet order, and a failed picture fails its packet.
  context->thread_count = 1;
  context->thread_type = FF_THREAD_SLICE;
  context->err_recognition |= AV_EF_EXPLODE;
  context->opaque = this;
  context->get_buffer2 = &FailingHardwareDevice::get_buffer;
  return true;
}

int FailingHardwareDevice::get_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* self = static_cast<FailingHardwareDevice*>(context->opaque);
  const uint64_t n = self->pictures_.fetch_add(1) + 1;
  if (self->failing_.count(n)) {
    self->failures_.fetch_add(1);
    return AVERROR(ENOMEM);
  }
  return avcodec_default_get_buffer2(context, frame, flags);
}

}  // namespace zandrel::test_support

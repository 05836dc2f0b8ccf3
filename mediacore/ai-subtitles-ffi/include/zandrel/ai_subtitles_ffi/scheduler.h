#pragma once
// The host's AI subtitle job scheduler: one engine scheduler behind one lock. Updates are read
// before the lock and applied, drained and written under it, so concurrent callers never see an
// effect twice or lose one. Sample lists are moved through, never copied.

#include <cstdint>
#include <mutex>
#include <vector>

#include "zandrel/ai_subtitles/scheduler.h"
#include "zandrel/ffi/ref.h"
#include "zandrel/ffi/wire.h"

namespace zandrel::ai_subtitles_ffi {

class AiScheduler : public ffi::RefCounted {
 public:
  explicit AiScheduler(WindowConfig config) : config_(config), scheduler_(config) {}
  // Settings out of range are brought into range; never fails.
  static ffi::Ref<AiScheduler> ctor_new(int64_t window, int64_t overlap, int64_t lookahead, float silence);
  // The output document; InvalidConfiguration for an unreadable update, the scheduler untouched.
  ffi::Bytes apply(ffi::Bytes payload, std::vector<float> samples);
  // The held audio of recognize request `id`, once; otherwise none, and what is held stays.
  std::vector<float> take_samples(uint64_t id);
  WindowConfig config() const { return config_; }

 private:
  const WindowConfig config_;
  std::mutex mutex_;
  Scheduler scheduler_;
};

}  // namespace zandrel::ai_subtitles_ffi

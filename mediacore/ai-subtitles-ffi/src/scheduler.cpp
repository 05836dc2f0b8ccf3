#include "zandrel/ai_subtitles_ffi/scheduler.h"

#include <utility>

#include "ai_subtitles_ffi_types.h"
#include "zandrel/ai_subtitles/records.h"
#include "zandrel/shared/json.h"

namespace zandrel::ai_subtitles_ffi {

ffi::Ref<AiScheduler> AiScheduler::ctor_new(int64_t window, int64_t overlap, int64_t lookahead, float silence) {
  return ffi::Ref<AiScheduler>::make(normalize_window_config(window, overlap, lookahead, silence));
}

ffi::Bytes AiScheduler::apply(ffi::Bytes payload, std::vector<float> samples) {
  // Read before the lock: a refused update never waits for the scheduler, nor touches it.
  Update update;
  try {
    update = read_update(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  } catch (const json::JsonError&) {
    throw AiBridgeError{AiBridgeError::InvalidConfiguration{}};
  }
  payload = {};
  std::string out;
  {
    std::lock_guard lock(mutex_);
    scheduler_.apply(std::move(update), std::move(samples));
    // Taken only once the engine is done: effects queued before a throw go out with the next call.
    const std::vector<Effect> effects = scheduler_.take_effects();
    out = write_result(scheduler_.status(), scheduler_.language(), effects);
  }
  return ffi::Bytes(out.begin(), out.end());
}

std::vector<float> AiScheduler::take_samples(uint64_t id) {
  std::lock_guard lock(mutex_);
  return scheduler_.take_run_samples(id);
}

}  // namespace zandrel::ai_subtitles_ffi

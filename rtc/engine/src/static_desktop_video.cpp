// The record through which capture, encoder and engine coordinate refreshes, static repeats and
// refinements of an idle desktop.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "m1/engine.h"

namespace m1 {

void StaticDesktopVideo::set_connected(bool connected) {
  uint64_t word = refresh_word.load();
  for (;;) {
    if (((word >> 1) & 1) == (connected ? 1u : 0u)) return;
    const uint64_t counter = ((word >> 2) + 1) & 0x3FFFFFFFu;
    const uint64_t next = (word & 0xFFFFFFFF00000000ULL) | (counter << 2) | (connected ? 2u : 0u) | 1u;
    if (refresh_word.compare_exchange_weak(word, next)) return;
  }
}

void StaticDesktopVideo::request_refresh() {
  uint64_t word = refresh_word.load();
  for (;;) {
    const uint64_t counter = ((word >> 2) + 1) & 0x3FFFFFFFu;
    const uint64_t next = (word & 0xFFFFFFFF00000002ULL) | (counter << 2) | 1u;
    if (refresh_word.compare_exchange_weak(word, next)) return;
  }
}

void StaticDesktopVideo::advance_epoch() {
  uint64_t word = refresh_word.load();
  for (;;) {
    const uint64_t next = (word + (1ULL << 32)) | 1u;
    if (refresh_word.compare_exchange_weak(word, next)) return;
  }
}

bool StaticDesktopVideo::clear_refresh(uint64_t snapshot) {
  return refresh_word.compare_exchange_strong(snapshot, snapshot & ~1ULL);
}

const char* refinement_skip_text(RefinementSkipReason) { return "none"; }

std::shared_ptr<StaticDesktopVideo> StaticDesktopVideo::from_environment() {
  return std::make_shared<StaticDesktopVideo>();
}

RefinementEstimate StaticDesktopVideo::read_estimate(int64_t, bool) { return {}; }

uint32_t StaticDesktopVideo::static_decision(StaticDecisionState&, int64_t, uint32_t) { return 0; }

void StaticDesktopVideo::log_skip(RefinementSkipReason, uint32_t, const RefinementEstimate&, size_t) {}

}  // namespace m1

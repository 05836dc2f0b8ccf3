#pragma once
// The AI subtitles as the host sees them: the objects and functions behind the generated
// exports. Failures cross as AiBridgeError values, never as text.

#include "ai_subtitles_ffi_types.h"
#include "zandrel/shared/cancel_token.h"

namespace zandrel::ai_subtitles_ffi {

// One token, shared by the host's references and by every translation given it: freeing a
// reference cancels nothing.
class AiCancellation : public ffi::RefCounted {
 public:
  AiCancellation() = default;
  static ffi::Ref<AiCancellation> ctor_new();
  void cancel();
  const CancelToken& token() const { return token_; }

 private:
  CancelToken token_;
};

}  // namespace zandrel::ai_subtitles_ffi

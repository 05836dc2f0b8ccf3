#include "hook_wrapper.h"

#include <algorithm>

namespace zandrel::render_placebo {

bool HookRunLog::failed_signature(uint64_t signature) const {
  return std::find(failed.begin(), failed.end(), signature) != failed.end();
}

uint64_t shader_text_signature(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

HookWrapper::HookWrapper(const pl_hook* original, uint64_t signature, uint32_t ran_bit, HookRunLog* log)
    : original_(original), signature_(signature), ran_bit_(ran_bit), log_(log) {
  wrapped_ = *original;
  wrapped_.priv = this;
  wrapped_.hook = &HookWrapper::run;
  wrapped_.reset = original->reset ? &HookWrapper::reset : nullptr;
}

void HookWrapper::reset(void* priv) {
  auto* self = static_cast<HookWrapper*>(priv);
  self->original_->reset(self->original_->priv);
}

pl_tex HookWrapper::get_tex(void* priv, int width, int height) {
  auto* self = static_cast<HookWrapper*>(priv);
  if (width < 1 || height < 1) return nullptr;
  if (self->max_tex_pixels_ != 0 &&
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > self->max_tex_pixels_)
    return nullptr;
  return self->outer_get_tex(self->outer_priv_, width, height);
}

pl_hook_res HookWrapper::run(void* priv, const pl_hook_params* params) {
  auto* self = static_cast<HookWrapper*>(priv);
  pl_hook_params checked = *params;
  self->outer_get_tex = params->get_tex;
  self->outer_priv_ = params->priv;
  if (params->get_tex) {
    checked.get_tex = &HookWrapper::get_tex;
    checked.priv = self;
  }
  pl_hook_res res = self->original_->hook(self->original_->priv, &checked);
  self->outer_get_tex = nullptr;
  self->outer_priv_ = nullptr;
  if (res.failed) {
    if (self->log_ && !self->log_->failed_signature(self->signature_)) self->log_->failed.push_back(self->signature_);
    return pl_hook_res{};
  }
  if (res.output != PL_HOOK_SIG_NONE && self->log_) self->log_->ran_mask |= self->ran_bit_;
  return res;
}

}  // namespace zandrel::render_placebo

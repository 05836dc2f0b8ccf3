#include "user_shaders.h"

namespace zandrel::render_placebo {

ParsedShader parse_shader_text(pl_gpu, std::string_view) { return {}; }

UserShaderTable::UserShaderTable(pl_gpu gpu, HookRunLog* run_log) : gpu_(gpu), run_log_(run_log) {}
UserShaderTable::~UserShaderTable() = default;
bool UserShaderTable::apply(const std::shared_ptr<const std::vector<player_core::UserShader>>&) { return false; }
void UserShaderTable::append_hooks(std::vector<const pl_hook*>&) const {}
bool UserShaderTable::after_render() { return false; }
std::vector<player_core::CustomShaderFailure> UserShaderTable::failures() const { return {}; }
void UserShaderTable::mark_reported(uint64_t) {}

}  // namespace zandrel::render_placebo

#pragma once
// The host's shaders on one renderer: at most 16 entries in the host's order, each parsed once
// with libplacebo's user-shader parser, appended after the built-in passes, and dropped alone
// when it does not parse or fails on the GPU. Failures are collected once for the host.

#include <cstdint>
#include <libplacebo/gpu.h>
#include <libplacebo/log.h>
#include <libplacebo/shaders/custom.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook_wrapper.h"
#include "zandrel/player_core/rendering/render_settings.h"
#include "zandrel/player_core/worker_events.h"

namespace zandrel::render_placebo {

inline constexpr size_t kMaxShaderSourceBytes = 4194304;
// What the textures and buffers a shader declares may add up to.
inline constexpr uint64_t kMaxShaderResourceBytes = 64ULL << 20;

// A parse of a shader text; the hook is none when it did not parse. `first_error` is the first
// error libplacebo logged during the parse (or our own refusal), for the log.
struct ParsedShader {
  const pl_hook* hook = nullptr;
  std::optional<std::string> first_error;
};
// Refuses, before libplacebo sees it, a text whose declared textures and buffers add up to more
// than kMaxShaderResourceBytes (summed in 64 bits) or have a side past the GPU's limits.
ParsedShader parse_shader_text(pl_gpu gpu, std::string_view text);

enum class ShaderFailureKind : uint8_t { None = 0, Parse = 1, Runtime = 2 };

struct UserShaderEntry {
  uint64_t id = 0;
  std::string file_name;
  std::string source;
  bool enabled = true;
  const pl_hook* hook = nullptr;  // owned
  std::unique_ptr<HookWrapper> wrapper;
  uint64_t signature = 0;  // of the hook when it was disabled at run time
  ShaderFailureKind kind = ShaderFailureKind::None;
  bool parse_failed = false;
  bool run_disabled = false;
  bool reported = false;
};

class UserShaderTable {
 public:
  // `log` receives nothing: the parse errors go to the library log with the shader's id and
  // name. The hooks' failures are recorded in `run_log`.
  UserShaderTable(pl_gpu gpu, HookRunLog* run_log);
  ~UserShaderTable();
  UserShaderTable(const UserShaderTable&) = delete;
  UserShaderTable& operator=(const UserShaderTable&) = delete;

  // The apply step: nothing when `list` is the list last accepted (the same object, or equal
  // element by element); else the first 16 are set. True when the table changed (the renderer
  // marks itself dirty); a refused set keeps the old list and table, so the next apply retries.
  bool apply(const std::shared_ptr<const std::vector<player_core::UserShader>>& list);

  // Whether the table has any entries (the detail pass reads the luma plane only without them).
  bool has_entries() const { return !entries_.empty(); }
  // Enabled, parsed, not disabled entries' hooks, in table order.
  void append_hooks(std::vector<const pl_hook*>& hooks) const;
  // After a render: entries whose hook failed in it are disabled; true when one was just now.
  bool after_render();
  // Unreported failures in table order (at most 16).
  std::vector<player_core::CustomShaderFailure> failures() const;
  void mark_reported(uint64_t id);

  const std::vector<UserShaderEntry>& entries() const { return entries_; }

 private:
  pl_gpu gpu_;
  HookRunLog* run_log_;
  std::shared_ptr<const std::vector<player_core::UserShader>> accepted_;
  std::vector<UserShaderEntry> entries_;
};

}  // namespace zandrel::render_placebo

#pragma once
// The host's shaders on one renderer: at most 16 entries in the host's order, each parsed once
// with libplacebo's user-shader parser, appended after the built-in passes, and dropped alone
// when it does not parse or fails on the GPU. Failures are collected once for the host.

#include <array>
#include <cstdint>
#include <deque>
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
// How many textures a shader may declare, and a pass bind: libplacebo's parser refuses a pass
// binding more than 16, after it created the textures declared before it, which it then never
// frees.
inline constexpr uint64_t kMaxShaderTextures = 16;

// What the //!TEXTURE and //!BUFFER blocks of a shader text declare, read without libplacebo
// (which multiplies these sizes in int). Sizes that are not plain decimal numbers count as
// unbounded.
struct ShaderResourceScan {
  uint64_t bytes = 0;                // all textures and buffers, saturating at UINT64_MAX
  std::array<uint64_t, 3> widest{};  // the longest side of the 1D, 2D and 3D textures
  uint64_t textures = 0;             // //!TEXTURE blocks
  uint64_t most_binds = 0;           // the most //!BIND lines of one //!HOOK block
};
ShaderResourceScan scan_shader_resources(std::string_view text);
inline uint64_t shader_resource_bytes(std::string_view text) { return scan_shader_resources(text).bytes; }

// A parse of a shader text; the hook is none when it did not parse. `first_error` is the first
// error libplacebo logged during the parse (or our own refusal), for the log.
struct ParsedShader {
  const pl_hook* hook = nullptr;
  std::optional<std::string> first_error;
};
// Refuses, before libplacebo sees it, a text whose declared textures and buffers add up to more
// than kMaxShaderResourceBytes (summed in 64 bits) or have a side past the GPU's limits, or that
// declares or binds in one pass more than kMaxShaderTextures textures.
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
  // The picture's source and target sizes for the next renders: a shader's temporary textures
  // are refused above 4x the larger of the two (until the first call, 4x the largest picture).
  void set_frame_size(uint64_t source_pixels, uint64_t target_pixels);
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
  uint64_t max_tex_pixels_;
  // Digests of the sources that did not parse, oldest first: each failed parse may leave GPU
  // memory behind in libplacebo, so the same source under a new entry is not parsed again.
  std::deque<std::array<uint8_t, 32>> failed_sources_;
};

}  // namespace zandrel::render_placebo

#pragma once
// Compiled shaders kept across runs: a renderer's libplacebo cache in "libplacebo.cache" (or
// "libplacebo-headless.cache") in the folder "shaders" of the host's cache directory. The file is
// the renderer's saved cache followed by the FNV-1a 64 hash of it, little-endian. It is checked
// whole before libplacebo sees it, and written back through a temporary file and a rename only
// when it changed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct pl_log_t;
struct pl_renderer_t;

namespace zandrel::render_placebo {

inline constexpr const char* kLiveShaderCacheName = "libplacebo.cache";
inline constexpr const char* kHeadlessShaderCacheName = "libplacebo-headless.cache";
inline constexpr uint64_t kShaderCacheMinBytes = 9;
inline constexpr uint64_t kShaderCacheMaxBytes = 33554432;

uint64_t fnv1a64(std::span<const uint8_t> bytes, uint64_t hash = 0xcbf29ce484222325ULL);

// The cache data of a whole file, or none when the length, the trailer or the framing of the
// saved cache is wrong.
std::optional<std::span<const uint8_t>> shader_cache_payload(std::span<const uint8_t> file);

class ShaderCacheFile {
 public:
  // The file's place for `cache_dir` (the folder is made when cache_dir is an existing directory);
  // none: the renderer runs without a cache.
  static std::unique_ptr<ShaderCacheFile> open(const std::optional<std::string>& cache_dir, const char* file_name,
                                               const pl_log_t* base_log);
  ~ShaderCacheFile();

  // The log the GPU and renderer are made with: a DEBUG log counting reuses of cached shaders
  // when something was loaded, else the base log.
  const pl_log_t* log() const;
  // Hands what the file held to the renderer (nothing when it was not valid).
  void load_into(pl_renderer_t* renderer);
  // After the first picture: the counting log takes the base log's level.
  void lower_log_level();
  // (objects loaded from the file, shaders taken from the cache since)
  std::pair<uint32_t, uint64_t> statistics() const;
  // Before the renderer goes: writes the renderer's cache when it differs from what was loaded.
  // Failures keep the old file and leave no temporary file.
  void save_from(pl_renderer_t* renderer);

  const std::string& path() const;

  struct State;

 private:
  explicit ShaderCacheFile(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace zandrel::render_placebo

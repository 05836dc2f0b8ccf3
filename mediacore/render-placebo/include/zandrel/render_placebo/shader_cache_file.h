#pragma once
// Compiled shaders kept across runs: a renderer's libplacebo cache in "libplacebo.cache" (or
// "libplacebo-headless.cache") in the folder "shaders" (0700) of the host's cache directory. The
// file (0600) is the renderer's saved cache followed by the FNV-1a 64 hash of it, little-endian.
// libplacebo trusts what it loads and reads it without bounds, so the whole file is checked first:
// its length, the trailer, the framing of every saved program, and (given the GPU) the Vulkan
// pipeline-cache identity inside each against the device. It is written back through a temporary
// file, fsync and a rename only when the saved bytes differ from the loaded ones.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct pl_gpu_t;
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
// The number of saved programs when `data` is well-framed saved renderer data, else none.
std::optional<uint32_t> shader_cache_program_count(std::span<const uint8_t> data);
// The device a Vulkan pipeline cache belongs to.
struct PipelineCacheIdentity {
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  std::array<uint8_t, 16> uuid{};
};
// Whether every program's Vulkan pipeline-cache header in well-framed `data` names this device.
bool shader_cache_matches_device(std::span<const uint8_t> data, const PipelineCacheIdentity& device);
// The same for a GPU's device (true for a GPU that is not on Vulkan, false without a GPU).
bool shader_cache_matches_gpu(std::span<const uint8_t> data, const pl_gpu_t* gpu);
// `data` and its trailer into `path` through "<path>.<pid>.<counter>.tmp" (made exclusively,
// 0600, not through a link), fsync and a rename; on failure the old file stays and the
// temporary file is removed.
bool write_shader_cache_file(const std::string& path, std::span<const uint8_t> data);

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
  // Hands what the file held to the renderer (nothing when it was not valid, or when `gpu` is
  // given and the programs were saved on another device). The file must outlive the GPU made
  // with log().
  void load_into(pl_renderer_t* renderer, const pl_gpu_t* gpu);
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

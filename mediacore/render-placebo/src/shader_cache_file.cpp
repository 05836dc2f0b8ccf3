#include "zandrel/render_placebo/shader_cache_file.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libplacebo/log.h>
#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>
#include <string_view>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace zandrel::render_placebo {
namespace {
namespace shader_cache_detail {

// Framing of pl_renderer_save in libplacebo 4.208: "PLDP", version 1, a program count, then per
// program its signature, byte length and bytes. A Vulkan program is "PLVK", version 4, a hash,
// four blob lengths and the blobs; the last blob is the driver's VkPipelineCache data.
constexpr std::string_view kDispatchMagic = "PLDP";
constexpr uint32_t kDispatchVersion = 1;
constexpr size_t kDispatchHeader = 12;
constexpr size_t kProgramHeader = 16;
constexpr std::string_view kVulkanMagic = "PLVK";
constexpr uint32_t kVulkanVersion = 4;
constexpr size_t kVulkanHeader = 48;
constexpr size_t kPipelineCacheHeader = 32;  // VkPipelineCacheHeaderVersionOne
constexpr uint32_t kPipelineCacheVersionOne = 1;
constexpr std::string_view kReuseMessage = "Re-using cached program with signature";

uint32_t u32_at(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

uint64_t u64_at(std::span<const uint8_t> b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

bool magic_at(std::span<const uint8_t> b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

// The blobs of one Vulkan program, or none when they do not exactly fill it.
std::optional<std::array<std::span<const uint8_t>, 4>> program_blobs(std::span<const uint8_t> p) {
  if (p.size() < kVulkanHeader || !magic_at(p, kVulkanMagic) || u32_at(p, 4) != kVulkanVersion) return std::nullopt;
  std::array<std::span<const uint8_t>, 4> blobs;
  size_t at = kVulkanHeader;
  for (size_t i = 0; i < blobs.size(); ++i) {
    const uint64_t len = u64_at(p, 16 + 8 * i);
    if (len > p.size() - at) return std::nullopt;
    blobs[i] = p.subspan(at, static_cast<size_t>(len));
    at += static_cast<size_t>(len);
  }
  if (at != p.size()) return std::nullopt;
  return blobs;
}

// Calls `each` with every program of well-framed data; false for bad framing.
template <typename Each>
bool walk_programs(std::span<const uint8_t> data, Each&& each) {
  if (data.size() < kDispatchHeader || !magic_at(data, kDispatchMagic) || u32_at(data, 4) != kDispatchVersion)
    return false;
  const uint32_t count = u32_at(data, 8);
  size_t at = kDispatchHeader;
  for (uint32_t i = 0; i < count; ++i) {
    if (data.size() - at < kProgramHeader) return false;
    const uint64_t len = u64_at(data, at + 8);
    at += kProgramHeader;
    if (len > data.size() - at) return false;
    const auto program = data.subspan(at, static_cast<size_t>(len));
    const auto blobs = program_blobs(program);
    if (!blobs || !each(*blobs)) return false;
    at += static_cast<size_t>(len);
  }
  return at == data.size();
}

void store_le64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The whole file when it is a regular file of an acceptable length; a link, a FIFO or a device
// is not opened or read.
std::vector<uint8_t> read_bounded(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<uint8_t> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= kShaderCacheMinBytes &&
      static_cast<uint64_t>(st.st_size) <= kShaderCacheMaxBytes) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got != bytes.size()) bytes.clear();  // changed under us: start empty
  }
  ::close(fd);
  return bytes;
}

// The folder "shaders", 0700 and really a folder of ours (not a link to elsewhere).
bool prepare_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace shader_cache_detail
}  // namespace

struct ShaderCacheFile::State {
  std::string path;
  const pl_log_t* base_log = nullptr;
  pl_log counting_log = nullptr;
  std::vector<uint8_t> file;         // the checked file, trailer included
  std::span<const uint8_t> payload;  // inside `file`
  std::vector<uint8_t> handed;       // what the renderer was given (compared at save)
  uint32_t loaded = 0;
  std::atomic<uint64_t> hits{0};

  ~State() { pl_log_destroy(&counting_log); }

  static void on_message(void* priv, pl_log_level level, const char* msg) {
    auto* s = static_cast<State*>(priv);
    if (level == PL_LOG_DEBUG && msg && std::string_view(msg).starts_with(shader_cache_detail::kReuseMessage))
      s->hits.fetch_add(1, std::memory_order_relaxed);
    const pl_log_t* base = s->base_log;
    if (base && base->params.log_cb && base->params.log_level >= level)
      base->params.log_cb(base->params.log_priv, level, msg);
  }
};

uint64_t fnv1a64(std::span<const uint8_t> bytes, uint64_t hash) {
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::optional<uint32_t> shader_cache_program_count(std::span<const uint8_t> data) {
  if (!shader_cache_detail::walk_programs(data, [](const auto&) { return true; })) return std::nullopt;
  return shader_cache_detail::u32_at(data, 8);
}

std::optional<std::span<const uint8_t>> shader_cache_payload(std::span<const uint8_t> file) {
  if (file.size() < kShaderCacheMinBytes || file.size() > kShaderCacheMaxBytes) return std::nullopt;
  const auto payload = file.first(file.size() - 8);
  if (shader_cache_detail::u64_at(file, payload.size()) != fnv1a64(payload)) return std::nullopt;
  if (!shader_cache_program_count(payload)) return std::nullopt;
  return payload;
}

bool shader_cache_matches_device(std::span<const uint8_t> data, const PipelineCacheIdentity& device) {
  namespace d = shader_cache_detail;
  return d::walk_programs(data, [&](const std::array<std::span<const uint8_t>, 4>& blobs) {
    const auto cache = blobs[3];
    if (cache.empty()) return true;
    if (cache.size() < d::kPipelineCacheHeader) return false;
    const uint32_t header_size = d::u32_at(cache, 0);
    if (header_size < d::kPipelineCacheHeader || header_size > cache.size()) return false;
    return d::u32_at(cache, 4) == d::kPipelineCacheVersionOne && d::u32_at(cache, 8) == device.vendor_id &&
           d::u32_at(cache, 12) == device.device_id &&
           std::memcmp(cache.data() + 16, device.uuid.data(), device.uuid.size()) == 0;
  });
}

bool shader_cache_matches_gpu(std::span<const uint8_t> data, const pl_gpu_t* gpu) {
  if (!gpu) return false;
  pl_vulkan vk = pl_vulkan_get(gpu);
  if (!vk) return true;
  VkPhysicalDeviceProperties props{};
  vkGetPhysicalDeviceProperties(vk->phys_device, &props);
  PipelineCacheIdentity device{props.vendorID, props.deviceID, {}};
  static_assert(sizeof props.pipelineCacheUUID == std::tuple_size_v<decltype(device.uuid)>);
  std::memcpy(device.uuid.data(), props.pipelineCacheUUID, device.uuid.size());
  return shader_cache_matches_device(data, device);
}

bool write_shader_cache_file(const std::string& path, std::span<const uint8_t> data) {
  namespace d = shader_cache_detail;
  if (path.empty() || data.size() > kShaderCacheMaxBytes - 8) return false;
  static std::atomic<uint32_t> counter{0};
  const std::string tmp = path + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  uint8_t trailer[8];
  d::store_le64(trailer, fnv1a64(data));
  bool ok = d::write_all(fd, data.data(), data.size()) && d::write_all(fd, trailer, sizeof trailer) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename itself is made durable with the folder.
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

std::unique_ptr<ShaderCacheFile> ShaderCacheFile::open(const std::optional<std::string>& cache_dir,
                                                       const char* file_name, const pl_log_t* base_log) {
  namespace d = shader_cache_detail;
  if (!cache_dir || cache_dir->empty() || !file_name || !*file_name) return nullptr;
  if (cache_dir->find('\0') != std::string::npos) return nullptr;
  struct stat st {};
  if (::stat(cache_dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  const std::string folder = *cache_dir + "/shaders";
  if (!d::prepare_folder(folder)) return nullptr;

  auto s = std::make_unique<State>();
  s->path = folder + "/" + file_name;
  s->base_log = base_log;
  s->file = d::read_bounded(s->path);
  if (const auto payload = shader_cache_payload(s->file)) {
    s->payload = *payload;
    s->loaded = *shader_cache_program_count(*payload);
  } else {
    s->file.clear();
  }
  if (s->loaded > 0) {
    pl_log_params params{};
    params.log_cb = &State::on_message;
    params.log_priv = s.get();
    params.log_level = PL_LOG_DEBUG;
    s->counting_log = pl_log_create(PL_API_VER, &params);
  }
  return std::unique_ptr<ShaderCacheFile>(new ShaderCacheFile(std::move(s)));
}

ShaderCacheFile::ShaderCacheFile(std::unique_ptr<State> state) : s_(std::move(state)) {}
ShaderCacheFile::~ShaderCacheFile() = default;

const pl_log_t* ShaderCacheFile::log() const { return s_->counting_log ? s_->counting_log : s_->base_log; }

void ShaderCacheFile::load_into(pl_renderer_t* renderer, const pl_gpu_t* gpu) {
  if (!renderer || s_->payload.empty()) return;
  if (!shader_cache_matches_gpu(s_->payload, gpu)) {
    // Saved on another device: start empty, and the next save replaces it.
    s_->payload = {};
    s_->file.clear();
    s_->loaded = 0;
    return;
  }
  s_->handed.assign(s_->payload.begin(), s_->payload.end());
  pl_renderer_load(renderer, s_->handed.data());
}

void ShaderCacheFile::lower_log_level() {
  if (!s_->counting_log) return;
  pl_log_level_update(s_->counting_log, s_->base_log ? s_->base_log->params.log_level : PL_LOG_INFO);
}

std::pair<uint32_t, uint64_t> ShaderCacheFile::statistics() const {
  return {s_->loaded, s_->hits.load(std::memory_order_relaxed)};
}

void ShaderCacheFile::save_from(pl_renderer_t* renderer) {
  if (!renderer) return;
  const size_t n = pl_renderer_save(renderer, nullptr);
  if (n == 0 || n > kShaderCacheMaxBytes - 8) return;
  std::vector<uint8_t> data(n);
  if (pl_renderer_save(renderer, data.data()) != n) return;
  if (data == s_->handed) return;
  // Only what the next start would accept is written.
  const auto count = shader_cache_program_count(data);
  if (!count || *count == 0) return;
  if (write_shader_cache_file(s_->path, data)) s_->handed = std::move(data);
}

const std::string& ShaderCacheFile::path() const { return s_->path; }

}  // namespace zandrel::render_placebo

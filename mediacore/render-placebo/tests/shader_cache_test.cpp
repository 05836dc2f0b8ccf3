// Shader cache files with a real renderer on a headless lavapipe device: what a cold start
// writes, what a warm start reuses, and how damaged, foreign or unwritable files are handled.

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <libplacebo/log.h>
#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/temp_dir.h"
#include "platform/gpu_drain.h"
#include "saved_shader_cache.h"
#include "zandrel/platform_linux/gpu_binding.h"
#include "zandrel/platform_linux/placebo_log.h"
#include "zandrel/render_placebo/shader_cache_file.h"

namespace zr = zandrel::render_placebo;
namespace zp = zandrel::platform_linux;
namespace fs = std::filesystem;
using namespace zandrel::render_placebo::saved_cache;

namespace {

Bytes read_bytes(const fs::path& p) {
  const std::string s = testing_support::readFile(p);
  return Bytes(s.begin(), s.end());
}

void write_bytes(const fs::path& p, const Bytes& b) { testing_support::writeFile(p, std::string(b.begin(), b.end())); }

TEST(ShaderCachePayload, WholeFileChecks) {
  const Bytes good = saved_data({{8, 12, 0, 32}, {4, 0, 0, 0}});
  struct Case {
    const char* name;
    std::function<Bytes()> file;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"two programs", [&] { return with_trailer(good); }, true},
      {"no programs", [] { return with_trailer(saved_data({})); }, true},
      {"eight bytes", [] { return Bytes(8, 0); }, false},
      {"one byte under a right trailer", [] { return with_trailer({0x42}); }, false},
      {"flipped byte",
       [&] {
         auto f = with_trailer(good);
         f[30] ^= 1;
         return f;
       },
       false},
      {"flipped trailer",
       [&] {
         auto f = with_trailer(good);
         f.back() ^= 0x80;
         return f;
       },
       false},
      {"truncated",
       [&] {
         auto f = with_trailer(good);
         f.resize(f.size() - 20);
         return f;
       },
       false},
      {"trailing bytes after the programs",
       [&] {
         auto d = good;
         d.push_back(0);
         return with_trailer(d);
       },
       false},
      {"program past the end",
       [&] {
         auto d = good;
         put_u64(d, 20, get_u64(d, 20) + 1000);
         return with_trailer(d);
       },
       false},
      {"huge program length",
       [&] {
         auto d = good;
         put_u64(d, 20, ~0ULL);
         return with_trailer(d);
       },
       false},
      {"more programs than present",
       [&] {
         auto d = good;
         put_u32(d, 8, 3);
         return with_trailer(d);
       },
       false},
      {"version 2",
       [&] {
         auto d = good;
         put_u32(d, 4, 2);
         return with_trailer(d);
       },
       false},
      {"other magic",
       [&] {
         auto d = good;
         d[0] = 'X';
         return with_trailer(d);
       },
       false},
      {"program version",
       [&] {
         auto d = good;
         put_u32(d, 32, 5);
         return with_trailer(d);
       },
       false},
      {"blob past its program",
       [&] {
         auto d = good;
         put_u64(d, 12 + 16 + 16, 9);
         return with_trailer(d);
       },
       false},
      {"blob length overflowing",
       [&] {
         auto d = good;
         put_u64(d, 12 + 16 + 16, ~0ULL - 3);
         return with_trailer(d);
       },
       false},
  };
  for (const auto& c : cases) {
    const Bytes f = c.file();
    const auto payload = zr::shader_cache_payload(f);
    EXPECT_EQ(payload.has_value(), c.valid) << c.name;
    if (payload) {
      EXPECT_EQ(payload->size(), f.size() - 8) << c.name;
    }
  }
  EXPECT_EQ(zr::shader_cache_program_count(good), 2u);
  Bytes too_big(zr::kShaderCacheMaxBytes + 1, 0);
  EXPECT_FALSE(zr::shader_cache_payload(too_big));
}

TEST(ShaderCacheFnv, PublishedVectors) {
  const std::string a = "a", foobar = "foobar";
  EXPECT_EQ(zr::fnv1a64({}), 0xcbf29ce484222325ULL);
  EXPECT_EQ(zr::fnv1a64({reinterpret_cast<const uint8_t*>(a.data()), a.size()}), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(zr::fnv1a64({reinterpret_cast<const uint8_t*>(foobar.data()), foobar.size()}), 0x85944171f73967e8ULL);
}

TEST(ShaderCacheOpen, PlacesWithoutACacheAndFilesThatAreNotRegular) {
  testing_support::TempDir dir("shader-cache");
  EXPECT_EQ(zr::ShaderCacheFile::open(std::nullopt, zr::kLiveShaderCacheName, nullptr), nullptr);
  EXPECT_EQ(zr::ShaderCacheFile::open((dir / "missing").string(), zr::kLiveShaderCacheName, nullptr), nullptr);
  testing_support::writeFile(dir / "plain", "x");
  EXPECT_EQ(zr::ShaderCacheFile::open((dir / "plain").string(), zr::kLiveShaderCacheName, nullptr), nullptr);
  EXPECT_EQ(zr::ShaderCacheFile::open(dir.path().string() + std::string("\0x", 2), zr::kLiveShaderCacheName, nullptr),
            nullptr);

  // A "shaders" link to another folder is not followed.
  testing_support::TempDir elsewhere("shader-cache-elsewhere");
  testing_support::TempDir linked("shader-cache-linked");
  fs::create_directory_symlink(elsewhere.path(), linked / "shaders");
  EXPECT_EQ(zr::ShaderCacheFile::open(linked.path().string(), zr::kLiveShaderCacheName, nullptr), nullptr);

  // The folder is made 0700, and tightened when it was looser.
  auto file = zr::ShaderCacheFile::open(dir.path().string(), zr::kHeadlessShaderCacheName, nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path(), (dir / "shaders" / "libplacebo-headless.cache").string());
  EXPECT_EQ(fs::status(dir / "shaders").permissions(), fs::perms::owner_all);
  file.reset();
  fs::permissions(dir / "shaders", fs::perms::all);
  ASSERT_NE(zr::ShaderCacheFile::open(dir.path().string(), zr::kLiveShaderCacheName, nullptr), nullptr);
  EXPECT_EQ(fs::status(dir / "shaders").permissions(), fs::perms::owner_all);

  // A valid file behind a link, and a FIFO (which must not block the open), count as no file.
  const Bytes valid = with_trailer(saved_data({{8, 12, 0, 0}}));
  write_bytes(elsewhere / "target.cache", valid);
  fs::create_symlink(elsewhere / "target.cache", dir / "shaders" / zr::kLiveShaderCacheName);
  auto via_link = zr::ShaderCacheFile::open(dir.path().string(), zr::kLiveShaderCacheName, nullptr);
  ASSERT_NE(via_link, nullptr);
  EXPECT_EQ(via_link->statistics().first, 0u);
  ASSERT_EQ(::mkfifo((dir / "shaders" / zr::kHeadlessShaderCacheName).c_str(), 0600), 0);
  auto fifo = zr::ShaderCacheFile::open(dir.path().string(), zr::kHeadlessShaderCacheName, nullptr);
  ASSERT_NE(fifo, nullptr);
  EXPECT_EQ(fifo->statistics().first, 0u);

  // The same bytes as a regular file are taken.
  fs::remove(dir / "shaders" / zr::kLiveShaderCacheName);
  write_bytes(dir / "shaders" / zr::kLiveShaderCacheName, valid);
  auto direct = zr::ShaderCacheFile::open(dir.path().string(), zr::kLiveShaderCacheName, nullptr);
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->statistics().first, 1u);
  EXPECT_NE(direct->log(), nullptr);  // the counting log
}

// ---- with a renderer ---------------------------------------------------------------------

struct RunResult {
  Bytes pixels;
  uint32_t loaded = 0;
  uint64_t hits = 0;
  Bytes saved;  // what the renderer held at the end
};

// One renderer's life as the renderers live it: open, GPU with the file's log, load, one fast
// render of a small picture, lower the log, save before the renderer goes.
RunResult run_renderer(
    const fs::path& cache_dir, const std::function<void(zr::ShaderCacheFile&, pl_renderer)>& save =
                                   [](zr::ShaderCacheFile& f, pl_renderer r) { f.save_from(r); }) {
  RunResult out;
  pl_log base = zp::create_placebo_log();
  auto file = zr::ShaderCacheFile::open(cache_dir.string(), zr::kLiveShaderCacheName, base);
  EXPECT_NE(file, nullptr);
  if (!file) return out;
  {
    auto gpu_binding = zp::GpuBinding::create(file->log(), nullptr);
    EXPECT_NE(gpu_binding, nullptr);
    if (!gpu_binding) return out;
    pl_gpu gpu = gpu_binding->gpu();
    pl_renderer rr = pl_renderer_create(file->log(), gpu);
    file->load_into(rr, gpu);

    pl_fmt fmt = pl_find_named_fmt(gpu, "rgba8");
    pl_tex_params tp{};
    tp.w = 32;
    tp.h = 24;
    tp.format = fmt;
    tp.sampleable = true;
    tp.renderable = true;
    tp.host_writable = true;
    tp.host_readable = true;
    pl_tex src = pl_tex_create(gpu, &tp);
    pl_tex dst = pl_tex_create(gpu, &tp);
    Bytes px(32 * 24 * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7);
    pl_tex_transfer_params up{};
    up.tex = src;
    up.ptr = px.data();
    EXPECT_TRUE(pl_tex_upload(gpu, &up));
    pl_frame image{};
    image.num_planes = 1;
    image.planes[0].texture = src;
    image.planes[0].components = 4;
    for (int i = 0; i < 4; ++i) image.planes[0].component_mapping[i] = i;
    image.repr = pl_color_repr_rgb;
    image.color = pl_color_space_srgb;
    pl_frame target = image;
    target.planes[0].texture = dst;
    EXPECT_TRUE(pl_render_image(rr, &image, &target, &pl_render_fast_params));
    velmora::platform::drain_gpu_queue(gpu);  // as the renderers do: lavapipe's early signals
    out.pixels.resize(px.size());
    pl_tex_transfer_params down{};
    down.tex = dst;
    down.ptr = out.pixels.data();
    EXPECT_TRUE(pl_tex_download(gpu, &down));
    file->lower_log_level();
    std::tie(out.loaded, out.hits) = file->statistics();

    out.saved.resize(pl_renderer_save(rr, nullptr));
    pl_renderer_save(rr, out.saved.data());
    save(*file, rr);
    pl_tex_destroy(gpu, &src);
    pl_tex_destroy(gpu, &dst);
    pl_renderer_destroy(&rr);
  }
  file.reset();
  pl_log_destroy(&base);
  return out;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> leftover_temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".tmp") names.push_back(e.path().filename().string());
  return names;
}

class ShaderCacheRuns : public ::testing::Test {
 protected:
  fs::path file_path() const { return dir_ / "shaders" / zr::kLiveShaderCacheName; }
  testing_support::TempDir dir_{"shader-cache-runs"};
};

TEST_F(ShaderCacheRuns, ColdRunWritesWarmRunReusesWithoutWriting) {
  const RunResult cold = run_renderer(dir_.path());
  ASSERT_FALSE(cold.pixels.empty());
  EXPECT_EQ(cold.loaded, 0u);
  EXPECT_EQ(cold.hits, 0u);
  const Bytes file = read_bytes(file_path());
  const auto payload = zr::shader_cache_payload(file);
  ASSERT_TRUE(payload);
  EXPECT_EQ(Bytes(payload->begin(), payload->end()), cold.saved);
  EXPECT_EQ(fs::status(file_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const ino_t written = inode_of(file_path());

  const RunResult warm = run_renderer(dir_.path());
  EXPECT_EQ(warm.loaded, zr::shader_cache_program_count(*payload).value());
  EXPECT_GT(warm.loaded, 0u);
  EXPECT_GT(warm.hits, 0u);
  EXPECT_EQ(warm.pixels, cold.pixels);
  EXPECT_EQ(inode_of(file_path()), written);  // not replaced
  EXPECT_EQ(read_bytes(file_path()), file);
  EXPECT_TRUE(leftover_temporaries(dir_ / "shaders").empty());
}

// Offsets of each program's pipeline-cache blob in saved data.
std::vector<size_t> pipeline_cache_offsets(const Bytes& d) {
  std::vector<size_t> at;
  size_t p = 12;
  for (uint32_t i = 0; i < get_u32(d, 8); ++i) {
    const size_t len = get_u64(d, p + 8);
    const size_t prog = p + 16;
    size_t blob = prog + 48;
    for (int k = 0; k < 3; ++k) blob += get_u64(d, prog + 16 + 8 * k);
    if (get_u64(d, prog + 40) >= 32) at.push_back(blob);
    p = prog + len;
  }
  return at;
}

TEST_F(ShaderCacheRuns, DamagedOrForeignFilesAreTreatedAsEmptyAndRewritten) {
  const RunResult cold = run_renderer(dir_.path());
  const Bytes good = read_bytes(file_path());
  ASSERT_TRUE(zr::shader_cache_payload(good));
  const Bytes data(good.begin(), good.end() - 8);
  ASSERT_FALSE(pipeline_cache_offsets(data).empty()) << "lavapipe saves a pipeline cache header per program";

  struct Case {
    const char* name;
    std::function<Bytes()> file;
  };
  const std::vector<Case> cases = {
      {"8 bytes", [&] { return Bytes(good.begin(), good.begin() + 8); }},
      {"flipped byte",
       [&] {
         auto f = good;
         f[f.size() / 2] ^= 0x10;
         return f;
       }},
      {"truncated", [&] { return Bytes(good.begin(), good.end() - 100); }},
      {"entry past the end",
       [&] {
         auto d = data;
         put_u64(d, 20, get_u64(d, 20) + 64);
         return with_trailer(d);
       }},
      {"version 2",
       [&] {
         auto d = data;
         put_u32(d, 4, 2);
         return with_trailer(d);
       }},
      {"another driver's ids",
       [&] {
         auto d = data;
         for (size_t at : pipeline_cache_offsets(d)) put_u32(d, at + 8, get_u32(d, at + 8) ^ 0xffff);  // vendorID
         return with_trailer(d);
       }},
      {"another device's cache UUID",
       [&] {
         auto d = data;
         for (size_t at : pipeline_cache_offsets(d)) d[at + 16] ^= 1;
         return with_trailer(d);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file_path(), c.file());
    const ino_t damaged = inode_of(file_path());
    const RunResult r = run_renderer(dir_.path());
    EXPECT_EQ(r.loaded, 0u);
    EXPECT_EQ(r.hits, 0u);
    EXPECT_EQ(r.pixels, cold.pixels);
    EXPECT_NE(inode_of(file_path()), damaged);
    EXPECT_EQ(read_bytes(file_path()), good);
    EXPECT_TRUE(leftover_temporaries(dir_ / "shaders").empty());
  }
}

// A save that fails keeps the old file and leaves no temporary file.
TEST_F(ShaderCacheRuns, FailedSavesKeepTheOldFile) {
  const RunResult cold = run_renderer(dir_.path());
  const Bytes good = read_bytes(file_path());
  ASSERT_TRUE(zr::shader_cache_payload(good));
  // An older, smaller but valid file, so every save below has something new to write.
  const Bytes old = with_trailer(saved_data({{8, 12, 0, 0}}));

  {
    SCOPED_TRACE("file size limit");
    write_bytes(file_path(), old);
    const RunResult r = run_renderer(dir_.path(), [&](zr::ShaderCacheFile& f, pl_renderer rr) {
      struct rlimit saved {};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
      auto* previous = std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit small = saved;
      small.rlim_cur = 1024;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      f.save_from(rr);
      ::setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, previous);
    });
    EXPECT_EQ(read_bytes(file_path()), old);
    EXPECT_TRUE(leftover_temporaries(dir_ / "shaders").empty());
  }
  {
    SCOPED_TRACE("folder not writable for the saving user");
    write_bytes(file_path(), old);
    const Bytes data(good.begin(), good.end() - 8);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    const bool root = ::geteuid() == 0;
    if (child == 0) {
      // Root writes anywhere: it saves as another user. Anyone else loses the folder's write bit.
      const bool dropped = root ? ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                                      ::setresuid(65534, 65534, 65534) == 0
                                : ::chmod((dir_ / "shaders").c_str(), 0500) == 0;
      if (!dropped) ::_exit(3);
      ::_exit(zr::write_shader_cache_file(file_path().string(), data) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!root) ::chmod((dir_ / "shaders").c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_bytes(file_path()), old);
    EXPECT_TRUE(leftover_temporaries(dir_ / "shaders").empty());
    // The same save by the folder's owner goes through.
    EXPECT_TRUE(zr::write_shader_cache_file(file_path().string(), data));
    EXPECT_EQ(read_bytes(file_path()), good);
  }
}

}  // namespace

// The host's shaders on a real renderer (headless lavapipe, 8x8 pictures drawn into a
// host-readable texture and read back): which shaders are refused at parse time and reported
// once with libplacebo's first error, which fail on the GPU and drop out alone while the others
// keep drawing, and how a new list reuses, replaces or refuses the table.

#include "user_shaders.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <libplacebo/renderer.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/gpu_drain.h"
#include "x11_test_window.h"
#include "zandrel/platform_linux/gpu_binding.h"
#include "zandrel/platform_linux/placebo_log.h"
#include "zandrel/platform_linux/window_surface.h"
#include "zandrel/render_placebo/placebo_live_renderer.h"
#include "zandrel/render_placebo/renderer_settings.h"
#include "zandrel/shared/library_log.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {
namespace user_shaders_test {

using namespace zandrel::render_placebo;
namespace zp = zandrel::platform_linux;
namespace ll = zandrel::library_log;
using zandrel::player_core::CustomShaderFailure;
using zandrel::player_core::UserShader;
using ShaderList = std::shared_ptr<const std::vector<UserShader>>;

constexpr int kSide = 8;
constexpr std::array<uint8_t, 4> kSource = {0x20, 0x80, 0xc0, 0xff};
// Never appears in the log: every shader the tests hand in carries it.
constexpr const char* kMarker = "qx7-shader-body-marker";

std::string hook_text(const std::string& body, const std::string& headers = "") {
  return "//!HOOK MAIN\n//!BIND HOOKED\n" + headers + "// " + kMarker + "\nvec4 hook() {\n" + body + "\n}\n";
}
// Adds 4/255 to red: n of them in a row show as n steps.
const std::string kAddRed = hook_text("vec4 c = HOOKED_tex(HOOKED_pos); return vec4(c.r + 4.0 / 255.0, c.gba);");
const std::string kInvert = hook_text("vec4 c = HOOKED_tex(HOOKED_pos); return vec4(vec3(1.0) - c.rgb, c.a);");
const std::string kGlslError = hook_text("return no_such_function(HOOKED_pos);");
const std::string kWideScratch = hook_text("return HOOKED_tex(HOOKED_pos);", "//!WIDTH HOOKED.w 300 *\n");

// kAddRed padded by a comment line to `size` bytes.
std::string padded_add_red(size_t size) { return kAddRed + "//" + std::string(size - kAddRed.size() - 3, 'x') + "\n"; }

UserShader shader(uint64_t id, std::string source, bool enabled = true) {
  return UserShader{id, "shader-" + std::to_string(id) + ".glsl", std::move(source), enabled};
}
ShaderList list(std::vector<UserShader> shaders) {
  return std::make_shared<const std::vector<UserShader>>(std::move(shaders));
}

std::string parsed_text(uint64_t id, const std::string& source) {
  return "// Zandrel shader " + std::to_string(id) + "\n" + source;
}

CustomShaderFailure parse_failure(uint64_t id) {
  CustomShaderFailure f;
  f.shader_id = id;
  f.message = "shader-" + std::to_string(id) + ".glsl";
  return f;
}
CustomShaderFailure runtime_failure(uint64_t id, const std::string& source) {
  CustomShaderFailure f = parse_failure(id);
  f.failure_kind_2 = true;
  f.failure_kind_not_1 = true;
  f.value = shader_text_signature(parsed_text(id, source));
  return f;
}

std::string describe(const std::vector<CustomShaderFailure>& failures) {
  std::string s;
  for (const auto& f : failures)
    s += "{" + std::to_string(f.shader_id) + " '" + f.message + "' " + (f.failure_kind_2 ? "runtime " : "parse ") +
         std::to_string(f.value) + "} ";
  return s;
}

class Recorder : public ll::Subscriber {
 public:
  ll::Level max_level() const override { return ll::Level::Trace; }
  void on_record(const ll::Record& r) override {
    std::lock_guard lock(m_);
    records_.push_back(r);
  }
  std::vector<ll::Record> take() {
    std::lock_guard lock(m_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex m_;
  std::vector<ll::Record> records_;
};

std::string field(const ll::Record& r, const std::string& name) {
  for (const auto& f : r.fields)
    if (f.name == name) return f.value;
  return "<none>";
}

// One headless device, renderer and pair of 8x8 RGBA textures; each draw runs the table's hooks
// over a solid picture and reads the target back.
class Rig {
 public:
  Rig() {
    gpu_binding_ = zp::GpuBinding::create(nullptr, nullptr);
    if (!gpu_binding_) return;
    gpu_ = gpu_binding_->gpu();
    renderer_ = pl_renderer_create(gpu_->log, gpu_);
    pl_tex_params tp{};
    tp.w = kSide;
    tp.h = kSide;
    tp.format = pl_find_named_fmt(gpu_, "rgba8");
    tp.sampleable = true;
    tp.renderable = true;
    tp.host_writable = true;
    tp.host_readable = true;
    src_ = pl_tex_create(gpu_, &tp);
    dst_ = pl_tex_create(gpu_, &tp);
    std::vector<uint8_t> px(kSide * kSide * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = kSource[i % 4];
    pl_tex_transfer_params up{};
    up.tex = src_;
    up.ptr = px.data();
    if (!src_ || !dst_ || !pl_tex_upload(gpu_, &up)) gpu_ = nullptr;
  }
  ~Rig() {
    if (gpu_binding_) {
      pl_gpu gpu = gpu_binding_->gpu();
      velmora::platform::drain_gpu_queue(gpu);
      pl_tex_destroy(gpu, &src_);
      pl_tex_destroy(gpu, &dst_);
      pl_renderer_destroy(&renderer_);
    }
  }
  bool ok() const { return gpu_ != nullptr && renderer_ != nullptr; }
  pl_gpu gpu() const { return gpu_; }

  // The picture's first pixel after one render with the table's hooks, and whether the table
  // disabled a shader after it.
  struct Drawn {
    std::array<uint8_t, 4> pixel{};
    bool disabled_now = false;
    size_t hooks = 0;
  };
  Drawn draw(UserShaderTable& table, HookRunLog& log) {
    Drawn out;
    std::vector<const pl_hook*> hooks;
    table.set_frame_size(kSide * kSide, kSide * kSide);
    table.append_hooks(hooks);
    out.hooks = hooks.size();
    log.reset();
    pl_render_params params = pl_render_fast_params;
    params.hooks = hooks.data();
    params.num_hooks = static_cast<int>(hooks.size());
    pl_frame image{};
    image.num_planes = 1;
    image.planes[0].texture = src_;
    image.planes[0].components = 4;
    for (int i = 0; i < 4; ++i) image.planes[0].component_mapping[i] = i;
    image.repr = pl_color_repr_rgb;
    image.color = pl_color_space_srgb;
    pl_frame target = image;
    target.planes[0].texture = dst_;
    EXPECT_TRUE(pl_render_image(renderer_, &image, &target, &params));
    velmora::platform::drain_gpu_queue(gpu_);  // as the renderers do: lavapipe's early signals
    std::vector<uint8_t> px(kSide * kSide * 4);
    pl_tex_transfer_params down{};
    down.tex = dst_;
    down.ptr = px.data();
    EXPECT_TRUE(pl_tex_download(gpu_, &down));
    std::copy_n(px.begin(), 4, out.pixel.begin());
    out.disabled_now = table.after_render();
    return out;
  }

 private:
  std::unique_ptr<zp::GpuBinding> gpu_binding_;
  pl_gpu gpu_ = nullptr;
  pl_renderer renderer_ = nullptr;
  pl_tex src_ = nullptr;
  pl_tex dst_ = nullptr;
};

// The source after `red_steps` of kAddRed, optionally inverted after them.
std::array<uint8_t, 4> expected_pixel(int red_steps, bool inverted = false) {
  std::array<uint8_t, 4> p = kSource;
  p[0] = static_cast<uint8_t>(p[0] + 4 * red_steps);
  if (inverted)
    for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(255 - p[i]);
  return p;
}

::testing::AssertionResult near_pixel(const std::array<uint8_t, 4>& got, const std::array<uint8_t, 4>& want) {
  for (size_t i = 0; i < 4; ++i)
    if (std::abs(int(got[i]) - int(want[i])) > 1)
      return ::testing::AssertionFailure() << "channel " << i << ": got " << int(got[i]) << ", want " << int(want[i]);
  return ::testing::AssertionSuccess();
}

class UserShaders : public ::testing::Test {
 protected:
  // One device for the whole suite: each takes a while to start on a software rasteriser.
  static void SetUpTestSuite() { rig_ = std::make_unique<Rig>(); }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    ll::set_subscriber(recorder_);
    ASSERT_TRUE(rig_->ok()) << "no headless Vulkan device";
    table_ = std::make_unique<UserShaderTable>(rig_->gpu(), &run_log_);
  }
  void TearDown() override {
    table_.reset();
    parse_logs();
    ll::set_subscriber(nullptr);
  }
  // The records of parse failures logged since the last call; no record carries shader text.
  std::vector<ll::Record> parse_logs() {
    std::vector<ll::Record> out;
    for (auto& r : recorder_->take()) {
      EXPECT_EQ(r.message.find(kMarker), std::string::npos) << r.target << ": shader text in the log";
      for (const auto& f : r.fields) EXPECT_EQ(f.value.find(kMarker), std::string::npos) << r.target << " " << f.name;
      if (r.message == "user shader did not parse") out.push_back(r);
    }
    return out;
  }
  Rig::Drawn draw() { return rig_->draw(*table_, run_log_); }

  static inline std::unique_ptr<Rig> rig_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  HookRunLog run_log_;
  std::unique_ptr<UserShaderTable> table_;
};

TEST(ShaderResourceScan, DeclaredTexturesAndBuffersAreSummedWithoutOverflow) {
  constexpr uint64_t kUnbounded = UINT64_MAX;
  struct Case {
    const char* name;
    std::string text;
    uint64_t bytes;
    std::array<uint64_t, 3> widest;
  };
  const std::vector<Case> cases = {
      {"no resources", kAddRed, 0, {}},
      {"rgba8 2x3", "//!TEXTURE t\n//!SIZE 2 3\n//!FORMAT rgba8\n00\n", 24, {0, 3, 0}},
      {"rgba16f 1D", "//!TEXTURE t\n//!SIZE 5\n//!FORMAT rgba16f\n", 40, {5, 0, 0}},
      {"rgb10a2 3D", "//!TEXTURE t\n//!SIZE 2 2 2\n//!FORMAT rgb10a2\n", 32, {0, 0, 2}},
      {"unknown format counts 16 a texel", "//!TEXTURE t\n//!SIZE 2 2\n//!FORMAT weird\n", 64, {0, 2, 0}},
      {"two textures summed",
       "//!TEXTURE a\n//!SIZE 4 4\n//!FORMAT r8\nff\n//!TEXTURE b\n//!SIZE 4 4\n//!FORMAT r32f\n",
       16 + 64,
       {0, 4, 0}},
      {"buffer variables", "//!BUFFER b\n//!VAR float x\n//!VAR vec3 y[4]\n//!VAR mat4 m\n", 4 + 64 + 64, {}},
      {"side past int's range", "//!TEXTURE t\n//!SIZE 16384 16384\n//!FORMAT rgba32f\n", 4ULL << 30, {0, 16384, 0}},
      {"products saturate",
       "//!TEXTURE t\n//!SIZE 4294967296 4294967296 4294967296\n//!FORMAT rgba8\n",
       kUnbounded,
       {0, 0, 4294967296ULL}},
      {"hex side is unbounded", "//!TEXTURE t\n//!SIZE 0x10 1\n//!FORMAT r8\n", kUnbounded, {0, kUnbounded, 0}},
      {"negative array is unbounded", "//!BUFFER b\n//!VAR float x[-1]\n", kUnbounded, {}},
      {"huge buffer array", "//!BUFFER b\n//!VAR vec4 x[100000000]\n", 1600000000ULL, {}},
      {"sizes of a hook section do not count", "//!HOOK MAIN\n//!SIZE 99 99\n", 0, {}},
      {"CRLF and indentation", "  //!TEXTURE t\r\n\t//!SIZE  3   1 \r\n//!FORMAT rg8\r\n", 6, {0, 3, 0}},
  };
  for (const Case& c : cases) {
    const ShaderResourceScan scan = scan_shader_resources(c.text);
    EXPECT_EQ(scan.bytes, c.bytes) << c.name;
    EXPECT_EQ(scan.widest, c.widest) << c.name;
    EXPECT_EQ(shader_resource_bytes(c.text), c.bytes) << c.name;
  }
}

// Also: the listing libplacebo writes of a shader that failed to compile is not passed on.
TEST(PlaceboErrorCapture, KeepsTheFirstErrorOfItsOwnThread) {
  {
    zp::PlaceboErrorCapture outer;
    zp::forward_placebo_message(PL_LOG_WARN, "a warning");
    {
      zp::PlaceboErrorCapture inner;
      zp::forward_placebo_message(PL_LOG_ERR, "first inner error\n");
      zp::forward_placebo_message(PL_LOG_FATAL, "second inner error");
      EXPECT_EQ(inner.first_error(), "first inner error");
    }
    std::thread other([] { zp::forward_placebo_message(PL_LOG_ERR, "another thread's error"); });
    other.join();
    EXPECT_FALSE(outer.first_error()) << *outer.first_error();
    zp::forward_placebo_message(PL_LOG_ERR, " \n");                      // nothing left once cleaned
    zp::forward_placebo_message(PL_LOG_ERR, "[ 95] return x; // text");  // a failed shader's listing
    zp::forward_placebo_message(PL_LOG_ERR, "outer error");
    EXPECT_EQ(outer.first_error(), "outer error");
  }
  zp::forward_placebo_message(PL_LOG_ERR, "with no capture active");  // must not touch a gone capture
}

// Each bad shader sits between two good ones: it alone fails, is reported once as Parse with
// libplacebo's first error (or the refusal) in the log beside its id and name, and the others draw.
TEST_F(UserShaders, AShaderThatDoesNotParseIsReportedOnceAndTheOthersDraw) {
  struct Case {
    const char* name;
    std::string source;
    std::string error;  // a part of the logged error, empty for any
  };
  const std::vector<Case> cases = {
      {"no headers", std::string("// ") + kMarker + "\nvoid main() {}\n", "Shader appears to contain no headers?"},
      {"unknown command", "//!FOO\n// " + std::string(kMarker) + "\n", "Unrecognized command 'FOO'!"},
      {"texture side past the GPU's limit",
       "//!TEXTURE big\n//!SIZE " + std::to_string(rig_->gpu()->limits.max_tex_2d_dim + 1) + " 1\n//!FORMAT r8\n" +
           std::string((rig_->gpu()->limits.max_tex_2d_dim + 1) * 2, 'f') + "\n" + kAddRed,
       "exceeds the GPU's limit"},
      {"texture bytes wrapping an int to 0", "//!TEXTURE big\n//!SIZE 16384 16384\n//!FORMAT rgba32f\n" + kAddRed,
       "need more than 67108864 bytes"},
      {"buffer over the resource limit", "//!BUFFER b\n//!VAR vec4 x[4194305]\n" + kAddRed,
       "need more than 67108864 bytes"},
      {"three hex bytes for four", "//!TEXTURE t\n//!SIZE 1 1\n//!FORMAT rgba8\nffffff\n" + kAddRed, ""},
      {"NUL byte", kAddRed + std::string(1, '\0') + "\n", ""},
      {"source one byte over 4 MiB", padded_add_red(kMaxShaderSourceBytes + 1), "larger than 4194304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(table_->apply(list({shader(1, kAddRed), shader(2, c.source), shader(3, kAddRed)})));
    const auto logs = parse_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(field(logs[0], "id"), "2");
    EXPECT_EQ(field(logs[0], "file_name"), "shader-2.glsl");
    EXPECT_NE(field(logs[0], "error").find(c.error), std::string::npos) << field(logs[0], "error");

    const auto drawn = draw();
    EXPECT_EQ(drawn.hooks, 2u);
    EXPECT_TRUE(near_pixel(drawn.pixel, expected_pixel(2)));
    EXPECT_FALSE(drawn.disabled_now);
    EXPECT_EQ(table_->failures(), std::vector<CustomShaderFailure>{parse_failure(2)}) << describe(table_->failures());

    table_->mark_reported(2);
    EXPECT_TRUE(table_->failures().empty());
    // The same list again (a new object): nothing parsed, nothing reported again.
    EXPECT_FALSE(table_->apply(list({shader(1, kAddRed), shader(2, c.source), shader(3, kAddRed)})));
    EXPECT_TRUE(parse_logs().empty());
    EXPECT_TRUE(table_->failures().empty());
    EXPECT_TRUE(parse_logs().empty());
    ASSERT_TRUE(table_->apply(list({})));
  }
}

TEST_F(UserShaders, ASourceOfExactlyFourMiBRuns) {
  const std::string source = padded_add_red(kMaxShaderSourceBytes);
  ASSERT_EQ(source.size(), kMaxShaderSourceBytes);
  ASSERT_TRUE(table_->apply(list({shader(7, source)})));
  EXPECT_TRUE(parse_logs().empty());
  EXPECT_TRUE(near_pixel(draw().pixel, expected_pixel(1)));
  EXPECT_TRUE(table_->failures().empty());
}

// A shader that fails on the GPU gives no output and the one after it still draws; the table
// disables it with the signature of its parsed text, reports it once, and the next render runs
// without it.
TEST_F(UserShaders, AShaderThatFailsOnTheGpuDropsOutAlone) {
  const std::vector<std::pair<const char*, std::string>> cases = {{"GLSL error", kGlslError},
                                                                  {"scratch texture 300x wider", kWideScratch}};
  for (const auto& [name, source] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(table_->apply(list({shader(4, source), shader(5, kInvert)})));
    EXPECT_TRUE(parse_logs().empty());
    const auto first = draw();
    EXPECT_EQ(first.hooks, 2u);
    EXPECT_TRUE(first.disabled_now);
    EXPECT_TRUE(near_pixel(first.pixel, expected_pixel(0, true)));
    EXPECT_EQ(table_->failures(), std::vector<CustomShaderFailure>{runtime_failure(4, source)})
        << describe(table_->failures());
    table_->mark_reported(4);

    const auto second = draw();
    EXPECT_EQ(second.hooks, 1u);
    EXPECT_FALSE(second.disabled_now);
    EXPECT_TRUE(near_pixel(second.pixel, expected_pixel(0, true)));
    EXPECT_TRUE(table_->failures().empty());
    EXPECT_TRUE(parse_logs().empty());
    ASSERT_TRUE(table_->apply(list({})));
  }
}

TEST_F(UserShaders, OnlyTheFirstSixteenShadersAreTaken) {
  std::vector<UserShader> shaders;
  for (uint64_t id = 1; id <= 17; ++id) shaders.push_back(shader(id, kAddRed));
  shaders.back().source = "//!FOO\n";  // the 17th would fail if it were parsed
  ASSERT_TRUE(table_->apply(list(shaders)));
  ASSERT_EQ(table_->entries().size(), 16u);
  EXPECT_EQ(table_->entries().back().id, 16u);
  EXPECT_TRUE(parse_logs().empty());
  EXPECT_TRUE(near_pixel(draw().pixel, expected_pixel(16)));
}

TEST_F(UserShaders, AnIdUsedTwiceRefusesTheListAndKeepsTheOldTable) {
  ASSERT_TRUE(table_->apply(list({shader(1, kAddRed)})));
  const pl_hook* old_hook = table_->entries().at(0).hook;
  EXPECT_FALSE(table_->apply(list({shader(2, kInvert), shader(3, kAddRed), shader(2, kAddRed)})));
  ASSERT_EQ(table_->entries().size(), 1u);
  EXPECT_EQ(table_->entries()[0].hook, old_hook);
  EXPECT_TRUE(near_pixel(draw().pixel, expected_pixel(1)));
  // Refused lists are not remembered: the old list is still the one accepted.
  EXPECT_FALSE(table_->apply(list({shader(1, kAddRed)})));
}

TEST_F(UserShaders, ListsAreComparedByTheirShadersAndEntriesAreReused) {
  const ShaderList first = list({shader(1, kAddRed), shader(2, kGlslError), shader(3, "//!FOO\n")});
  ASSERT_TRUE(table_->apply(first));
  EXPECT_EQ(parse_logs().size(), 1u);
  draw();
  EXPECT_EQ(table_->failures().size(), 2u);
  for (uint64_t id : {2, 3}) table_->mark_reported(id);
  const pl_hook* add_hook = table_->entries().at(0).hook;

  EXPECT_FALSE(table_->apply(first)) << "the same object";
  EXPECT_FALSE(table_->apply(list(*first))) << "an equal copy";

  // Moved, and a fourth added: the three keep their parse, failures and reported flags.
  ASSERT_TRUE(
      table_->apply(list({shader(3, "//!FOO\n"), shader(4, kInvert), shader(2, kGlslError), shader(1, kAddRed)})));
  EXPECT_TRUE(parse_logs().empty());
  EXPECT_TRUE(table_->failures().empty());
  EXPECT_EQ(table_->entries().at(3).hook, add_hook);
  const auto drawn = draw();
  EXPECT_EQ(drawn.hooks, 2u);
  EXPECT_FALSE(drawn.disabled_now);
  EXPECT_TRUE(near_pixel(drawn.pixel, expected_pixel(-1, true))) << "inverted, then red added";
}

TEST_F(UserShaders, ADisabledShaderIsNeitherParsedNorDrawn) {
  ASSERT_TRUE(table_->apply(list({shader(1, kAddRed), shader(2, "//!FOO\n", false), shader(3, kAddRed, false)})));
  EXPECT_TRUE(parse_logs().empty());
  EXPECT_TRUE(table_->has_entries());
  for (const auto& e : table_->entries()) EXPECT_EQ(e.hook != nullptr, e.enabled) << e.id;
  EXPECT_TRUE(near_pixel(draw().pixel, expected_pixel(1)));
  EXPECT_TRUE(table_->failures().empty());

  // Turned on, the same shader is a new entry and parses.
  ASSERT_TRUE(table_->apply(list({shader(1, kAddRed), shader(2, "//!FOO\n", false), shader(3, kAddRed)})));
  EXPECT_TRUE(near_pixel(draw().pixel, expected_pixel(2)));
}

TEST_F(UserShaders, AShaderRemovedAndAddedAgainGetsAFreshChance) {
  ASSERT_TRUE(table_->apply(list({shader(1, kGlslError), shader(2, kAddRed)})));
  EXPECT_TRUE(draw().disabled_now);
  table_->mark_reported(1);
  ASSERT_TRUE(table_->apply(list({shader(2, kAddRed)})));
  ASSERT_TRUE(table_->apply(list({shader(1, kGlslError), shader(2, kAddRed)})));
  EXPECT_FALSE(table_->entries().at(0).run_disabled);
  const auto drawn = draw();
  EXPECT_EQ(drawn.hooks, 2u) << "parsed anew and handed to libplacebo again";
  EXPECT_TRUE(drawn.disabled_now);
  EXPECT_TRUE(near_pixel(drawn.pixel, expected_pixel(1)));
  EXPECT_EQ(table_->failures(), std::vector<CustomShaderFailure>{runtime_failure(1, kGlslError)})
      << describe(table_->failures());
}

TEST_F(UserShaders, TextsWithANulByteBecomeEmpty) {
  UserShader s = shader(9, kAddRed);
  s.file_name = std::string("bad\0name.glsl", 13);
  ASSERT_TRUE(table_->apply(list({s})));
  EXPECT_EQ(table_->entries().at(0).file_name, "");
  EXPECT_TRUE(near_pixel(draw().pixel, expected_pixel(1)));
}

// A shader of `textures` 1x1 textures, each bound by its one pass, then `tail`.
std::string textured(int textures, const std::string& tail = "") {
  std::string declared, binds;
  for (int i = 0; i < textures; ++i) {
    declared += "//!TEXTURE t" + std::to_string(i) + "\n//!SIZE 1 1\n//!FORMAT rgba8\nffffffff\n";
    binds += "//!BIND t" + std::to_string(i) + "\n";
  }
  return declared + "//!HOOK MAIN\n" + binds + "// " + kMarker + "\nvec4 hook() { return t0_tex(vec2(0.5)); }\n" + tail;
}

// What libplacebo reports leaked when a device of its own is released after `use` ran a table
// on it, and the parse errors logged meanwhile. libplacebo writes its leak report straight to
// the standard error, which is read back from a file meanwhile.
struct Released {
  uint64_t leaked_bytes = 0;
  std::vector<std::string> parse_errors;
};
Released release_after(const std::function<void(UserShaderTable&)>& use) {
  auto recorder = std::make_shared<Recorder>();
  ll::set_subscriber(recorder);
  std::FILE* captured = std::tmpfile();
  EXPECT_NE(captured, nullptr);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  if (captured) ::dup2(::fileno(captured), STDERR_FILENO);
  {
    auto binding = zp::GpuBinding::create(nullptr, nullptr);
    EXPECT_TRUE(binding) << "no headless Vulkan device";
    if (binding) {
      HookRunLog run_log;
      UserShaderTable table(binding->gpu(), &run_log);
      use(table);
    }
  }
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ll::set_subscriber(nullptr);
  Released out;
  for (const auto& r : recorder->take())
    if (r.message == "user shader did not parse") out.parse_errors.push_back(field(r, "error"));
  if (!captured) return out;
  std::rewind(captured);
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, captured)) > 0;) text.append(chunk, n);
  std::fclose(captured);
  std::fputs(text.c_str(), stderr);  // still shown with the test's output
  for (size_t at = text.find("leaked "); at != std::string::npos; at = text.find("leaked ", at + 7))
    out.leaked_bytes += std::strtoull(text.c_str() + at + 7, nullptr, 10);
  return out;
}

// Each of `lists` lists holds `source` alone, under a new id each time.
void apply_under_new_ids(UserShaderTable& table, const std::string& source, int lists) {
  for (int i = 0; i < lists; ++i) {
    const uint64_t id = 100 + static_cast<uint64_t>(i);
    ASSERT_TRUE(table.apply(list({shader(id, source)})));
    EXPECT_EQ(table.failures(), std::vector<CustomShaderFailure>{parse_failure(id)}) << describe(table.failures());
  }
}

TEST(UserShaderParseLeaks, ShadersDeclaringOrBindingMoreTexturesThanAPassTakesAreRefusedBeforeLibplacebo) {
  struct Case {
    const char* what;
    std::string source;
    uint64_t textures, binds;
    const char* error;
  };
  std::string unbound;
  for (int i = 0; i < 17; ++i)
    unbound += "//!TEXTURE t" + std::to_string(i) + "\n//!SIZE 1 1\n//!FORMAT rgba8\nffffffff\n";
  unbound += kAddRed;
  const Case cases[] = {
      {"200 textures bound to one pass", textured(200), 200, 200, "declares more than 16 textures"},
      {"17 textures none of them bound", unbound, 17, 1, "declares more than 16 textures"},
      {"one texture bound 17 times",
       "//!TEXTURE t0\n//!SIZE 1 1\n//!FORMAT rgba8\nffffffff\n//!HOOK MAIN\n" + std::string(17 * 9, ' ') + "\n" +
           [] {
             std::string b;
             for (int i = 0; i < 17; ++i) b += "//!BIND t0\n";
             return b;
           }() +
           "vec4 hook() { return t0_tex(vec2(0.5)); }\n",
       1, 17, "binds more than 16 textures"},
  };
  for (const auto& c : cases) {
    const ShaderResourceScan scan = scan_shader_resources(c.source);
    EXPECT_EQ(scan.textures, c.textures) << c.what;
    EXPECT_EQ(scan.most_binds, c.binds) << c.what;
    const Released released = release_after([&](UserShaderTable& t) { apply_under_new_ids(t, c.source, 10); });
    EXPECT_EQ(released.leaked_bytes, 0u) << c.what << ": libplacebo reports GPU memory left behind";
    ASSERT_EQ(released.parse_errors.size(), 10u) << c.what;
    EXPECT_NE(released.parse_errors[0].find(c.error), std::string::npos) << c.what << ": " << released.parse_errors[0];
  }
  // Sixteen bound textures are what a pass takes: parsed and drawn without a leak.
  const Released sixteen = release_after([](UserShaderTable& t) {
    ASSERT_TRUE(t.apply(list({shader(1, textured(15))})));
    EXPECT_TRUE(t.failures().empty()) << describe(t.failures());
  });
  EXPECT_EQ(sixteen.leaked_bytes, 0u);
  EXPECT_TRUE(sixteen.parse_errors.empty());
}

TEST(UserShaderParseLeaks, ASourceThatFailedToParseIsNotParsedAgainUnderANewEntry) {
  // One texture, then a command libplacebo refuses: each parse leaves the texture behind.
  const std::string source = textured(1, "//!FOO\n");
  const Released once = release_after([&](UserShaderTable& t) { apply_under_new_ids(t, source, 1); });
  const Released ten = release_after([&](UserShaderTable& t) {
    apply_under_new_ids(t, source, 10);
    // Disabled and enabled again, as another entry of the same text: still not parsed.
    ASSERT_TRUE(t.apply(list({shader(200, source, false)})));
    ASSERT_TRUE(t.apply(list({shader(200, source, true)})));
    EXPECT_EQ(t.failures(), std::vector<CustomShaderFailure>{parse_failure(200)}) << describe(t.failures());
  });
  EXPECT_EQ(ten.leaked_bytes, once.leaked_bytes) << "parsed once, whatever it leaves behind";
  ASSERT_EQ(ten.parse_errors.size(), 11u);
  EXPECT_NE(ten.parse_errors[0].find("Unrecognized command 'FOO'"), std::string::npos) << ten.parse_errors[0];
  for (size_t i = 1; i < ten.parse_errors.size(); ++i)
    EXPECT_EQ(ten.parse_errors[i], "the same source did not parse before") << i;
}

// The live renderer: a shader failing on the GPU gives one failure for the host, and the
// picture is drawn again on the next tick without it (the invert beside it stays).
TEST(LiveRendererUserShaders, AFailingShaderIsReportedOnceAndThePictureRedrawn) {
  constexpr int kW = 32, kH = 24;
  constexpr auto kVsync = std::chrono::nanoseconds(16666667);
  testing_window::X11TestWindow window(kW, kH);
  ASSERT_TRUE(window.ok());
  zp::WindowSurface::Options options;
  options.display_name = window.display_name();
  auto made = zp::create_window_surface(window.window(), kW, kH, false, options);
  ASSERT_TRUE(made.surface);
  auto created = live_renderer_new(made.surface, kW, kH, std::nullopt);
  ASSERT_TRUE(created.ok()) << zandrel::player_core::render_error_text(created.error());
  auto renderer = created.value();
  RendererSettings settings;
  settings.quality_preset = QualityPreset::PowerSaving;
  settings.custom_shaders = list({shader(4, kGlslError), shader(5, kInvert)});
  renderer->apply_video_params(render_settings_from(settings));

  // Full-range black: inverted, the window turns white.
  AVFrame* av = av_frame_alloc();
  av->width = kW;
  av->height = kH;
  av->format = AV_PIX_FMT_YUV420P;
  av->color_range = AVCOL_RANGE_JPEG;
  av->colorspace = AVCOL_SPC_BT709;
  av->color_primaries = AVCOL_PRI_BT709;
  av->color_trc = AVCOL_TRC_BT709;
  ASSERT_GE(av_frame_get_buffer(av, 0), 0);
  for (int y = 0; y < kH; ++y) std::fill_n(av->data[0] + y * av->linesize[0], kW, uint8_t{0});
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < kH / 2; ++y) std::fill_n(av->data[p] + y * av->linesize[p], kW / 2, uint8_t{128});
  auto* decoded = new zandrel::media::DecodedVideoFrame();
  decoded->duration_ms = 40;
  decoded->frame.reset(av);
  decoded->transfer = "bt709";
  ASSERT_TRUE(renderer->queue_push_frame(zandrel::player_core::SharedVideoFrame(decoded)).ok());

  using zandrel::player_core::RenderStatus;
  ASSERT_EQ(renderer->render_frame(0, kVsync, false).status, RenderStatus::Presented);
  EXPECT_EQ(renderer->custom_shader_failures(), std::vector<CustomShaderFailure>{runtime_failure(4, kGlslError)})
      << describe(renderer->custom_shader_failures());
  renderer->mark_shader_failure_reported(4);
  EXPECT_EQ(renderer->render_frame(0, kVsync, false).status, RenderStatus::Presented) << "drawn again";
  EXPECT_EQ(renderer->render_frame(0, kVsync, false).status, RenderStatus::NothingNew);
  EXPECT_TRUE(renderer->custom_shader_failures().empty());
  const auto shown = window.read_until([&](const testing_window::WindowImage& img) {
    const auto px = img.at(kW / 2, kH / 2);
    return px.r >= 250 && px.g >= 250 && px.b >= 250;
  });
  ASSERT_FALSE(shown.empty());
  const auto px = shown.at(kW / 2, kH / 2);
  EXPECT_GE(std::min({px.r, px.g, px.b}), 250) << px.r << " " << px.g << " " << px.b;
}

}  // namespace user_shaders_test
}  // namespace

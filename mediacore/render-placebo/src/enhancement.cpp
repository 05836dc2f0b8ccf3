#include "enhancement.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <libplacebo/shaders.h>
#include <libplacebo/shaders/sampling.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "detail_pass.h"
#include "enhancement_budget.h"
#include "platform/gpu_drain.h"
#include "zandrel/shared/library_log.h"

namespace zandrel::render_placebo {

namespace {
namespace enhancement_impl {

constexpr const char* kLogTarget = "zandrel::render_placebo::enhancement";
constexpr size_t kChromaSlot = 5;
constexpr size_t kAnimeRestoreSlot = 2;
constexpr uint32_t kUpscalerBits = 1 | 2 | 8 | 16;
constexpr uint32_t kAnimeRestoreBit = 4;
constexpr uint32_t kChromaBit = 32;
constexpr uint32_t kDetailBit = 64;
constexpr const char* kSlotNames[kBuiltinSlots - 1] = {"cinema balanced", "cinema ultra", "anime restore",
                                                       "anime balanced",  "anime ultra",  "chroma from luma"};

constexpr uint32_t bit_of(size_t slot) { return uint32_t{1} << slot; }

float clamp_strength(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

bool is_anime(UpscalerPreset p) { return p == UpscalerPreset::AnimeBalanced || p == UpscalerPreset::AnimeUltra; }
bool is_ultra(UpscalerPreset p) { return p == UpscalerPreset::CinemaUltra || p == UpscalerPreset::AnimeUltra; }

size_t slot_of(UpscalerPreset p) {
  switch (p) {
    case UpscalerPreset::CinemaBalanced:
      return 0;
    case UpscalerPreset::CinemaUltra:
      return 1;
    case UpscalerPreset::AnimeBalanced:
      return 3;
    case UpscalerPreset::AnimeUltra:
      return 4;
    case UpscalerPreset::Off:
      break;
  }
  return kBuiltinSlots;
}

// After a downgrade the Ultra presets run their Balanced variant.
UpscalerPreset downgraded_variant(UpscalerPreset p) {
  if (p == UpscalerPreset::CinemaUltra) return UpscalerPreset::CinemaBalanced;
  if (p == UpscalerPreset::AnimeUltra) return UpscalerPreset::AnimeBalanced;
  return p;
}

// Chroma from luma needs a YCbCr picture whose chroma is halved both ways.
bool chroma_format_unsuitable(const AVFrame* av) {
  if (!av) return true;
  auto format = static_cast<AVPixelFormat>(av->format);
  if (av->hw_frames_ctx && av->hw_frames_ctx->data)
    format = reinterpret_cast<const AVHWFramesContext*>(av->hw_frames_ctx->data)->sw_format;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (!d) return true;
  if (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_HWACCEL)) return true;
  if (d->nb_components < 3) return true;
  return d->log2_chroma_w != 1 || d->log2_chroma_h != 1;
}

bool has_dolby_vision(const pl_frame& image, const AVFrame* av) {
  if (image.repr.sys == PL_COLOR_SYSTEM_DOLBYVISION) return true;
  return av && av_frame_get_side_data(av, AV_FRAME_DATA_DOVI_METADATA) != nullptr;
}

float rect_w(const pl_rect2df& r) { return std::fabs(r.x1 - r.x0); }
float rect_h(const pl_rect2df& r) { return std::fabs(r.y1 - r.y0); }

void set_deband(RenderParamsSet& params, int iterations, float threshold, float radius) {
  params.deband = pl_deband_default_params;
  params.deband.iterations = iterations;
  params.deband.threshold = threshold;
  params.deband.radius = radius;
  params.deband.grain = 0.0f;
  params.params.deband_params = &params.deband;
}

}  // namespace enhancement_impl
}  // namespace

struct EnhancementState::State {
  struct Slot {
    const pl_hook* hook = nullptr;  // owned
    std::unique_ptr<HookWrapper> wrapper;
    bool parse_attempted = false;
    bool disabled = false;
    uint64_t disabled_signature = 0;
  };

  explicit State(pl_gpu g, BuiltinShaderTexts t) : gpu(g), texts(std::move(t)), detail(g) {}

  pl_gpu gpu;
  BuiltinShaderTexts texts;
  std::array<Slot, kBuiltinSlots - 1> slots;
  DetailPass detail;
  std::unique_ptr<HookWrapper> detail_luma, detail_texture;
  bool detail_disabled = false;
  uint64_t detail_signature = 0;
  uint32_t parse_mask = 0, runtime_mask = 0;

  UpscalerPreset upscaler = UpscalerPreset::Off;
  DebandMode deband = DebandMode::Auto;
  float sharpen = 0, clarity = 0;
  bool chroma = false;
  bool downgraded = false;
  UltraBudget budget;

  // The frame being drawn.
  player_core::EnhancementReport frame;
  UpscalerPreset chosen = UpscalerPreset::Off;
  bool frame_stage = false, deband_seen = false;
  uint32_t info_ran = 0;
  uint64_t gpu_ns = 0;
  bool detail_luma_plane = false;

  player_core::EnhancementReport last;
  uint64_t last_gpu_ns = 0;

  static void on_info(void* priv, const pl_render_info* info) {
    auto* s = static_cast<State*>(priv);
    if (!info) return;
    if (info->stage == PL_RENDER_STAGE_FRAME) s->frame_stage = true;
    if (!info->pass) return;
    s->gpu_ns += info->pass->last;
    const pl_shader_res* res = info->pass->shader;
    if (!res) return;
    for (int i = 0; i < res->num_steps; ++i) {
      const char* step = res->steps[i];
      if (!step) continue;
      if (std::strcmp(step, "debanding") == 0) s->deband_seen = true;
      if (std::strcmp(step, kDetailPassDescription) == 0) s->info_ran |= enhancement_impl::kDetailBit;
    }
  }

  // Back to the state before the first use: parsed anew, its failures forgotten. libplacebo
  // keeps no error record of its own for a hook here (the wrapper never lets one fail).
  void rebuild(size_t slot) {
    Slot& s = slots[slot];
    s.wrapper.reset();
    if (s.hook) {
      velmora::platform::drain_gpu_queue(gpu);  // the last frames may still read its textures
      pl_mpv_user_shader_destroy(&s.hook);
    }
    s.hook = nullptr;
    s.parse_attempted = false;
    s.disabled = false;
    s.disabled_signature = 0;
    parse_mask &= ~enhancement_impl::bit_of(slot);
    runtime_mask &= ~enhancement_impl::bit_of(slot);
  }

  void ensure_parsed(size_t slot, pl_gpu gpu, HookRunLog* log) {
    Slot& s = slots[slot];
    if (s.parse_attempted) return;
    s.parse_attempted = true;
    const ParsedShader parsed = parse_shader_text(gpu, texts[slot]);
    if (!parsed.hook) {
      parse_mask |= enhancement_impl::bit_of(slot);
      library_log::log(library_log::Level::Warn, enhancement_impl::kLogTarget, "built-in shader did not parse",
                       {library_log::Field::integer("slot", slot),
                        library_log::Field::text("shader", enhancement_impl::kSlotNames[slot]),
                        library_log::Field::text("error", parsed.first_error.value_or(""))});
      return;
    }
    s.hook = parsed.hook;
    s.wrapper =
        std::make_unique<HookWrapper>(s.hook, shader_text_signature(texts[slot]), enhancement_impl::bit_of(slot), log);
  }

  void append(size_t slot, RenderParamsSet& params, uint64_t max_tex_pixels) {
    Slot& s = slots[slot];
    if (!s.wrapper || s.disabled) return;
    s.wrapper->set_max_tex_pixels(max_tex_pixels);
    params.hooks.push_back(s.wrapper->hook());
  }
};

EnhancementState::EnhancementState(pl_gpu gpu, BuiltinShaderTexts texts)
    : gpu_(gpu), user_shaders_(gpu, &run_log_), s_(std::make_unique<State>(gpu, std::move(texts))) {
  s_->detail_luma = std::make_unique<HookWrapper>(s_->detail.luma_plane_hook(), kDetailHookSignature,
                                                  enhancement_impl::kDetailBit, &run_log_);
  s_->detail_texture = std::make_unique<HookWrapper>(s_->detail.texture_hook(), kDetailHookSignature,
                                                     enhancement_impl::kDetailBit, &run_log_);
}

EnhancementState::~EnhancementState() {
  for (size_t i = 0; i < s_->slots.size(); ++i) s_->rebuild(i);
}

void EnhancementState::apply_settings(const RendererSettings& settings, pl_renderer renderer) {
  using namespace enhancement_impl;
  State& s = *s_;
  const float sharpen = clamp_strength(settings.sharpen_strength);
  const float clarity = clamp_strength(settings.clarity_strength);
  // No intermediate made with the old strengths may be reused.
  if ((sharpen != s.sharpen || clarity != s.clarity) && renderer) pl_renderer_flush_cache(renderer);
  const auto upscaler_byte = static_cast<uint8_t>(settings.upscaler_preset);
  const UpscalerPreset upscaler = upscaler_byte <= static_cast<uint8_t>(UpscalerPreset::AnimeUltra)
                                      ? settings.upscaler_preset
                                      : UpscalerPreset::Off;
  if (upscaler != s.upscaler) {
    for (size_t slot = 0; slot <= 4; ++slot) s.rebuild(slot);
    s.downgraded = false;
    s.budget.reset();
  }
  if (s.chroma && !settings.chroma_enhance) s.rebuild(kChromaSlot);
  const auto deband_byte = static_cast<uint8_t>(settings.deband_mode);
  s.deband = deband_byte <= static_cast<uint8_t>(DebandMode::High) ? settings.deband_mode : DebandMode::Auto;
  s.upscaler = upscaler;
  s.chroma = settings.chroma_enhance;
  s.sharpen = sharpen;
  s.clarity = clarity;
}

void EnhancementState::assemble(RenderParamsSet& params, const pl_frame& image, const pl_frame& target,
                                const AVFrame* av, bool deinterlacing) {
  using namespace enhancement_impl;
  State& s = *s_;
  run_log_.reset();

  switch (s.deband) {
    case DebandMode::Off:
      params.params.deband_params = nullptr;
      break;
    case DebandMode::Low:
      set_deband(params, 1, 2.0f, 12.0f);
      break;
    case DebandMode::Medium:
      set_deband(params, 2, 3.0f, 18.0f);
      break;
    case DebandMode::High:
      set_deband(params, 3, 4.0f, 24.0f);
      break;
    case DebandMode::Auto:
      break;
  }

  s.frame = {};
  s.frame.requested_upscaler = static_cast<uint8_t>(s.upscaler);
  s.frame.deband_mode = static_cast<uint8_t>(s.deband);
  s.chosen = UpscalerPreset::Off;
  s.frame_stage = s.deband_seen = false;
  s.info_ran = 0;
  s.gpu_ns = 0;
  s.detail_luma_plane = false;
  params.hooks.clear();

  // A shader's temporary textures stay within 4x the larger of the picture and the target.
  const double src_px = static_cast<double>(rect_w(image.crop)) * rect_h(image.crop);
  const double dst_px = static_cast<double>(rect_w(target.crop)) * rect_h(target.crop);
  const uint64_t max_tex_pixels = static_cast<uint64_t>(std::min(4.0 * std::max(src_px, dst_px), 1e18)) + 4;

  const bool hdr = pl_color_space_is_hdr(&image.color);
  const bool dovi = has_dolby_vision(image, av);

  if (s.chroma) {
    s.frame.chroma_bypassed_format = chroma_format_unsuitable(av);
    if (!s.frame.chroma_bypassed_format) {
      s.ensure_parsed(kChromaSlot, gpu_, &run_log_);
      s.append(kChromaSlot, params, max_tex_pixels);
    }
  }

  if (is_anime(s.upscaler)) {
    if (hdr || dovi) {
      s.frame.anime_restore_bypassed_hdr = true;
    } else {
      s.ensure_parsed(kAnimeRestoreSlot, gpu_, &run_log_);
      s.append(kAnimeRestoreSlot, params, max_tex_pixels);
    }
  }

  if (s.upscaler != UpscalerPreset::Off) {
    const bool swapped = ((target.rotation - image.rotation) & 1) != 0;
    const float src_w = swapped ? rect_h(image.crop) : rect_w(image.crop);
    const float src_h = swapped ? rect_w(image.crop) : rect_h(image.crop);
    if (!(rect_w(target.crop) > src_w + 0.01f) && !(rect_h(target.crop) > src_h + 0.01f)) {
      s.frame.upscaler_bypassed_no_scale = true;
    } else {
      s.chosen = s.downgraded ? downgraded_variant(s.upscaler) : s.upscaler;
      const size_t slot = slot_of(s.chosen);
      s.ensure_parsed(slot, gpu_, &run_log_);
      s.append(slot, params, max_tex_pixels);
    }
  }

  if ((s.sharpen > 0 || s.clarity > 0) && !s.detail_disabled) {
    const pl_plane& plane0 = image.planes[0];
    const bool luma_plane =
        image.num_planes >= 2 && plane0.components == 1 && plane0.component_mapping[0] == PL_CHANNEL_Y &&
        plane0.texture && pl_color_system_is_ycbcr_like(image.repr.sys) && !dovi && !hdr &&
        !user_shaders_.has_entries() && !is_anime(s.upscaler) && !deinterlacing && !params.params.deband_params &&
        !params.params.frame_mixer && image.rotation == target.rotation &&
        std::fabs(rect_w(target.crop) - rect_w(image.crop)) < 2.0f &&
        std::fabs(rect_h(target.crop) - rect_h(image.crop)) < 2.0f;
    s.detail.set_strengths(s.sharpen, s.clarity);
    if (luma_plane) s.detail.set_luma_plane(plane0.texture, image.repr);
    s.detail_luma_plane = luma_plane;
    params.hooks.push_back(s.detail.scaler_anchor());
    params.hooks.push_back(luma_plane ? s.detail_luma->hook() : s.detail_texture->hook());
  }

  user_shaders_.set_frame_size(static_cast<uint64_t>(std::min(src_px, 1e18)),
                               static_cast<uint64_t>(std::min(dst_px, 1e18)));
  user_shaders_.append_hooks(params.hooks);

  params.params.hooks = params.hooks.empty() ? nullptr : params.hooks.data();
  params.params.num_hooks = static_cast<int>(params.hooks.size());
  params.params.info_callback = &State::on_info;
  params.params.info_priv = s_.get();
}

EnhancementState::AfterRender EnhancementState::after_render(double budget_s) {
  using namespace enhancement_impl;
  State& s = *s_;
  AfterRender out;

  for (size_t slot = 0; slot < s.slots.size(); ++slot) {
    State::Slot& sl = s.slots[slot];
    if (!sl.wrapper || sl.disabled || !run_log_.failed_signature(sl.wrapper->signature())) continue;
    sl.disabled = true;
    sl.disabled_signature = sl.wrapper->signature();
    s.runtime_mask |= bit_of(slot);
  }
  if (!s.detail_disabled && run_log_.failed_signature(kDetailHookSignature)) {
    s.detail_disabled = true;
    s.detail_signature = kDetailHookSignature;
    s.runtime_mask |= kDetailBit;
  }
  out.user_shader_disabled = user_shaders_.after_render();

  const uint32_t ran = run_log_.ran_mask | s.info_ran;
  const uint32_t failed = s.parse_mask | s.runtime_mask;
  if (ran != 0 || s.frame_stage) {
    player_core::EnhancementReport& f = s.frame;
    const uint32_t ok = ran & ~failed;
    f.effective_upscaler = (ok & kUpscalerBits) ? static_cast<uint8_t>(s.chosen) : 0;
    f.upscaler_bypassed_ratio = s.chosen != UpscalerPreset::Off && !(ran & kUpscalerBits) && !(failed & kUpscalerBits);
    f.upscaler_downgraded = s.downgraded && (ok & kUpscalerBits);
    f.anime_restore = (ran & kAnimeRestoreBit) != 0;
    f.chroma_active = (ran & kChromaBit) != 0;
    f.deband_active = s.deband_seen;
    f.sharpen_strength = (ran & kDetailBit) ? s.sharpen : 0.0f;
    f.clarity_strength = (ran & kDetailBit) ? s.clarity : 0.0f;
    s.last = f;
    s.last_gpu_ns = s.gpu_ns;
  }
  s.last.failed_hooks = s.parse_mask | s.runtime_mask;

  const auto effective = static_cast<UpscalerPreset>(s.last.effective_upscaler);
  if ((ran != 0 || s.frame_stage) && is_ultra(effective) && s.budget.observe(budget_s, s.gpu_ns)) {
    s.downgraded = true;
    s.rebuild(s.upscaler == UpscalerPreset::CinemaUltra ? 1 : 4);
    s.last.failed_hooks = s.parse_mask | s.runtime_mask;
    out.downgraded_now = true;
  }
  return out;
}

player_core::EnhancementReport EnhancementState::activity() const { return s_->last; }

std::array<uint64_t, kBuiltinSlots> EnhancementState::disabled_signatures() const {
  std::array<uint64_t, kBuiltinSlots> out{};
  for (size_t i = 0; i < s_->slots.size(); ++i) out[i] = s_->slots[i].disabled_signature;
  out[kDetailSlot] = s_->detail_signature;
  return out;
}

uint32_t EnhancementState::parse_failure_mask() const { return s_->parse_mask; }
uint32_t EnhancementState::runtime_failure_mask() const { return s_->runtime_mask; }
uint64_t EnhancementState::gpu_time_ns() const { return s_->last_gpu_ns; }
bool EnhancementState::detail_reads_luma_plane() const { return s_->detail_luma_plane; }
DetailInputs EnhancementState::detail_inputs() const { return s_->detail.last_inputs(); }

// ---- the comparison split ----

namespace {
namespace compare_impl {

constexpr const char* kCompareBody =
    "ivec2 px = ivec2(floor(compare_pos));\n"
    "color = px.x < split_px ? texelFetch(before_tex, px, 0) : texelFetch(after_tex, px, 0);";

}  // namespace compare_impl
}  // namespace

struct CompareSplit::State {
  pl_dispatch dispatch = nullptr;
  pl_tex before = nullptr;
  pl_tex after = nullptr;

  void free(pl_gpu gpu) {
    pl_tex_destroy(gpu, &before);
    pl_tex_destroy(gpu, &after);
    pl_dispatch_destroy(&dispatch);
  }
};

CompareSplit::CompareSplit(pl_gpu gpu) : gpu_(gpu), s_(std::make_unique<State>()) {}
CompareSplit::~CompareSplit() { s_->free(gpu_); }

bool CompareSplit::set(std::optional<float> split) {
  if (!split || !std::isfinite(*split)) {
    if (fraction_ == 0) return false;
    fraction_ = 0;
    s_->free(gpu_);
    return true;
  }
  const float next = std::clamp(*split, 0.05f, 0.95f);
  if (next == fraction_) return false;
  fraction_ = next;
  return true;
}

bool CompareSplit::render(pl_renderer renderer, const pl_frame& image, const pl_frame& target,
                          const pl_render_params& params) {
  if (!on() || !renderer) return false;
  State& s = *s_;
  const pl_tex real = target.num_planes == 1 ? target.planes[0].texture : nullptr;
  if (!real || !real->params.format) return false;
  const int w = real->params.w, h = real->params.h;
  const auto fail = [&] {
    s.free(gpu_);
    return false;
  };
  pl_tex_params tp{};
  tp.w = w;
  tp.h = h;
  tp.format = real->params.format;
  tp.sampleable = true;
  tp.renderable = true;
  if (!pl_tex_recreate(gpu_, &s.before, &tp) || !pl_tex_recreate(gpu_, &s.after, &tp)) return fail();
  if (!s.dispatch) s.dispatch = pl_dispatch_create(gpu_->log, gpu_);
  if (!s.dispatch) return fail();

  pl_render_params after = params;
  after.peak_detect_params = nullptr;
  after.skip_target_clearing = false;
  pl_render_params before = after;
  before.hooks = nullptr;
  before.num_hooks = 0;
  before.deband_params = nullptr;
  before.info_callback = nullptr;
  before.info_priv = nullptr;

  pl_frame scratch = target;
  scratch.planes[0].texture = s.after;
  if (!pl_render_image(renderer, &image, &scratch, &after)) return fail();
  scratch.planes[0].texture = s.before;
  if (!pl_render_image(renderer, &image, &scratch, &before)) return fail();

  pl_shader sh = pl_dispatch_begin(s.dispatch);
  if (!sh) return fail();
  const int split_px = compare_split_px(w, fraction_);
  pl_shader_var var{pl_var_int("split_px"), &split_px, true};
  pl_shader_desc descs[2]{};
  const char* names[2] = {"before_tex", "after_tex"};
  const pl_tex texs[2] = {s.before, s.after};
  for (int i = 0; i < 2; ++i) {
    descs[i].desc.name = names[i];
    descs[i].desc.type = PL_DESC_SAMPLED_TEX;
    descs[i].binding.object = texs[i];
    descs[i].binding.address_mode = PL_TEX_ADDRESS_CLAMP;
    descs[i].binding.sample_mode = PL_TEX_SAMPLE_NEAREST;
  }
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const float corners[4][2] = {{0, 0}, {fw, 0}, {0, fh}, {fw, fh}};
  pl_shader_va va{};
  va.attr.name = "compare_pos";
  va.attr.fmt = pl_find_vertex_fmt(gpu_, PL_FMT_FLOAT, 2);
  for (int i = 0; i < 4; ++i) va.data[i] = corners[i];
  pl_custom_shader custom{};
  custom.description = kComparePassDescription;
  custom.body = compare_impl::kCompareBody;
  custom.input = PL_SHADER_SIG_NONE;
  custom.output = PL_SHADER_SIG_COLOR;
  custom.descriptors = descs;
  custom.num_descriptors = 2;
  custom.variables = &var;
  custom.num_variables = 1;
  custom.vertex_attribs = &va;
  custom.num_vertex_attribs = 1;
  custom.output_w = w;
  custom.output_h = h;
  if (!va.attr.fmt || !pl_shader_custom(sh, &custom)) {
    pl_dispatch_abort(s.dispatch, &sh);
    return fail();
  }
  pl_dispatch_params dp{};
  dp.shader = &sh;
  dp.target = real;
  if (!pl_dispatch_finish(s.dispatch, &dp)) return fail();
  return true;
}

int compare_split_px(int target_width, float fraction) {
  const double v = static_cast<double>(target_width) * static_cast<double>(fraction);
  const double below = std::floor(v);
  const double rest = v - below;
  double px = rest > 0.5 ? below + 1 : below;
  if (rest == 0.5 && std::fmod(below, 2.0) != 0) px = below + 1;
  return static_cast<int>(px);
}

}  // namespace zandrel::render_placebo

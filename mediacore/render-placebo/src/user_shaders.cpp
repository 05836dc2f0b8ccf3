#include "user_shaders.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/gpu_drain.h"
#include "zandrel/platform_linux/placebo_log.h"
#include "zandrel/shared/library_log.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

namespace zandrel::render_placebo {

namespace {
namespace user_shaders_detail {

constexpr const char* kLogTarget = "zandrel::render_placebo::user_shaders";
// Enough for every source a host tries in a session; the oldest go first.
constexpr size_t kMaxRememberedFailures = 1024;
constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();
// The largest picture a renderer draws; a shader's temporary textures stay below 4x that until
// the renderer tells the picture's own sizes.
constexpr uint64_t kLargestPicturePixels = uint64_t{1} << 26;

uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kUnbounded : r;
}

uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kUnbounded : r;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The next whitespace-separated word of `s`, which is advanced past it.
std::string_view next_word(std::string_view& s) {
  s = trim(s);
  size_t n = 0;
  while (n < s.size() && !is_space(s[n])) ++n;
  const std::string_view word = s.substr(0, n);
  s.remove_prefix(n);
  return word;
}

// A plain decimal count; anything else (signs, hex, empty) is unbounded, so that a form the
// parser might read differently can never pass as small.
uint64_t decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kUnbounded;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return kUnbounded;
    v = add_sat(mul_sat(v, 10), static_cast<uint64_t>(c - '0'));
  }
  return v;
}

// Bytes per texel of a format name such as "r8", "rgba16f" or "rgb10a2": the bits that follow
// each run of component letters. Names read otherwise count as the widest texel.
uint64_t texel_bytes(std::string_view name) {
  constexpr uint64_t kWidest = 16;
  uint64_t bits = 0, pending = 0;
  size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (c == 'r' || c == 'g' || c == 'b' || c == 'a' || c == 'x') {
      ++pending;
      ++i;
    } else if (c >= '0' && c <= '9') {
      if (pending == 0) return kWidest;
      size_t j = i;
      while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
      bits = add_sat(bits, mul_sat(pending, decimal(name.substr(i, j - i))));
      pending = 0;
      i = j;
    } else {
      break;  // a type suffix ("f", "hf", "u", "i", "s")
    }
  }
  if (pending != 0 || bits == 0) return kWidest;
  return std::max<uint64_t>((bits + 7) / 8, 1);
}

// Bytes of one value of a GLSL type in a buffer, with vec3 and matrix columns padded to 16.
uint64_t glsl_type_bytes(std::string_view type) {
  struct Size {
    const char* name;
    uint64_t bytes;
  };
  static constexpr Size kSizes[] = {
      {"float", 4},   {"int", 4},     {"uint", 4},    {"bool", 4},    {"vec2", 8},    {"ivec2", 8},   {"uvec2", 8},
      {"bvec2", 8},   {"vec3", 16},   {"ivec3", 16},  {"uvec3", 16},  {"bvec3", 16},  {"vec4", 16},   {"ivec4", 16},
      {"uvec4", 16},  {"bvec4", 16},  {"mat2", 32},   {"mat3", 48},   {"mat4", 64},   {"mat2x2", 32}, {"mat2x3", 32},
      {"mat2x4", 32}, {"mat3x2", 48}, {"mat3x3", 48}, {"mat3x4", 48}, {"mat4x2", 64}, {"mat4x3", 64}, {"mat4x4", 64},
  };
  for (const Size& s : kSizes)
    if (type == s.name) return s.bytes;
  return 128;  // doubles and anything else: wider than any of the above
}

// The element count of "name[4][2]" (1 without brackets; an empty or unclosed bracket is
// unbounded).
uint64_t array_elements(std::string_view declarator) {
  uint64_t count = 1;
  size_t open = declarator.find('[');
  while (open != std::string_view::npos) {
    const size_t close = declarator.find(']', open);
    if (close == std::string_view::npos) return kUnbounded;
    count = mul_sat(count, decimal(trim(declarator.substr(open + 1, close - open - 1))));
    open = declarator.find('[', close);
  }
  return count;
}

enum class Block { None, Texture, Buffer };

struct Resource {
  Block block = Block::None;
  std::array<uint64_t, 3> size{};  // the largest of each side over the block's SIZE lines
  size_t dims = 0;
  uint64_t texel = 16;
  bool has_format = false;
  uint64_t buffer_bytes = 0;

  uint64_t bytes() const {
    if (block == Block::Buffer) return buffer_bytes;
    if (block != Block::Texture || dims == 0) return 0;
    uint64_t texels = 1;
    for (size_t i = 0; i < dims; ++i) texels = mul_sat(texels, size[i]);
    return mul_sat(texels, has_format ? texel : 16);
  }
};

}  // namespace user_shaders_detail
}  // namespace

ShaderResourceScan scan_shader_resources(std::string_view text) {
  using namespace user_shaders_detail;
  ShaderResourceScan scan;
  Resource current;
  bool in_hook = false;
  uint64_t binds = 0;
  const auto finish = [&] {
    scan.bytes = add_sat(scan.bytes, current.bytes());
    if (current.block == Block::Texture && current.dims > 0) {
      uint64_t side = 0;
      for (size_t i = 0; i < current.dims; ++i) side = std::max(side, current.size[i]);
      scan.widest[current.dims - 1] = std::max(scan.widest[current.dims - 1], side);
    }
    current = Resource{};
  };
  // Attribute lines count for the last TEXTURE or BUFFER until another block starts, even past
  // text in between: that over-counts only texts the parser refuses anyway.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.substr(0, 3) != "//!") continue;
    line.remove_prefix(3);
    const std::string_view command = next_word(line);
    if (command == "TEXTURE" || command == "BUFFER" || command == "HOOK" || command == "PARAM") {
      finish();
      current.block = command == "TEXTURE" ? Block::Texture : command == "BUFFER" ? Block::Buffer : Block::None;
      if (command == "TEXTURE") ++scan.textures;
      in_hook = command == "HOOK";
      binds = 0;
    } else if (in_hook && command == "BIND") {
      scan.most_binds = std::max(scan.most_binds, ++binds);
    } else if (current.block == Block::Texture && command == "SIZE") {
      size_t dims = 0;
      for (std::string_view word = next_word(line); !word.empty(); word = next_word(line)) {
        if (dims == current.size.size()) {
          current.size[2] = kUnbounded;  // more sides than any texture has: the parser's to refuse
          break;
        }
        current.size[dims] = std::max(current.size[dims], decimal(word));
        ++dims;
      }
      current.dims = std::max(current.dims, dims);
    } else if (current.block == Block::Texture && command == "FORMAT") {
      const uint64_t texel = texel_bytes(next_word(line));
      current.texel = current.has_format ? std::max(current.texel, texel) : texel;
      current.has_format = true;
    } else if (current.block == Block::Buffer && command == "VAR") {
      const std::string_view type = next_word(line);
      const uint64_t bytes = mul_sat(glsl_type_bytes(type), array_elements(line));
      current.buffer_bytes = add_sat(current.buffer_bytes, bytes);
    }
  }
  finish();
  return scan;
}

ParsedShader parse_shader_text(pl_gpu gpu, std::string_view text) {
  ParsedShader out;
  if (!gpu) {
    out.first_error = "no GPU to parse the shader on";
    return out;
  }
  const ShaderResourceScan scan = scan_shader_resources(text);
  if (scan.bytes > kMaxShaderResourceBytes) {
    out.first_error =
        "the shader's textures and buffers need more than " + std::to_string(kMaxShaderResourceBytes) + " bytes";
    return out;
  }
  if (scan.textures > kMaxShaderTextures) {
    out.first_error = "the shader declares more than " + std::to_string(kMaxShaderTextures) + " textures";
    return out;
  }
  if (scan.most_binds > kMaxShaderTextures) {
    out.first_error = "a shader pass binds more than " + std::to_string(kMaxShaderTextures) + " textures";
    return out;
  }
  const std::array<uint64_t, 3> limits = {gpu->limits.max_tex_1d_dim, gpu->limits.max_tex_2d_dim,
                                          gpu->limits.max_tex_3d_dim};
  for (size_t i = 0; i < limits.size(); ++i) {
    if (scan.widest[i] > limits[i]) {
      out.first_error = "a shader texture side exceeds the GPU's limit of " + std::to_string(limits[i]);
      return out;
    }
  }
  platform_linux::PlaceboErrorCapture capture;
  out.hook = pl_mpv_user_shader_parse(gpu, text.data(), text.size());
  if (!out.hook) out.first_error = capture.first_error().value_or("the shader did not parse");
  return out;
}

UserShaderTable::UserShaderTable(pl_gpu gpu, HookRunLog* run_log)
    : gpu_(gpu), run_log_(run_log), max_tex_pixels_(4 * user_shaders_detail::kLargestPicturePixels) {}

UserShaderTable::~UserShaderTable() {
  // The last frames may still read the hooks' textures and buffers.
  if (std::any_of(entries_.begin(), entries_.end(), [](const UserShaderEntry& e) { return e.hook != nullptr; }))
    velmora::platform::drain_gpu_queue(gpu_);
  for (UserShaderEntry& e : entries_) {
    e.wrapper.reset();
    pl_mpv_user_shader_destroy(&e.hook);
  }
}

namespace {
namespace user_shaders_detail {

// A text the host handed over with a NUL inside becomes empty, as a C string would not carry it.
std::string converted(const std::string& s) { return s.find('\0') == std::string::npos ? s : std::string(); }

bool same_record(const UserShaderEntry& e, const player_core::UserShader& s) {
  return e.id == s.id && e.enabled == s.enabled && e.file_name == s.file_name && e.source == s.source;
}

bool same_list(const std::vector<player_core::UserShader>& a, const std::vector<player_core::UserShader>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || a[i].enabled != b[i].enabled || a[i].file_name != b[i].file_name ||
        a[i].source != b[i].source)
      return false;
  return true;
}

std::array<uint8_t, 32> source_digest(const std::string& source) {
  std::array<uint8_t, 32> digest{};
  AVSHA* sha = av_sha_alloc();
  if (!sha) return digest;
  av_sha_init(sha, 256);
  av_sha_update(sha, reinterpret_cast<const uint8_t*>(source.data()), source.size());
  av_sha_final(sha, digest.data());
  av_free(sha);
  return digest;
}

void log_parse_failure(const UserShaderEntry& e, const std::string& error) {
  library_log::log(library_log::Level::Error, kLogTarget, "user shader did not parse",
                   {library_log::Field::integer("id", e.id), library_log::Field::text("file_name", e.file_name),
                    library_log::Field::text("error", error)});
}

}  // namespace user_shaders_detail
}  // namespace

bool UserShaderTable::apply(const std::shared_ptr<const std::vector<player_core::UserShader>>& list) {
  using namespace user_shaders_detail;
  static const std::vector<player_core::UserShader> kNone;
  if (list == accepted_) return false;
  const std::vector<player_core::UserShader>& next = list ? *list : kNone;
  if (same_list(accepted_ ? *accepted_ : kNone, next)) return false;

  const size_t n = std::min(next.size(), player_core::kMaxUserShaders);
  std::vector<player_core::UserShader> records;
  records.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const player_core::UserShader& s = next[i];
    for (const player_core::UserShader& earlier : records)
      if (earlier.id == s.id) return false;  // the host's ids name one shader each
    records.push_back({s.id, converted(s.file_name), converted(s.source), s.enabled});
  }

  std::vector<UserShaderEntry> table;
  table.reserve(n);
  std::vector<bool> reused(entries_.size(), false);
  std::vector<bool> fresh(n, false);
  for (size_t i = 0; i < n; ++i) {
    const player_core::UserShader& r = records[i];
    bool found = false;
    for (size_t j = 0; j < entries_.size() && !found; ++j) {
      if (reused[j] || !same_record(entries_[j], r)) continue;
      reused[j] = true;
      table.push_back(std::move(entries_[j]));
      found = true;
    }
    if (found) continue;
    UserShaderEntry e;
    e.id = r.id;
    e.file_name = r.file_name;
    e.source = r.source;
    e.enabled = r.enabled;
    table.push_back(std::move(e));
    fresh[i] = true;
  }

  for (size_t i = 0; i < n; ++i) {
    UserShaderEntry& e = table[i];
    if (!fresh[i] || !e.enabled) continue;
    // An oversized source fails alone, like any shader that does not parse.
    if (e.source.size() > kMaxShaderSourceBytes) {
      e.parse_failed = true;
      e.kind = ShaderFailureKind::Parse;
      log_parse_failure(e, "the shader source is larger than " + std::to_string(kMaxShaderSourceBytes) + " bytes");
      continue;
    }
    const auto digest = source_digest(e.source);
    if (std::find(failed_sources_.begin(), failed_sources_.end(), digest) != failed_sources_.end()) {
      e.parse_failed = true;
      e.kind = ShaderFailureKind::Parse;
      log_parse_failure(e, "the same source did not parse before");
      continue;
    }
    const std::string text = "// Zandrel shader " + std::to_string(e.id) + "\n" + e.source;
    ParsedShader parsed = parse_shader_text(gpu_, text);
    if (!parsed.hook) {
      e.parse_failed = true;
      e.kind = ShaderFailureKind::Parse;
      log_parse_failure(e, parsed.first_error.value_or("the shader did not parse"));
      if (failed_sources_.size() == kMaxRememberedFailures) failed_sources_.pop_front();
      failed_sources_.push_back(digest);
      continue;
    }
    e.hook = parsed.hook;
    e.wrapper = std::make_unique<HookWrapper>(e.hook, shader_text_signature(text), 0, run_log_);
    e.wrapper->set_max_tex_pixels(max_tex_pixels_);
  }

  // The entries not taken over. Their hooks never failed inside libplacebo (the wrapper keeps
  // failures to itself), so the renderer holds no error record for them; the last frames may
  // still read their textures and buffers.
  for (size_t j = 0; j < entries_.size(); ++j) {
    if (reused[j] || !entries_[j].hook) continue;
    velmora::platform::drain_gpu_queue(gpu_);
    break;
  }
  for (size_t j = 0; j < entries_.size(); ++j) {
    if (reused[j]) continue;
    entries_[j].wrapper.reset();
    pl_mpv_user_shader_destroy(&entries_[j].hook);
  }
  entries_ = std::move(table);
  accepted_ = list;
  return true;
}

void UserShaderTable::set_frame_size(uint64_t source_pixels, uint64_t target_pixels) {
  using namespace user_shaders_detail;
  const uint64_t larger = std::max(source_pixels, target_pixels);
  max_tex_pixels_ = mul_sat(4, larger == 0 ? kLargestPicturePixels : larger);
  for (UserShaderEntry& e : entries_)
    if (e.wrapper) e.wrapper->set_max_tex_pixels(max_tex_pixels_);
}

void UserShaderTable::append_hooks(std::vector<const pl_hook*>& hooks) const {
  for (const UserShaderEntry& e : entries_)
    if (e.enabled && e.wrapper && !e.run_disabled) hooks.push_back(e.wrapper->hook());
}

bool UserShaderTable::after_render() {
  if (!run_log_) return false;
  bool disabled_now = false;
  for (UserShaderEntry& e : entries_) {
    if (!e.wrapper || e.run_disabled || !run_log_->failed_signature(e.wrapper->signature())) continue;
    e.run_disabled = true;
    e.kind = ShaderFailureKind::Runtime;
    e.signature = e.wrapper->signature();
    disabled_now = true;
  }
  return disabled_now;
}

std::vector<player_core::CustomShaderFailure> UserShaderTable::failures() const {
  std::vector<player_core::CustomShaderFailure> out;
  for (const UserShaderEntry& e : entries_) {
    if (e.reported || !(e.parse_failed || e.run_disabled) || out.size() == player_core::kMaxUserShaders) continue;
    const bool runtime = e.kind == ShaderFailureKind::Runtime;
    player_core::CustomShaderFailure f;
    f.shader_id = e.id;
    f.message = e.file_name;
    f.failure_kind_2 = runtime;
    f.failure_kind_not_1 = runtime;
    f.value = runtime ? e.signature : 0;
    out.push_back(std::move(f));
  }
  return out;
}

void UserShaderTable::mark_reported(uint64_t id) {
  for (UserShaderEntry& e : entries_)
    if (e.id == id) e.reported = true;
}

}  // namespace zandrel::render_placebo

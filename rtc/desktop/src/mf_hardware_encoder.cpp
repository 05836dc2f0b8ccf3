#include "m1/desktop/mf_hardware_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>
#include <xcb/dri3.h>
#include <xcb/xcb.h>

#include "m1/desktop/hevc_bitstream.h"

namespace orvane_m0 {
namespace {

constexpr size_t kMaxParameterSet = 65536;
constexpr size_t kMaxSequenceHeader = 196608;

std::string fd_path(int fd) {
  char link[64], target[256];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<size_t>(n));
}

uint32_t pci_vendor_of(const std::string& node) {
  const size_t slash = node.rfind('/');
  if (slash == std::string::npos) return 0;
  const std::string sys = "/sys/class/drm/" + node.substr(slash + 1) + "/device/vendor";
  FILE* f = std::fopen(sys.c_str(), "re");
  if (!f) return 0;
  unsigned v = 0;
  if (std::fscanf(f, "%x", &v) != 1) v = 0;
  std::fclose(f);
  return v;
}

void quiet(void*, const char*) {}

// An initialised VA display on a node; closed with the object.
class VaNode {
 public:
  explicit VaNode(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return;
    display_ = vaGetDisplayDRM(fd_);
    if (!display_) return;
    vaSetErrorCallback(display_, quiet, nullptr);
    vaSetInfoCallback(display_, quiet, nullptr);
    int major = 0, minor = 0;
    ok_ = vaInitialize(display_, &major, &minor) == VA_STATUS_SUCCESS;
  }
  ~VaNode() {
    if (display_) vaTerminate(display_);
    if (fd_ >= 0) ::close(fd_);
  }
  VaNode(const VaNode&) = delete;
  VaNode& operator=(const VaNode&) = delete;
  bool ok() const { return ok_; }
  VADisplay display() const { return display_; }

 private:
  int fd_ = -1;
  VADisplay display_ = nullptr;
  bool ok_ = false;
};

const char* profile_name(VAProfile p) {
  switch (p) {
    case VAProfileH264ConstrainedBaseline:
      return "H264ConstrainedBaseline";
    case VAProfileH264Main:
      return "H264Main";
    case VAProfileH264High:
      return "H264High";
    case VAProfileHEVCMain:
      return "HEVCMain";
    default:
      return "other";
  }
}

void append_units(std::vector<uint8_t>& to, const std::vector<uint8_t>& from, const m1::NalUnit& u) {
  to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(u.start),
            from.begin() + static_cast<std::ptrdiff_t>(u.end));
}

}  // namespace

RenderDevice::RenderDevice(int fd, std::string path, uint32_t vendor)
    : fd_(fd), path_(std::move(path)), vendor_id_(vendor) {}

RenderDevice::~RenderDevice() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<RenderDevice> RenderDevice::open_for_display(const std::string& display_name) {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  std::shared_ptr<RenderDevice> device;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_dri3_id);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  if (ext && ext->present && it.rem) {
    xcb_dri3_open_reply_t* reply = xcb_dri3_open_reply(c, xcb_dri3_open(c, it.data->root, 0), nullptr);
    if (reply) {
      if (reply->nfd == 1) {
        const int fd = xcb_dri3_open_reply_fds(c, reply)[0];
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        std::string path = fd_path(fd);
        const uint32_t vendor = pci_vendor_of(path);
        device.reset(new RenderDevice(fd, std::move(path), vendor));
      }
      std::free(reply);
    }
  }
  xcb_disconnect(c);
  return device;
}

std::vector<std::string> mf_render_nodes() {
  std::vector<std::string> nodes;
  if (DIR* dir = ::opendir("/dev/dri")) {
    while (const dirent* e = ::readdir(dir))
      if (std::strncmp(e->d_name, "renderD", 7) == 0) nodes.push_back(std::string("/dev/dri/") + e->d_name);
    ::closedir(dir);
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

std::vector<MfCandidate> mf_enumerate_node(const std::string& node_path, MfCodec codec) {
  std::vector<MfCandidate> out;
  VaNode node(node_path);
  if (!node.ok()) return out;
  const char* vendor = vaQueryVendorString(node.display());
  const int max_profiles = vaMaxNumProfiles(node.display()), max_entries = vaMaxNumEntrypoints(node.display());
  if (max_profiles <= 0 || max_entries <= 0) return out;
  std::vector<VAProfile> profiles(static_cast<size_t>(max_profiles));
  int n_profiles = 0;
  if (vaQueryConfigProfiles(node.display(), profiles.data(), &n_profiles) != VA_STATUS_SUCCESS) return out;
  for (int i = 0; i < std::min(n_profiles, max_profiles); ++i) {
    const VAProfile p = profiles[static_cast<size_t>(i)];
    const bool wanted = codec == MfCodec::kHevc ? p == VAProfileHEVCMain
                                                : (p == VAProfileH264ConstrainedBaseline || p == VAProfileH264Main ||
                                                   p == VAProfileH264High);
    if (!wanted) continue;
    std::vector<VAEntrypoint> entries(static_cast<size_t>(max_entries));
    int n_entries = 0;
    if (vaQueryConfigEntrypoints(node.display(), p, entries.data(), &n_entries) != VA_STATUS_SUCCESS) continue;
    for (int k = 0; k < std::min(n_entries, max_entries); ++k) {
      const VAEntrypoint e = entries[static_cast<size_t>(k)];
      if (e != VAEntrypointEncSlice && e != VAEntrypointEncSliceLP) continue;
      MfCandidate c;
      c.id.clsid = std::string(profile_name(p)) + (e == VAEntrypointEncSliceLP ? "/EncSliceLP" : "/EncSlice");
      c.id.hardware_url = node_path;
      c.friendly_name = vendor ? vendor : "";
      c.va_profile = p;
      c.va_entrypoint = e;
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<std::pair<uint32_t, uint32_t>> mf_output_type_attempts(MfCodec codec, uint32_t profile, uint32_t level) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  auto add = [&](uint32_t p, uint32_t l) {
    if (std::find(out.begin(), out.end(), std::pair{p, l}) == out.end()) out.emplace_back(p, l);
  };
  add(profile, level);
  if (codec == MfCodec::kH264) {
    add(profile, 0);
    add(77, 0);
    add(66, 0);
    add(0, 0);
  } else {
    if (level != 0) add(profile, 0);
    add(0, 0);
  }
  return out;
}

MfSampleTiming mf_sample_timing(uint64_t timestamp_us, uint64_t frames_submitted, uint64_t first_timestamp_us,
                                uint32_t fps) {
  MfSampleTiming t;
  t.base_us = frames_submitted > 0 ? first_timestamp_us : timestamp_us;
  t.time_100ns = (static_cast<int64_t>(timestamp_us) - static_cast<int64_t>(t.base_us)) * 10;
  t.duration_100ns = 10000000 / (fps ? fps : 60);
  return t;
}

void mf_cache_hevc_parameter_sets(const std::vector<uint8_t>& data, HevcParameterSets& sets) {
  for (const auto& u : m1::scan_hevc_nal_units(data.data(), data.size())) {
    if (u.end - u.start > kMaxParameterSet) continue;
    std::vector<uint8_t>* slot = u.type == 32   ? &sets.vps
                                 : u.type == 33 ? &sets.sps
                                 : u.type == 34 ? &sets.pps
                                                : nullptr;
    if (slot)
      slot->assign(data.begin() + static_cast<std::ptrdiff_t>(u.start),
                   data.begin() + static_cast<std::ptrdiff_t>(u.end));
  }
}

MfFixup mf_hevc_access_unit_fixup(std::vector<uint8_t>& frame, const HevcParameterSets& sets) {
  const auto units = m1::scan_hevc_nal_units(frame.data(), frame.size());
  const auto slice = std::find_if(units.begin(), units.end(), [](const m1::NalUnit& u) { return u.type < 32; });
  if (slice == units.end() || (slice->type != 19 && slice->type != 20)) return MfFixup::kNotIdr;
  if (!sets.complete()) return MfFixup::kFailed;
  int order = 0;  // VPS, SPS, PPS seen in this order before the slice
  for (auto u = units.begin(); u != slice; ++u)
    if (order < 3 && u->type == 32 + order) ++order;
  if (order == 3) return MfFixup::kIdr;
  std::vector<uint8_t> out;
  out.reserve(frame.size() + sets.vps.size() + sets.sps.size() + sets.pps.size());
  const bool leading_aud = units.front().type == 35;
  if (leading_aud) append_units(out, frame, units.front());
  for (const auto* ps : {&sets.vps, &sets.sps, &sets.pps}) out.insert(out.end(), ps->begin(), ps->end());
  for (size_t i = leading_aud ? 1 : 0; i < units.size(); ++i)
    if (units[i].type < 32 || units[i].type > 34) append_units(out, frame, units[i]);
  frame = std::move(out);
  return MfFixup::kIdr;
}

bool mf_h264_access_unit_fixup(std::vector<uint8_t>& frame, std::vector<uint8_t>& sequence_header, bool key_frame) {
  std::vector<uint8_t> sets;
  bool sps = false, pps = false;
  for (const auto& u : m1::scan_h264_nal_units(frame.data(), frame.size())) {
    if (u.type == 7 || u.type == 8) {
      append_units(sets, frame, u);
      (u.type == 7 ? sps : pps) = true;
    }
    if (u.type == 5) key_frame = true;
  }
  if (sps && pps) sequence_header = std::move(sets);
  if (key_frame && !(sps && pps) && !sequence_header.empty())
    frame.insert(frame.begin(), sequence_header.begin(), sequence_header.end());
  return key_frame;
}

MfOutputStep mf_hevc_output(std::vector<uint8_t>& data, HevcParameterSets& sets, uint32_t& key_frame_wait,
                            bool& key_frame) {
  mf_cache_hevc_parameter_sets(data, sets);
  const MfFixup fixup = mf_hevc_access_unit_fixup(data, sets);
  if (fixup == MfFixup::kFailed) return MfOutputStep::kFail;
  key_frame = fixup == MfFixup::kIdr;
  if (key_frame) {
    key_frame_wait = 0;
    return MfOutputStep::kDeliver;
  }
  if (key_frame_wait == 0) return MfOutputStep::kDeliver;
  // After a stream change: at most five pictures are dropped while key frames are asked for.
  return ++key_frame_wait <= 6 ? MfOutputStep::kDropAskKeyFrame : MfOutputStep::kFail;
}

void mf_take_sequence_header(const std::vector<uint8_t>& blob, MfCodec codec, HevcParameterSets& sets,
                             std::vector<uint8_t>& sequence_header) {
  if (blob.empty() || blob.size() > kMaxSequenceHeader) return;
  if (codec == MfCodec::kHevc)
    mf_cache_hevc_parameter_sets(blob, sets);
  else
    sequence_header = blob;
}

MfHardwareEncoder::MfHardwareEncoder(MfCodec codec, uint32_t profile, uint32_t level, bool memory_input,
                                     std::optional<MfTransformId> preferred_transform, Clock::time_point deadline,
                                     AcceptTest accept_test, std::shared_ptr<RenderDevice> device)
    : device_(std::move(device)),
      memory_input_(memory_input),
      profile_(profile),
      level_(level),
      hevc_(codec == MfCodec::kHevc),
      preferred_transform_(std::move(preferred_transform)),
      deadline_(deadline),
      accept_test_(std::move(accept_test)) {}

MfHardwareEncoder::~MfHardwareEncoder() = default;

bool MfHardwareEncoder::initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_bps) {
  width_ = width;
  height_ = height;
  fps_ = fps;
  tried_.clear();
  tried_order_.clear();
  const MfCodec codec = hevc_ ? MfCodec::kHevc : MfCodec::kH264;
  if (!memory_input_) {
    if (!device_) {
      std::fprintf(stderr, "MF: DXGI DeviceManager setup failed\n");
      return false;
    }
    if (try_candidates(mf_enumerate_node(device_->path(), codec), "adapter", bitrate_bps)) return true;
  }
  if (deadline_passed()) return false;
  std::vector<MfCandidate> all;
  for (const auto& node : mf_render_nodes()) {
    auto found = mf_enumerate_node(node, codec);
    all.insert(all.end(), found.begin(), found.end());
  }
  return try_candidates(all, "all", bitrate_bps);
}

bool MfHardwareEncoder::try_candidates(const std::vector<MfCandidate>& candidates, const char* list,
                                       uint32_t bitrate_bps) {
  for (const auto& candidate : candidates) {
    if (deadline_passed()) continue;
    MfTransformId id;
    if (hevc_) {
      if (candidate.id.clsid.empty()) continue;
      if (preferred_transform_ && candidate.id != *preferred_transform_) continue;
      if (!tried_.insert(candidate.id).second) continue;
      tried_order_.push_back(candidate.id);
      id = candidate.id;
    }
    if (configure(candidate, bitrate_bps) && (!accept_test_ || accept_test_(*this, id))) {
      std::fprintf(stderr, "rtc_mf_encoder name=\"%s\" capture_vendor=0x%04x input=%s list=%s profile=%u level=%u\n",
                   candidate.friendly_name.empty() ? "unknown" : candidate.friendly_name.c_str(),
                   device_ ? device_->vendor_id() : 0u, memory_input_ ? "memory" : "d3d11", list, negotiated_profile_,
                   negotiated_level_);
      return true;
    }
    reset_after_rejection();
  }
  std::fprintf(stderr, "MF: none of %u hardware transforms accepted the configuration (%s)\n",
               static_cast<unsigned>(candidates.size()), list);
  return false;
}

bool MfHardwareEncoder::configure(const MfCandidate& candidate, uint32_t) {
  // Activation: the node must take a configuration of the entrypoint for 4:2:0 input.
  VaNode node(candidate.id.hardware_url);
  if (!node.ok()) return false;
  VAConfigAttrib format{VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420};
  VAConfigID config = VA_INVALID_ID;
  if (vaCreateConfig(node.display(), static_cast<VAProfile>(candidate.va_profile),
                     static_cast<VAEntrypoint>(candidate.va_entrypoint), &format, 1, &config) != VA_STATUS_SUCCESS)
    return false;
  vaDestroyConfig(node.display(), config);
  // The output types would be offered in this order; sessions, surfaces and bitstream buffers
  // of a configured encoder are not built, so no transform is ever accepted.
  const auto attempts = mf_output_type_attempts(hevc_ ? MfCodec::kHevc : MfCodec::kH264, profile_, level_);
  negotiated_profile_ = attempts.front().first;
  negotiated_level_ = attempts.front().second;
  return transform_;
}

void MfHardwareEncoder::reset_after_rejection() {
  transform_ = false;
  sequence_header_.clear();
  parameter_sets_.clear();
  output_queue_.clear();
  frames_submitted_ = first_timestamp_us_ = 0;
  pending_input_requests_ = 0;
  async_ = false;
}

bool MfHardwareEncoder::encode(const m1::Nv12Image&, uint64_t timestamp_us, bool, EncodedFrame& out) {
  out = EncodedFrame{};
  if (!transform_) return false;  // never configured here (see configure)
  const MfSampleTiming timing = mf_sample_timing(timestamp_us, frames_submitted_, first_timestamp_us_, fps_);
  first_timestamp_us_ = timing.base_us;
  ++frames_submitted_;
  out.input_accepted = true;
  if (output_queue_.empty()) {
    out.awaiting_input = pending_input_requests_ > 0;
    return false;
  }
  out = std::move(output_queue_.front());
  output_queue_.pop_front();
  out.input_accepted = true;
  if (hevc_) {
    bool key = false;
    if (mf_hevc_output(out.data, parameter_sets_, key_frame_wait_, key) != MfOutputStep::kDeliver) return false;
    out.key_frame = key;
    out.coded_width = coded_width_;
    out.coded_height = coded_height_;
  } else {
    out.key_frame = mf_h264_access_unit_fixup(out.data, sequence_header_, out.key_frame);
  }
  return true;
}

// Without a configured transform there are no codec settings to change.
bool MfHardwareEncoder::set_bitrate(uint32_t) { return transform_; }

}  // namespace orvane_m0

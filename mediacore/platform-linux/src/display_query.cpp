#include "zandrel/platform_linux/display_query.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace zandrel::platform_linux {

namespace {
namespace display_query_detail {

constexpr size_t kEdidScanLimit = 32 * 1024;
constexpr uint32_t kIccMin = 128;
constexpr uint32_t kIccMax = 16u * 1024 * 1024;
// The resource database is text of a few KiB; more is not worth reading.
constexpr uint32_t kResourcesMax = 1024 * 1024;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Every reply is taken with its error, so no X error reaches a process-wide handler.
// `error` is read here, after the reply call has filled it (argument order is unspecified).
template <class T>
Reply<T> checked(T* reply, xcb_generic_error_t** error) {
  Reply<T> r(reply);
  if (*error) {
    std::free(*error);
    *error = nullptr;
    r.reset();
  }
  return r;
}

class Connection {
 public:
  explicit Connection(const DisplayName& display) { c_ = xcb_connect(display ? display->c_str() : nullptr, &screen_); }
  ~Connection() {
    if (c_) xcb_disconnect(c_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return c_ && !xcb_connection_has_error(c_); }
  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* default_screen() const {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; it.rem && i < screen_; ++i) xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  int screen_ = 0;
};

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  xcb_generic_error_t* e = nullptr;
  auto r =
      checked(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.data()), &e), &e);
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Where the window is: its root, and its centre in root coordinates.
struct Placement {
  xcb_window_t root = XCB_WINDOW_NONE;
  bool placed = false;
  int32_t cx = 0;
  int32_t cy = 0;
};

Placement place_window(const Connection& conn, uint32_t window) {
  Placement p;
  if (xcb_screen_t* s = conn.default_screen()) p.root = s->root;
  if (window == 0) return p;
  xcb_connection_t* c = conn.get();
  xcb_generic_error_t* e = nullptr;
  auto geo = checked(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &e), &e);
  if (!geo) return p;
  p.root = geo->root;
  auto tr = checked(xcb_translate_coordinates_reply(
                        c,
                        xcb_translate_coordinates(c, window, geo->root, static_cast<int16_t>(geo->width / 2),
                                                  static_cast<int16_t>(geo->height / 2)),
                        &e),
                    &e);
  if (!tr) return p;
  p.placed = true;
  p.cx = tr->dst_x;
  p.cy = tr->dst_y;
  return p;
}

bool has_randr_monitors(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return false;
  xcb_generic_error_t* e = nullptr;
  auto v = checked(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), &e), &e);
  return v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
}

struct Monitor {
  size_t index = 0;
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
  xcb_randr_output_t output = XCB_NONE;  // its first output, when it names one
};

bool contains(int32_t x, int32_t y, int32_t w, int32_t h, int32_t px, int32_t py) {
  return px >= x && py >= y && px < x + w && py < y + h;
}

// The monitor under the centre (the smallest of those that overlap there: a monitor set by a
// client lies inside the output's automatic one); else the primary one; else the first.
std::optional<Monitor> pick_monitor(xcb_connection_t* c, const Placement& p) {
  xcb_generic_error_t* e = nullptr;
  auto r = checked(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, p.root, 1), &e), &e);
  if (!r) return std::nullopt;
  std::optional<Monitor> under, primary, first;
  size_t index = 0;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it), ++index) {
    const xcb_randr_monitor_info_t* m = it.data;
    Monitor mon{index, m->x, m->y, m->width, m->height, XCB_NONE};
    if (xcb_randr_monitor_info_outputs_length(m) > 0) mon.output = xcb_randr_monitor_info_outputs(m)[0];
    if (!first) first = mon;
    if (m->primary && !primary) primary = mon;
    if (p.placed && contains(mon.x, mon.y, mon.width, mon.height, p.cx, p.cy) &&
        (!under || int64_t{mon.width} * mon.height < int64_t{under->width} * under->height))
      under = mon;
  }
  if (under) return under;
  if (primary) return primary;
  return first;
}

struct Driving {
  xcb_randr_output_t output = XCB_NONE;
  std::optional<double> refresh_hz;
};

// The output of the monitor (or, for a monitor that names none, the one whose CRTC holds the
// monitor's centre), and the refresh of that CRTC's mode.
Driving driving_output(xcb_connection_t* c, xcb_window_t root, const Monitor& mon) {
  Driving d;
  xcb_generic_error_t* e = nullptr;
  auto res =
      checked(xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), &e), &e);
  if (!res) return d;
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res.get());
  const int mode_count = xcb_randr_get_screen_resources_current_modes_length(res.get());
  auto refresh_of = [&](xcb_randr_mode_t id) -> std::optional<double> {
    for (int i = 0; i < mode_count; ++i)
      if (modes[i].id == id) {
        const double hz = mode_refresh_hz(modes[i].dot_clock, modes[i].htotal, modes[i].vtotal, modes[i].mode_flags);
        if (hz >= 20 && hz <= 1000) return hz;
        return std::nullopt;
      }
    return std::nullopt;
  };
  auto crtc_info = [&](xcb_randr_crtc_t crtc) {
    return checked(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, res->config_timestamp), &e), &e);
  };

  if (mon.output != XCB_NONE) {
    d.output = mon.output;
    auto info = checked(
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, mon.output, res->config_timestamp), &e), &e);
    if (info && info->crtc != XCB_NONE)
      if (auto ci = crtc_info(info->crtc); ci && ci->mode != XCB_NONE) d.refresh_hz = refresh_of(ci->mode);
    return d;
  }
  const int32_t cx = mon.x + mon.width / 2;
  const int32_t cy = mon.y + mon.height / 2;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
  const int crtc_count = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
  for (int i = 0; i < crtc_count; ++i) {
    auto ci = crtc_info(crtcs[i]);
    if (!ci || ci->mode == XCB_NONE || !contains(ci->x, ci->y, ci->width, ci->height, cx, cy)) continue;
    if (xcb_randr_get_crtc_info_outputs_length(ci.get()) > 0) d.output = xcb_randr_get_crtc_info_outputs(ci.get())[0];
    d.refresh_hz = refresh_of(ci->mode);
    return d;
  }
  return d;
}

// A property's bytes when it holds 8-bit data of at most `max` bytes; none otherwise.
template <class Fetch, class Value, class Length>
std::optional<std::vector<uint8_t>> read_bytes(xcb_connection_t* c, Fetch fetch, Value value, Length length,
                                               uint32_t max) {
  xcb_generic_error_t* e = nullptr;
  // Ask for one unit more than allowed: anything left over means the property is too long.
  auto r = checked(fetch(c, (max + 3) / 4 + 1, &e), &e);
  if (!r || r->type == XCB_ATOM_NONE || r->format != 8 || r->bytes_after != 0) return std::nullopt;
  const int n = length(r.get());
  if (n < 0 || static_cast<uint32_t>(n) > max) return std::nullopt;
  const auto* p = static_cast<const uint8_t*>(value(r.get()));
  return std::vector<uint8_t>(p, p + n);
}

std::optional<std::vector<uint8_t>> root_property(xcb_connection_t* c, xcb_window_t root, xcb_atom_t atom,
                                                  uint32_t max) {
  if (atom == XCB_ATOM_NONE) return std::nullopt;
  return read_bytes(
      c,
      [&](xcb_connection_t* cc, uint32_t units, xcb_generic_error_t** e) {
        return xcb_get_property_reply(cc, xcb_get_property(cc, 0, root, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, units), e);
      },
      xcb_get_property_value, xcb_get_property_value_length, max);
}

std::optional<std::vector<uint8_t>> output_edid(xcb_connection_t* c, xcb_randr_output_t output) {
  if (output == XCB_NONE) return std::nullopt;
  const xcb_atom_t atom = intern(c, "EDID");
  if (atom == XCB_ATOM_NONE) return std::nullopt;
  return read_bytes(
      c,
      [&](xcb_connection_t* cc, uint32_t units, xcb_generic_error_t** e) {
        return xcb_randr_get_output_property_reply(
            cc, xcb_randr_get_output_property(cc, output, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, units, 0, 0), e);
      },
      xcb_randr_get_output_property_data, xcb_randr_get_output_property_data_length, kEdidScanLimit);
}

// "Xft.dpi" of the root's resource database, or 0.
double xft_dpi(xcb_connection_t* c, xcb_window_t root) {
  auto bytes = root_property(c, root, XCB_ATOM_RESOURCE_MANAGER, kResourcesMax);
  if (!bytes) return 0;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    constexpr std::string_view key = "Xft.dpi:";
    if (line.substr(0, key.size()) != key) continue;
    std::string value(line.substr(key.size()));
    char* end = nullptr;
    const double dpi = std::strtod(value.c_str(), &end);
    if (end != value.c_str() && std::isfinite(dpi) && dpi > 0) return dpi;
    return 0;
  }
  return 0;
}

void sanitise_luminance(NativeDisplayInfo& info) {
  if (!std::isfinite(info.peak_nits) || info.peak_nits <= 0 || info.peak_nits > 10000)
    info.peak_nits = info.hdr_active ? 1000.0 : info.sdr_white_nits;
  if (!std::isfinite(info.min_nits) || info.min_nits < 0 || info.min_nits > 10) info.min_nits = 0;
}

bool query_on(const Connection& conn, uint32_t window, NativeDisplayInfo& info) {
  if (!conn.ok()) return false;
  xcb_connection_t* c = conn.get();
  const Placement p = place_window(conn, window);
  if (p.root == XCB_WINDOW_NONE || !has_randr_monitors(c)) return false;
  const auto mon = pick_monitor(c, p);
  if (!mon) return false;

  NativeDisplayInfo out{};
  out.width = mon->width;
  out.height = mon->height;
  const double dpi = xft_dpi(c, p.root);
  out.dpi_scale = dpi > 0 ? dpi / 96.0 : 1.0;
  out.refresh_hz = 60;
  out.sdr_white_nits = 80;
  out.peak_nits = 0;
  out.min_nits = 0;
  const Driving d = driving_output(c, p.root, *mon);
  if (d.refresh_hz) out.refresh_hz = *d.refresh_hz;
  if (auto edid = output_edid(c, d.output)) {
    const EdidLuminance lum = parse_edid_luminance(*edid);
    if (lum.max_nits) out.peak_nits = *lum.max_nits;
    if (lum.min_nits) out.min_nits = *lum.min_nits;
    out.wide_gamut = lum.wide_gamut;
  }
  sanitise_luminance(out);
  info = out;
  return true;
}

uint32_t icc_on(const Connection& conn, uint32_t window, uint8_t* buffer, size_t length) {
  if (!conn.ok()) return 0;
  xcb_connection_t* c = conn.get();
  const Placement p = place_window(conn, window);
  if (p.root == XCB_WINDOW_NONE) return 0;
  size_t index = 0;
  if (has_randr_monitors(c))
    if (auto mon = pick_monitor(c, p)) index = mon->index;
  const std::string name = index == 0 ? "_ICC_PROFILE" : "_ICC_PROFILE_" + std::to_string(index);
  const xcb_atom_t atom = intern(c, name);
  if (atom == XCB_ATOM_NONE) return 0;
  // The size first, without the bytes.
  xcb_generic_error_t* e = nullptr;
  auto probe =
      checked(xcb_get_property_reply(c, xcb_get_property(c, 0, p.root, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), &e), &e);
  if (!probe || probe->type == XCB_ATOM_NONE || probe->format != 8) return 0;
  const uint32_t size = probe->bytes_after;
  if (size < kIccMin || size > kIccMax) return 0;
  if (!buffer) return size;
  if (length < size) return 0;
  // A profile that grew meanwhile past the buffer is refused; one that shrank is returned short.
  auto bytes = root_property(c, p.root, atom, static_cast<uint32_t>(std::min<size_t>(length, kIccMax)));
  if (!bytes || bytes->size() < kIccMin) return 0;
  std::memcpy(buffer, bytes->data(), bytes->size());
  return static_cast<uint32_t>(bytes->size());
}

// 50 x 2^(cv / 32) nits (CTA-861.3).
double max_luminance(uint8_t cv) { return 50.0 * std::exp2(cv / 32.0); }

}  // namespace display_query_detail
}  // namespace

using namespace display_query_detail;

bool query_native_display_info(const DisplayName& display, uint32_t window, NativeDisplayInfo& info) {
  Connection conn(display);
  return query_on(conn, window, info);
}

double mode_refresh_hz(uint32_t dot_clock, uint16_t htotal, uint16_t vtotal, uint32_t mode_flags) {
  if (dot_clock == 0 || htotal == 0 || vtotal == 0) return 0;
  double hz = static_cast<double>(dot_clock) / (static_cast<double>(htotal) * vtotal);
  if (mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) hz *= 2;
  if (mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) hz /= 2;
  return hz;
}

EdidLuminance parse_edid_luminance(std::span<const uint8_t> edid) {
  EdidLuminance out;
  if (edid.size() > kEdidScanLimit) edid = edid.first(kEdidScanLimit);
  static constexpr uint8_t kHeader[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  if (edid.size() < 128 || std::memcmp(edid.data(), kHeader, sizeof kHeader) != 0) return out;

  const double red_x = ((edid[27] << 2) | (edid[25] >> 6)) / 1024.0;
  // EDID 1.4 digital inputs state their bits per colour; older ones do not, and count as 8.
  int bits = 8;
  if (edid[18] == 1 && edid[19] >= 4 && (edid[20] & 0x80)) {
    const int code = (edid[20] >> 4) & 7;
    if (code >= 1 && code <= 6) bits = 4 + 2 * code;
  }
  out.wide_gamut = red_x >= 0.66 && bits >= 8;

  const size_t blocks = std::min<size_t>(edid[126], edid.size() / 128 - 1);
  for (size_t b = 1; b <= blocks; ++b) {
    const auto block = edid.subspan(b * 128, 128);
    if (block[0] != 0x02) continue;
    const size_t dtd = block[2];
    if (dtd < 4 || dtd > 127) continue;
    for (size_t i = 4; i < dtd;) {
      const uint8_t tag = block[i] >> 5;
      const size_t len = block[i] & 0x1f;
      if (i + 1 + len > dtd) break;
      // Extended tag 6: HDR static metadata (tag code, EOTFs, descriptors, then luminances).
      if (tag == 7 && len >= 1 && block[i + 1] == 6) {
        // A code of 0 states nothing (50 nits is no display's peak).
        if (len >= 4 && block[i + 4] != 0) {
          const double max = max_luminance(block[i + 4]);
          out.max_nits = max;
          if (len >= 6) {
            const double cv = block[i + 6] / 255.0;
            out.min_nits = max * cv * cv / 100.0;
          }
        }
        return out;
      }
      i += 1 + len;
    }
  }
  return out;
}

uint32_t read_display_icc_profile(const DisplayName& display, uint32_t window, uint8_t* buffer, size_t length) {
  Connection conn(display);
  return icc_on(conn, window, buffer, length);
}

DisplayEnvironment query_display_environment(const DisplayName& display, uint32_t window, bool read_icc) {
  Connection conn(display);
  NativeDisplayInfo info;  // pre-filled: 1.0, 60 Hz, 80 / 0 / 80 nits
  query_on(conn, window, info);

  DisplayEnvironment env;
  if (read_icc) {
    const uint32_t size = icc_on(conn, window, nullptr, 0);
    if (size > 0 && size <= kIccMax) {
      std::vector<uint8_t> bytes(size);
      if (icc_on(conn, window, bytes.data(), bytes.size()) == size) env.icc_profile = std::move(bytes);
    }
  }
  const double headroom = std::clamp(info.peak_nits / info.sdr_white_nits, 1.0, 125.0);
  env.edr_headroom = info.hdr_active ? headroom : 1.0;
  env.max_edr_headroom = headroom;
  env.refresh_rate_hz = info.refresh_hz;
  env.supports_display_p3 = info.wide_gamut;
  return env;
}

}  // namespace zandrel::platform_linux

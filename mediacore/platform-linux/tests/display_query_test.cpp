// Display queries against a private Xvfb: monitors added by XRRSetMonitor from a connection that
// stays open, a timed mode on the screen's output, its EDID property and root properties; and the
// EDID reader on bytes.
#include "zandrel/platform_linux/display_query.h"

// clang-format off
// Before the X11 headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format on
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/child_process.h"

namespace zandrel::platform_linux {
namespace {

// An EDID 1.4 of a digital 8-bit display with one CTA-861 extension carrying an HDR static
// metadata block (luminance codes as given; none: the block is cut before them).
struct EdidContent {
  double red_x = 0.64;
  int bits_code = 2;  // 8 bits per colour
  std::optional<uint8_t> max_cv;
  std::optional<uint8_t> min_cv;
  bool hdr_block = true;
};

EdidContent luminance(std::optional<uint8_t> max, std::optional<uint8_t> min = std::nullopt) {
  EdidContent s;
  s.max_cv = max;
  s.min_cv = min;
  return s;
}
EdidContent without_hdr_block() {
  EdidContent s;
  s.hdr_block = false;
  return s;
}
EdidContent wide(std::optional<uint8_t> max) {
  EdidContent s = luminance(max);
  s.red_x = 0.68;
  return s;
}

std::vector<uint8_t> make_edid(const EdidContent& content) {
  std::vector<uint8_t> e(256, 0);
  const uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  std::memcpy(e.data(), header, 8);
  e[18] = 1;
  e[19] = 4;
  e[20] = static_cast<uint8_t>(0x80 | (content.bits_code << 4));
  const auto rx = static_cast<int>(std::lround(content.red_x * 1024));
  e[25] = static_cast<uint8_t>((rx & 3) << 6);
  e[27] = static_cast<uint8_t>(rx >> 2);
  e[126] = 1;
  e[128] = 0x02;
  e[129] = 0x03;
  size_t i = 132;
  if (content.hdr_block) {
    std::vector<uint8_t> payload = {0x06, 0x05, 0x01};  // HDR static metadata: SDR + PQ, type 1
    if (content.max_cv) {
      payload.push_back(*content.max_cv);
      payload.push_back(*content.max_cv);  // frame-average
      if (content.min_cv) payload.push_back(*content.min_cv);
    }
    e[i++] = static_cast<uint8_t>(7 << 5 | payload.size());
    for (uint8_t b : payload) e[i++] = b;
  }
  e[130] = static_cast<uint8_t>(i - 128);
  for (size_t block : {0u, 128u}) {
    const int sum =
        std::accumulate(e.begin() + static_cast<long>(block), e.begin() + static_cast<long>(block) + 127, 0);
    e[block + 127] = static_cast<uint8_t>(256 - sum % 256);
  }
  return e;
}

TEST(EdidLuminanceReader, ReadsTheHdrBlockAndTheRedPrimary) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::optional<double> max, min;
    bool wide;
  };
  auto no_header = make_edid({});
  no_header[0] = 0x01;
  auto truncated = make_edid(luminance(96));
  truncated.resize(200);
  auto overlong = make_edid(luminance(96));
  overlong[132] = static_cast<uint8_t>(7 << 5 | 31);  // runs past the data block collection
  auto many_extensions = make_edid(luminance(96));
  many_extensions[126] = 255;  // more than are there
  EdidContent six_bit_content = wide(std::nullopt);
  six_bit_content.bits_code = 1;
  const auto six_bit = make_edid(six_bit_content);
  auto base_only = make_edid(luminance(96));
  base_only.resize(128);
  const Case cases[] = {
      {"400 nits", make_edid(luminance(96)), 400.0, std::nullopt, false},
      {"with a minimum", make_edid(luminance(96, 51)), 400.0, 400.0 * 0.2 * 0.2 / 100, false},
      {"largest code", make_edid(luminance(255)), 50 * std::exp2(255 / 32.0), std::nullopt, false},
      {"code 0 states nothing", make_edid(luminance(0)), std::nullopt, std::nullopt, false},
      {"block without luminance", make_edid({}), std::nullopt, std::nullopt, false},
      {"no HDR block", make_edid(without_hdr_block()), std::nullopt, std::nullopt, false},
      {"wide red primary", make_edid(wide(std::nullopt)), std::nullopt, std::nullopt, true},
      {"wide but 6-bit", six_bit, std::nullopt, std::nullopt, false},
      {"no header", no_header, std::nullopt, std::nullopt, false},
      {"extension cut short", truncated, std::nullopt, std::nullopt, false},
      {"block longer than the collection", overlong, std::nullopt, std::nullopt, false},
      {"more extensions than bytes", many_extensions, 400.0, std::nullopt, false},
      {"empty", {}, std::nullopt, std::nullopt, false},
      {"base block only", base_only, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const EdidLuminance l = parse_edid_luminance(c.bytes);
    ASSERT_EQ(l.max_nits.has_value(), c.max.has_value()) << c.what;
    if (c.max) {
      EXPECT_NEAR(*l.max_nits, *c.max, 1e-9) << c.what;
    }
    ASSERT_EQ(l.min_nits.has_value(), c.min.has_value()) << c.what;
    if (c.min) {
      EXPECT_NEAR(*l.min_nits, *c.min, 1e-9) << c.what;
    }
    EXPECT_EQ(l.wide_gamut, c.wide) << c.what;
  }
}

TEST(ModeRefresh, ModeLineTable) {
  struct Case {
    uint32_t clock;
    uint16_t htotal, vtotal;
    uint32_t flags;
    double hz;
  };
  const Case cases[] = {
      {148'500'000, 2200, 1125, 0, 60.0},
      {148'351'648, 2200, 1125, 0, 148'351'648.0 / (2200.0 * 1125)},  // 59.94
      {74'250'000, 2200, 1125, RR_Interlace, 60.0},                   // 1080i counts fields
      {25'175'000, 800, 525, RR_DoubleScan, 25'175'000.0 / (800.0 * 525) / 2},
      {50'000'000, 1000, 1000, RR_Interlace | RR_DoubleScan, 50.0},
      {0, 2200, 1125, 0, 0.0},
      {148'500'000, 0, 1125, 0, 0.0},
      {148'500'000, 2200, 0, 0, 0.0},
      {UINT32_MAX, 1, 1, 0, static_cast<double>(UINT32_MAX)},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(mode_refresh_hz(c.clock, c.htotal, c.vtotal, c.flags), c.hz, 1e-9)
        << c.clock << " " << c.htotal << "x" << c.vtotal << " flags " << c.flags;
}

// A 2560x800 screen split into LEFT (0..999, primary) and RIGHT (1000..2559).
class DisplayOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(dpy_, nullptr);
    root_ = DefaultRootWindow(dpy_);
    add_monitor("LEFT", 0, 1000, true);
    add_monitor("RIGHT", 1000, 1560, false);
    name_ = xvfb_.display();
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }
  void add_monitor(const char* name, int x, int width, bool primary) {
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, 0);
    m->name = XInternAtom(dpy_, name, False);
    m->primary = primary;
    m->automatic = False;
    m->x = x;
    m->y = 0;
    m->width = width;
    m->height = 800;
    m->mwidth = width / 4;
    m->mheight = 200;
    XRRSetMonitor(dpy_, root_, m);
    XRRFreeMonitors(m);
    XSync(dpy_, False);
  }
  // Index of a monitor in the server's list (what names its "_ICC_PROFILE_<n>").
  size_t monitor_index(int x) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(dpy_, root_, True, &n);
    size_t found = SIZE_MAX;
    for (int i = 0; i < n; ++i)
      if (m[i].x == x && !m[i].automatic) found = static_cast<size_t>(i);
    XRRFreeMonitors(m);
    return found;
  }
  uint32_t window(int x, int y) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    const Window w = XCreateWindow(dpy_, root_, x, y, 200, 100, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect, &a);
    XMapWindow(dpy_, w);
    XSync(dpy_, False);
    return static_cast<uint32_t>(w);
  }
  void set_root(const char* name, Atom type, const std::vector<uint8_t>& bytes) {
    const Atom atom = XInternAtom(dpy_, name, False);
    // In pieces, so that a long profile fits the request size.
    constexpr size_t kPiece = 256 * 1024;
    XChangeProperty(dpy_, root_, atom, type, 8, PropModeReplace, bytes.data(),
                    static_cast<int>(std::min(bytes.size(), kPiece)));
    for (size_t at = kPiece; at < bytes.size(); at += kPiece)
      XChangeProperty(dpy_, root_, atom, type, 8, PropModeAppend, bytes.data() + at,
                      static_cast<int>(std::min(bytes.size() - at, kPiece)));
    XSync(dpy_, False);
  }
  void set_edid(const std::vector<uint8_t>& edid) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root_);
    ASSERT_TRUE(res && res->noutput > 0);
    XRRChangeOutputProperty(dpy_, res->outputs[0], XInternAtom(dpy_, "EDID", False), XA_INTEGER, 8, PropModeReplace,
                            edid.data(), static_cast<int>(edid.size()));
    XRRFreeScreenResources(res);
    XSync(dpy_, False);
  }
  // A timed mode of the screen's size on its one output and CRTC, kept while this connection is open.
  void set_mode(uint16_t htotal, uint16_t vtotal, unsigned long clock, unsigned long flags) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root_);
    ASSERT_TRUE(res && res->noutput > 0 && res->ncrtc > 0);
    XRRModeInfo mode{};
    mode.width = 2560;
    mode.height = 800;
    mode.hTotal = htotal;
    mode.vTotal = vtotal;
    mode.dotClock = clock;
    mode.modeFlags = flags;
    std::string name = "timed" + std::to_string(++modes_);  // names are unique on the server
    mode.name = name.data();
    mode.nameLength = static_cast<unsigned>(name.size());
    const RRMode id = XRRCreateMode(dpy_, root_, &mode);
    XRRAddOutputMode(dpy_, res->outputs[0], id);
    ASSERT_EQ(XRRSetCrtcConfig(dpy_, res, res->crtcs[0], CurrentTime, 0, 0, id, RR_Rotate_0, res->outputs, 1),
              RRSetConfigSuccess);
    XRRFreeScreenResources(res);
    XSync(dpy_, False);
  }
  NativeDisplayInfo query(uint32_t window) {
    NativeDisplayInfo info;
    info.width = -1;
    EXPECT_TRUE(query_native_display_info(name_, window, info));
    return info;
  }

  testing_support::XvfbServer xvfb_{"2560x800x24"};
  Display* dpy_ = nullptr;
  Window root_ = 0;
  DisplayName name_;
  int modes_ = 0;
};

TEST_F(DisplayOnXvfb, TheMonitorUnderTheWindowsCentreIsDescribed) {
  struct Case {
    const char* what;
    uint32_t window;
    int32_t width;
  };
  const Case cases[] = {
      {"window on the second monitor", window(1500, 300), 1560},
      {"window on the first monitor", window(100, 300), 1000},
      {"centre decides, not the corner", window(900, 300), 1560},  // 900 + 100 lies on RIGHT
      {"no window: the primary", 0, 1000},
      {"a window that does not exist: the primary", 0x7fffff, 1000},
  };
  for (const auto& c : cases) {
    const NativeDisplayInfo info = query(c.window);
    EXPECT_EQ(info.width, c.width) << c.what;
    EXPECT_EQ(info.height, 800) << c.what;
    EXPECT_EQ(info.dpi_scale, 1.0) << c.what;
    // Xvfb's own mode states no timings.
    EXPECT_EQ(info.refresh_hz, 60.0) << c.what;
    EXPECT_EQ(info.peak_nits, 80.0) << c.what;
    EXPECT_FALSE(info.hdr_active) << c.what;
  }
  const std::string db = "Xft.antialias:\t1\nXft.dpi:\t144\n";
  set_root("RESOURCE_MANAGER", XA_STRING, std::vector<uint8_t>(db.begin(), db.end()));
  EXPECT_EQ(query(window(1500, 300)).dpi_scale, 1.5);
}

TEST_F(DisplayOnXvfb, RefreshComesFromTheCrtcsMode) {
  struct Case {
    uint16_t htotal, vtotal;
    unsigned long clock, flags;
    double hz;
  };
  const Case cases[] = {
      {2600, 810, 2600ul * 810 * 144, 0, 144.0},
      {2600, 810, 2600ul * 810 * 60, RR_Interlace, 120.0},
      {2600, 810, 2600ul * 810 * 5, 0, 60.0},     // 5 Hz is no display's: the default
      {2600, 810, 2600ul * 810 * 2000, 0, 60.0},  // nor 2000 Hz
  };
  for (const auto& c : cases) {
    set_mode(c.htotal, c.vtotal, c.clock, c.flags);
    EXPECT_NEAR(query(window(1500, 300)).refresh_hz, c.hz, 1e-9) << c.clock;
    EXPECT_NEAR(query(window(100, 300)).refresh_hz, c.hz, 1e-9) << c.clock;
  }
}

TEST_F(DisplayOnXvfb, EdidLuminanceGivesTheHeadroom) {
  struct Case {
    const char* what;
    EdidContent edid;
    double peak, min, max_headroom;
    bool p3;
  };
  const Case cases[] = {
      {"400 nits", luminance(96, 51), 400.0, 0.16, 5.0, false},
      {"above 10000 nits: the SDR white", luminance(255), 80.0, 0.0, 1.0, false},
      {"a wide panel", wide(96), 400.0, 0.0, 5.0, true},
      {"no luminance: the SDR white", {}, 80.0, 0.0, 1.0, false},
  };
  for (const auto& c : cases) {
    set_edid(make_edid(c.edid));
    const uint32_t w = window(1500, 300);
    const NativeDisplayInfo info = query(w);
    EXPECT_NEAR(info.peak_nits, c.peak, 1e-9) << c.what;
    EXPECT_NEAR(info.min_nits, c.min, 1e-9) << c.what;
    EXPECT_EQ(info.sdr_white_nits, 80.0) << c.what;
    EXPECT_EQ(info.wide_gamut, c.p3) << c.what;
    const DisplayEnvironment env = query_display_environment(name_, w, false);
    EXPECT_NEAR(env.max_edr_headroom, c.max_headroom, 1e-9) << c.what;
    EXPECT_EQ(env.edr_headroom, 1.0) << c.what << ": no HDR mode here";
    EXPECT_EQ(env.refresh_rate_hz, 60.0) << c.what;
    EXPECT_EQ(env.supports_display_p3, c.p3) << c.what;
  }
  // An EDID beyond what is read is not read at all.
  auto huge = make_edid(luminance(96));
  huge.resize(64 * 1024);
  set_edid(huge);
  EXPECT_EQ(query(0).peak_nits, 80.0);
}

TEST_F(DisplayOnXvfb, IccProfileOfTheWindowsMonitorOnlyWhenWholeAndInBounds) {
  const uint32_t left = window(100, 300);
  const uint32_t right = window(1500, 300);
  const size_t right_index = monitor_index(1000);
  ASSERT_NE(right_index, SIZE_MAX);
  const size_t left_index = monitor_index(0);
  ASSERT_EQ(left_index, 0u) << "the primary comes first";
  const std::string right_name = "_ICC_PROFILE_" + std::to_string(right_index);

  auto profile = [](size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); };
  struct Case {
    const char* what;
    size_t size;
    bool kept;
  };
  const Case cases[] = {
      {"127 bytes", 127, false},
      {"128 bytes", 128, true},
      {"a real-sized profile", 3144, true},
      {"16 MiB", 16u << 20, true},
      {"past 16 MiB", (16u << 20) + 1, false},
  };
  for (const auto& c : cases) {
    set_root("_ICC_PROFILE", XA_CARDINAL, profile(c.size, 0xA1));
    const DisplayEnvironment env = query_display_environment(name_, left, true);
    ASSERT_EQ(env.icc_profile.has_value(), c.kept) << c.what;
    if (c.kept) {
      EXPECT_EQ(*env.icc_profile, profile(c.size, 0xA1)) << c.what;
    }
    EXPECT_EQ(read_display_icc_profile(name_, left, nullptr, 0), c.kept ? c.size : 0u) << c.what;
  }
  // Asked for none: none.
  EXPECT_FALSE(query_display_environment(name_, left, false).icc_profile);

  // The second monitor has its own; without it, nothing (not the first monitor's).
  EXPECT_FALSE(query_display_environment(name_, right, true).icc_profile);
  set_root(right_name.c_str(), XA_CARDINAL, profile(500, 0x5B));
  const DisplayEnvironment env = query_display_environment(name_, right, true);
  ASSERT_TRUE(env.icc_profile);
  EXPECT_EQ(*env.icc_profile, profile(500, 0x5B));

  // A buffer too small for the profile takes nothing.
  std::vector<uint8_t> small(499, 0);
  EXPECT_EQ(read_display_icc_profile(name_, right, small.data(), small.size()), 0u);
  EXPECT_EQ(small, std::vector<uint8_t>(499, 0));
  std::vector<uint8_t> exact(500, 0);
  EXPECT_EQ(read_display_icc_profile(name_, right, exact.data(), exact.size()), 500u);
  EXPECT_EQ(exact, profile(500, 0x5B));
}

TEST(DisplayQueryWithoutServer, FailsLeavingTheRecordAndTheDefaults) {
  testing_support::XvfbServer xvfb;
  const DisplayName gone = xvfb.display();
  testing_support::DeadDisplay dead(xvfb);
  NativeDisplayInfo info;
  info.refresh_hz = 75.0;
  info.width = 1234;
  EXPECT_FALSE(query_native_display_info(gone, 0, info));
  EXPECT_EQ(info.refresh_hz, 75.0);
  EXPECT_EQ(info.width, 1234);
  EXPECT_EQ(read_display_icc_profile(gone, 0, nullptr, 0), 0u);
  EXPECT_EQ(query_display_environment(gone, 0, true), DisplayEnvironment{});
}

}  // namespace
}  // namespace zandrel::platform_linux

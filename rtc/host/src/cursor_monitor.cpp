#include "m1/host/cursor_monitor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "m1/host/peer_texts.h"
#include "m1/host/thread_name.h"
#include "m1/host/x11_support.h"

namespace m1::host {

namespace {

struct NamedShape {
  std::string_view name;
  std::string_view shape;
};

// X cursor-font names and the CSS names of cursor themes.
constexpr NamedShape kShapes[] = {
    {"left_ptr", "arrow"},
    {"default", "arrow"},
    {"arrow", "arrow"},
    {"top_left_arrow", "arrow"},
    {"xterm", "ibeam"},
    {"text", "ibeam"},
    {"ibeam", "ibeam"},
    {"hand1", "hand"},
    {"hand2", "hand"},
    {"pointer", "hand"},
    {"pointing_hand", "hand"},
    {"crosshair", "crosshair"},
    {"cross", "crosshair"},
    {"tcross", "crosshair"},
    {"sb_h_double_arrow", "resize_ew"},
    {"ew-resize", "resize_ew"},
    {"col-resize", "resize_ew"},
    {"h_double_arrow", "resize_ew"},
    {"sb_v_double_arrow", "resize_ns"},
    {"ns-resize", "resize_ns"},
    {"row-resize", "resize_ns"},
    {"v_double_arrow", "resize_ns"},
    {"bottom_right_corner", "resize_nwse"},
    {"top_left_corner", "resize_nwse"},
    {"nwse-resize", "resize_nwse"},
    {"size_fdiag", "resize_nwse"},
    {"bottom_left_corner", "resize_nesw"},
    {"top_right_corner", "resize_nesw"},
    {"nesw-resize", "resize_nesw"},
    {"size_bdiag", "resize_nesw"},
    {"fleur", "move"},
    {"move", "move"},
    {"all-scroll", "move"},
    {"size_all", "move"},
    {"watch", "wait"},
    {"wait", "wait"},
    {"left_ptr_watch", "wait"},
    {"progress", "wait"},
    {"not-allowed", "not_allowed"},
    {"crossed_circle", "not_allowed"},
    {"no-drop", "not_allowed"},
    {"forbidden", "not_allowed"},
};

constexpr int kMaxCustom = 48;
constexpr auto kPollPeriod = std::chrono::milliseconds(33);

uint64_t mix(uint64_t hash, int32_t value) {
  return (hash ^ static_cast<uint64_t>(static_cast<int64_t>(value))) * 0x100000001B3ULL;
}

}  // namespace

std::string_view standard_cursor_shape(std::string_view x_name) {
  for (const auto& s : kShapes)
    if (s.name == x_name) return s.shape;
  return {};
}

std::string describe_cursor(std::string_view name, int width, int height, int hot_x, int hot_y, const uint32_t* argb) {
  const auto shape = standard_cursor_shape(name);
  if (!shape.empty()) return "cursor\tshape\t" + std::string(shape);
  if (width < 1 || height < 1 || !argb) return "cursor\tshape\tarrow";
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (std::all_of(argb, argb + count, [](uint32_t p) { return (p >> 24) == 0; })) return "cursor\tshape\thidden";
  if (width > kMaxCustom || height > kMaxCustom) return "cursor\tshape\tarrow";
  hot_x = std::clamp(hot_x, 0, width - 1);
  hot_y = std::clamp(hot_y, 0, height - 1);
  // XFixes gives premultiplied ARGB; the peer draws straight RGBA.
  std::string rgba(count * 4, '\0');
  for (size_t i = 0; i < count; ++i) {
    const uint32_t p = argb[i];
    const uint32_t a = p >> 24;
    uint32_t c[3] = {(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff};
    for (auto& v : c) v = a == 0 ? 0 : std::min<uint32_t>(255, (v * 255 + a / 2) / a);
    rgba[4 * i] = static_cast<char>(c[0]);
    rgba[4 * i + 1] = static_cast<char>(c[1]);
    rgba[4 * i + 2] = static_cast<char>(c[2]);
    rgba[4 * i + 3] = static_cast<char>(a);
  }
  uint64_t hash = fnv1a(rgba);
  hash = mix(mix(mix(mix(hash, width), height), hot_x), hot_y);
  char id[17];
  std::snprintf(id, sizeof id, "%016" PRIx64, hash);
  return "cursor\tcustom\t" + std::string(id) + "\t" + std::to_string(width) + "\t" + std::to_string(height) + "\t" +
         std::to_string(hot_x) + "\t" + std::to_string(hot_y) + "\t" + base64_encode(rgba);
}

CursorMonitor::CursorMonitor(std::string display_name) : display_name_(std::move(display_name)) {}

CursorMonitor::~CursorMonitor() { stop(); }

bool CursorMonitor::start(Sink sink) {
  std::lock_guard wake(wake_lock_);
  if (!sink || running_) return false;
  sink_ = std::move(sink);
  running_ = true;
  worker_ = std::thread([this] { run(); });
  return true;
}

void CursorMonitor::stop() {
  {
    std::lock_guard wake(wake_lock_);
    if (!running_) return;
    running_ = false;
    wake_.notify_all();
  }
  worker_.join();
  sink_ = nullptr;
  last_message_.clear();
  last_custom_id_.clear();
}

void CursorMonitor::run() {
  set_thread_name("Quorvel cursor monitor");
  ignore_x_errors();
  Display* display = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
  std::atomic<bool> lost{false};  // the server went away: the shape is no longer read
  if (display) survive_lost_connection(display, lost);
  int event_base = 0, error_base = 0;
  const bool usable = display && XFixesQueryExtension(display, &event_base, &error_base);
  unsigned long described_serial = 0;
  bool described = false;
  std::string message;
  std::unique_lock wake(wake_lock_);
  while (running_) {
    wake.unlock();
    if (resend_requested_.exchange(false)) {
      last_message_.clear();
      last_custom_id_.clear();
    }
    if (usable && !lost) {
      // The image is read and described again only when the server's cursor serial moves.
      if (XFixesCursorImage* image = XFixesGetCursorImage(display)) {
        if (!described || image->cursor_serial != described_serial) {
          std::vector<uint32_t> pixels(static_cast<size_t>(image->width) * image->height);
          for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint32_t>(image->pixels[i]);
          message = describe_cursor(image->name ? image->name : "", image->width, image->height, image->xhot,
                                    image->yhot, pixels.data());
          described_serial = image->cursor_serial;
          described = true;
        }
        XFree(image);
      }
    }
    if (described && message != last_message_ && sink_) {
      std::string id;
      constexpr std::string_view kCustom = "cursor\tcustom\t";
      if (message.compare(0, kCustom.size(), kCustom) == 0)
        id = message.substr(kCustom.size(), message.find('\t', kCustom.size()) - kCustom.size());
      const std::string text = (!id.empty() && id == last_custom_id_) ? "cursor\tcache\t" + id : message;
      if (sink_(text)) {
        last_message_ = message;
        if (!id.empty()) last_custom_id_ = id;
      } else {
        last_message_.clear();
        last_custom_id_.clear();
      }
    }
    wake.lock();
    wake_.wait_for(wake, kPollPeriod, [this] { return !running_; });
  }
  wake.unlock();
  close_display(display, lost);
}

}  // namespace m1::host

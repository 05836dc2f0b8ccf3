// The viewer's decode and presentation path against a GStreamer pipeline showing the same stream
// through vulkansink, same run, on one Xvfb (lavapipe). 1280x720 at 60 fps, the frame number
// drawn as blocks, encoded once up front by the host's software encoder (OpenH264). Each access
// unit is handed over at its time (60 fps pacing); a watcher reads each window's block row from
// the screen by XShmGetImage every 1 ms and notes when each number first shows.
//   ViewerDecoder -> ViewerRenderer (mailbox, depth 1)
//   appsrc ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=NV12 ! vulkanupload !
//     vulkancolorconvert ! vulkansink sync=false
// The pipeline keeps every picture, so where the sink is slower than 60 fps a backlog builds up;
// the same pipeline with a leaky one-buffer queue before the upload (newest wins, as in ours) is
// measured too. Prints, per path: access unit to visible p50/p95, frame interval p50/p99, frames
// never seen; then our figures as multiples of each pipeline's, and the machine's load. For our
// path each picture never seen is traced to where it was lost: not decoded, replaced in the
// render queue before the render thread took it, or presented and then not on the screen long
// enough for the watcher (the swap chain replaced it, or the next present followed within 2 ms).
//   bench_viewer_present [access units] [rounds]   (default 600, 1)
// Each round also runs our path with the overlay shown (pinned toolbar, quality page, statistics),
// in turns before and after the run without it, and one run that shows and hides it every 30 access
// units (half a second), so that both sides meet the same load: two runs a few seconds apart can
// meet different ones, and near a full frame of render time a small change of load decides whether
// a run's p95 is one frame or two. The first two units after each change count for neither side.
// Over several rounds the median ratios and the worst round's are printed.
// Beside each of our runs: decoded to presented, and the process's CPU time per picture presented
// (on lavapipe drawing is CPU time, so this shows what the overlay costs whatever the load).
// M1_WIN_TRACE=1 adds the render thread's per-stage times of each picture on stderr.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/videooverlay.h>
#include <optional>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "m1/desktop/encoder.h"
#include "m1/desktop/nv12.h"
#include "m1/viewer/viewer_controls.h"
#include "m1/viewer/viewer_decoder.h"
#include "m1/viewer/viewer_renderer.h"
#include "viewer_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1280, kH = 720, kFps = 60, kBits = 12, kBlock = 64;
constexpr int kGap = 20;        // between the two windows on the screen
constexpr size_t kWarmUp = 30;  // access units given before measuring (start-up of the device, window and decoder)

using viewer_bench::load_average;
using viewer_bench::now_us;

struct Stream {
  std::vector<std::vector<uint8_t>> units;
  std::vector<bool> keys;
  std::vector<int> numbers;  // the number drawn into each unit's picture
};

// Frame n: its number in blocks along the bottom (white for 1, black for 0) over a moving
// gradient; the bottom stays clear of the viewer's overlay.
void draw(m1::Nv12Buffer& nv12, int n) {
  uint8_t* y = nv12.y();
  for (int row = 0; row < kH; ++row)
    for (int x = 0; x < kW; ++x) y[row * kW + x] = static_cast<uint8_t>(40 + ((x + row + 6 * n) & 127));
  for (int b = 0; b < kBits; ++b) {
    const uint8_t v = (n >> b) & 1 ? 235 : 16;
    for (int row = kH - kBlock; row < kH; ++row) std::memset(y + row * kW + b * kBlock, v, kBlock);
  }
  std::memset(nv12.uv(), 128, static_cast<size_t>(kW) * kH / 2);
}

Stream encode(int count) {
  Stream s;
  orvane_m0::SoftwareEncoder encoder;
  if (!encoder.initialize(kW, kH, kFps, 4000000)) return s;
  m1::Nv12Buffer nv12(kW, kH);
  for (int n = 0; static_cast<int>(s.units.size()) < count && n < 4 * count; ++n) {
    draw(nv12, n);
    orvane_m0::EncodedFrame out;
    if (!encoder.encode(nv12.image(), static_cast<uint64_t>(n) * 1000000 / kFps, n == 0, out) || out.data.empty())
      continue;
    s.units.push_back(out.data);
    s.keys.push_back(out.key_frame);
    s.numbers.push_back(n);
  }
  return s;
}

// Reads the block row of one window from the screen every millisecond and notes the time each
// number first shows.
class Watcher {
 public:
  Watcher(const std::string& display, int x, int numbers) : x_(x), first_seen_(static_cast<size_t>(numbers)) {
    for (auto& t : first_seen_) t = -1;
    thread_ = std::thread([this, display] { loop(display); });
  }
  ~Watcher() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // -1 for a number never seen.
  int64_t first_seen(int n) const { return first_seen_[static_cast<size_t>(n)].load(); }

 private:
  void loop(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    XShmSegmentInfo shm{};
    XImage* image = XShmCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, nullptr, &shm, kBits * kBlock, 1);
    shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(d, &shm);
    XSync(d, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    auto next = Clock::now();
    while (!stop_) {
      // One line through the middle of the blocks.
      if (XShmGetImage(d, DefaultRootWindow(d), image, x_, kH - kBlock / 2, AllPlanes)) {
        const int64_t t = now_us();
        int n = 0;
        for (int b = 0; b < kBits; ++b)
          if (((XGetPixel(image, b * kBlock + kBlock / 2, 0) >> 16) & 255) > 128) n |= 1 << b;
        if (n < static_cast<int>(first_seen_.size()) && first_seen_[static_cast<size_t>(n)] < 0)
          first_seen_[static_cast<size_t>(n)] = t;
      }
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    XShmDetach(d, &shm);
    XDestroyImage(image);
    shmdt(shm.shmaddr);
    XCloseDisplay(d);
  }
  int x_;
  std::vector<std::atomic<int64_t>> first_seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  double p50 = 0, p95 = 0, interval_p50 = 0, interval_p99 = 0;
  size_t seen = 0, unseen = 0;
  std::vector<int64_t> seen_at;  // per access unit: when its number first showed, -1 never
  std::vector<int64_t> handed;   // per access unit: when it was handed over
};

// Where each of our pictures went, by access unit.
struct Trace {
  explicit Trace(size_t units) : decoded(units), presented(units) {
    for (auto& t : decoded) t = -1;
    for (auto& t : presented) t = -1;
  }
  std::vector<std::atomic<int64_t>> decoded, presented;
  std::vector<double> decode_ms, present_interval_ms;
  double cpu_ms_per_present = 0;  // the whole process's CPU time while measuring, load aside
};

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Decoded to presented, per picture presented after the warm-up: the render thread's share.
std::vector<double> render_ms(const Trace& t) {
  std::vector<double> out;
  for (size_t i = kWarmUp; i < t.decoded.size(); ++i)
    if (t.decoded[i] >= 0 && t.presented[i] >= t.decoded[i])
      out.push_back(static_cast<double>(t.presented[i] - t.decoded[i]) / 1000.0);
  return out;
}

double at(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The figures of the access units after the warm-up that `counted` takes; an interval counts where
// the unit seen before it was taken as well.
Figures summarise(const Figures& all, const std::function<bool(size_t)>& counted) {
  Figures f;
  f.seen_at = all.seen_at;
  f.handed = all.handed;
  std::vector<double> latency, interval;
  int64_t last = -1;
  for (size_t i = kWarmUp; i < f.seen_at.size(); ++i) {
    const int64_t t = f.seen_at[i];
    if (!counted(i)) {
      if (t >= 0) last = -1;
      continue;
    }
    if (t < 0) {
      ++f.unseen;
      continue;
    }
    ++f.seen;
    latency.push_back(static_cast<double>(t - f.handed[i]) / 1000.0);
    if (last >= 0) interval.push_back(static_cast<double>(t - last) / 1000.0);
    last = t;
  }
  f.p50 = at(latency, 0.5);
  f.p95 = at(latency, 0.95);
  f.interval_p50 = at(interval, 0.5);
  f.interval_p99 = at(interval, 0.99);
  return f;
}

// Hands the access units after the warm-up over at their 60 fps times through `feed`, then waits
// for the last to show.
Figures measure(const std::string& display, int x, const Stream& s, const std::function<void(size_t)>& feed) {
  const int numbers = s.numbers.empty() ? 0 : s.numbers.back() + 1;
  Watcher watcher(display, x, numbers);
  std::vector<int64_t> handed(s.units.size());
  auto next = Clock::now() + std::chrono::milliseconds(300);
  for (size_t i = kWarmUp; i < s.units.size(); ++i) {
    std::this_thread::sleep_until(next);
    handed[i] = now_us();
    feed(i);
    next += std::chrono::microseconds(1000000 / kFps);
  }
  // A path with a backlog shows its last pictures late: up to 20 s more for the last one.
  for (int waited = 0; waited < 2000 && watcher.first_seen(s.numbers.back()) < 0; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  watcher.stop();
  Figures f;
  f.seen_at.assign(s.units.size(), -1);
  for (size_t i = kWarmUp; i < s.units.size(); ++i) f.seen_at[i] = watcher.first_seen(s.numbers[i]);
  f.handed = std::move(handed);
  return summarise(f, [](size_t) { return true; });
}

// The first access units at 60 fps, unmeasured.
void warm_up(const std::function<void(size_t)>& feed) {
  auto next = Clock::now();
  for (size_t i = 0; i < kWarmUp; ++i) {
    std::this_thread::sleep_until(next);
    feed(i);
    next += std::chrono::microseconds(1000000 / kFps);
  }
}

Window make_window(Display* d, int x) {
  XSetWindowAttributes a{};
  a.background_pixel = BlackPixel(d, 0);
  a.event_mask = StructureNotifyMask | ExposureMask;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), x, 0, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixel | CWEventMask, &a);
  XMapWindow(d, w);
  for (XEvent e;;) {
    XWindowEvent(d, w, StructureNotifyMask, &e);
    if (e.type == MapNotify) break;
  }
  return w;
}

// What the viewer shows over the picture while a user looks at it: the pinned toolbar, the
// quality page and the statistics panel, painted by the overlay and drawn by the renderer.
std::unique_ptr<m1::viewer::ViewerControls> show_overlay(std::function<void(m1::viewer::OverlayScene)> to) {
  using Item = m1::ViewerToolbarItem;
  auto steady_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  };
  auto controls = std::make_unique<m1::viewer::ViewerControls>([](int) {}, steady_ms, std::move(to),
                                                               std::make_unique<m1::viewer::CairoOverlayPainter>());
  controls->set_client_size(kW, kH);
  std::vector<Item> toolbar;
  const std::pair<int, const char*> buttons[] = {{1010, "\uE718"}, {1009, ""},       {1006, "\uE713"},
                                                 {1007, "\uE7F4"}, {1008, "\uE765"}, {1001, "\uE767"},
                                                 {1005, "\uE740"}, {1011, "\uE7E8"}};
  for (const auto& [command, glyph] : buttons) {
    Item item;
    item.command = command;
    item.title = "工具";
    item.glyph = glyph;
    toolbar.push_back(item);
  }
  toolbar[1].title = "12 ms";
  toolbar[1].level = 0;
  controls->set_toolbar(toolbar);
  controls->toggle_pin();
  auto line = [](int command, const char* title, bool active = false, bool header = false) {
    Item item;
    item.command = command;
    item.title = title;
    item.active = active;
    item.header = header;
    return item;
  };
  controls->open_menu(1006, {line(0, "画质", false, true), line(1002, "流畅"), line(1003, "均衡"),
                             line(1004, "最佳", true), line(1019, "局域网")});
  controls->set_stats({line(0, "延迟 12 ms · 局域网"), line(0, "60 fps · 8000 kbps"), line(0, "H.264 · 软件解码"),
                       line(0, "1280×720")});
  controls->layout();
  return controls;
}

// Where the overlay lies: the rectangle its surfaces span and the part of it they cover.
void print_overlay_area(const m1::viewer::OverlayScene& scene) {
  const m1::viewer::ComposedOverlay c = m1::viewer::compose_overlays(scene, kW, kH);
  int64_t covered = 0;
  for (const auto& r : c.cover) covered += int64_t{r.width} * r.height;
  std::printf("overlay: %zu surfaces spanning %dx%d at (%d,%d), covering %lld of %d pixels in %zu rectangles\n",
              scene.size(), c.width, c.height, c.x, c.y, static_cast<long long>(covered), kW * kH, c.cover.size());
}

// In one run, the overlay shown and hidden in turns of this many access units; the first units of
// each turn, which meet the change of scene itself, count for neither.
constexpr size_t kTurn = 30, kTurnSettle = 2;
bool overlay_turn(size_t unit) { return unit < kWarmUp || ((unit - kWarmUp) / kTurn) % 2 == 0; }
bool settled(size_t unit) { return unit >= kWarmUp && (unit - kWarmUp) % kTurn >= kTurnSettle; }

enum class Overlay { none, shown, in_turns };

std::optional<Figures> run_ours(const std::string& display, Display* d, const Stream& s, Trace& trace,
                                Overlay overlay) {
  const Window w = make_window(d, 0);
  m1::viewer::ViewerRenderer renderer;
  if (!renderer.initialize(display.c_str(), w, m1::viewer::RendererOptions::from_env())) return std::nullopt;
  std::unique_ptr<m1::viewer::ViewerControls> controls;
  int64_t last_present = -1;
  renderer.set_present_observer([&](const m1::viewer::RenderPicture& p, uint64_t) {
    const int64_t t = now_us();
    if (p.frame_id < trace.presented.size()) trace.presented[p.frame_id] = t;
    if (last_present >= 0 && p.frame_id >= kWarmUp)
      trace.present_interval_ms.push_back(static_cast<double>(t - last_present) / 1000.0);
    last_present = t;
  });
  renderer.start([](uint32_t) { return true; }, 1, 2);
  renderer.set_target({kW, kH, false, false});
  m1::viewer::OverlayScene scene;
  if (overlay != Overlay::none)
    controls = show_overlay([&renderer, &scene](m1::viewer::OverlayScene shown) {
      scene = shown;
      renderer.set_overlays(std::move(shown));
    });
  m1::ViewerDecoder decoder(m1::SdpVideoFormat{"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}},
                            [&](const m1::VideoFrame& frame, const m1::ViewerDecodeInfo& info) {
                              const m1::DecodedPicture* p = m1::decoded_picture(frame);
                              if (!p || !p->is_8bit_i420()) return;
                              m1::viewer::RenderPicture r;
                              r.width = p->width();
                              r.height = p->height();
                              r.full_range = p->full_range();
                              for (int i = 0; i < 3; ++i) {
                                r.planes[static_cast<size_t>(i)] = p->plane(i);
                                r.strides[static_cast<size_t>(i)] = p->stride(i);
                              }
                              r.rtp_timestamp = frame.rtp_timestamp;
                              // The access unit's index, from its RTP time.
                              const uint32_t unit = (frame.rtp_timestamp - 90000) / (90000 / kFps);
                              r.frame_id = static_cast<uint16_t>(unit);
                              if (unit < trace.decoded.size()) trace.decoded[unit] = now_us();
                              r.info = {info.codec, info.hardware};
                              r.keep = frame.native;
                              renderer.submit_frame(std::move(r));
                            });
  // As the transport configures it: two cores.
  if (!decoder.configure({kW, kH, 2})) return std::nullopt;
  decoder.register_decode_complete_callback([](const m1::VideoFrame&) { return 0; });
  auto feed = [&](size_t i) {
    if (overlay == Overlay::in_turns && i > 0 && overlay_turn(i) != overlay_turn(i - 1))
      renderer.set_overlays(overlay_turn(i) ? scene : m1::viewer::OverlayScene{});
    m1::EncodedImage image;
    image.data = s.units[i].data();
    image.size = s.units[i].size();
    image.key_frame = s.keys[i];
    image.rtp_timestamp = 90000 + static_cast<uint32_t>(i) * (90000 / kFps);
    const int64_t start = now_us();
    decoder.decode(image, 0);
    if (i >= kWarmUp) trace.decode_ms.push_back(static_cast<double>(now_us() - start) / 1000.0);
  };
  warm_up(feed);
  const double cpu_before = process_cpu_ms();
  const Figures f = measure(display, 0, s, feed);
  const double cpu_ms = process_cpu_ms() - cpu_before;
  const auto presents = std::count_if(trace.presented.begin() + kWarmUp, trace.presented.end(),
                                      [](const std::atomic<int64_t>& t) { return t >= 0; });
  trace.cpu_ms_per_present = presents > 0 ? cpu_ms / static_cast<double>(presents) : 0;
  renderer.request_stop();
  renderer.join();
  decoder.release();
  XDestroyWindow(d, w);
  XSync(d, False);
  return f;
}

// The first mapped top-level window on the screen that is not `except`; waits up to 10 s.
std::optional<Window> find_window(Display* d, Window except) {
  for (int tries = 0; tries < 1000; ++tries) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n))
      for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (children[i] != except && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
          found = children[i];
      }
    if (children) XFree(children);
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::optional<Figures> run_gstreamer(const std::string& display, Display* d, const Stream& s, bool newest_wins) {
  // The sink is offered this window; where it cannot draw into it, it opens one of its own, which
  // the watcher then reads.
  const Window w = make_window(d, kW + kGap);
  const std::string text =
      std::string(
          "appsrc name=src is-live=true do-timestamp=true format=time "
          "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
          "avdec_h264 ! videoconvert ! video/x-raw,format=NV12 ! ") +
      (newest_wins ? "queue max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream ! " : "") +
      "vulkanupload ! vulkancolorconvert ! vulkansink name=sink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
  if (!pipeline) {
    std::printf("vulkansink pipeline: %s\n", error ? error->message : "?");
    return std::nullopt;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), w);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const int x = kW + kGap;
  // The sink cannot draw into a window it is given here (its X11 window has no embedding): it
  // opens one of its own at 320x240 and keeps its swap chain at that size. Before the first
  // picture that window takes our place and the stream's size.
  if (const auto own = find_window(d, w)) {
    XDestroyWindow(d, w);
    XMoveResizeWindow(d, *own, x, 0, kW, kH);
    XSync(d, False);
    std::printf("vulkansink draws into a window of its own, moved to x=%d at %dx%d\n", x, kW, kH);
  }
  auto feed = [&](size_t i) {
    GstBuffer* b = gst_buffer_new_memdup(s.units[i].data(), s.units[i].size());
    if (!s.keys[i]) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_app_src_push_buffer(GST_APP_SRC(src), b);
  };
  warm_up(feed);
  const Figures f = measure(display, x, s, feed);
  GstBus* bus = gst_element_get_bus(pipeline);
  while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    std::printf("vulkansink pipeline error: %s\n", e ? e->message : "?");
    if (e) g_error_free(e);
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return f;
}

// Each of our pictures never seen, by where it was lost.
void print_losses(const Stream& s, const Figures& f, Trace& t) {
  std::vector<double> rendered = render_ms(t);
  size_t not_decoded = 0, replaced = 0, brief = 0, swapped = 0;
  std::vector<int64_t> presents;
  for (size_t i = 0; i < s.units.size(); ++i)
    if (t.presented[i] >= 0) presents.push_back(t.presented[i]);
  std::sort(presents.begin(), presents.end());
  for (size_t i = kWarmUp; i < s.units.size(); ++i) {
    if (f.seen_at[i] >= 0) continue;
    if (t.decoded[i] < 0) {
      ++not_decoded;
    } else if (t.presented[i] < 0) {
      ++replaced;
    } else {
      const auto next = std::upper_bound(presents.begin(), presents.end(), t.presented[i]);
      if (next != presents.end() && *next - t.presented[i] < 2000)
        ++brief;
      else
        ++swapped;
    }
  }
  std::printf(
      "  ours, never seen by cause: not decoded %zu, replaced in the render queue %zu, presented but followed by "
      "the next present within 2 ms %zu, presented and not shown %zu; decode p50=%.2f ms p95=%.2f ms, present "
      "interval p50=%.2f ms p95=%.2f ms p99=%.2f ms, decoded to presented p50=%.2f ms p95=%.2f ms; CPU %.2f ms per "
      "picture presented\n",
      not_decoded, replaced, brief, swapped, at(t.decode_ms, 0.5), at(t.decode_ms, 0.95),
      at(t.present_interval_ms, 0.5), at(t.present_interval_ms, 0.95), at(t.present_interval_ms, 0.99),
      at(rendered, 0.5), at(rendered, 0.95), t.cpu_ms_per_present);
}

void print(const char* name, const Figures& f) {
  std::printf("%-58s seen=%zu unseen=%zu au_to_visible p50=%.2f ms p95=%.2f ms interval p50=%.2f ms p99=%.2f ms\n",
              name, f.seen, f.unseen, f.p50, f.p95, f.interval_p50, f.interval_p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(60, std::atoi(argv[1])) : 600;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const std::string screen = std::to_string(2 * kW + kGap) + "x" + std::to_string(kH) + "x24";
  const pid_t xvfb = fork();
  if (xvfb == 0) {
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char number[16] = {};
  const ssize_t got = read(fds[0], number, sizeof number - 1);
  close(fds[0]);
  if (got <= 0) return 1;
  const std::string display = ":" + std::string(number, static_cast<size_t>(std::strcspn(number, "\n")));
  setenv("DISPLAY", display.c_str(), 1);
  XInitThreads();
  gst_init(nullptr, nullptr);

  const std::string load_before = load_average();
  const Stream s = encode(count);
  {
    m1::viewer::OverlayScene shown;
    const auto controls = show_overlay([&shown](m1::viewer::OverlayScene scene) { shown = std::move(scene); });
    print_overlay_area(shown);
  }
  std::printf("stream: %zu access units of %dx%d at %d fps, %zu key frames\n", s.units.size(), kW, kH, kFps,
              static_cast<size_t>(std::count(s.keys.begin(), s.keys.end(), true)));
  Display* d = XOpenDisplay(display.c_str());
  int code = 1;
  if (d && !s.units.empty()) {
    code = 0;
    // Rounds alternate the two paths, so that a change in the machine's load falls on both.
    std::vector<double> overlay_p95, overlay_p99, turns_p95;
    for (int round = 0; round < rounds; ++round) {
      const std::string round_load_before = load_average();
      Trace trace(s.units.size()), overlay_trace(s.units.size()), turns_trace(s.units.size());
      // With and without the overlay in turns, so that neither always runs first.
      std::optional<Figures> ours, with_overlay;
      if (round % 2 == 0) {
        ours = run_ours(display, d, s, trace, Overlay::none);
        with_overlay = run_ours(display, d, s, overlay_trace, Overlay::shown);
      } else {
        with_overlay = run_ours(display, d, s, overlay_trace, Overlay::shown);
        ours = run_ours(display, d, s, trace, Overlay::none);
      }
      // Two runs a few seconds apart meet different loads; one run that shows and hides the overlay
      // every half second puts both under the same load.
      const auto turns = run_ours(display, d, s, turns_trace, Overlay::in_turns);
      const auto anchor = run_gstreamer(display, d, s, false);
      const auto newest = run_gstreamer(display, d, s, true);
      std::printf("round %d: load average before %s, after %s\n", round + 1, round_load_before.c_str(),
                  load_average().c_str());
      if (ours) {
        print("ViewerDecoder -> ViewerRenderer", *ours);
        print_losses(s, *ours, trace);
      }
      if (with_overlay) {
        print("the same with toolbar, quality page and statistics", *with_overlay);
        print_losses(s, *with_overlay, overlay_trace);
      }
      if (ours && with_overlay && ours->p95 > 0 && ours->interval_p99 > 0) {
        overlay_p95.push_back(with_overlay->p95 / ours->p95);
        overlay_p99.push_back(with_overlay->interval_p99 / ours->interval_p99);
        std::printf(
            "overlay / none: au_to_visible p95 %.2fx (goal <= 1.10) interval p99 %.2fx (goal <= 1.10) unseen %zu vs "
            "%zu (goal: no more)\n",
            with_overlay->p95 / ours->p95, with_overlay->interval_p99 / ours->interval_p99, with_overlay->unseen,
            ours->unseen);
      } else {
        code = 1;
      }
      if (turns) {
        const Figures shown = summarise(*turns, [](size_t i) { return settled(i) && overlay_turn(i); });
        const Figures hidden = summarise(*turns, [](size_t i) { return settled(i) && !overlay_turn(i); });
        print("one run, the overlay shown half a second in turns: shown", shown);
        print("                                                  hidden", hidden);
        print_losses(s, *turns, turns_trace);
        if (hidden.p95 > 0 && hidden.interval_p99 > 0) {
          turns_p95.push_back(shown.p95 / hidden.p95);
          std::printf(
              "overlay / none in turns: au_to_visible p95 %.2fx (goal <= 1.10) interval p99 %.2fx (goal <= 1.10) "
              "unseen %zu vs %zu\n",
              shown.p95 / hidden.p95, shown.interval_p99 / hidden.interval_p99, shown.unseen, hidden.unseen);
        } else {
          code = 1;
        }
      } else {
        code = 1;
      }
      if (anchor) print("avdec_h264 ! videoconvert ! vulkanupload ! vulkansink", *anchor);
      if (newest) print("the same with a leaky 1-buffer queue before vulkanupload", *newest);
      for (const auto& [name, a] : {std::pair{"pipeline", anchor}, std::pair{"leaky pipeline", newest}}) {
        if (!ours || !a || a->p50 <= 0 || a->p95 <= 0 || a->interval_p99 <= 0) {
          code = 1;
          continue;
        }
        std::printf(
            "ours / %s: au_to_visible p50 %.2fx (goal <= 1.10) p95 %.2fx (goal <= 1.25) interval p99 %.2fx "
            "(goal <= 1.20) unseen %zu vs %zu (goal: no more)\n",
            name, ours->p50 / a->p50, ours->p95 / a->p95, ours->interval_p99 / a->interval_p99, ours->unseen,
            a->unseen);
      }
    }
    if (rounds > 1 && !overlay_p95.empty())
      std::printf("overlay / none over %zu rounds, median: au_to_visible p95 %.2fx interval p99 %.2fx\n",
                  overlay_p95.size(), at(overlay_p95, 0.5), at(overlay_p99, 0.5));
    if (rounds > 1 && !overlay_p95.empty())
      std::printf("overlay / none, worst round: separate runs au_to_visible p95 %.2fx, in turns %.2fx\n",
                  *std::max_element(overlay_p95.begin(), overlay_p95.end()),
                  turns_p95.empty() ? 0.0 : *std::max_element(turns_p95.begin(), turns_p95.end()));
  }
  std::printf("load average: before %s, after %s; %u cores\n", load_before.c_str(), load_average().c_str(),
              std::thread::hardware_concurrency());
  if (d) XCloseDisplay(d);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return code;
}

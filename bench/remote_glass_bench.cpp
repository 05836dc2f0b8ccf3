// Glass to glass through the whole road: the real host program on one Xvfb, the real viewer
// program on another, each behind the app's connection and negotiating through the stand-in's
// signalling on loopback. A painter changes a marker on the host's screen at known monotonic times
// (ten bits, each a white and a black block whose order is the bit, so a picture caught half-way
// reads as no number); a watcher of the viewer's window (XDamage, then XGetImage of the blocks)
// notes when each number first shows. Prints p50 and p95 of paint-to-seen and the changes never
// seen, per round and per pass, and where the time went: the programs' per-frame trace lines
// (M1_WIN_TRACE) tie each first sighting to its frame, from the capture's slot to the present.
//   bench_remote_glass [--rounds=5] [--changes=300] [--interval-ms=150] [--fps=30,60] [--size=1920x1080]
//                      [--logs=DIR]   (DIR: the programs' lines of each round, the paint times and the
//                                      watcher's reads, for a closer look)
//                      [--whole-screen]   (the anchor: every change redraws the whole screen)
// Each pass names the rate it asks for; the host's profile always asks 60 fps and its encoder
// announces what it can (the pass says both).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "m1/viewer/render_queue.h"
#include "native_rtc_sessions.h"
#include "viewer_bench_support.h"
#include "viewer_test_support.h"
#include "x_test_client.h"

namespace {

using namespace std::chrono_literals;
using bench_support::NativeRtcStandIn;
using bench_support::NativeSide;
using bench_support::waitUntil;
using m1::viewer::testing::WindowProbe;
using testing_support::XvfbServer;

constexpr int kBits = 10;
constexpr int kBlock = 64;                       // host pixels per marker block
constexpr int kMarkerX = 128, kMarkerY = 448;    // the marker's top left on the host's screen
constexpr uint32_t kWarmUp = (1u << kBits) - 1;  // shown until the watcher reads it, then the round starts
constexpr int kContrast = 64;                    // luma between the two blocks of a bit

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Options {
  int rounds = 5;
  int changes = 300;
  int interval_ms = 150;
  std::vector<int> fps = {30, 60};
  int width = 1920, height = 1080;
  std::string logs;  // a folder for the programs' lines of each round, when given
  bool whole_screen = false;
};

// The value of `key=` in a trace line.
std::optional<long long> field(const std::string& line, const char* key) {
  const std::string k = std::string(" ") + key + "=";
  const size_t at = line.find(k);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoll(line.c_str() + at + k.size(), nullptr, 10);
}

struct HostFrame {
  long long repeat, damage, acquire, convert, delivered, encode_start, scale, encode, sent;
  bool key = false;
  long long bytes = 0;
};
struct ViewerFrame {
  uint32_t rtp;
  long long depay = 0, received = 0, decoded = 0;  // 0: no receive line
  long long picked, uploaded, drawn, submitted, presented;
};

// One stage of a frame's road and how it is taken from the trace lines.
struct Stage {
  const char* group;
  const char* name;
};
constexpr Stage kStages[] = {
    {"pacing", "paint -> capture takes the damage in (X, wake-up, slot)"},
    {"pacing", "damage taken in -> grab starts (resends wait here)"},
    {"capture", "XShmGetImage and copy"},
    {"convert", "BGRA -> NV12 (capture thread)"},
    {"encode", "waiting for the encoder thread"},
    {"convert", "NV12 1920 -> 1280 scale (encoder thread)"},
    {"encode", "OpenH264, with its NV12 -> I420"},
    {"encode", "encoder bookkeeping, appsrc push"},
    {"jitter buffer", "payloader, SRTP, UDP, webrtcbin to the depayloader"},
    {"decode", "depayloader and parser"},
    {"decode", "libavcodec decode"},
    {"present", "render queue wait (from the decode call's return)"},
    {"present", "plane upload (libplacebo)"},
    {"present", "draw commands (libplacebo)"},
    {"present", "submit: lavapipe renders, the swap chain presents"},
    {"present", "swap buffers"},
    {"present", "X server to the watcher (XDamage, XGetImage)"},
};
constexpr size_t kStageCount = std::size(kStages);
using Road = std::array<double, kStageCount>;  // milliseconds per stage

struct RoundResult {
  std::vector<double> latency_ms;  // paint to seen, of every change seen
  int never_seen = 0;
  std::string never_seen_list;  // the first few of them
  // Of those: never grabbed before the next change, grabbed and sent but not decoded, decoded but
  // replaced before it was drawn, presented but drawn over before the watcher read it.
  std::array<int, 4> lost_at{};
  // Key frames sent while the marker changed, their mean size, the changes painted within a second
  // after one that were never seen, and the latencies of the changes painted at least a second after one.
  int key_frames = 0;
  double key_kb = 0;
  int never_seen_after_key = 0;
  std::vector<double> latency_away_from_key_ms;
  int skipped = 0;          // pictures the encoder's rate control skipped
  std::vector<Road> roads;  // the changes whose frame was found in both programs' traces
  int untraced = 0;
  int repeats = 0;        // traced changes that reached the viewer in a resend of their picture
  std::string announced;  // the host's "rtc_host_encoder" line
  std::string window;     // the viewer's window size
  double sent_fps = 0, presented_fps = 0;
  // Grabs (new pictures and resends) while the marker changed: the most in any second and the
  // shortest gap between two, against the announced rate.
  int most_grabs_in_a_second = 0;
  double shortest_grab_gap_ms = 0;
  bool ok = false;
  std::string failure;
};

double percentile(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

// The marker on the host's screen: a full-screen page of text with the blocks drawn over it.
class Painter {
 public:
  // `whole`: every change redraws the whole screen (the same page, the new marker), so that the
  // host takes in, converts and scales every row of every picture.
  Painter(const std::string& display, int w, int h, bool whole) : x_(display), w_(w), h_(h), whole_(whole) {
    window_ = m1::host::testing::picture_window(
        x_.d, {0, 0, w, h}, [](int x, int y) { return m1::host::testing::text_page_pixel(x, y, 7); });
    XMapRaised(x_.d, window_);
    marker_ = XCreatePixmap(x_.d, window_, 2 * kBits * kBlock, kBlock, 24);
    gc_ = XCreateGC(x_.d, window_, 0, nullptr);
    XSync(x_.d, False);
    if (whole_) {
      page_ = XCreatePixmap(x_.d, window_, static_cast<unsigned>(w), static_cast<unsigned>(h), 24);
      XCopyArea(x_.d, window_, page_, gc_, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0);
      XSync(x_.d, False);
    }
  }
  ~Painter() {
    XFreeGC(x_.d, gc_);
    XFreePixmap(x_.d, marker_);
    if (page_) XFreePixmap(x_.d, page_);
  }
  // Draws `n`; returns the time of the change once the server has it. The blocks are drawn off
  // screen and copied in one request, so that no grab sees half a number. The time is taken as the
  // request leaves: a grab can come before this thread hears the server's answer, never before
  // the request.
  int64_t paint(uint32_t n) {
    for (int b = 0; b < kBits; ++b) {
      const bool one = (n >> b) & 1;
      for (int half = 0; half < 2; ++half) {
        XSetForeground(x_.d, gc_, one == (half == 0) ? 0xFFFFFF : 0x000000);
        XFillRectangle(x_.d, marker_, gc_, (2 * b + half) * kBlock, 0, kBlock, kBlock);
      }
    }
    if (whole_) {
      XCopyArea(x_.d, marker_, page_, gc_, 0, 0, 2 * kBits * kBlock, kBlock, kMarkerX, kMarkerY);
      XCopyArea(x_.d, page_, window_, gc_, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_), 0, 0);
    } else {
      XCopyArea(x_.d, marker_, window_, gc_, 0, 0, 2 * kBits * kBlock, kBlock, kMarkerX, kMarkerY);
    }
    const int64_t sent = now_us();
    XSync(x_.d, False);
    return sent;
  }

 private:
  m1::host::testing::XClient x_;
  int w_, h_;
  bool whole_;
  Window window_;
  Pixmap marker_, page_ = 0;
  GC gc_;
};

// Reads the marker in the viewer's window after each of its damage events.
class Watcher {
 public:
  Watcher(const std::string& display, pid_t viewer, int host_w, int host_h, int picture_w, int picture_h)
      : probe_(display), host_w_(host_w), host_h_(host_h), picture_w_(picture_w), picture_h_(picture_h) {
    window_ = probe_.wait_mapped(viewer, 30s);
    if (window_) geometry_ = probe_.geometry(*window_);
  }
  bool ready() const { return window_.has_value(); }
  std::string window_size() const { return std::to_string(geometry_[2]) + "x" + std::to_string(geometry_[3]); }

  // Until `stop`: every new number read, with the time it was read.
  void run(const std::atomic<bool>& stop) {
    const auto place = m1::viewer::place_picture(picture_w_, picture_h_, geometry_[2], geometry_[3], false);
    // Window coordinates of a host point.
    auto wx = [&](double x) { return place.x + static_cast<int>(x * place.w / host_w_); };
    auto wy = [&](double y) { return place.y + static_cast<int>(y * place.h / host_h_); };
    const int half = std::max(2, wx(kBlock / 4.0) - wx(0));  // a quarter block each way
    const int left = wx(kMarkerX + kBlock / 2.0) - half, right = wx(kMarkerX + (2 * kBits - 0.5) * kBlock) + half;
    const int top = wy(kMarkerY + kBlock / 2.0) - half;
    std::vector<int> centres;
    for (int i = 0; i < 2 * kBits; ++i) centres.push_back(wx(kMarkerX + (i + 0.5) * kBlock) - left);
    while (!stop) {
      probe_.wait_until(
          [&] {
            read(left, top, right - left, 2 * half, centres, half);
            return stop.load();
          },
          200ms);
    }
  }
  std::optional<int64_t> seen(uint32_t n) {
    std::lock_guard lock(mutex_);
    const auto it = seen_.find(n);
    return it == seen_.end() ? std::nullopt : std::optional<int64_t>(it->second);
  }
  // Every read of the marker: when it was asked for and answered, the number (-1: not a whole
  // number) and the weakest contrast of a bit.
  struct Read {
    int64_t asked_us, answered_us, number;
    int weakest;
  };
  std::vector<Read> reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  bool wait_seen(uint32_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seen_.count(n) > 0; });
  }

 private:
  void read(int x, int y, int w, int h, const std::vector<int>& centres, int half) {
    const int64_t start = now_us();
    XImage* image =
        XGetImage(probe_.d, *window_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    const int64_t t = now_us();
    if (!image) return;
    std::vector<int> luma;
    for (int c : centres) {
      long sum = 0, count = 0;
      for (int yy = 0; yy < h; ++yy)
        for (int xx = std::max(0, c - half / 2); xx < std::min(w, c + half / 2); ++xx) {
          const unsigned long p = XGetPixel(image, xx, yy);
          sum += (299 * ((p >> 16) & 255) + 587 * ((p >> 8) & 255) + 114 * (p & 255)) / 1000;
          ++count;
        }
      luma.push_back(count ? static_cast<int>(sum / count) : 0);
    }
    XDestroyImage(image);
    uint32_t n = 0;
    int weakest = 255;
    for (int b = 0; b < kBits; ++b) {
      const int d = luma[static_cast<size_t>(2 * b)] - luma[static_cast<size_t>(2 * b + 1)];
      weakest = std::min(weakest, std::abs(d));
      if (d > 0) n |= 1u << b;
    }
    const bool whole = weakest >= kContrast;  // else not a whole number
    std::lock_guard lock(mutex_);
    reads_.push_back({start, t, whole ? static_cast<int64_t>(n) : -1, weakest});
    if (whole && seen_.emplace(n, t).second) changed_.notify_all();
  }

  WindowProbe probe_;
  std::optional<Window> window_;
  std::array<int, 4> geometry_{};
  int host_w_, host_h_, picture_w_, picture_h_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint32_t, int64_t> seen_;
  std::vector<Read> reads_;
};

// Host frames by the RTP time they went out with: RTP time = a constant + the push time at
// 90 kHz (the sender's appsrc stamps each access unit as it takes it). The constant is the most
// common difference between a received frame's RTP time and the sends just before it.
std::map<uint32_t, const HostFrame*> host_frames_by_rtp(const std::vector<HostFrame>& host,
                                                        const std::vector<ViewerFrame>& received) {
  std::map<uint32_t, const HostFrame*> out;
  auto ticks = [](long long us) { return static_cast<uint32_t>(static_cast<unsigned long long>(us) * 9 / 100); };
  std::map<uint32_t, int> votes;  // by 64 ticks (0.7 ms)
  std::map<uint32_t, std::vector<uint32_t>> in_bucket;
  for (const ViewerFrame& v : received) {
    if (v.depay == 0) continue;
    for (const HostFrame& h : host)
      if (h.sent <= v.depay && h.sent > v.depay - 60000) {
        const uint32_t d = v.rtp - ticks(h.sent);
        ++votes[d / 64];
        in_bucket[d / 64].push_back(d);
      }
  }
  if (votes.empty()) return out;
  const auto best = std::max_element(votes.begin(), votes.end(), [](auto& a, auto& b) { return a.second < b.second; });
  std::vector<uint32_t> ds = in_bucket[best->first];
  std::sort(ds.begin(), ds.end());
  const uint32_t c = ds[ds.size() / 2];
  for (const HostFrame& h : host) out[ticks(h.sent) + c] = &h;
  return out;
}

const HostFrame* host_frame_of(const std::map<uint32_t, const HostFrame*>& by_rtp, uint32_t rtp) {
  constexpr uint32_t kSlack = 270;  // 3 ms at 90 kHz
  auto it = by_rtp.lower_bound(rtp - kSlack);
  const HostFrame* best = nullptr;
  uint32_t best_d = kSlack + 1;
  for (; it != by_rtp.end() && it->first <= rtp + kSlack; ++it) {
    const uint32_t d = it->first > rtp ? it->first - rtp : rtp - it->first;
    if (d < best_d) best_d = d, best = it->second;
  }
  return best;
}

RoundResult run_round(const Options& o, const std::string& name) {
  RoundResult r;
  const std::string screen = std::to_string(o.width) + "x" + std::to_string(o.height) + "x24";
  XvfbServer host_x(screen), viewer_x(screen);
  Painter painter(host_x.display(), o.width, o.height, o.whole_screen);

  NativeRtcStandIn service;
  if (!service.start()) {
    r.failure = "the stand-in did not start";
    return r;
  }
  // The tests' environment for the programs: loopback ICE, none of the session's settings.
  auto env_of = [](const std::string& display) {
    std::map<QString, QString> env;
    for (const auto& [k, v] : m1::viewer::testing::env({{"DISPLAY", display}, {"M1_WIN_TRACE", "1"}}).env)
      env[QString::fromStdString(k)] = QString::fromStdString(v);
    return env;
  };
  const velmora::native_rtc::NativeRtcRemoteTransportAdapter host_program(QStringLiteral(ORVANE_NATIVE_RTC_HOST), {},
                                                                          service.options());
  const velmora::native_rtc::NativeRtcRemoteTransportAdapter viewer_program(QStringLiteral(ORVANE_NATIVE_RTC_VIEWER),
                                                                            {}, service.options());
  NativeSide host, viewer;
  service.open(host_program, host, env_of(host_x.display()));
  service.open(viewer_program, viewer, env_of(viewer_x.display()));
  auto end_session = [&] {
    for (NativeSide* s : {&viewer, &host}) NativeRtcStandIn::close(*s, 20000);
  };
  if (!waitUntil([&] { return host.settled && viewer.settled; }, 20000) || !host.connection || !viewer.connection ||
      !service.signallingUp(20000)) {
    r.failure = "the programs' connections did not come up";
    end_session();
    return r;
  }
  service.ready();
  if (!waitUntil([&] { return viewer.logged("rtc_first_frame") && host.logged("rtc_host_encoder "); }, 60000)) {
    r.failure = "no first frame reached the viewer";
    end_session();
    return r;
  }
  for (const auto& l : host.logs)
    if (l.rfind("rtc_host_encoder ", 0) == 0) r.announced = l;
  const int picture_w = static_cast<int>(field(r.announced, "width").value_or(o.width));
  const int picture_h = static_cast<int>(field(r.announced, "height").value_or(o.height));

  Watcher watcher(viewer_x.display(), static_cast<pid_t>(viewer.connection->processId().value_or(0)), o.width, o.height,
                  picture_w, picture_h);
  if (!watcher.ready()) {
    r.failure = "the viewer's window was never mapped";
    end_session();
    return r;
  }
  r.window = watcher.window_size();
  std::atomic<bool> stop_watching{false}, painted{false};
  std::thread watching([&] { watcher.run(stop_watching); });
  std::vector<int64_t> paint_us(static_cast<size_t>(o.changes), 0);
  bool warmed = false;
  const size_t host_lines_before = host.logs.size(), viewer_lines_before = viewer.logs.size();
  std::thread painting([&] {
    painter.paint(kWarmUp);
    warmed = watcher.wait_seen(kWarmUp, 20s);
    if (warmed) {
      const auto start = std::chrono::steady_clock::now();
      for (int k = 0; k < o.changes; ++k) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<int64_t>(k) * o.interval_ms));
        paint_us[static_cast<size_t>(k)] = painter.paint(static_cast<uint32_t>(k));
      }
      watcher.wait_seen(static_cast<uint32_t>(o.changes - 1), 3s);
    }
    painted = true;
  });
  // The event loop runs the whole time: it carries the programs' lines and the signalling.
  waitUntil([&] { return painted.load(); },
            static_cast<int>(30000 + static_cast<int64_t>(o.changes) * o.interval_ms + 5000));
  painting.join();
  stop_watching = true;
  watching.join();
  const int64_t first_paint = paint_us.front(), last_paint = paint_us.back();
  end_session();
  // Kept for a failed round too: that is when they are wanted most.
  if (!o.logs.empty()) {
    for (auto [side, side_name] : {std::pair{&host, "host"}, std::pair{&viewer, "viewer"}}) {
      const std::string path = o.logs + "/" + name + "-" + side_name + ".log";
      if (FILE* f = std::fopen(path.c_str(), "w")) {
        for (const std::string& l : side->logs) std::fprintf(f, "%s\n", l.c_str());
        std::fclose(f);
      }
    }
    if (FILE* f = std::fopen((o.logs + "/" + name + "-watcher.log").c_str(), "w")) {
      for (size_t k = 0; k < paint_us.size(); ++k)
        std::fprintf(f, "painted n=%zu at_us=%lld\n", k, static_cast<long long>(paint_us[k]));
      for (const Watcher::Read& read : watcher.reads())
        std::fprintf(f, "read asked_us=%lld answered_us=%lld n=%lld weakest=%d\n",
                     static_cast<long long>(read.asked_us), static_cast<long long>(read.answered_us),
                     static_cast<long long>(read.number), read.weakest);
      std::fclose(f);
    }
  }
  if (!warmed) {
    r.failure = "the watcher never read the marker";
    return r;
  }

  // The trace lines of the round.
  std::vector<HostFrame> host_frames;
  std::string frame_line;  // the frame's "win_frame" line comes just before its times
  for (size_t i = host_lines_before; i < host.logs.size(); ++i) {
    const std::string& l = host.logs[i];
    if (l.rfind("win_frame_skipped ", 0) == 0) ++r.skipped;
    if (l.rfind("win_frame ", 0) == 0) frame_line = l;
    if (l.rfind("win_frame_times ", 0) != 0) continue;
    host_frames.push_back({*field(l, "repeat"), *field(l, "damage_us"), *field(l, "acquire_us"),
                           *field(l, "convert_us"), *field(l, "delivered_us"), *field(l, "encode_start_us"),
                           *field(l, "scale_us"), *field(l, "encode_us"), *field(l, "sent_us")});
    if (field(frame_line, "capture_id") == field(l, "capture_id")) {
      host_frames.back().key = field(frame_line, "key").value_or(0) != 0;
      host_frames.back().bytes = field(frame_line, "bytes").value_or(0);
    }
  }
  std::map<uint32_t, ViewerFrame> received;
  std::vector<ViewerFrame> presented;
  for (size_t i = viewer_lines_before; i < viewer.logs.size(); ++i) {
    const std::string& l = viewer.logs[i];
    if (l.rfind("rtc_video_frame_received ", 0) == 0) {
      ViewerFrame& v = received[static_cast<uint32_t>(*field(l, "rtp"))];
      v.rtp = static_cast<uint32_t>(*field(l, "rtp"));
      v.depay = *field(l, "depay_us");
      v.received = *field(l, "received_us");
      v.decoded = *field(l, "decoded_us");
    } else if (l.rfind("rtc_viewer_frame_presented ", 0) == 0) {
      presented.push_back({static_cast<uint32_t>(*field(l, "rtp")), 0, 0, 0, *field(l, "picked_us"),
                           *field(l, "uploaded_us"), *field(l, "drawn_us"), *field(l, "submitted_us"),
                           *field(l, "presented_us")});
    }
  }
  std::vector<ViewerFrame> received_list;
  for (const auto& [rtp, v] : received) received_list.push_back(v);
  const auto by_rtp = host_frames_by_rtp(host_frames, received_list);
  // Which host frames the viewer decoded and presented.
  std::map<const HostFrame*, uint32_t> decoded_rtp;
  for (const ViewerFrame& v : received_list)
    if (const HostFrame* h = host_frame_of(by_rtp, v.rtp)) decoded_rtp[h] = v.rtp;
  std::map<uint32_t, int> presentations;
  for (const ViewerFrame& v : presented) ++presentations[v.rtp];
  // Where a change that never showed was lost: the host frames grabbed after its paint and
  // before the next one, and how far the furthest of them got.
  auto where_lost = [&](int k) {
    const long long from = paint_us[static_cast<size_t>(k)];
    const long long to = k + 1 < o.changes ? paint_us[static_cast<size_t>(k) + 1] : from + 1000000;
    int furthest = 0;  // 0 never grabbed, 1 sent, 2 decoded, 3 presented
    for (const HostFrame& h : host_frames) {
      if (h.acquire < from || h.acquire >= to) continue;
      furthest = std::max(furthest, 1);
      const auto d = decoded_rtp.find(&h);
      if (d == decoded_rtp.end()) continue;
      furthest = std::max(furthest, presentations.count(d->second) ? 3 : 2);
    }
    return furthest;
  };
  auto in_paint_time = [&](long long t) { return t >= first_paint && t <= last_paint; };
  const auto sent =
      std::count_if(host_frames.begin(), host_frames.end(), [&](const HostFrame& h) { return in_paint_time(h.sent); });
  const auto shown = std::count_if(presented.begin(), presented.end(),
                                   [&](const ViewerFrame& v) { return in_paint_time(v.presented); });
  const double seconds = static_cast<double>(last_paint - first_paint) / 1e6;
  r.sent_fps = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
  r.presented_fps = seconds > 0 ? static_cast<double>(shown) / seconds : 0;
  std::vector<long long> grabs;
  for (const HostFrame& h : host_frames)
    if (in_paint_time(h.acquire)) grabs.push_back(h.acquire);
  std::sort(grabs.begin(), grabs.end());
  for (size_t i = 0, j = 0; i < grabs.size(); ++i) {
    while (grabs[i] - grabs[j] >= 1000000) ++j;
    r.most_grabs_in_a_second = std::max(r.most_grabs_in_a_second, static_cast<int>(i - j + 1));
    if (i > 0) {
      const double gap = static_cast<double>(grabs[i] - grabs[i - 1]) / 1000.0;
      if (i == 1 || gap < r.shortest_grab_gap_ms) r.shortest_grab_gap_ms = gap;
    }
  }

  long long key_bytes = 0;
  std::vector<long long> key_sent;
  for (const HostFrame& h : host_frames)
    if (h.key && in_paint_time(h.sent)) {
      key_sent.push_back(h.sent);
      key_bytes += h.bytes;
    }
  r.key_frames = static_cast<int>(key_sent.size());
  r.key_kb = key_sent.empty() ? 0 : static_cast<double>(key_bytes) / 1024.0 / static_cast<double>(key_sent.size());
  // Whether a key frame went out in the second before `t`.
  auto after_key = [&](long long t) {
    return std::any_of(key_sent.begin(), key_sent.end(), [&](long long k) { return k <= t && k > t - 1000000; });
  };
  for (int k = 0; k < o.changes; ++k) {
    const int64_t painted_at = paint_us[static_cast<size_t>(k)];
    const auto seen = watcher.seen(static_cast<uint32_t>(k));
    const bool near_key = after_key(painted_at);
    if (!seen) {
      if (++r.never_seen <= 10) r.never_seen_list += " " + std::to_string(k);
      ++r.lost_at[where_lost(k)];
      if (near_key) ++r.never_seen_after_key;
      continue;
    }
    r.latency_ms.push_back(static_cast<double>(*seen - painted_at) / 1000.0);
    if (!near_key) r.latency_away_from_key_ms.push_back(r.latency_ms.back());
    // The frame the watcher read: the last one presented before it looked.
    const ViewerFrame* shown_frame = nullptr;
    for (const ViewerFrame& v : presented)
      if (v.presented <= *seen && v.presented >= painted_at) shown_frame = &v;
    const auto rec = shown_frame ? received.find(shown_frame->rtp) : received.end();
    const HostFrame* h = rec != received.end() ? host_frame_of(by_rtp, shown_frame->rtp) : nullptr;
    if (!h || h->acquire < painted_at) {
      ++r.untraced;
      continue;
    }
    const ViewerFrame& v = rec->second;
    const ViewerFrame& p = *shown_frame;
    const long long encoded = h->encode_start + h->scale + h->encode;
    const long long convert = h->repeat ? 0 : h->convert;  // a repeat is neither grabbed nor converted again
    // A repeat's damage time is its original's: it then counts from the paint.
    const long long damage = h->repeat ? std::max<long long>(h->damage, painted_at) : h->damage;
    const long long points[] = {painted_at,
                                std::clamp<long long>(damage, painted_at, h->acquire),
                                h->acquire,
                                h->delivered - convert,
                                h->delivered,
                                h->encode_start,
                                h->encode_start + h->scale,
                                encoded,
                                h->sent,
                                v.depay,
                                v.received,
                                v.decoded,
                                p.picked,
                                p.uploaded,
                                p.drawn,
                                p.submitted,
                                p.presented,
                                *seen};
    static_assert(std::size(points) == kStageCount + 1);
    // Each stage is the time between two successive points.
    Road road{};
    for (size_t s = 0; s < kStageCount; ++s) road[s] = static_cast<double>(points[s + 1] - points[s]) / 1000.0;
    r.roads.push_back(road);
    if (h->repeat) ++r.repeats;
  }
  r.ok = true;
  return r;
}

// Paint to seen of the traced changes with and without the pacing stages (the wait for a slot).
struct PacingApart {
  std::vector<double> total, wait, rest;
};
PacingApart pacing_apart(const std::vector<Road>& roads) {
  PacingApart out;
  for (const Road& road : roads) {
    double total = 0, wait = 0;
    for (size_t s = 0; s < kStageCount; ++s) {
      total += road[s];
      if (std::strcmp(kStages[s].group, "pacing") == 0) wait += road[s];
    }
    out.total.push_back(total);
    out.wait.push_back(wait);
    out.rest.push_back(total - wait);
  }
  return out;
}

void print_pacing_apart(const char* indent, const std::vector<Road>& roads) {
  const PacingApart a = pacing_apart(roads);
  std::printf(
      "%straced changes %zu: p50 %.1f ms, p95 %.1f ms; the pacing wait p50 %.1f ms, p95 %.1f ms, mean %.1f ms; "
      "without it p50 %.1f ms, p95 %.1f ms\n",
      indent, a.total.size(), percentile(a.total, 50), percentile(a.total, 95), percentile(a.wait, 50),
      percentile(a.wait, 95),
      a.wait.empty() ? 0.0 : std::accumulate(a.wait.begin(), a.wait.end(), 0.0) / static_cast<double>(a.wait.size()),
      percentile(a.rest, 50), percentile(a.rest, 95));
}

void print_roads(const std::vector<Road>& roads) {
  if (roads.empty()) return;
  double total = 0;
  Road mean{};
  for (const Road& road : roads)
    for (size_t s = 0; s < kStageCount; ++s) mean[s] += road[s] / static_cast<double>(roads.size());
  for (double m : mean) total += m;
  std::printf("    where the time goes (%zu changes traced through both programs; mean total %.1f ms):\n", roads.size(),
              total);
  std::printf("      %-14s %-58s %8s %8s %8s %6s\n", "stage", "part", "p50 ms", "p95 ms", "mean ms", "share");
  std::map<std::string, double> groups;
  for (size_t s = 0; s < kStageCount; ++s) {
    std::vector<double> v;
    for (const Road& road : roads) v.push_back(road[s]);
    std::printf("      %-14s %-58s %8.2f %8.2f %8.2f %5.1f%%\n", kStages[s].group, kStages[s].name, percentile(v, 50),
                percentile(v, 95), mean[s], total > 0 ? 100 * mean[s] / total : 0);
    groups[kStages[s].group] += mean[s];
  }
  std::printf("      by stage:");
  for (const char* g : {"pacing", "capture", "convert", "encode", "jitter buffer", "decode", "present"})
    std::printf(" %s %.1f ms (%.0f%%);", g, groups[g], total > 0 ? 100 * groups[g] / total : 0);
  std::printf("\n");
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string("--") + name + "=";
      if (a.rfind(prefix, 0) != 0) return std::nullopt;
      return a.substr(prefix.size());
    };
    if (auto v = value("rounds")) {
      o.rounds = std::atoi(v->c_str());
    } else if (auto v = value("changes")) {
      o.changes = std::atoi(v->c_str());
    } else if (auto v = value("interval-ms")) {
      o.interval_ms = std::atoi(v->c_str());
    } else if (auto v = value("fps")) {
      o.fps.clear();
      for (const std::string& f : m1::viewer::testing::split(*v, ',')) o.fps.push_back(std::atoi(f.c_str()));
    } else if (a == "--whole-screen") {
      o.whole_screen = true;
    } else if (auto v = value("logs")) {
      o.logs = *v;
    } else if (auto v = value("size")) {
      if (std::sscanf(v->c_str(), "%dx%d", &o.width, &o.height) != 2) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  const bool fits = kMarkerX + 2 * kBits * kBlock <= o.width && kMarkerY + kBlock <= o.height;
  if (o.rounds < 1 || o.changes < 2 || o.changes >= static_cast<int>(kWarmUp) || o.interval_ms < 10 || !fits ||
      o.fps.empty() || std::any_of(o.fps.begin(), o.fps.end(), [](int f) { return f < 1; }))
    return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  XInitThreads();
  // As the tests start the programs: none of the session's settings from this environment.
  for (const std::string& name : m1::viewer::testing::env({}).unsetEnv) unsetenv(name.c_str());
  QCoreApplication app(argc, argv);
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s [--rounds=5] [--changes=300] [--interval-ms=150] [--fps=30,60] [--size=1920x1080] "
                 "[--logs=DIR] [--whole-screen]\n",
                 argv[0]);
    return 2;
  }
  const Options& o = *options;
  std::printf("remote glass to glass: host %dx%d, %d rounds of %d changes every %d ms per pass%s\n", o.width, o.height,
              o.rounds, o.changes, o.interval_ms, o.whole_screen ? "; every change redraws the whole screen" : "");
  std::printf("goal: p50 <= 25 ms, p95 <= 40 ms, no change never seen\n");
  bool failed = false;
  for (int fps : o.fps) {
    std::printf("pass at %d fps (the host's profile asks 60 fps on every run; no setting changes it)\n", fps);
    std::vector<double> all;
    std::vector<Road> roads;
    int never = 0, untraced = 0, repeats = 0;
    std::vector<double> p50s, p95s;
    for (int round = 1; round <= o.rounds; ++round) {
      const std::string load_before = viewer_bench::load_average();
      const RoundResult r = run_round(o, std::to_string(fps) + "fps-round" + std::to_string(round));
      const std::string load_after = viewer_bench::load_average();
      if (!r.ok) {
        std::printf("  round %d: failed: %s\n", round, r.failure.c_str());
        failed = true;
        continue;
      }
      const long long announced = field(r.announced, "fps").value_or(0);
      std::printf(
          "  round %d: host announced %lld fps at %lldx%lld%s, viewer window %s; seen %zu, never seen %d; "
          "p50 %.1f ms, p95 %.1f ms; frames sent %.1f/s, presented %.1f/s; load average before %s, after %s\n",
          round, announced, field(r.announced, "width").value_or(0), field(r.announced, "height").value_or(0),
          announced != fps ? " (not the pass's rate: the software encoder's ceiling)" : "", r.window.c_str(),
          r.latency_ms.size(), r.never_seen, percentile(r.latency_ms, 50), percentile(r.latency_ms, 95), r.sent_fps,
          r.presented_fps, load_before.c_str(), load_after.c_str());
      if (r.never_seen > 0)
        std::printf(
            "    never seen:%s%s; of them never grabbed before the next change %d, sent but not decoded %d, "
            "decoded but replaced before drawn %d, presented but drawn over before the watcher read it %d\n",
            r.never_seen_list.c_str(), r.never_seen > 10 ? " ..." : "", r.lost_at[0], r.lost_at[1], r.lost_at[2],
            r.lost_at[3]);
      std::printf(
          "    key frames %d (%.0f KiB each on average), pictures the encoder skipped %d; never seen within 1 s "
          "after a key frame %d of %d; changes painted later than that: %zu, p50 %.1f ms, p95 %.1f ms\n",
          r.key_frames, r.key_kb, r.skipped, r.never_seen_after_key, r.never_seen, r.latency_away_from_key_ms.size(),
          percentile(r.latency_away_from_key_ms, 50), percentile(r.latency_away_from_key_ms, 95));
      std::printf(
          "    grabs: at most %d within any second, both ends counted (announced %lld fps), shortest gap %.1f ms\n",
          r.most_grabs_in_a_second, announced, r.shortest_grab_gap_ms);
      print_pacing_apart("    ", r.roads);
      std::fflush(stdout);
      p50s.push_back(percentile(r.latency_ms, 50));
      p95s.push_back(percentile(r.latency_ms, 95));
      all.insert(all.end(), r.latency_ms.begin(), r.latency_ms.end());
      roads.insert(roads.end(), r.roads.begin(), r.roads.end());
      never += r.never_seen;
      untraced += r.untraced;
      repeats += r.repeats;
    }
    if (all.empty()) continue;
    std::printf(
        "  pass at %d fps: p50 %.1f ms (rounds %.1f-%.1f), p95 %.1f ms (rounds %.1f-%.1f), never seen %d of %d; "
        "goal %s\n",
        fps, percentile(all, 50), *std::min_element(p50s.begin(), p50s.end()),
        *std::max_element(p50s.begin(), p50s.end()), percentile(all, 95), *std::min_element(p95s.begin(), p95s.end()),
        *std::max_element(p95s.begin(), p95s.end()), never, static_cast<int>(all.size()) + never,
        percentile(all, 50) <= 25 && percentile(all, 95) <= 40 && never == 0 ? "met" : "not met");
    if (untraced > 0) std::printf("    %d sightings could not be tied to a frame of both traces\n", untraced);
    print_pacing_apart("    ", roads);
    print_roads(roads);
    if (repeats > 0)
      std::printf(
          "    %d of the traced changes reached the viewer in a resend: the encoder's rate control had "
          "skipped their first picture (in 'damage taken in -> grab starts')\n",
          repeats);
    std::fflush(stdout);
  }
  return failed ? 1 : 0;
}

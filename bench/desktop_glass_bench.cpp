// Glass to glass without the network, 1920x1080 Xvfb at 30 fps: a client draws a frame number
// as large blocks and syncs; the picture is captured, encoded and decoded by FFmpeg, and the
// number read back from the decoded picture. Our path (DesktopCapture -> DesktopEncoder with
// OpenH264, newest frame wins) against ximagesrc ! videoconvert ! videoscale ! openh264enc at the
// same encode size, same run. Prints p50 and p95 in milliseconds.
//   bench_desktop_glass [frames]   (default 600)

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <X11/Xlib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "m1/desktop/desktop_capture.h"
#include "m1/desktop/desktop_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080, kBits = 10, kBlock = 120;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

struct Decoder {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  Decoder() {
    ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    avcodec_open2(ctx, ctx->codec, nullptr);
  }
  ~Decoder() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  // The number drawn into the decoded picture, or nothing.
  std::optional<int> number(const uint8_t* data, size_t size) {
    packet->data = const_cast<uint8_t*>(data);
    packet->size = static_cast<int>(size);
    if (avcodec_send_packet(ctx, packet) < 0 || avcodec_receive_frame(ctx, frame) != 0) return std::nullopt;
    const double sx = static_cast<double>(frame->width) / kW, sy = static_cast<double>(frame->height) / kH;
    int n = 0;
    for (int b = 0; b < kBits; ++b) {
      const int x = static_cast<int>((b * kBlock + kBlock / 2) * sx), y = static_cast<int>(kBlock / 2 * sy);
      if (frame->data[0][y * frame->linesize[0] + x] > 128) n |= 1 << b;
    }
    return n;
  }
};

struct Latencies {
  std::mutex m;
  std::map<int, int64_t> drawn;
  std::vector<double> ms;
  int last = -1;
  void seen(int n) {
    const int64_t t = now_us();
    std::lock_guard lock(m);
    if (n <= last) return;
    last = n;
    if (auto it = drawn.find(n); it != drawn.end()) ms.push_back((t - it->second) / 1000.0);
  }
  void report(const char* name) {
    std::lock_guard lock(m);
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
      std::printf("%s: no frames\n", name);
      return;
    }
    std::printf("%-40s frames=%zu p50=%.1f ms p95=%.1f ms\n", name, ms.size(), ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]);
  }
};

// Draws the numbers 0..frames-1 at 30 fps, each synced with the server before its time is noted.
void draw(const std::string& display, int frames, Latencies& lat) {
  Display* d = XOpenDisplay(display.c_str());
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  auto next = Clock::now();
  for (int n = 0; n < frames; ++n) {
    for (int b = 0; b < kBits; ++b) {
      XSetForeground(d, gc, (n >> b) & 1 ? 0xFFFFFF : 0x000000);
      XFillRectangle(d, root, gc, b * kBlock, 0, kBlock, kBlock);
    }
    XSync(d, False);
    {
      std::lock_guard lock(lat.m);
      lat.drawn[n] = now_us();
    }
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

void run_ours(const std::string& display, int frames) {
  setenv("M1_WIN_ENCODER", "software", 1);
  Latencies lat;
  auto quality = std::make_shared<m1::QualityProfile>();
  m1::DesktopCapture capture(quality, display);
  if (!capture.initialize()) return;
  m1::DesktopEncoder encoder({"H264", {{"profile-level-id", "42e01f"}}},
                             {quality, capture.static_video(), capture.encoder_health()},
                             m1::default_encoder_backends());
  Decoder decoder;
  encoder.register_callback([&](const m1::EncodedImage& image) {
    if (auto n = decoder.number(image.data, image.size)) lat.seen(*n);
    return true;
  });
  encoder.init_encode({kW, kH, 30, 3000});
  std::mutex m;
  std::condition_variable cv;
  std::optional<m1::VideoFrame> waiting;
  bool stop = false;
  std::thread encode([&] {
    for (;;) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return stop || waiting; });
      if (stop) return;
      m1::VideoFrame f = *waiting;
      waiting.reset();
      lock.unlock();
      encoder.encode(f, false);
    }
  });
  capture.static_video()->set_connected(true);
  capture.set_sink([&](const m1::VideoFrame& f) {
    std::lock_guard lock(m);
    waiting = f;
    cv.notify_one();
  });
  capture.start();
  draw(display, frames, lat);
  capture.stop();
  {
    std::lock_guard lock(m);
    stop = true;
    cv.notify_all();
  }
  encode.join();
  lat.report("DesktopCapture + DesktopEncoder (openh264)");
}

void run_gstreamer(const std::string& display, int frames) {
  gst_init(nullptr, nullptr);
  const std::string text = "ximagesrc display-name=" + display +
                           " use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 ! videoconvert ! "
                           "videoscale ! video/x-raw,format=I420,width=1280,height=720 ! openh264enc "
                           "usage-type=camera complexity=low bitrate=3000000 ! video/x-h264,stream-format=byte-stream,"
                           "alignment=au ! appsink name=out sync=false max-buffers=2 drop=true";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
  if (!pipeline) {
    std::printf("ximagesrc pipeline: %s\n", error ? error->message : "?");
    return;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  Latencies lat;
  Decoder decoder;
  std::atomic<bool> stop{false};
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::thread pull([&] {
    while (!stop) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
      if (!sample) continue;
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        if (auto n = decoder.number(map.data, map.size)) lat.seen(*n);
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
  });
  draw(display, frames, lat);
  stop = true;
  pull.join();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  lat.report("ximagesrc ! videoconvert ! openh264enc");
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 600;
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t xvfb = fork();
  if (xvfb == 0) {
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char number[16] = {};
  const ssize_t got = read(fds[0], number, sizeof number - 1);
  close(fds[0]);
  if (got <= 0) return 1;
  const std::string display = ":" + std::string(number, static_cast<size_t>(std::strcspn(number, "\n")));
  run_ours(display, frames);
  run_gstreamer(display, frames);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return 0;
}

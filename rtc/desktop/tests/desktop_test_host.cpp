// Test program: a desktop host engine on the X display of $DISPLAY, with DesktopCapture as its
// video source and the desktop encoder factory, over standard input and output. Loopback ICE.
//   m1_desktop_test_host [--loopback]

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "m1/desktop/desktop_capture.h"
#include "m1/desktop/desktop_encoder.h"
#include "m1/engine.h"

int main(int argc, char** argv) {
  bool loopback = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--loopback") == 0) {
      loopback = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 64;
    }
  }
  auto quality = std::make_shared<m1::QualityProfile>();
  auto capture = std::make_shared<m1::DesktopCapture>(quality);
  if (!capture->initialize()) {
    std::fprintf(stdout, "rtc_host_start_failed reason=host_capture_init_failed\n");
    return 1;
  }
  M1EngineConfig config;
  config.video_source = capture;
  config.encoder_factory = std::make_unique<m1::DesktopEncoderFactory>(
      m1::DesktopEncoder::Shared{quality, capture->static_video(), capture->encoder_health()});
  config.encoder_health = capture->encoder_health();
  config.static_video = capture->static_video();
  config.quality_profile = quality;
  std::weak_ptr<m1::DesktopCapture> weak = capture;
  config.capture_failed = [weak] {
    auto c = weak.lock();
    return c && c->recovery_timed_out();
  };
  m1::EngineOptions options;
  options.loopback_candidates = loopback;
  options.transport_factory = m1::make_gst_transport_factory();
  M1Engine* engine = m1::create_engine(std::move(config), std::move(options));
  if (!engine) return 3;
  capture->start();
  const int code = m1_run(engine);
  capture->stop();
  m1_destroy(engine);
  return code;
}

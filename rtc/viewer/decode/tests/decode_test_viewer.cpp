// Test program: a viewer engine on 127.0.0.1 whose received video goes through the viewer's
// decoder factory. Standard output carries the engine's lines; each decoded picture is reported
// on standard error as "test_decoded n=.. width=.. height=.. i420=.. ts=.. id=..".

#include <cstdio>
#include <string>

#include "m1/engine.h"
#include "m1/viewer/viewer_decoder.h"

int main() {
  M1EngineConfig config;
  int n = 0;
  config.decoder_factory =
      std::make_unique<m1::ViewerDecoderFactory>([&n](const m1::VideoFrame& frame, const m1::ViewerDecodeInfo& info) {
        const m1::DecodedPicture* p = m1::decoded_picture(frame);
        std::fprintf(stderr, "test_decoded n=%d width=%d height=%d i420=%d codec=%d ts=%u id=%u\n", ++n, frame.width,
                     frame.height, p && p->is_8bit_i420() ? 1 : 0, info.codec, frame.rtp_timestamp, frame.id);
      });
  m1::EngineOptions options;
  options.loopback_candidates = true;
  options.transport_factory = m1::make_gst_transport_factory();
  M1Engine* engine = m1::create_engine(std::move(config), std::move(options));
  if (!engine) return 3;
  const int code = m1_run(engine);
  m1_destroy(engine);
  return code;
}

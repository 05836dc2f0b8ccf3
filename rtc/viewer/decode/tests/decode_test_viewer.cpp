// Test program: a viewer engine on 127.0.0.1 whose received video goes through the viewer's
// decoder factory. Standard output carries the engine's lines; each decoded picture is reported
// on standard error as "test_decoded n=.. width=.. height=.. i420=.. ts=.. id=..".
//   m1_viewer_decode_test_viewer [--cut-au=N] [--luma=PATH]
// --cut-au=N: the N-th access unit that is not a key frame (counted from 1) reaches the decoder
// cut to its first 12 bytes, as a unit with lost packets would; reported as "test_cut_au ts=..".
// --luma=PATH: before its line, each decoded 8-bit picture's luma plane (width x height bytes,
// rows packed) replaces the file PATH whole (written beside it, then renamed).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "m1/engine.h"
#include "m1/viewer/viewer_decoder.h"

namespace {

// The viewer's own decoder, with one access unit damaged on its way in.
class CuttingDecoder final : public m1::VideoDecoder {
 public:
  CuttingDecoder(std::unique_ptr<m1::VideoDecoder> inner, int cut_at) : inner_(std::move(inner)), cut_at_(cut_at) {}
  bool configure(const m1::VideoDecoderSettings& s) override { return inner_->configure(s); }
  int32_t register_decode_complete_callback(m1::DecodedImageCallback c) override {
    return inner_->register_decode_complete_callback(std::move(c));
  }
  int32_t decode(const m1::EncodedImage& image, int64_t render_time_ms) override {
    m1::EncodedImage in = image;
    if (!image.key_frame && ++deltas_ == cut_at_ && in.size > 12) {
      in.size = 12;
      std::fprintf(stderr, "test_cut_au ts=%u\n", image.rtp_timestamp);
    }
    const int32_t result = inner_->decode(in, render_time_ms);
    if (result == kError) std::fprintf(stderr, "test_decode_error ts=%u\n", image.rtp_timestamp);
    return result;
  }
  int32_t release() override { return inner_->release(); }
  m1::VideoDecoderInfo decoder_info() const override { return inner_->decoder_info(); }

 private:
  std::unique_ptr<m1::VideoDecoder> inner_;
  int cut_at_;
  int deltas_ = 0;
};

class Factory final : public m1::VideoDecoderFactory {
 public:
  Factory(m1::ViewerFrameSink sink, int cut_at) : inner_(std::move(sink)), cut_at_(cut_at) {}
  std::vector<m1::SdpVideoFormat> supported_formats() const override { return inner_.supported_formats(); }
  std::shared_ptr<m1::VideoFrameSink> frame_sink() override { return inner_.frame_sink(); }
  std::unique_ptr<m1::VideoDecoder> create(const m1::SdpVideoFormat& format) override {
    auto decoder = inner_.create(format);
    if (!decoder || cut_at_ <= 0) return decoder;
    return std::make_unique<CuttingDecoder>(std::move(decoder), cut_at_);
  }

 private:
  m1::ViewerDecoderFactory inner_;
  int cut_at_;
};

void write_luma(const std::string& path, const m1::DecodedPicture& p) {
  const std::string part = path + ".part";
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return;
  bool ok = true;
  for (int32_t row = 0; row < p.height() && ok; ++row)
    ok = std::fwrite(p.plane(0) + static_cast<size_t>(row) * p.stride(0), 1, static_cast<size_t>(p.width()), f) ==
         static_cast<size_t>(p.width());
  ok = std::fclose(f) == 0 && ok;
  if (ok) std::rename(part.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int cut_at = 0;
  std::string luma_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--cut-au=", 0) == 0) {
      cut_at = std::atoi(a.c_str() + 9);
    } else if (a.rfind("--luma=", 0) == 0) {
      luma_path = a.substr(7);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 64;
    }
  }
  M1EngineConfig config;
  int n = 0;
  config.decoder_factory = std::make_unique<Factory>(
      [&n, &luma_path](const m1::VideoFrame& frame, const m1::ViewerDecodeInfo& info) {
        const m1::DecodedPicture* p = m1::decoded_picture(frame);
        if (!luma_path.empty() && p && p->is_8bit_i420()) write_luma(luma_path, *p);
        std::fprintf(stderr, "test_decoded n=%d width=%d height=%d i420=%d codec=%d ts=%u id=%u\n", ++n, frame.width,
                     frame.height, p && p->is_8bit_i420() ? 1 : 0, info.codec, frame.rtp_timestamp, frame.id);
      },
      cut_at);
  m1::EngineOptions options;
  options.loopback_candidates = true;
  options.transport_factory = m1::make_gst_transport_factory();
  M1Engine* engine = m1::create_engine(std::move(config), std::move(options));
  if (!engine) return 3;
  const int code = m1_run(engine);
  m1_destroy(engine);
  return code;
}

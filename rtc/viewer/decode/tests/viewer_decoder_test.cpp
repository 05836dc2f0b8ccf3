// The viewer's decoder on H.264 as the host writes it (OpenH264 through the desktop encoder's
// software backend), checked against FFmpeg's own decode of the same stream.

#include "m1/viewer/viewer_decoder.h"

#include <cstring>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "common/ffmpeg_tool.h"
#include "common/temp_dir.h"
#include "frame_id_fixtures.h"
#include "m1/desktop/encoder.h"
#include "m1/desktop/hevc_bitstream.h"
#include "m1/desktop/nv12.h"
#include "m1/video_receive.h"

namespace m1 {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kW = 192, kH = 128;

// Blocks that move with the frame number over a gradient: every picture differs.
void draw(Nv12Buffer& nv12, int n) {
  std::vector<uint8_t> bgra(static_cast<size_t>(kW) * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &bgra[(static_cast<size_t>(y) * kW + x) * 4];
      const bool block = ((x + n * 8) / 16 + y / 16) % 3 == 0;
      p[0] = block ? 220 : static_cast<uint8_t>(x);
      p[1] = block ? static_cast<uint8_t>(40 + n * 9) : static_cast<uint8_t>(y * 2);
      p[2] = block ? 30 : static_cast<uint8_t>(x + y);
      p[3] = 0xff;
    }
  bgra_to_nv12_bt709(bgra.data(), kW * 4, kW, kH, nv12.y(), kW, nv12.uv(), kW);
}

struct Stream {
  std::vector<Bytes> units;
  std::vector<bool> keys;
};

// `count` access units of the host's software encoder, the first a key frame.
const Stream& host_stream() {
  static const Stream stream = [] {
    Stream s;
    orvane_m0::SoftwareEncoder encoder;
    if (!encoder.initialize(kW, kH, 30, 2000000)) return s;
    Nv12Buffer nv12(kW, kH);
    for (int n = 0; n < 40 && s.units.size() < 12; ++n) {
      draw(nv12, n);
      orvane_m0::EncodedFrame out;
      if (!encoder.encode(nv12.image(), static_cast<uint64_t>(n) * 33333, n == 0, out) || out.data.empty()) continue;
      s.units.push_back(out.data);
      s.keys.push_back(out.key_frame);
    }
    return s;
  }();
  return stream;
}

EncodedImage image_of(const Bytes& au, uint32_t rtp, bool key) {
  EncodedImage image;
  image.data = au.data();
  image.size = au.size();
  image.rtp_timestamp = rtp;
  image.key_frame = key;
  return image;
}

const SdpVideoFormat kH264{"H264", {{"profile-level-id", "42e034"}, {"packetization-mode", "1"}}};

struct Received {
  std::vector<VideoFrame> frames;
  std::vector<ViewerDecodeInfo> infos;
  int callbacks = 0;
};

std::unique_ptr<ViewerDecoder> make_decoder(Received& r) {
  auto decoder = std::make_unique<ViewerDecoder>(kH264, [&r](const VideoFrame& f, const ViewerDecodeInfo& info) {
    r.frames.push_back(f);
    r.infos.push_back(info);
  });
  EXPECT_TRUE(decoder->configure({kW, kH, 2}));
  decoder->register_decode_complete_callback([&r](const VideoFrame&) {
    ++r.callbacks;
    return 0;
  });
  return decoder;
}

TEST(ViewerDecoder, HostStreamDecodesAsFfmpegDecodesIt) {
  const Stream& s = host_stream();
  ASSERT_GE(s.units.size(), 8u);
  ASSERT_TRUE(s.keys[0]);
  testing_support::TempDir dir;
  Bytes whole;
  for (const auto& au : s.units) whole.insert(whole.end(), au.begin(), au.end());
  testing_support::writeFile(dir / "stream.h264", std::string(whole.begin(), whole.end()));
  ASSERT_EQ(testing_support::runFfmpeg({"-f", "h264", "-i", (dir / "stream.h264").string(), "-f", "rawvideo",
                                        "-pix_fmt", "yuv420p", (dir / "ref.yuv").string()}),
            "");
  const std::string ref = testing_support::readFile(dir / "ref.yuv");
  const size_t frame_bytes = static_cast<size_t>(kW) * kH * 3 / 2;
  ASSERT_EQ(ref.size(), frame_bytes * s.units.size());

  Received r;
  auto decoder = make_decoder(r);
  for (size_t i = 0; i < s.units.size(); ++i)
    ASSERT_EQ(decoder->decode(image_of(s.units[i], 90000 + 3000 * static_cast<uint32_t>(i), s.keys[i]), 0),
              VideoDecoder::kOk);
  // Low delay: one picture per access unit, at once, in order, none held back.
  ASSERT_EQ(r.frames.size(), s.units.size());
  EXPECT_EQ(r.callbacks, static_cast<int>(s.units.size()));
  for (size_t i = 0; i < r.frames.size(); ++i) {
    SCOPED_TRACE(i);
    const VideoFrame& f = r.frames[i];
    EXPECT_EQ(f.rtp_timestamp, 90000 + 3000 * i);
    EXPECT_EQ(f.id, 0);
    EXPECT_EQ(r.infos[i].codec, 0);
    EXPECT_FALSE(r.infos[i].hardware);
    const DecodedPicture* p = decoded_picture(f);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->is_8bit_i420());
    EXPECT_EQ(p->matrix(), DecodedPicture::Matrix::Bt709);
    EXPECT_FALSE(p->full_range());
    ASSERT_EQ(p->width(), kW);
    ASSERT_EQ(p->height(), kH);
    // The pictures stay valid after later decodes: each holds its own reference.
    const char* expected = ref.data() + frame_bytes * i;
    const int widths[3] = {kW, kW / 2, kW / 2}, heights[3] = {kH, kH / 2, kH / 2};
    for (int plane = 0; plane < 3; ++plane)
      for (int y = 0; y < heights[plane]; ++y) {
        ASSERT_EQ(std::memcmp(p->plane(plane) + static_cast<ptrdiff_t>(y) * p->stride(plane), expected, widths[plane]),
                  0)
            << "plane " << plane << " row " << y;
        expected += widths[plane];
      }
  }
}

TEST(ViewerDecoder, FrameIdsReachTheirPicturesWithTheLow16Bits) {
  const Stream& s = host_stream();
  ASSERT_GE(s.units.size(), 3u);
  Received r;
  auto decoder = make_decoder(r);
  const char* ids[] = {"00001234", "00012345", nullptr};
  for (size_t i = 0; i < 3; ++i) {
    Bytes au = s.units[i];
    if (ids[i]) {
      const Bytes sei = test::frame_id_sei(ids[i], false, 4);
      au.insert(au.end(), sei.begin(), sei.end());
    }
    ASSERT_EQ(decoder->decode(image_of(au, 1000 + static_cast<uint32_t>(i), s.keys[i]), 0), VideoDecoder::kOk);
  }
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[0].id, 0x1234);
  EXPECT_EQ(r.frames[1].id, 0x2345);
  EXPECT_EQ(r.frames[2].id, 0);
  EXPECT_EQ(decoder->pending_frame_ids(), 0u);
}

TEST(FrameIdMap, HoldsAtMost128AndDropsTheOldest) {
  FrameIdMap map;
  for (uint32_t ts = 0; ts < 200; ++ts) {
    map.remember(ts, ts + 1);
    ASSERT_LE(map.size(), FrameIdMap::kLimit);
  }
  EXPECT_EQ(map.size(), 128u);
  EXPECT_EQ(map.take(71), 0u);  // dropped with the oldest
  EXPECT_EQ(map.take(72), 73u);
  EXPECT_EQ(map.take(72), 0u);  // taken once
  map.remember(199, 7);         // a timestamp already there keeps its place
  map.forget(198);
  EXPECT_EQ(map.size(), 126u);
  EXPECT_EQ(map.take(199), 7u);
}

TEST(ViewerDecoder, CorruptAccessUnitFailsAndForgetsItsId) {
  const Stream& s = host_stream();
  ASSERT_GE(s.units.size(), 3u);
  Received r;
  auto decoder = make_decoder(r);
  ASSERT_EQ(decoder->decode(image_of(s.units[0], 10, true), 0), VideoDecoder::kOk);
  // The next access unit with its slice data cut to a few bytes, carrying an id.
  Bytes cut(s.units[1].begin(), s.units[1].begin() + std::min<size_t>(s.units[1].size(), 12));
  const Bytes sei = test::frame_id_sei("00000077", false, 4);
  cut.insert(cut.begin(), sei.begin(), sei.end());
  EXPECT_EQ(decoder->decode(image_of(cut, 20, false), 0), VideoDecoder::kError);
  EXPECT_EQ(decoder->pending_frame_ids(), 0u);
  EXPECT_EQ(r.frames.size(), 1u);
  // Decoding goes on with the next key frame.
  ASSERT_EQ(decoder->decode(image_of(s.units[0], 30, true), 0), VideoDecoder::kOk);
  EXPECT_EQ(r.frames.size(), 2u);
}

TEST(ViewerDecoder, ACorruptAccessUnitInTheStreamAsksForOneKeyFrame) {
  const Stream& s = host_stream();
  ASSERT_GE(s.units.size(), 6u);
  Received r;
  int requests = 0;
  AccessUnitReceiver receiver(std::make_unique<ViewerDecoder>(
                                  kH264, [&r](const VideoFrame& f, const ViewerDecodeInfo&) { r.frames.push_back(f); }),
                              nullptr, nullptr, [&] { ++requests; });
  ASSERT_TRUE(receiver.start({kW, kH, 2}));
  for (size_t i = 0; i < 6; ++i) {
    Bytes au = s.units[i];
    if (i == 2) au.resize(std::min<size_t>(au.size(), 12));  // its slice cut short
    receiver.on_access_unit(au.data(), au.size(), s.keys[i], 3000 * static_cast<uint32_t>(i), 0);
  }
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(r.frames.size(), 5u);
}

// The NAL units of an Annex B access unit but those of `type`.
Bytes without_nal_type(const Bytes& au, int type) {
  Bytes out;
  for (const NalUnit& u : scan_h264_nal_units(au.data(), au.size()))
    if (u.type != type)
      out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(u.start),
                 au.begin() + static_cast<std::ptrdiff_t>(u.end));
  return out;
}

// The head of the stream lost (sent before this side took packets in, on a screen that then stays
// still): what arrives cannot show a picture, and only a key frame asked for ends that.
TEST(ViewerDecoder, AStreamWithoutItsHeadAsksForAKeyFrame) {
  const Stream& s = host_stream();
  ASSERT_GE(s.units.size(), 4u);
  ASSERT_TRUE(s.keys[0]);
  ASSERT_FALSE(s.keys[1]);
  const Bytes no_sps = without_nal_type(s.units[0], 7);
  ASSERT_LT(no_sps.size(), s.units[0].size());
  // The depayloader puts the parameter sets of the session's description before the first
  // picture it hands on, as a later picture is then.
  Bytes parameters = without_nal_type(without_nal_type(s.units[0], 5), 6);
  ASSERT_LT(parameters.size(), no_sps.size());
  Bytes later_with_parameters = parameters;
  later_with_parameters.insert(later_with_parameters.end(), s.units[1].begin(), s.units[1].end());
  struct Case {
    const char* name;
    Bytes first;
    bool key;
  } cases[] = {
      {"a later picture first", s.units[1], false},
      {"a later picture first, after the parameter sets", later_with_parameters, false},
      {"the key frame's slices without the sequence parameters", no_sps, true},
      {"the key frame's slices alone", without_nal_type(no_sps, 8), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received r;
    int requests = 0;
    AccessUnitReceiver receiver(
        std::make_unique<ViewerDecoder>(kH264,
                                        [&r](const VideoFrame& f, const ViewerDecodeInfo&) { r.frames.push_back(f); }),
        nullptr, nullptr, [&] { ++requests; });
    ASSERT_TRUE(receiver.start({kW, kH, 2}));
    receiver.on_access_unit(c.first.data(), c.first.size(), c.key, 3000, 0);
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(r.frames.empty());
    // The key frame asked for shows, and the pictures after it ask for nothing.
    for (size_t i = 0; i < 3; ++i)
      receiver.on_access_unit(s.units[i].data(), s.units[i].size(), s.keys[i], 6000 + 3000 * static_cast<uint32_t>(i),
                              0);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(r.frames.size(), 3u);
  }
}

TEST(ViewerDecoder, LifecycleResults) {
  const Stream& s = host_stream();
  ASSERT_FALSE(s.units.empty());
  ViewerDecoder decoder(kH264, nullptr);
  EXPECT_EQ(decoder.decode(image_of(s.units[0], 1, true), 0), VideoDecoder::kUninitialized);
  ASSERT_TRUE(decoder.configure({}));
  EXPECT_EQ(decoder.decode(image_of(s.units[0], 1, true), 0), VideoDecoder::kOk);  // no sink, no callback
  EXPECT_EQ(decoder.decoder_info().implementation_name, "OpenH264 Windows Viewer fallback");
  EXPECT_FALSE(decoder.decoder_info().hardware_accelerated);
  EXPECT_EQ(decoder.release(), VideoDecoder::kOk);
  EXPECT_EQ(decoder.decode(image_of(s.units[0], 2, true), 0), VideoDecoder::kUninitialized);

  ViewerDecoder hevc(SdpVideoFormat{"H265", {{"profile-id", "2"}}}, nullptr);
  EXPECT_EQ(hevc.codec_kind(), 2);
  EXPECT_FALSE(hevc.configure({}));
}

// Sets or clears an environment variable for the scope of one case.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ViewerDecoderFactory, OffersH264OnlyAndNothingWhenHevcOrTenBitIsDemanded) {
  struct Case {
    const char* codec;
    const char* depth;
    size_t formats;
  } cases[] = {{nullptr, nullptr, 2}, {"h264", nullptr, 2}, {"h265", nullptr, 0},
               {nullptr, "10", 0},    {nullptr, "8", 2},    {"h264", "10", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec ? c.codec : "-") + "/" + (c.depth ? c.depth : "-"));
    EnvVar codec("M1_VIDEO_CODEC", c.codec), depth("M1_COLOR_DEPTH", c.depth);
    ViewerDecoderFactory factory(nullptr);
    const auto formats = factory.supported_formats();
    ASSERT_EQ(formats.size(), c.formats);
    for (const auto& f : formats) EXPECT_EQ(f.name, "H264");
    if (c.formats == 2) {
      EXPECT_EQ(formats[0].parameters.at("profile-level-id"), "640034");
      EXPECT_EQ(formats[1].parameters.at("profile-level-id"), "42e034");
    }
  }
  EXPECT_FALSE(probe_hevc_decoder(false, false));
  EXPECT_FALSE(probe_hevc_decoder(true, true));
}

TEST(ViewerDecoderFactory, CreatesDecodersForListedFormatsOnly) {
  ViewerDecoderFactory factory(nullptr);
  EXPECT_EQ(factory.frame_sink(), nullptr);
  EXPECT_NE(factory.create({"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}}), nullptr);
  EXPECT_NE(factory.create({"h264", {{"profile-level-id", "64001f"}, {"packetization-mode", "1"}}}), nullptr);
  EXPECT_EQ(factory.create({"H264", {{"profile-level-id", "42e01f"}}}), nullptr);  // packetization mode 0
  EXPECT_EQ(factory.create({"H265", {{"profile-id", "1"}}}), nullptr);
  EXPECT_EQ(factory.create({"VP8", {}}), nullptr);
}

}  // namespace
}  // namespace m1

#pragma once
// The ffmpeg program's pictures of a file (framemd5) beside the video decoder's own, and their
// comparison.

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "common/ffmpeg_tool.h"
#include "media_fixtures.h"
#include "zandrel/media_ffmpeg/video_decoder.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

namespace media_test {

using Picture = testing_support::FramePicture;

inline std::string picture_md5(const AVFrame* f) {
  const auto fmt = static_cast<AVPixelFormat>(f->format);
  const int size = av_image_get_buffer_size(fmt, f->width, f->height, 1);
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  av_image_copy_to_buffer(buf.data(), size, f->data, f->linesize, fmt, f->width, f->height, 1);
  uint8_t sum[16];
  av_md5_sum(sum, buf.data(), size);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  return hex;
}

// The ffmpeg program's pictures of the first video stream, timestamps in ms.
inline std::vector<Picture> reference_pictures(const fs::path& file) {
  const std::string out = ffmpeg({"-i", file.string(), "-map", "0:v:0", "-copyts", "-fps_mode", "passthrough",
                                  "-enc_time_base", "-1", "-f", "framemd5", "-"});
  return testing_support::framemd5Pictures(out);
}

inline std::vector<Picture> decode_all(zandrel::media::VideoDecoder& d, uint64_t generation = 3,
                                       uint8_t* bit_depth = nullptr) {
  std::vector<Picture> out;
  auto drain = [&] {
    for (;;) {
      auto f = video_receive_frame(d.codec);
      EXPECT_TRUE(f.ok()) << decode_error_text(f.error());
      if (!f.ok() || !f.value()) return;
      EXPECT_EQ(f.value()->generation, generation);
      if (bit_depth) *bit_depth = f.value()->bit_depth;
      out.push_back({f.value()->pts_ms, picture_md5(f.value()->frame.get())});
    }
  };
  for (;;) {
    auto p = read_video_packet(d, generation);
    EXPECT_TRUE(p.ok()) << decode_error_text(p.error());
    if (!p.ok() || !p.value()) break;
    for (;;) {
      auto sent = video_send_packet(d.codec, &*p.value());
      EXPECT_TRUE(sent.ok());
      if (!sent.ok()) break;
      drain();
      if (!sent.value()) break;
    }
  }
  EXPECT_TRUE(video_send_packet(d.codec, nullptr).ok());
  drain();
  return out;
}

// Pictures' ms timestamps from the CLI come from its own rounding: allow 1 ms.
inline void expect_same_pictures(const std::vector<Picture>& got, const std::vector<Picture>& want,
                                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].md5, want[i].md5) << what << " picture " << i;
    EXPECT_NEAR(static_cast<double>(got[i].pts_ms), static_cast<double>(want[i].pts_ms), 1.0) << what << " " << i;
  }
}

}  // namespace media_test

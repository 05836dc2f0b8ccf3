// The audio decoder and resampler on media made by the ffmpeg program, read from local files
// and over loopback HTTP; timestamps of frames without their own are checked as a table.
#include "zandrel/media_ffmpeg/audio_decoder.h"

#include <cmath>
#include <gtest/gtest.h>

#include "http_peer/http_peer.h"
#include "media_fixtures.h"
#include "zandrel/source/locator.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

using namespace zandrel;
using namespace zandrel::media;
using namespace media_test;

namespace {

struct Decoded {
  std::vector<float> samples;  // interleaved at the output format
  std::vector<int64_t> pts_ms;
  size_t flushed = 0;  // values the resampler's flush gave
};

Decoded decode_all(AudioDecoder& d, uint32_t rate, uint16_t channels, uint64_t generation = 1) {
  Decoded out;
  std::optional<AudioResampler> rs;
  std::vector<float> buf;
  auto take = [&](DecodedAudio& a) {
    EXPECT_EQ(a.generation, generation);
    out.pts_ms.push_back(a.pts_ms);
    if (!rs || !resampler_matches(*rs, *a.frame, d.codec)) {
      auto r = create_resampler(*a.frame, d.codec, rate, channels);
      if (!r.ok()) fixture_failed("cannot make the resampler: " + decode_error_text(r.error()));
      rs.emplace(std::move(r.value()));
    }
    auto n = resample_into(*rs, a.frame.get(), buf);
    EXPECT_TRUE(n.ok());
    out.samples.insert(out.samples.end(), buf.begin(), buf.end());
  };
  auto drain = [&] {
    for (;;) {
      auto f = audio_receive_frame(d.codec);
      EXPECT_TRUE(f.ok()) << decode_error_text(f.error());
      if (!f.ok() || !f.value()) return;
      take(*f.value());
    }
  };
  for (;;) {
    auto p = read_audio_packet(d, generation);
    EXPECT_TRUE(p.ok()) << decode_error_text(p.error());
    if (!p.ok() || !p.value()) break;
    for (;;) {
      auto sent = audio_send_packet(d.codec, &*p.value());
      EXPECT_TRUE(sent.ok());
      if (!sent.ok()) break;
      drain();
      if (!sent.value()) break;
    }
  }
  EXPECT_TRUE(audio_send_packet(d.codec, nullptr).ok());
  drain();
  if (rs) {
    auto n = resample_into(*rs, nullptr, buf);
    EXPECT_TRUE(n.ok());
    out.flushed = buf.size();
    out.samples.insert(out.samples.end(), buf.begin(), buf.end());
  }
  return out;
}

std::vector<float> reference_f32(const fs::path& file, int rate, int channels) {
  const std::string raw = ffmpeg({"-i", file.string(), "-map", "0:a:0", "-ar", std::to_string(rate), "-ac",
                                  std::to_string(channels), "-rematrix_maxval", "1", "-f", "f32le", "-"});
  std::vector<float> out(raw.size() / 4);
  std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  // The CLI's filter graph pads or cuts the resampler's tail by a few samples.
  ASSERT_NEAR(static_cast<double>(got.size()), static_cast<double>(want.size()), 2 * 64.0) << what;
  const size_t n = std::min(got.size(), want.size());
  double worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, static_cast<double>(std::fabs(got[i] - want[i])));
  EXPECT_LT(worst, 1e-4) << what;
}

TEST(AudioDecoderTest, ResampledAudioMatchesTheFfmpegProgramOverEverySource) {
  const fs::path mp4 = fixtures().h264_aac_mp4();
  const fs::path mkv = fixtures().hevc_opus_mkv();
  testing_support::NginxPeer nginx(fixtures().dir());
  ASSERT_EQ(nginx.error(), "");
  const std::string mp4_bytes = file_bytes(mp4);
  testing_support::HttpPeer sequential(
      [&](const testing_support::PeerRequest& r) { return testing_support::serve_bytes(mp4_bytes, r, true); });
  const auto want_mp4 = reference_f32(mp4, 48000, 2);
  const auto want_mkv = reference_f32(mkv, 48000, 2);
  struct Case {
    std::string what;
    SharedSource source;
    std::string name;
    const std::vector<float>* want;
    std::string codec;
  };
  const Case cases[] = {
      {"local mp4", local_source(mp4), "h264_aac.mp4", &want_mp4, "aac"},
      {"local mkv", local_source(mkv), "hevc_opus.mkv", &want_mkv, "opus"},
      {"ranged http mp4", http_source(nginx.url("/h264_aac.mp4")), "h264_aac.mp4", &want_mp4, "aac"},
      {"ranged http mkv", http_source(nginx.url("/hevc_opus.mkv")), "hevc_opus.mkv", &want_mkv, "opus"},
      {"sequential http mp4", http_source(sequential.url("/a.mp4")), "a.mp4", &want_mp4, "aac"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.source) << c.what;
    auto d = open_audio_decoder_strict(c.source, c.name, std::nullopt);
    ASSERT_TRUE(d.ok()) << c.what << ": " << decode_error_text(d.error());
    EXPECT_EQ(d->info.codec, c.codec) << c.what;
    EXPECT_STREQ(d->codec.context->codec->name, c.codec.c_str()) << c.what;
    audio_flush(d->codec, 1, 0);
    auto got = decode_all(d.value(), 48000, 2);
    expect_close(got.samples, *c.want, c.what);
    if (c.codec == "aac") {
      EXPECT_GT(got.flushed, 0u) << c.what << ": 44.1 to 48 kHz holds samples back";
    }
  }
}

TEST(AudioDecoderTest, StreamChoiceByMode) {
  const fs::path mp4 = fixtures().h264_aac_mp4();
  // Stream 0 is the video: as a given audio stream it cannot be decoded.
  auto strict = open_audio_decoder_strict(local_source(mp4), std::nullopt, 0);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(decode_error_text(strict.error()), "no decodable audio stream");
  auto fallback = open_audio_decoder_fallback(local_source(mp4), std::nullopt, 0);
  ASSERT_TRUE(fallback.ok()) << decode_error_text(fallback.error());
  EXPECT_EQ(fallback->info.stream_index, 1);
  EXPECT_EQ(fallback->info.sample_rate, 44100u);
  EXPECT_EQ(fallback->info.channels, 1u);
  auto beyond = open_audio_decoder_fallback(local_source(mp4), std::nullopt, 99);
  ASSERT_TRUE(beyond.ok());
  EXPECT_EQ(beyond->info.stream_index, 1);

  auto none = open_audio_decoder_fallback(local_source(fixtures().vp9_webm()), std::nullopt, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(decode_error_text(none.error()), "no decodable audio stream");

  auto broken = std::make_shared<MemorySource>(file_bytes(mp4));
  broken->fail_text = "HTTP status 404";
  auto failed = open_audio_decoder_strict(broken, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(decode_error_text(failed.error()), "could not open source: HTTP status 404");
}

TEST(AudioDecoderTest, MatroskaAndExtractionInputsDemuxOnlyTheAudioStream) {
  const fs::path mkv = fixtures().hevc_opus_mkv();
  auto discards = [](const AudioDecoder& d) {
    std::vector<int> v;
    for (unsigned i = 0; i < d.input.format()->nb_streams; ++i) v.push_back(d.input.format()->streams[i]->discard);
    return v;
  };
  const std::vector<int> only_audio = {AVDISCARD_ALL, AVDISCARD_DEFAULT, AVDISCARD_ALL,
                                       AVDISCARD_ALL, AVDISCARD_ALL,     AVDISCARD_ALL};
  auto d = open_audio_decoder_strict(local_source(mkv), std::nullopt, std::nullopt);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(discards(d.value()), only_audio);
  ASSERT_TRUE(audio_seek(d.value(), 500).ok());
  EXPECT_EQ(discards(d.value()), only_audio) << "after a seek";
  auto mp4 = open_audio_decoder_extract(local_source(fixtures().h264_aac_mp4()), std::nullopt, 1);
  ASSERT_TRUE(mp4.ok());
  EXPECT_EQ(mp4->input.format()->streams[0]->discard, AVDISCARD_ALL) << "extraction keeps only its stream";
  auto play = open_audio_decoder_strict(local_source(fixtures().h264_aac_mp4()), std::nullopt, 1);
  ASSERT_TRUE(play.ok());
  EXPECT_EQ(play->input.format()->streams[0]->discard, AVDISCARD_DEFAULT) << "other inputs keep every stream";
}

TEST(AudioDecoderTest, SeekThenFlushRestartsAtThePosition) {
  // The MP4's video has a key frame every 400 ms; the container seeks to the one before.
  auto d = open_audio_decoder_strict(local_source(fixtures().h264_aac_mp4()), std::nullopt, std::nullopt);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(audio_seek(d.value(), 600).ok());
  audio_flush(d->codec, 7, 600);
  auto got = decode_all(d.value(), 48000, 2, 7);
  ASSERT_FALSE(got.pts_ms.empty());
  EXPECT_LE(got.pts_ms.front(), 600);
  EXPECT_GE(got.pts_ms.front(), 300) << "near the position, not from the start";
  EXPECT_LT(got.samples.size(), 2u * 48000 * 7 / 10);
}

TEST(AudioTimestampsTest, FramesWithoutTimestampsContinueWithoutDrift) {
  AudioTimestamps t;
  t.reset(5000);
  EXPECT_EQ(t.advance(std::nullopt, 1, 44100, 1024, 44100), 5'000'000);
  // 1024 samples at 44.1 kHz are 23219.954... us: the fraction is carried, not lost.
  int64_t start = 0;
  for (int i = 1; i <= 441; ++i) start = t.advance(std::nullopt, 1, 44100, 1024, 44100);
  EXPECT_EQ(start, 5'000'000 + 441 * 1024 * 1'000'000LL / 44100);
  EXPECT_EQ(t.next_pts_us, 5'000'000 + 442 * 1024 * 1'000'000LL / 44100);
  // A change to 48 kHz rescales the carried remainder.
  const int64_t carried_at_44 = t.remainder;
  const int64_t at48 = t.advance(std::nullopt, 1, 48000, 960, 48000);
  EXPECT_EQ(at48, 5'000'000 + 442 * 1024 * 1'000'000LL / 44100);
  const int64_t sum = carried_at_44 * 48000 / 44100 + 960LL * 1'000'000;
  EXPECT_EQ(t.next_pts_us, at48 + sum / 48000);
  EXPECT_EQ(t.remainder, sum % 48000);
}

TEST(AudioTimestampsTest, StampedFramesAndUnknownRates) {
  struct Case {
    const char* what;
    std::optional<int64_t> ts;
    int32_t num, den, rate;
    int64_t start_us;
    int64_t next_us;
  };
  const Case cases[] = {
      {"stamped", 90000, 1, 90000, 48000, 1'000'000, 1'000'000 + 20'000},
      {"denominator 0", 90000, 1, 0, 48000, 0, 20'000},
      {"overflowing stamp", INT64_MAX, 1000, 1, 48000, 0, 20'000},
      {"unknown rate", std::nullopt, 1, 48000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    AudioTimestamps t;
    EXPECT_EQ(t.advance(c.ts, c.num, c.den, 960, c.rate), c.start_us) << c.what;
    EXPECT_EQ(t.next_pts_us, c.next_us) << c.what;
  }
}

TEST(AudioResamplerTest, FlushWithNothingDelayedGivesAnEmptyBuffer) {
  auto d = open_audio_decoder_strict(local_source(fixtures().hevc_opus_mkv()), std::nullopt, std::nullopt);
  ASSERT_TRUE(d.ok());
  audio_flush(d->codec, 1, 0);
  std::optional<DecodedAudio> first;
  while (!first) {
    auto p = read_audio_packet(d.value(), 1);
    ASSERT_TRUE(p.ok() && p.value());
    ASSERT_TRUE(audio_send_packet(d->codec, &*p.value()).ok());
    auto f = audio_receive_frame(d->codec);
    ASSERT_TRUE(f.ok());
    if (f.value()) first = std::move(f.value());
  }
  // Same rate and layout: the resampler only converts and delays nothing.
  auto same = create_resampler(*first->frame, d->codec, 48000, 1);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(resampler_matches(same.value(), *first->frame, d->codec));
  auto other = create_resampler(*first->frame, d->codec, 48000, 2);
  ASSERT_TRUE(other.ok());
  std::vector<float> buf(5, 1.0f);
  auto n = resample_into(same.value(), first->frame.get(), buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), static_cast<size_t>(first->frame->nb_samples));
  auto flushed = resample_into(same.value(), nullptr, buf);
  ASSERT_TRUE(flushed.ok());
  EXPECT_EQ(flushed.value(), 0u);
  EXPECT_TRUE(buf.empty());
  auto bad = create_resampler(*first->frame, d->codec, 48000, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(decode_error_text(bad.error()), "FFmpeg allocation failed: frame-based SwrContext");
}

}  // namespace

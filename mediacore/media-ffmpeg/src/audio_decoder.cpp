#include "zandrel/media_ffmpeg/audio_decoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ffmpeg_handles.h"
#include "saturating.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace zandrel::media {

void CodecContextDeleter::operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
void FrameDeleter::operator()(AVFrame* f) const { av_frame_free(&f); }
void SwrDeleter::operator()(SwrContext* s) const { swr_free(&s); }

namespace {

int64_t mul_sat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : kI64Max;
  return r;
}

// The error of a send or receive: damaged data, or any other FFmpeg failure.
DecodeError codec_error(const AudioCodec& codec, int rc) {
  if (rc == AVERROR_INVALIDDATA) return DecodeError::invalid_data();
  if (codec.info.codec == "aac" && (rc == -16976906 || rc == -50531338 || rc == -67308554))
    return DecodeError::invalid_data();
  return DecodeError::ffmpeg(ffmpeg_error_text(rc));
}

AVChannelLayout input_layout(const AVFrame& frame, const AVCodecContext* ctx) {
  AVChannelLayout l{};
  if (frame.ch_layout.nb_channels > 0 && av_channel_layout_check(&frame.ch_layout)) {
    av_channel_layout_copy(&l, &frame.ch_layout);
  } else if (frame.ch_layout.nb_channels > 0) {
    av_channel_layout_default(&l, frame.ch_layout.nb_channels);
  } else if (ctx && ctx->ch_layout.nb_channels > 0) {
    av_channel_layout_default(&l, ctx->ch_layout.nb_channels);
  }
  return l;
}

int input_rate(const AVFrame& frame, const AVCodecContext* ctx) {
  if (frame.sample_rate > 0) return frame.sample_rate;
  return ctx ? ctx->sample_rate : 0;
}

const char* decoder_name(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_MP3:
      return "mp3";
    case AV_CODEC_ID_AAC:
      return "aac";
    case AV_CODEC_ID_AC3:
      return "ac3";
    case AV_CODEC_ID_ALAC:
      return "alac";
    case AV_CODEC_ID_EAC3:
      return "eac3";
    default:
      return nullptr;
  }
}

std::vector<const AVCodec*> decoder_candidates(AVCodecID id) {
  std::vector<const AVCodec*> out;
  if (const char* name = decoder_name(id)) {
    if (const AVCodec* c = avcodec_find_decoder_by_name(name)) out.push_back(c);
    // Apple's decoders exist only in builds for Apple systems.
    const std::string at = std::string(name) + "_at";
    const AVCodec* a = avcodec_find_decoder_by_name(at.c_str());
    if (a && (out.empty() || a != out.front())) out.push_back(a);
  } else if (const AVCodec* c = avcodec_find_decoder(id)) {
    out.push_back(c);
  }
  return out;
}

struct CandidateFailure {
  DecodeError error;
  bool fatal = false;  // allocation failures end the whole open
};

Result<std::unique_ptr<AVCodecContext, CodecContextDeleter>, CandidateFailure> open_stream_codec(AVFormatContext* f,
                                                                                                 int index) {
  if (index < 0 || static_cast<unsigned>(index) >= f->nb_streams || !f->streams[index] ||
      !f->streams[index]->codecpar || f->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
    return CandidateFailure{DecodeError::no_audio()};
  const AVCodecParameters* par = f->streams[index]->codecpar;
  std::optional<DecodeError> last;
  for (const AVCodec* dec : decoder_candidates(par->codec_id)) {
    std::unique_ptr<AVCodecContext, CodecContextDeleter> ctx(avcodec_alloc_context3(dec));
    if (!ctx) return CandidateFailure{DecodeError::allocation("AVCodecContext"), true};
    int rc = avcodec_parameters_to_context(ctx.get(), par);
    if (rc >= 0) rc = avcodec_open2(ctx.get(), dec, nullptr);
    if (rc >= 0) return ctx;
    last = DecodeError::ffmpeg(ffmpeg_error_text(rc));
  }
  return CandidateFailure{last.value_or(DecodeError::no_audio())};
}

void discard_all_but(AVFormatContext* f, int keep) {
  for (unsigned i = 0; i < f->nb_streams; ++i)
    if (f->streams[i]) f->streams[i]->discard = static_cast<int>(i) == keep ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
}

}  // namespace

void AudioTimestamps::reset(int64_t position_ms) {
  next_pts_us = mul_sat(position_ms, 1000);
  remainder = 0;
  last_rate = 0;
}

int64_t AudioTimestamps::advance(std::optional<int64_t> best_effort, int32_t tb_num, int32_t tb_den, int nb_samples,
                                 int32_t rate) {
  int64_t start_us = next_pts_us;
  int64_t carried = 0;
  std::optional<int64_t> stamped;
  if (best_effort && tb_den != 0) {
    const __int128 v = static_cast<__int128>(*best_effort) * tb_num * 1000000 / tb_den;
    if (v <= kI64Max && v >= std::numeric_limits<int64_t>::min()) stamped = static_cast<int64_t>(v);
  }
  if (stamped) {
    start_us = *stamped;
  } else if (last_rate > 0 && rate > 0) {
    carried = rate == last_rate ? remainder : static_cast<int64_t>(static_cast<__int128>(remainder) * rate / last_rate);
  }
  if (rate > 0) {
    const int64_t sum = add_sat(carried, mul_sat(std::max(nb_samples, 0), 1000000));
    next_pts_us = add_sat(start_us, sum / rate);
    remainder = sum % rate;
  } else {
    remainder = 0;
  }
  last_rate = rate;
  return start_us;
}

Result<AudioDecoder, DecodeError> open_audio_decoder(SharedSource source, const std::optional<std::string>& name_hint,
                                                     std::optional<int> stream, AudioOpenMode mode) {
  auto opened = open_media_input(std::move(source), name_hint);
  if (!opened) return DecodeError::from_input(opened.error());
  MediaInput input = std::move(opened.value());
  if (mode != AudioOpenMode::Extract) {
    auto info = ensure_stream_info(input, StreamKind::Audio);
    if (!info) return DecodeError::from_input(info.error());
  }
  AVFormatContext* f = input.format();
  const bool strict = stream && mode != AudioOpenMode::Fallback;
  std::vector<int> candidates;
  if (stream) candidates.push_back(*stream);
  if (!strict) {
    const int related = hls_best_video_stream(input).value_or(-1);
    const int best = av_find_best_stream(f, AVMEDIA_TYPE_AUDIO, -1, related, nullptr, 0);
    if (best >= 0 && (!stream || best != *stream)) candidates.push_back(best);
    for (unsigned i = 0; i < f->nb_streams; ++i) {
      const int idx = static_cast<int>(i);
      if ((stream && idx == *stream) || idx == best) continue;
      if (f->streams[i] && f->streams[i]->codecpar && f->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
        candidates.push_back(idx);
    }
  }
  std::optional<DecodeError> last;
  int chosen = -1;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
  for (int idx : candidates) {
    auto c = open_stream_codec(f, idx);
    if (c) {
      chosen = idx;
      context = std::move(c.value());
      break;
    }
    if (c.error().fatal || strict) return c.error().error;
    last = c.error().error;
  }
  if (chosen < 0) return DecodeError::no_audio();
  (void)last;

  const bool is_matroska = input_format_is(input, "matroska");
  if (input.is_hls()) {
    const std::optional<int> video = hls_best_video_stream(input);
    for (unsigned i = 0; i < f->nb_streams; ++i) {
      AVStream* st = f->streams[i];
      if (!st || !st->codecpar) continue;
      const int idx = static_cast<int>(i);
      if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && video)
        st->discard = idx == *video ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
      else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && idx != chosen)
        st->discard = AVDISCARD_ALL;
    }
  } else if (is_matroska || mode == AudioOpenMode::Extract) {
    discard_all_but(f, chosen);
  }

  const AVStream* st = f->streams[chosen];
  AudioStreamInfo info;
  info.codec = codec_name_text(st->codecpar->codec_id);
  info.stream_index = chosen;
  info.sample_rate = st->codecpar->sample_rate < 0 ? 0 : static_cast<uint32_t>(st->codecpar->sample_rate);
  info.time_base_num = st->time_base.num;
  info.time_base_den = st->time_base.den;
  const int ch = st->codecpar->ch_layout.nb_channels;
  info.channels = ch < 0 || ch >= 65536 ? 0 : static_cast<uint16_t>(ch);

  AudioDecoder d;
  d.info = info;
  d.input = std::move(input);
  d.is_matroska = is_matroska;
  d.codec.info = info;
  d.codec.context = std::move(context);
  return d;
}

Result<std::optional<MediaPacket>, DecodeError> read_audio_packet(AudioDecoder& decoder, uint64_t generation) {
  return read_stream_packet(decoder.input, decoder.info.stream_index, generation);
}

Result<Ok, DecodeError> audio_seek(AudioDecoder& decoder, int64_t position_ms) {
  AVFormatContext* f = decoder.input.format();
  const int audio = decoder.info.stream_index;
  int64_t target_us = mul_sat(std::max<int64_t>(position_ms, 0), 1000);
  if (f->start_time != AV_NOPTS_VALUE) target_us = std::max(target_us, f->start_time);
  if (decoder.is_matroska) {
    for (unsigned i = 0; i < f->nb_streams; ++i) {
      AVStream* st = f->streams[i];
      if (!st) continue;
      const bool keep =
          static_cast<int>(i) == audio || (st->codecpar && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO);
      st->discard = keep ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
  }
  int rc = av_seek_frame(f, -1, target_us, AVSEEK_FLAG_BACKWARD);
  const bool cancelled = decoder.input.io_state() && decoder.input.io_state()->cancel.is_cancelled();
  if (rc < 0 && !cancelled && decoder.info.time_base_num != 0) {
    const __int128 t = static_cast<__int128>(target_us) * decoder.info.time_base_den /
                       (static_cast<__int128>(decoder.info.time_base_num) * 1000000);
    const int64_t ts = t > kI64Max || t < std::numeric_limits<int64_t>::min() ? kI64Max : static_cast<int64_t>(t);
    rc = av_seek_frame(f, audio, ts, AVSEEK_FLAG_BACKWARD);
  }
  if (decoder.is_matroska) discard_all_but(f, audio);
  if (rc < 0) return DecodeError::ffmpeg(ffmpeg_error_text(rc));
  return Ok{};
}

void audio_flush(AudioCodec& codec, uint64_t generation, int64_t position_ms) {
  avcodec_flush_buffers(codec.context.get());
  codec.last_generation = generation;
  codec.timestamps.reset(position_ms);
}

Result<bool, DecodeError> audio_send_packet(AudioCodec& codec, const MediaPacket* packet) {
  const int rc = avcodec_send_packet(codec.context.get(), packet ? packet->packet.get() : nullptr);
  if (rc == AVERROR(EAGAIN)) return true;
  if (rc < 0) return codec_error(codec, rc);
  if (packet) codec.last_generation = packet->generation;
  return false;
}

Result<std::optional<DecodedAudio>, DecodeError> audio_receive_frame(AudioCodec& codec) {
  OwnedFrame frame(av_frame_alloc());
  if (!frame) return DecodeError::allocation("AVFrame");
  const int rc = avcodec_receive_frame(codec.context.get(), frame.get());
  if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::optional<DecodedAudio>();
  if (rc < 0) return codec_error(codec, rc);
  const int32_t rate = frame->sample_rate > 0           ? frame->sample_rate
                       : codec.context->sample_rate > 0 ? codec.context->sample_rate
                                                        : 0;
  std::optional<int64_t> ts;
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE) ts = frame->best_effort_timestamp;
  const int64_t start_us =
      codec.timestamps.advance(ts, codec.info.time_base_num, codec.info.time_base_den, frame->nb_samples, rate);
  DecodedAudio out;
  out.frame = std::move(frame);
  out.pts_ms = start_us / 1000;
  out.pts_us = start_us;
  out.generation = codec.last_generation;
  return std::optional<DecodedAudio>(std::move(out));
}

Result<AudioResampler, DecodeError> create_resampler(const AVFrame& frame, const AudioCodec& codec,
                                                     uint32_t output_rate, uint16_t output_channels) {
  const AVCodecContext* ctx = codec.context.get();
  AVChannelLayout in = input_layout(frame, ctx);
  const int in_rate = input_rate(frame, ctx);
  const int out_rate = static_cast<int>(std::min<uint32_t>(output_rate, 2147483647u));
  AudioResampler r;
  r.channels = output_channels;
  SwrContext* swr = nullptr;
  if (in.nb_channels > 0 && in_rate > 0 && frame.format >= 0 && out_rate > 0 && output_channels > 0) {
    AVChannelLayout out{};
    av_channel_layout_default(&out, output_channels);
    if (swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLT, out_rate, &in, static_cast<AVSampleFormat>(frame.format),
                            in_rate, 0, nullptr) < 0 ||
        av_opt_set_double(swr, "rematrix_maxval", 1.0, 0) < 0 || swr_init(swr) < 0)
      swr_free(&swr);
    av_channel_layout_uninit(&out);
  }
  av_channel_layout_uninit(&in);
  if (!swr) return DecodeError::allocation("frame-based SwrContext");
  r.swr.reset(swr);
  return r;
}

bool resampler_matches(const AudioResampler& resampler, const AVFrame& frame, const AudioCodec& codec) {
  if (!resampler.swr) return false;
  SwrContext* swr = resampler.swr.get();
  int64_t isr = 0;
  AVSampleFormat isf = AV_SAMPLE_FMT_NONE;
  AVChannelLayout ichl{};
  if (av_opt_get_int(swr, "isr", 0, &isr) < 0 || av_opt_get_sample_fmt(swr, "isf", 0, &isf) < 0 ||
      av_opt_get_chlayout(swr, "ichl", 0, &ichl) < 0)
    return false;
  AVChannelLayout in = input_layout(frame, codec.context.get());
  const bool same = in.nb_channels > 0 && isr == input_rate(frame, codec.context.get()) && isf == frame.format &&
                    av_channel_layout_compare(&ichl, &in) == 0;
  av_channel_layout_uninit(&in);
  av_channel_layout_uninit(&ichl);
  return same;
}

Result<size_t, DecodeError> resample_into(AudioResampler& resampler, const AVFrame* frame, std::vector<float>& out) {
  const int in = frame ? std::max(frame->nb_samples, 0) : 0;
  const int capacity = swr_get_out_samples(resampler.swr.get(), in);
  if (capacity < 0) return DecodeError::ffmpeg("could not size resampled audio");
  if (capacity == 0) {
    out.clear();
    return size_t{0};
  }
  out.resize(static_cast<size_t>(capacity) * resampler.channels);
  uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
  const int n = swr_convert(resampler.swr.get(), &dst, capacity,
                            frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr, frame ? in : 0);
  if (n < 0) return DecodeError::ffmpeg(ffmpeg_error_text(n));
  out.resize(static_cast<size_t>(n) * resampler.channels);
  return out.size();
}

}  // namespace zandrel::media

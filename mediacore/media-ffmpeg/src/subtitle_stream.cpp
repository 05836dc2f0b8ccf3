#include "zandrel/media_ffmpeg/subtitle_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ffmpeg_handles.h"
#include "platform/text.h"
#include "saturating.h"

namespace zandrel::media {

namespace {

constexpr const char* kNotUsable = "stream is not a usable subtitle track";

enum class CodecClass { AssText, PlainText, Bitmap, Refused };

CodecClass classify(const std::string& name) {
  if (name == "ass" || name == "ssa") return CodecClass::AssText;
  if (name == "text" || name == "subrip" || name == "webvtt" || name == "mov_text") return CodecClass::PlainText;
  if (name == "dvd_subtitle" || name == "dvb_subtitle" || name == "hdmv_pgs_subtitle") return CodecClass::Bitmap;
  return CodecClass::Refused;
}

int64_t ts_to_ms(int64_t ts, int num, int den) {
  if (ts == AV_NOPTS_VALUE) return 0;
  return rescale_to_ms(ts, num, den).value_or(0);
}

int32_t add_sat32(int32_t a, int32_t b) {
  int32_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
  return r;
}

struct SubtitleFree {
  AVSubtitle* s;
  ~SubtitleFree() { avsubtitle_free(s); }
};

}  // namespace

std::optional<SubtitleEvent> text_subtitle_event(std::string_view codec, const uint8_t* data, int size,
                                                 int64_t start_ms, int64_t dur_ms) {
  if (size <= 0 || !data) return std::nullopt;
  const int64_t duration = dur_ms >= 2 ? dur_ms : 1;
  if (codec == "ass" || codec == "ssa")
    return subtitle_event::AssLine{start_ms, duration, std::string(reinterpret_cast<const char*>(data), size)};
  std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  if (codec == "mov_text") {
    // A big-endian length, then the text; styles may follow.
    if (size == 1) {
      bytes = {};
    } else {
      const size_t len = (static_cast<size_t>(data[0]) << 8) | data[1];
      bytes = len + 2 > static_cast<size_t>(size) ? std::string_view() : bytes.substr(2, len);
    }
  }
  return subtitle_event::Text{start_ms, duration, text::toValidUtf8(bytes)};
}

std::optional<subtitles::OverlayRect> bitmap_rect_to_rgba(const AVSubtitleRect* r) {
  if (!r || r->w < 1 || r->h < 1 || r->linesize[0] < r->w || r->nb_colors < 1 || r->nb_colors > 256 || !r->data[0] ||
      !r->data[1])
    return std::nullopt;
  subtitles::OverlayRect out;
  out.x = r->x;
  out.y = r->y;
  out.width = r->w;
  out.height = r->h;
  out.rgba.assign(static_cast<size_t>(r->w) * r->h * 4, 0);
  const auto* palette = reinterpret_cast<const uint32_t*>(r->data[1]);
  for (int row = 0; row < r->h; ++row) {
    for (int col = 0; col < r->w; ++col) {
      const uint8_t index = r->data[0][static_cast<size_t>(row) * r->linesize[0] + col];
      if (index >= r->nb_colors) continue;  // transparent
      uint32_t argb;
      std::memcpy(&argb, palette + index, 4);
      uint8_t* px = &out.rgba[(static_cast<size_t>(row) * r->w + col) * 4];
      px[0] = static_cast<uint8_t>(argb >> 16);
      px[1] = static_cast<uint8_t>(argb >> 8);
      px[2] = static_cast<uint8_t>(argb);
      px[3] = static_cast<uint8_t>(argb >> 24);
    }
  }
  return out;
}

Result<std::unique_ptr<AVCodecContext, CodecContextDeleter>, DecodeError> open_bitmap_subtitle_decoder(
    const AVCodecParameters* par) {
  const AVCodec* dec = avcodec_find_decoder(par->codec_id);
  if (!dec) return DecodeError::ffmpeg("bitmap subtitle decoder unavailable");
  std::unique_ptr<AVCodecContext, CodecContextDeleter> ctx(avcodec_alloc_context3(dec));
  if (!ctx) return DecodeError::allocation("subtitle AVCodecContext");
  int rc = avcodec_parameters_to_context(ctx.get(), par);
  if (rc >= 0) rc = avcodec_open2(ctx.get(), dec, nullptr);
  if (rc < 0) return DecodeError::ffmpeg(ffmpeg_error_text(rc));
  return ctx;
}

Result<std::optional<subtitle_event::Bitmap>, DecodeError> decode_bitmap_subtitle(AVCodecContext* decoder,
                                                                                  const AVPacket* packet,
                                                                                  int64_t pts_ms, int64_t dur_ms) {
  AVSubtitle sub{};
  int got = 0;
  const int rc = avcodec_decode_subtitle2(decoder, &sub, &got, const_cast<AVPacket*>(packet));
  SubtitleFree release{&sub};
  if (rc < 0) return DecodeError::ffmpeg(ffmpeg_error_text(rc));
  if (!got) return std::optional<subtitle_event::Bitmap>();
  const int64_t start = add_sat(pts_ms, static_cast<int64_t>(sub.start_display_time));
  const int64_t shown = sub.end_display_time == 4294967295u || sub.end_display_time < sub.start_display_time
                            ? 0
                            : static_cast<int64_t>(sub.end_display_time - sub.start_display_time);
  const int64_t duration = std::max(dur_ms, shown);
  std::vector<subtitles::OverlayRect> rects;
  for (unsigned i = 0; i < sub.num_rects; ++i)
    if (auto r = bitmap_rect_to_rgba(sub.rects[i])) rects.push_back(std::move(*r));
  subtitle_event::Bitmap event;
  event.start_ms = start;
  event.has_end = duration != 0;
  event.end_ms = add_sat(start, duration);
  if (!rects.empty()) {
    int32_t cw, ch;
    if (decoder->width > 0 && decoder->height > 0) {
      cw = decoder->width;
      ch = decoder->height;
    } else {
      cw = std::max(decoder->width, 720);
      ch = std::max(decoder->height, 576);
      for (const auto& r : rects) {
        cw = std::max(cw, add_sat32(r.x, r.width));
        ch = std::max(ch, add_sat32(r.y, r.height));
      }
    }
    event.overlay =
        std::make_shared<const subtitles::SubtitleOverlay>(subtitles::SubtitleOverlay{std::move(rects), cw, ch});
  }
  return std::optional<subtitle_event::Bitmap>(std::move(event));
}

Result<SubtitleStream, DecodeError> open_subtitle_stream(SharedSource source, const std::optional<std::string>& name,
                                                         uint64_t stream_index, bool track_video_keyframes,
                                                         SubtitleOpenMode mode) {
  auto opened = open_media_input(std::move(source), name);
  if (!opened) return DecodeError::from_input(opened.error());
  SubtitleStream s;
  s.input = std::move(opened.value());
  if (stream_index > 2147483647u) return DecodeError::ffmpeg(kNotUsable);
  AVFormatContext* f = s.input.format();
  const int index = static_cast<int>(stream_index);
  auto usable = [&] {
    return static_cast<unsigned>(index) < f->nb_streams && f->streams[index] && f->streams[index]->codecpar;
  };
  if (mode != SubtitleOpenMode::TextHeaderOnly) {
    const bool header_enough = (input_format_is(s.input, "matroska") || input_format_is(s.input, "mov")) && usable();
    if (!header_enough) {
      const int rc = avformat_find_stream_info(f, nullptr);
      if (rc < 0) {
        auto recorded = recorded_source_error(s.input);
        return DecodeError::from_input(
            MediaInputError::stream_info_failed(recorded ? *recorded : ffmpeg_error_text(rc)));
      }
    }
  }
  if (!usable() || f->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
    return DecodeError::ffmpeg(kNotUsable);
  AVStream* st = f->streams[index];
  s.stream_index = index;
  s.time_base = {st->time_base.num, st->time_base.den};
  s.codec_name = codec_name_text(st->codecpar->codec_id);
  const CodecClass cls = classify(s.codec_name);
  if (cls == CodecClass::Refused || (cls == CodecClass::Bitmap && mode != SubtitleOpenMode::AllCodecs))
    return DecodeError::ffmpeg("unsupported subtitle codec " + s.codec_name);
  if (cls == CodecClass::Bitmap) {
    auto dec = open_bitmap_subtitle_decoder(st->codecpar);
    if (!dec) return dec.error();
    s.decoder = std::move(dec.value());
  }
  for (unsigned i = 0; i < f->nb_streams; ++i)
    if (f->streams[i]) f->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  if (track_video_keyframes) {
    const int v = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v >= 0 && static_cast<unsigned>(v) < f->nb_streams && f->streams[v] && f->streams[v]->codecpar) {
      f->streams[v]->discard = AVDISCARD_NONKEY;
      s.video_stream_index = v;
      s.video_time_base = {f->streams[v]->time_base.num, f->streams[v]->time_base.den};
      s.tracks_video_keyframes = true;
    }
  }
  auto pkt = alloc_media_packet(0);
  if (!pkt) return pkt.error();
  s.packet = std::move(pkt.value());
  return s;
}

Result<SubtitleRead, DecodeError> next_subtitle_event(SubtitleStream& s) {
  AVPacket* p = s.packet.packet.get();
  for (;;) {
    av_packet_unref(p);
    const int rc = av_read_frame(s.input.format(), p);
    if (rc < 0) {
      if (auto recorded = recorded_source_error(s.input)) return DecodeError::ffmpeg(*recorded);
      if (rc == AVERROR_EOF) return SubtitleRead(EndOfStream{});
      return DecodeError::ffmpeg(ffmpeg_error_text(rc));
    }
    const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    if (p->stream_index == s.stream_index) {
      const int64_t start = ts_to_ms(ts, s.time_base.num, s.time_base.den);
      const int64_t dur = ts_to_ms(p->duration, s.time_base.num, s.time_base.den);
      if (s.decoder) {
        auto b = decode_bitmap_subtitle(s.decoder.get(), p, start, dur);
        if (!b) return b.error();
        if (b.value()) return SubtitleRead(SubtitleEvent(std::move(*b.value())));
        continue;
      }
      if (auto e = text_subtitle_event(s.codec_name, p->data, p->size, start, dur)) return SubtitleRead(std::move(*e));
      continue;
    }
    if (s.tracks_video_keyframes && ts != AV_NOPTS_VALUE && p->stream_index == s.video_stream_index)
      return SubtitleRead(VideoKeyframe{ts_to_ms(ts, s.video_time_base.num, s.video_time_base.den)});
  }
}

int32_t subtitle_seek_reference(const SubtitleStream& s) {
  if (!s.tracks_video_keyframes || input_format_is(s.input, "mov")) return s.stream_index;
  return s.video_stream_index;
}

Result<Ok, DecodeError> seek_subtitle_stream(SubtitleStream& s, int64_t target_ms) {
  const int32_t ref = subtitle_seek_reference(s);
  const Rational32 tb = ref == s.stream_index ? s.time_base : s.video_time_base;
  if (tb.num < 1) return DecodeError::ffmpeg(kNotUsable);
  const __int128 t = static_cast<__int128>(target_ms) * tb.den / (static_cast<__int128>(tb.num) * 1000);
  const int64_t ts = t > kI64Max || t < std::numeric_limits<int64_t>::min() ? kI64Max : static_cast<int64_t>(t);
  const int rc = av_seek_frame(s.input.format(), ref, ts, AVSEEK_FLAG_BACKWARD);
  if (rc < 0) return DecodeError::ffmpeg(ffmpeg_error_text(rc));
  if (s.decoder) avcodec_flush_buffers(s.decoder.get());
  return Ok{};
}

AssTrackSetup read_ass_track_setup(const SubtitleStream& s) {
  AssTrackSetup out;
  const AVFormatContext* f = s.input.format();
  if (!f) return out;
  if ((s.codec_name == "ass" || s.codec_name == "ssa") && static_cast<unsigned>(s.stream_index) < f->nb_streams &&
      f->streams[s.stream_index] && f->streams[s.stream_index]->codecpar) {
    const AVCodecParameters* par = f->streams[s.stream_index]->codecpar;
    out.header = par->extradata && par->extradata_size > 0
                     ? std::string(reinterpret_cast<const char*>(par->extradata), par->extradata_size)
                     : std::string();
  }
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    const AVStream* st = f->streams[i];
    if (!st || !st->codecpar || st->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT) continue;
    const std::string codec = codec_name_text(st->codecpar->codec_id);
    if (codec != "ttf" && codec != "otf") continue;
    FontAttachment font;
    font.file_name = metadata_text(st->metadata, "filename").value_or("font-" + std::to_string(i));
    if (st->codecpar->extradata && st->codecpar->extradata_size > 0)
      font.data.assign(reinterpret_cast<const char*>(st->codecpar->extradata), st->codecpar->extradata_size);
    out.fonts.push_back(std::move(font));
  }
  return out;
}

}  // namespace zandrel::media

// The FFmpeg input and the subtitle packet readers on untrusted bytes. The first byte picks:
//  0 a medium over an in-memory source (open, describe, the stream-information decision,
//    packets), 1 a text subtitle packet of each text codec, 2 a DVD subtitle packet, 3 the
//    playlist line counter on bytes cut into pieces by the next two bytes, each piece coming
//    again from as many bytes before it as the third says (up to 7), against a plain count.
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds and exits.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "span_source.h"
#include "zandrel/media_ffmpeg/media_input.h"
#include "zandrel/media_ffmpeg/playlist_lines.h"
#include "zandrel/media_ffmpeg/subtitle_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

using velmora::fuzz::check;

namespace {

using media_fuzz::SpanSource;

void medium(std::string_view bytes) {
  auto in = zandrel::media::open_media_input(std::make_shared<SpanSource>(bytes), std::string("fuzz"));
  if (!in) return;
  (void)zandrel::media::describe_media(in->format(), "");
  (void)zandrel::media::stream_info_sufficient(in.value(), zandrel::media::StreamKind::Video);
  AVPacket* p = av_packet_alloc();
  for (int i = 0; i < 64 && av_read_frame(in->format(), p) >= 0; ++i) av_packet_unref(p);
  av_packet_free(&p);
}

void text(std::string_view bytes) {
  for (const char* codec : {"ass", "subrip", "mov_text", "webvtt"}) {
    auto e = zandrel::media::text_subtitle_event(codec, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 static_cast<int>(bytes.size()), 0, 0);
    check(e.has_value() == !bytes.empty(), "an event for an empty packet, or none for a full one");
    if (auto* t = e ? std::get_if<zandrel::media::subtitle_event::Text>(&*e) : nullptr) {
      check(t->duration_ms >= 1, "a duration below 1");
    }
  }
}

void dvd(std::string_view bytes) {
  static AVCodecContext* ctx = [] {
    AVCodecParameters* par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_SUBTITLE;
    par->codec_id = AV_CODEC_ID_DVD_SUBTITLE;
    auto d = zandrel::media::open_bitmap_subtitle_decoder(par);
    avcodec_parameters_free(&par);
    return d ? d.value().release() : nullptr;
  }();
  if (!ctx) return;
  AVPacket* p = av_packet_alloc();
  if (av_new_packet(p, static_cast<int>(bytes.size())) == 0) {
    std::memcpy(p->data, bytes.data(), bytes.size());
    auto r = zandrel::media::decode_bitmap_subtitle(ctx, p, 0, 0);
    if (r && r.value() && r.value()->overlay) {
      for (const auto& rect : r.value()->overlay->rects)
        check(rect.rgba.size() == static_cast<size_t>(rect.width) * rect.height * 4, "a rectangle of the wrong size");
    }
  }
  av_packet_free(&p);
}

// The same count made the plain way: the lines of the whole, each looked at from its start.
zandrel::media::PlaylistLines counted_whole(std::string_view bytes) {
  zandrel::media::PlaylistLines lines;
  if (bytes.substr(0, 7) != "#EXTM3U") return lines;
  size_t at = 0;
  while (at <= bytes.size()) {
    const size_t end = std::min(bytes.find_first_of(std::string_view("\n\r\0", 3), at), bytes.size());
    const std::string_view line = bytes.substr(at, end - at);
    if (at > 0) {
      for (std::string_view tag : {"#EXT-X-STREAM-INF:", "#EXT-X-I-FRAME-STREAM-INF:", "#EXT-X-MEDIA:"})
        lines.variants += line.starts_with(tag);
      for (std::string_view tag : {"#EXTINF:", "#EXT-X-MAP:"}) lines.segments += line.starts_with(tag);
    }
    at = end + 1;
  }
  return lines;
}

void playlist_lines(std::string_view bytes) {
  if (bytes.size() < 3) return;
  const uint8_t pattern[] = {static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(bytes[1])};
  const size_t again = static_cast<uint8_t>(bytes[2]) % 8;
  const std::string_view stream = bytes.substr(3);
  zandrel::media::PlaylistLineCounter counter;
  zandrel::media::PlaylistLines sum;
  uint64_t at = 0;
  for (std::string_view piece : velmora::fuzz::splitBy(stream, pattern)) {
    // A piece may come again from a little before it, as after a seek back.
    const size_t back = std::min<size_t>(at, again);
    const auto fresh =
        counter.feed(at - back, {reinterpret_cast<const uint8_t*>(stream.data()) + at - back, piece.size() + back});
    sum.variants += fresh.variants;
    sum.segments += fresh.segments;
    at += piece.size();
  }
  check(sum == counter.total(), "the lines of the pieces do not add up to the total");
  check(counter.total() == counted_whole(stream), "the pieces count other lines than the whole");
  check(counter.is_playlist() == stream.starts_with("#EXTM3U"), "a playlist taken for none, or the other way");
}

std::string dvd_seed() {
  // A 2 x 2 rectangle at (1, 1), one colour, no stop.
  return std::string(
      "\x00\x1a\x00\x0c\x00\x01\x00\x01\x00\x01\x00\x01\x00\x00\x00\x0c\x01\x03\x32\x10\x04\xff\xff"
      "\x05\x00\x10\x02\x00\x10\x02\x06\x00\x04\x00\x08\xff",
      36);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    seeds.add(0, std::string("\x1a\x45\xdf\xa3", 4));      // a Matroska header's start
    seeds.add(0, std::string("\x47\x40\x00\x10\x00", 5));  // an MPEG-TS packet's start
    seeds.add(0, "#EXTM3U\n#EXTINF:1,\nseg.ts\n");
    seeds.add(1,
              "0,0,Default,,0,0,0,,a\xff"
              "b");
    seeds.add(1, std::string("\x00\x02hi", 4));
    seeds.add(2, dvd_seed());
    const std::string playlist =
        "#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\nv.m3u8\n#EXT-X-MEDIA:TYPE=AUDIO\n"
        "#EXT-X-I-FRAME-STREAM-INF:URI=\"i\"\n#EXT-X-MAP:URI=\"m\"\n#EXTINF:1,\ns.ts\n#EXT-X-MEDIA-SEQUENCE:1\n";
    using namespace std::string_literals;
    seeds.add(3, "\x05\x03\x00"s + playlist);
    seeds.add(3, "\x07\x01\x03"s + playlist);
    seeds.add(3, "\x02\x01\x00#EXTM3U\n #EXTINF:1,\n#EXTINF\n#EXTINF:\0#EXT-X-MAP:"s);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      medium(rest);
      break;
    case 1:
      text(rest);
      break;
    case 2:
      dvd(rest);
      break;
    default:
      playlist_lines(rest);
      break;
  }
  return 0;
}

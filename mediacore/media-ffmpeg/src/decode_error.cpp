#include "zandrel/media_ffmpeg/decode_error.h"

#include "ffmpeg_handles.h"

namespace zandrel::media {

std::string decode_error_text(const DecodeError& e) {
  switch (e.kind) {
    case DecodeError::Kind::Input:
      return input_error_text(e.input);
    case DecodeError::Kind::NoVideoStream:
      return "no decodable video stream";
    case DecodeError::Kind::NoAudioStream:
      return "no decodable audio stream";
    case DecodeError::Kind::InvalidData:
      return "invalid compressed media data";
    case DecodeError::Kind::Allocation:
      return "FFmpeg allocation failed: " + e.text;
    case DecodeError::Kind::Ffmpeg:
      break;
  }
  return "FFmpeg decode failed: " + e.text;
}

void PacketDeleter::operator()(AVPacket* p) const { av_packet_free(&p); }

Result<MediaPacket, DecodeError> alloc_media_packet(uint64_t generation) {
  AVPacket* p = av_packet_alloc();
  if (!p) return DecodeError::allocation("AVPacket");
  return MediaPacket{std::unique_ptr<AVPacket, PacketDeleter>(p), generation};
}

Result<std::optional<MediaPacket>, DecodeError> read_stream_packet(MediaInput& input, int stream_index,
                                                                   uint64_t generation) {
  auto pkt = alloc_media_packet(generation);
  if (!pkt) return pkt.error();
  for (;;) {
    const int rc = av_read_frame(input.format(), pkt->packet.get());
    if (rc < 0) {
      if (auto recorded = recorded_source_error(input)) return DecodeError::ffmpeg(*recorded);
      if (rc == AVERROR_EOF) return std::optional<MediaPacket>();
      return DecodeError::ffmpeg(ffmpeg_error_text(rc));
    }
    if (pkt->packet->stream_index == stream_index) return std::optional<MediaPacket>(std::move(pkt.value()));
    av_packet_unref(pkt->packet.get());
  }
}

}  // namespace zandrel::media

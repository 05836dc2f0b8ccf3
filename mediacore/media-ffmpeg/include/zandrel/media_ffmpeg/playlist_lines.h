#pragma once
// The lines of an HLS playlist on which FFmpeg's HLS demuxer allocates, counted in the bytes of
// one stream while they are handed to it, piece by piece. The demuxer reads a stream as a
// playlist only when it starts with "#EXTM3U"; it reads it line by line, a line ending at a line
// feed, a carriage return or a NUL byte, and takes a tag only at the very start of a line.

#include <cstdint>
#include <span>

namespace zandrel::media {

struct PlaylistLines {
  // #EXT-X-STREAM-INF, #EXT-X-I-FRAME-STREAM-INF and #EXT-X-MEDIA: a playlist record each.
  uint64_t variants = 0;
  // #EXTINF and #EXT-X-MAP: a segment record each.
  uint64_t segments = 0;
  bool operator==(const PlaylistLines&) const = default;
};

// One pass over the bytes, nothing copied; a tag split between two pieces counts in the second.
class PlaylistLineCounter {
 public:
  // The bytes at `offset` in the stream; returns the lines they complete. Bytes below the
  // furthest offset fed were counted already. A piece beyond it starts a line, as it does for
  // the demuxer after a seek; a stream whose start is skipped is no playlist.
  PlaylistLines feed(uint64_t offset, std::span<const uint8_t> bytes);
  const PlaylistLines& total() const { return total_; }
  bool is_playlist() const { return kind_ == Kind::Playlist; }

 private:
  enum class Kind : uint8_t { Unknown, Playlist, Other };
  void start_line();

  PlaylistLines total_;
  uint64_t next_ = 0;  // the furthest offset fed
  Kind kind_ = Kind::Unknown;
  uint8_t column_ = 0;      // bytes of the current line's start matched so far
  uint8_t candidates_ = 0;  // the tags the current line may still begin with, one bit each
};

}  // namespace zandrel::media

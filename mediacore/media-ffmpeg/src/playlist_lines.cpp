#include "zandrel/media_ffmpeg/playlist_lines.h"

#include <limits>
#include <string_view>

namespace zandrel::media {

namespace {

constexpr std::string_view kPlaylistStart = "#EXTM3U";

struct Tag {
  std::string_view text;
  bool variant;
};
// Each ends with its colon, so none is the start of another.
constexpr Tag kTags[] = {
    {"#EXT-X-STREAM-INF:", true}, {"#EXT-X-I-FRAME-STREAM-INF:", true}, {"#EXT-X-MEDIA:", true}, {"#EXTINF:", false},
    {"#EXT-X-MAP:", false},
};
constexpr uint8_t kAllTags = (1u << std::size(kTags)) - 1;

bool ends_line(uint8_t c) { return c == '\n' || c == '\r' || c == '\0'; }

}  // namespace

void PlaylistLineCounter::start_line() {
  column_ = 0;
  candidates_ = kAllTags;
}

PlaylistLines PlaylistLineCounter::feed(uint64_t offset, std::span<const uint8_t> bytes) {
  PlaylistLines fresh;
  if (kind_ == Kind::Other || bytes.empty()) return fresh;
  if (offset > next_) {
    if (kind_ == Kind::Unknown) {
      kind_ = Kind::Other;
      return fresh;
    }
    start_line();
  } else if (offset < next_) {
    if (next_ - offset >= bytes.size()) return fresh;
    bytes = bytes.subspan(static_cast<size_t>(next_ - offset));
    offset = next_;
  }
  next_ = bytes.size() > std::numeric_limits<uint64_t>::max() - offset ? std::numeric_limits<uint64_t>::max()
                                                                       : offset + bytes.size();

  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  if (kind_ == Kind::Unknown) {
    for (; p < end && column_ < kPlaylistStart.size(); ++p, ++column_) {
      if (*p != static_cast<uint8_t>(kPlaylistStart[column_])) {
        kind_ = Kind::Other;
        return fresh;
      }
    }
    if (column_ < kPlaylistStart.size()) return fresh;
    kind_ = Kind::Playlist;
    candidates_ = 0;  // the rest of the first line
  }
  while (p < end) {
    if (candidates_ == 0) {
      while (p < end && !ends_line(*p)) ++p;
      if (p == end) break;
      ++p;
      start_line();
      continue;
    }
    const uint8_t c = *p++;
    if (ends_line(c)) {
      start_line();
      continue;
    }
    for (size_t i = 0; i < std::size(kTags); ++i) {
      if (!(candidates_ & (1u << i))) continue;
      const std::string_view tag = kTags[i].text;
      if (static_cast<uint8_t>(tag[column_]) != c) {
        candidates_ &= static_cast<uint8_t>(~(1u << i));
      } else if (column_ + 1u == tag.size()) {
        ++(kTags[i].variant ? fresh.variants : fresh.segments);
        candidates_ = 0;
        break;
      }
    }
    ++column_;
  }
  total_.variants += fresh.variants;
  total_.segments += fresh.segments;
  return fresh;
}

}  // namespace zandrel::media

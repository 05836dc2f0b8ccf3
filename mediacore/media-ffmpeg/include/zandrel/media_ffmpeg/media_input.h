#pragma once
// FFmpeg input over a byte source: every byte FFmpeg demuxes comes through the custom AVIO
// callbacks here, and nested opens (HLS playlists and segments) go to the source as well.
// FFmpeg's own protocol layer never opens a file or a URL.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zandrel/media_ffmpeg/playlist_lines.h"
#include "zandrel/media_ffmpeg/result.h"
#include "zandrel/shared/cancel_token.h"
#include "zandrel/source/byte_source.h"

struct AVFormatContext;
struct AVIOContext;
struct AVDictionary;

namespace zandrel::media {

inline constexpr int kAvioBufferSize = 262144;
inline constexpr const char* kDefaultInputName = "zandrel-input";
// FFmpeg's HLS demuxer walks the playlists while it reads the header, opening each one it is
// named and parsing it as a further playlist too: without a bound, a playlist that names itself
// or a long chain of playlists keeps it opening (and allocating) for ever.
inline constexpr uint32_t kMaxHeaderNestedOpens = 256;
inline constexpr const char* kNestedSelfText = "the input names itself as a nested resource";
inline constexpr const char* kNestedTooManyText = "more than 256 nested opens while reading the header";
// It also keeps a playlist record (about 10 KB) for every variant and rendition line it parses
// and walks them in loops that grow with the square of their number and never look at a cancel,
// and it keeps a record (about 200 bytes) for every segment line, of a playlist that may not end.
// Real playlists stay far below these bounds (a day of 2-second segments is 43,200 lines). They
// hold over the playlists read while the header is; afterwards each playlist read (a reload) has
// its own bound on segment lines and may have no variant line at all: the demuxer would add the
// variants to its own without opening them, and crash on them.
inline constexpr uint64_t kMaxPlaylistVariantLines = 1024;
inline constexpr uint64_t kMaxPlaylistSegmentLines = 250000;
inline constexpr const char* kPlaylistTooManyVariantsText =
    "more than 1024 variant and rendition lines in the playlists";
inline constexpr const char* kPlaylistTooManySegmentsText = "more than 250000 segment lines in the playlists";
inline constexpr const char* kPlaylistReloadVariantsText = "a reloaded playlist has variant or rendition lines";

// The last byte-source error a callback saw, shared by an input and its nested opens.
class SourceErrorSlot {
 public:
  void store(std::string text);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex m_;
  std::optional<std::string> text_;
};

// The opaque state behind one AVIO context.
struct InputIo {
  std::optional<uint64_t> end_offset;
  SharedSource source;
  CancelToken cancel;
  std::shared_ptr<SourceErrorSlot> error_slot;
  uint64_t position = 0;
  bool seekable = false;
  PlaylistLineCounter lines;         // in the bytes read so far
  const char* over_bound = nullptr;  // a read passed a playlist bound: every later read fails
  InputIo* main = nullptr;           // a nested open's main input
  // Main input only: every nested open goes through the main format context, so the bounds on
  // nested opens and on the playlists of the header live here.
  std::string url;                // the input's name as FFmpeg has it
  bool reading_header = false;    // avformat_open_input is running
  uint32_t header_opens = 0;      // nested opens asked for while it ran
  PlaylistLines header_lines;     // in the playlists read while it ran
  const char* refused = nullptr;  // why an open or a read was refused while it ran: the open fails with it
};

struct MediaInputError {
  enum class Kind { InvalidPath, OpenFailed, StreamInfoFailed, InvalidMetadata, ByteSource };
  Kind kind = Kind::OpenFailed;
  std::string text;  // OpenFailed, StreamInfoFailed: the cause; ByteSource: the source error's text
  static MediaInputError open_failed(std::string t) { return {Kind::OpenFailed, std::move(t)}; }
  static MediaInputError stream_info_failed(std::string t) { return {Kind::StreamInfoFailed, std::move(t)}; }
  bool operator==(const MediaInputError&) const = default;
};
std::string input_error_text(const MediaInputError& e);
// av_strerror's text, or "FFmpeg error <code>".
std::string ffmpeg_error_text(int code);

// One open FFmpeg input; owned by one holder on one thread at a time.
class MediaInput {
 public:
  MediaInput() = default;
  MediaInput(MediaInput&& o) noexcept;
  MediaInput& operator=(MediaInput&& o) noexcept;
  ~MediaInput();

  AVFormatContext* format() const { return format_; }
  bool is_hls() const { return is_hls_; }
  InputIo* io_state() const { return io_state_.get(); }
  // Closes the format context (and its nested I/O) first, then the custom I/O.
  void close();
  void format_context_close();
  void custom_io_free();

 private:
  friend Result<MediaInput, MediaInputError> open_media_input(SharedSource, const std::optional<std::string>&);
  AVFormatContext* format_ = nullptr;
  AVIOContext* io_ = nullptr;
  std::unique_ptr<InputIo> io_state_;
  bool is_hls_ = false;
};

Result<MediaInput, MediaInputError> open_media_input(SharedSource source, const std::optional<std::string>& name_hint);

struct StreamInfo {
  std::string kind;
  std::string codec;
  std::optional<std::string> title;
  std::optional<std::string> language;
  std::optional<std::string> color_primaries;
  std::optional<std::string> color_transfer;
  std::optional<std::string> color_space;
  std::optional<std::string> color_range;
  uint64_t index = 0;
  double frame_rate = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool is_default = false;
  bool operator==(const StreamInfo&) const = default;
};

struct ChapterInfo {
  int64_t id = 0;
  std::string title;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool operator==(const ChapterInfo&) const = default;
};

struct MediaProbe {
  std::optional<uint64_t> duration_ms;
  std::string path;
  std::vector<StreamInfo> streams;
  std::vector<ChapterInfo> chapters;
};

Result<MediaProbe, MediaInputError> probe_media(SharedSource source, const std::optional<std::string>& name_hint,
                                                std::string path);
// From the container header alone (no stream-information pass).
Result<MediaProbe, MediaInputError> probe_media_headless(SharedSource source,
                                                         const std::optional<std::string>& name_hint, std::string path);
Result<MediaProbe, MediaInputError> describe_media(const AVFormatContext* format, std::string path);

enum class StreamKind { Video, Audio };
// Runs the stream-information pass unless the container header describes the wanted streams.
Result<Ok, MediaInputError> ensure_stream_info(MediaInput& input, StreamKind kind);
// Whether the pass would be skipped (exposed for the decision's tests).
bool stream_info_sufficient(const MediaInput& input, StreamKind kind);
std::optional<int> hls_best_video_stream(const MediaInput& input);
bool input_format_is(const MediaInput& input, const std::string& name);
std::optional<std::string> recorded_source_error(const MediaInput& input);

// Helpers shared by the decoders.
std::string codec_name_text(int codec_id);
std::optional<std::string> metadata_text(const AVDictionary* dict, const char* key);
// value * num * 1000 / den in 128 bits; none when den is 0 or the result does not fit.
std::optional<int64_t> rescale_to_ms(int64_t value, int num, int den);

// The AVIO callbacks, exposed for their tests.
int io_read_packet(void* opaque, uint8_t* buf, int size);
int64_t io_seek(void* opaque, int64_t offset, int whence);
int io_interrupt(void* opaque);
int io_open_nested(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options);
int io_close_nested(AVFormatContext* s, AVIOContext* pb);

// Installs the forwarding of FFmpeg's log into the library's log once per process.
void install_native_log_bridge();

}  // namespace zandrel::media

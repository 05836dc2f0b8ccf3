#include "zandrel/media_ffmpeg/media_input.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "ffmpeg_handles.h"
#include "platform/text.h"
#include "zandrel/media_ffmpeg/native_helpers.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace zandrel::media {

void SourceErrorSlot::store(std::string text) {
  std::lock_guard lock(m_);
  text_ = std::move(text);
}

std::optional<std::string> SourceErrorSlot::get() const {
  std::lock_guard lock(m_);
  return text_;
}

std::string input_error_text(const MediaInputError& e) {
  switch (e.kind) {
    case MediaInputError::Kind::InvalidPath:
      return "input path contains a NUL byte";
    case MediaInputError::Kind::OpenFailed:
      return "could not open source: " + e.text;
    case MediaInputError::Kind::StreamInfoFailed:
      return "could not read stream information: " + e.text;
    case MediaInputError::Kind::InvalidMetadata:
      return "FFmpeg returned invalid stream metadata";
    case MediaInputError::Kind::ByteSource:
      break;
  }
  return "byte source failed: " + e.text;
}

std::string ffmpeg_error_text(int code) {
  char buf[256] = {};
  if (av_strerror(code, buf, sizeof buf) < 0) return "FFmpeg error " + std::to_string(code);
  return text::toValidUtf8(std::string(buf, strnlen(buf, sizeof buf)));
}

std::string codec_name_text(int codec_id) {
  const char* n = avcodec_get_name(static_cast<AVCodecID>(codec_id));
  if (!n || std::strcmp(n, "unknown_codec") == 0) return "unknown";
  return n;
}

std::optional<std::string> metadata_text(const AVDictionary* dict, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);
  if (!e || !e->value) return std::nullopt;
  return text::toValidUtf8(e->value);
}

std::optional<int64_t> rescale_to_ms(int64_t value, int num, int den) {
  if (den == 0) return std::nullopt;
  const __int128 r = static_cast<__int128>(value) * num * 1000 / den;
  if (r > std::numeric_limits<int64_t>::max() || r < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return static_cast<int64_t>(r);
}

// ---- AVIO callbacks ----------------------------------------------------------------------

namespace {

// The bound a read's playlist lines go past, if any. The read then fails, and with it the
// playlist: FFmpeg takes it for the playlist's end and never sees the line.
const char* playlist_bound_passed(InputIo& io, uint64_t at, const uint8_t* buf, size_t n) {
  const PlaylistLines fresh = io.lines.feed(at, {buf, n});
  if (fresh == PlaylistLines{}) return nullptr;
  InputIo& main = io.main ? *io.main : io;
  if (!main.reading_header) {
    if (fresh.variants) return kPlaylistReloadVariantsText;
    return io.lines.total().segments > kMaxPlaylistSegmentLines ? kPlaylistTooManySegmentsText : nullptr;
  }
  main.header_lines.variants += fresh.variants;
  main.header_lines.segments += fresh.segments;
  if (main.header_lines.variants > kMaxPlaylistVariantLines) return kPlaylistTooManyVariantsText;
  return main.header_lines.segments > kMaxPlaylistSegmentLines ? kPlaylistTooManySegmentsText : nullptr;
}

}  // namespace

int io_read_packet(void* opaque, uint8_t* buf, int size) {
  auto* io = static_cast<InputIo*>(opaque);
  if (!io || !buf || size <= 0) return AVERROR(EINVAL);
  if (io->cancel.is_cancelled()) return AVERROR_EXIT;
  if (io->over_bound) return AVERROR(EIO);
  uint64_t want = static_cast<uint64_t>(size);
  if (io->end_offset) want = std::min(want, *io->end_offset > io->position ? *io->end_offset - io->position : 0);
  auto r = io->source->read_at_with_token(io->position, buf, static_cast<size_t>(want), io->cancel);
  if (!r.ok()) {
    if (r.error().is_cancelled()) return AVERROR_EXIT;
    io->error_slot->store(source_error_text(r.error()));
    return AVERROR(EIO);
  }
  const size_t n = r.value();
  if (n == 0) return AVERROR_EOF;
  const uint64_t at = io->position;
  io->position =
      n > std::numeric_limits<uint64_t>::max() - io->position ? std::numeric_limits<uint64_t>::max() : io->position + n;
  if (const char* passed = playlist_bound_passed(*io, at, buf, n)) {
    io->over_bound = passed;
    InputIo& main = io->main ? *io->main : *io;
    if (main.reading_header && !main.refused) main.refused = passed;
    io->error_slot->store(passed);
    return AVERROR(EIO);
  }
  return static_cast<int>(std::min<size_t>(n, std::numeric_limits<int>::max()));
}

int64_t io_seek(void* opaque, int64_t offset, int whence) {
  auto* io = static_cast<InputIo*>(opaque);
  if (!io) return AVERROR(EINVAL);
  const std::optional<uint64_t> known = io->end_offset ? io->end_offset : io->source->size();
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (whence & AVSEEK_SIZE) return known && *known <= kMax ? static_cast<int64_t>(*known) : -1;
  if (!io->source->is_seekable() || io->cancel.is_cancelled()) return -1;
  __int128 target;
  switch (whence & 3) {
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = static_cast<__int128>(io->position) + offset;
      break;
    case SEEK_END:
      if (!known) return -1;
      target = static_cast<__int128>(*known) + offset;
      break;
    default:
      return -1;
  }
  if (target < 0 || target > static_cast<__int128>(kMax)) return -1;
  io->position = static_cast<uint64_t>(target);
  return static_cast<int64_t>(target);
}

int io_interrupt(void* opaque) {
  auto* io = static_cast<InputIo*>(opaque);
  return !io || io->cancel.is_cancelled() ? 1 : 0;
}

namespace {

// An unsigned decimal option with an optional leading '+'.
std::optional<uint64_t> option_number(AVDictionary** options, const char* key) {
  if (!options || !*options) return std::nullopt;
  const AVDictionaryEntry* e = av_dict_get(*options, key, nullptr, 0);
  if (!e || !e->value) return std::nullopt;
  const char* p = e->value;
  if (*p == '+') ++p;
  if (!*p) return std::nullopt;
  uint64_t v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(*p - '0'), &v))
      return std::nullopt;
  }
  return v;
}

AVIOContext* new_avio(InputIo* io) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kAvioBufferSize));
  if (!buffer) return nullptr;
  AVIOContext* ctx =
      avio_alloc_context(buffer, kAvioBufferSize, 0, io, io_read_packet, nullptr, io->seekable ? io_seek : nullptr);
  if (!ctx) av_free(buffer);
  return ctx;
}

void free_avio(AVIOContext*& ctx) {
  if (!ctx) return;
  av_freep(&ctx->buffer);
  avio_context_free(&ctx);
}

// The cause of a failed FFmpeg call on an input. After a cancel it is the exit, whatever FFmpeg
// made of it (its HLS demuxer takes a cancelled segment read for the segment's end and probes on).
std::string failure_text(const InputIo* io, int rc) {
  if (io && io->cancel.is_cancelled()) return ffmpeg_error_text(AVERROR_EXIT);
  if (io && io->refused) return io->refused;
  std::optional<std::string> recorded = io && io->error_slot ? io->error_slot->get() : std::nullopt;
  return recorded ? *recorded : ffmpeg_error_text(rc);
}

}  // namespace

int io_open_nested(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  if (flags != AVIO_FLAG_READ || !url || !pb || !s || !s->opaque) return AVERROR(EINVAL);
  if (!text::isValidUtf8(std::string_view(url))) return AVERROR(EINVAL);
  auto* main = static_cast<InputIo*>(s->opaque);
  if (main->cancel.is_cancelled()) return AVERROR_EXIT;
  if (main->reading_header) {
    // A live playlist is reloaded under its own URL, but only once the header has been read.
    if (!main->refused && url == main->url) main->refused = kNestedSelfText;
    if (!main->refused && main->header_opens >= kMaxHeaderNestedOpens) main->refused = kNestedTooManyText;
    // Once one is refused the open fails, so every later one is refused too: the walk ends.
    if (main->refused) {
      main->error_slot->store(main->refused);
      return AVERROR(EIO);
    }
    ++main->header_opens;
  }
  const uint64_t offset = option_number(options, "offset").value_or(0);
  const std::optional<uint64_t> end = option_number(options, "end_offset");
  auto opened = main->source->open_related(url, main->cancel);
  if (!opened.ok()) {
    if (opened.error().is_cancelled()) return AVERROR_EXIT;
    main->error_slot->store(source_error_text(opened.error()));
    return AVERROR(EIO);
  }
  auto io = std::make_unique<InputIo>();
  io->end_offset = end;
  io->source = opened.value();
  io->cancel = main->cancel.child();
  io->error_slot = main->error_slot;
  io->position = offset;
  io->seekable = io->source->is_seekable();
  io->main = main;
  AVIOContext* ctx = new_avio(io.get());
  if (!ctx) return AVERROR(ENOMEM);
  io.release();
  *pb = ctx;
  return 0;
}

int io_close_nested(AVFormatContext*, AVIOContext* pb) {
  if (!pb) return 0;
  delete static_cast<InputIo*>(pb->opaque);
  free_avio(pb);
  return 0;
}

// ---- MediaInput --------------------------------------------------------------------------

MediaInput::MediaInput(MediaInput&& o) noexcept
    : format_(std::exchange(o.format_, nullptr)),
      io_(std::exchange(o.io_, nullptr)),
      io_state_(std::move(o.io_state_)),
      is_hls_(o.is_hls_) {}

MediaInput& MediaInput::operator=(MediaInput&& o) noexcept {
  if (this != &o) {
    close();
    format_ = std::exchange(o.format_, nullptr);
    io_ = std::exchange(o.io_, nullptr);
    io_state_ = std::move(o.io_state_);
    is_hls_ = o.is_hls_;
  }
  return *this;
}

MediaInput::~MediaInput() { close(); }

void MediaInput::close() {
  format_context_close();
  custom_io_free();
}

void MediaInput::format_context_close() {
  if (format_) avformat_close_input(&format_);
}

void MediaInput::custom_io_free() {
  free_avio(io_);
  io_state_.reset();
}

Result<MediaInput, MediaInputError> open_media_input(SharedSource source, const std::optional<std::string>& name_hint) {
  const std::optional<std::string> hls = source->hls_playlist_url();
  const std::string name = hls ? *hls : name_hint.value_or(kDefaultInputName);
  if (name.find('\0') != std::string::npos) return MediaInputError{MediaInputError::Kind::InvalidPath, {}};

  auto state = std::make_unique<InputIo>();
  auto own = source->cancel_token();
  state->cancel = own ? own->child() : CancelToken();
  state->error_slot = std::make_shared<SourceErrorSlot>();
  state->source = std::move(source);
  state->seekable = state->source->is_seekable();
  state->url = name;

  auto* buffer = static_cast<unsigned char*>(av_malloc(kAvioBufferSize));
  if (!buffer) return MediaInputError::open_failed("could not allocate AVIO buffer");
  AVIOContext* io = avio_alloc_context(buffer, kAvioBufferSize, 0, state.get(), io_read_packet, nullptr,
                                       state->seekable ? io_seek : nullptr);
  if (!io) {
    av_free(buffer);
    return MediaInputError::open_failed("could not allocate AVIO context");
  }
  AVFormatContext* format = avformat_alloc_context();
  if (!format) {
    free_avio(io);
    return MediaInputError::open_failed("could not allocate format context");
  }
  format->pb = io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->opaque = state.get();
  format->interrupt_callback.callback = io_interrupt;
  format->interrupt_callback.opaque = state.get();
  format->io_open = io_open_nested;
  format->io_close2 = io_close_nested;

  AVDictionary* options = nullptr;
  // A protocol name nothing answers to: FFmpeg's own protocols can open nothing.
  av_dict_set(&options, "protocol_whitelist", "zandrel", 0);
  const AVInputFormat* forced = nullptr;
  if (hls) {
    av_dict_set(&options, "http_persistent", "0", 0);
    av_dict_set(&options, "http_multiple", "0", 0);
    av_dict_set(&options, "max_reload", "1", 0);
    forced = av_find_input_format("hls");
  }
  state->reading_header = true;
  const int rc = avformat_open_input(&format, name.c_str(), forced, &options);
  state->reading_header = false;
  av_dict_free(&options);
  // FFmpeg may also go on without the playlists it was refused: such an input fails all the same.
  if (rc < 0 || state->refused) {
    std::string cause = failure_text(state.get(), rc);
    avformat_close_input(&format);  // FFmpeg frees it itself when it fails; the custom I/O is ours
    free_avio(io);
    return MediaInputError::open_failed(std::move(cause));
  }
  MediaInput input;
  input.format_ = format;
  input.io_ = io;
  input.io_state_ = std::move(state);
  input.is_hls_ = hls.has_value();
  if (!format) return MediaInputError{MediaInputError::Kind::InvalidMetadata, {}};
  return input;
}

// ---- probes ------------------------------------------------------------------------------

namespace {

std::optional<std::string> optional_name(const char* n) {
  if (!n) return std::nullopt;
  return std::string(n);
}

int64_t to_ms_or_zero(int64_t value, AVRational tb) {
  if (value == AV_NOPTS_VALUE) return 0;
  return rescale_to_ms(value, tb.num, tb.den).value_or(0);
}

Result<MediaProbe, MediaInputError> probe(SharedSource source, const std::optional<std::string>& name_hint,
                                          std::string path, bool stream_info) {
  install_native_log_bridge();
  auto input = open_media_input(std::move(source), name_hint);
  if (!input) return input.error();
  if (stream_info) {
    const int rc = avformat_find_stream_info(input->format(), nullptr);
    if (rc < 0) {
      return MediaInputError::stream_info_failed(failure_text(input->io_state(), rc));
    }
  }
  return describe_media(input->format(), std::move(path));
}

}  // namespace

Result<MediaProbe, MediaInputError> probe_media(SharedSource source, const std::optional<std::string>& name_hint,
                                                std::string path) {
  return probe(std::move(source), name_hint, std::move(path), true);
}

Result<MediaProbe, MediaInputError> probe_media_headless(SharedSource source,
                                                         const std::optional<std::string>& name_hint,
                                                         std::string path) {
  return probe(std::move(source), name_hint, std::move(path), false);
}

Result<MediaProbe, MediaInputError> describe_media(const AVFormatContext* format, std::string path) {
  MediaProbe out;
  out.path = std::move(path);
  int64_t longest = 0;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* st = format->streams[i];
    if (!st || !st->codecpar) return MediaInputError{MediaInputError::Kind::InvalidMetadata, {}};
    const AVCodecParameters* par = st->codecpar;
    StreamInfo s;
    const char* kind = av_get_media_type_string(par->codec_type);
    s.kind = kind ? kind : "unknown";
    s.codec = codec_name_text(par->codec_id);
    s.title = metadata_text(st->metadata, "title");
    if (s.title && s.title->empty()) s.title.reset();
    s.language = metadata_text(st->metadata, "language");
    if (s.language) {
      std::string lower = *s.language;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.empty() || lower == "und") s.language.reset();
    }
    s.color_primaries = optional_name(av_color_primaries_name(par->color_primaries));
    s.color_transfer = optional_name(av_color_transfer_name(par->color_trc));
    s.color_space = optional_name(av_color_space_name(par->color_space));
    s.color_range = optional_name(av_color_range_name(par->color_range));
    s.index = static_cast<uint64_t>(st->index);
    s.frame_rate =
        st->avg_frame_rate.den == 0 ? 0.0 : static_cast<double>(st->avg_frame_rate.num) / st->avg_frame_rate.den;
    s.width = par->width < 0 ? 0 : static_cast<uint32_t>(par->width);
    s.height = par->height < 0 ? 0 : static_cast<uint32_t>(par->height);
    s.is_default = (st->disposition & AV_DISPOSITION_DEFAULT) != 0;
    out.streams.push_back(std::move(s));
    if (st->duration != AV_NOPTS_VALUE && st->time_base.den != 0)
      longest = std::max(longest, rescale_to_ms(st->duration, st->time_base.num, st->time_base.den).value_or(0));
  }
  if (format->duration >= 1)
    out.duration_ms = static_cast<uint64_t>(format->duration / 1000);
  else if (longest > 0)
    out.duration_ms = static_cast<uint64_t>(longest);
  for (unsigned i = 0; i < format->nb_chapters; ++i) {
    const AVChapter* c = format->chapters[i];
    if (!c) continue;
    ChapterInfo ch;
    ch.id = c->id;
    ch.title = metadata_text(c->metadata, "title").value_or("");
    ch.start_ms = to_ms_or_zero(c->start, c->time_base);
    ch.end_ms = to_ms_or_zero(c->end, c->time_base);
    out.chapters.push_back(std::move(ch));
  }
  std::stable_sort(out.chapters.begin(), out.chapters.end(),
                   [](const ChapterInfo& a, const ChapterInfo& b) { return a.start_ms < b.start_ms; });
  return out;
}

// ---- stream information ------------------------------------------------------------------

namespace {

bool format_name_has(const AVFormatContext* f, const std::string& name) {
  if (!f || !f->iformat || !f->iformat->name) return false;
  std::string_view list(f->iformat->name);
  while (!list.empty()) {
    auto comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool positive(AVRational r) { return r.num > 0 && r.den > 0; }

}  // namespace

bool stream_info_sufficient(const MediaInput& input, StreamKind kind) {
  const AVFormatContext* f = input.format();
  if (!f || input.is_hls()) return false;
  if (!format_name_has(f, "matroska") && !format_name_has(f, "mov")) return false;
  if (f->duration <= 0 || f->nb_streams == 0) return false;
  bool any = false;
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    const AVStream* st = f->streams[i];
    if (!st || !st->codecpar) return false;
    const AVCodecParameters* p = st->codecpar;
    if (kind == StreamKind::Video && p->codec_type == AVMEDIA_TYPE_VIDEO) {
      any = true;
      const bool codec_ok =
          p->codec_id == AV_CODEC_ID_H264 || p->codec_id == AV_CODEC_ID_HEVC || p->codec_id == AV_CODEC_ID_AV1;
      if (!positive(st->time_base) || !positive(st->avg_frame_rate) || p->width <= 0 || p->height <= 0 || !codec_ok ||
          p->extradata_size < 1)
        return false;
    } else if (kind == StreamKind::Audio && p->codec_type == AVMEDIA_TYPE_AUDIO) {
      any = true;
      const bool needs_extra =
          p->codec_id == AV_CODEC_ID_AAC || p->codec_id == AV_CODEC_ID_FLAC || p->codec_id == AV_CODEC_ID_OPUS;
      const bool plain = p->codec_id == AV_CODEC_ID_AC3 || p->codec_id == AV_CODEC_ID_EAC3;
      if (!positive(st->time_base) || p->sample_rate <= 0 || p->ch_layout.nb_channels <= 0) return false;
      if (!(plain || (needs_extra && p->extradata_size >= 1))) return false;
    }
  }
  return any;
}

Result<Ok, MediaInputError> ensure_stream_info(MediaInput& input, StreamKind kind) {
  if (stream_info_sufficient(input, kind)) return Ok{};
  const int rc = avformat_find_stream_info(input.format(), nullptr);
  if (rc < 0) {
    return MediaInputError::stream_info_failed(failure_text(input.io_state(), rc));
  }
  return Ok{};
}

std::optional<int> hls_best_video_stream(const MediaInput& input) {
  if (!input.is_hls() || !input.format()) return std::nullopt;
  std::optional<int> best;
  int64_t best_area = -1;
  const AVFormatContext* f = input.format();
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    const AVStream* st = f->streams[i];
    if (!st || !st->codecpar || st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    const int64_t area = static_cast<int64_t>(st->codecpar->width) * st->codecpar->height;
    if (area >= best_area) {
      best_area = area;
      best = static_cast<int>(i);
    }
  }
  return best;
}

bool input_format_is(const MediaInput& input, const std::string& name) { return format_name_has(input.format(), name); }

std::optional<std::string> recorded_source_error(const MediaInput& input) {
  if (!input.io_state() || !input.io_state()->error_slot) return std::nullopt;
  return input.io_state()->error_slot->get();
}

// ---- log ---------------------------------------------------------------------------------

void install_native_log_bridge() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(ffmpeg_log_callback); });
}

}  // namespace zandrel::media

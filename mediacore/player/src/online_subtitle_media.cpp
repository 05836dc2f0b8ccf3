// The online subtitle lookup's side of the player: the media captured at the lookup's start, its
// movie hash read on the host's worker, and the attachment of a downloaded subtitle, refused on the
// control thread once other media is open.
#include "zandrel/player/online_subtitle_media.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "controller.h"
#include "zandrel/player/player.h"
#include "zandrel/player/player_error.h"
#include "zandrel/player_core/subtitles/text_subtitles.h"

namespace zandrel::player {

namespace {
namespace online_subtitle_media_detail {

constexpr size_t kHashWindowBytes = 65536;
constexpr uint64_t kHashMinMediaBytes = 2 * kHashWindowBytes;
constexpr size_t kMaxBodyBytes = 33554432;
constexpr size_t kMaxLabelBytes = 1024;

constexpr const char* kNoActiveMedia = "no active media for subtitle lookup";
constexpr const char* kAttachmentCancelled = "subtitle attachment cancelled";
constexpr const char* kInvalidSubtitle = "invalid online subtitle";
constexpr const char* kNoTextCues = "online subtitle does not contain text cues";
constexpr const char* kMediaChanged = "media changed during subtitle attachment";

// Exact lower-case names only: the name also picks the reader's format.
bool known_format(const std::string& format) {
  return format == "srt" || format == "ass" || format == "ssa" || format == "vtt";
}

// The downloaded body as the document reader takes it. The reader asks without a token, so every
// read also honours the attachment's own.
class DownloadedBody final : public ByteSource {
 public:
  DownloadedBody(ffi::Bytes bytes, CancelToken token) : bytes_(std::move(bytes)), token_(std::move(token)) {}
  SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) override {
    return read_at_with_token(offset, dst, len, token_);
  }
  SourceResult<size_t> read_at_with_token(uint64_t offset, uint8_t* dst, size_t len,
                                          const CancelToken& token) override {
    if (token.is_cancelled() || token_.is_cancelled()) return SourceError::cancelled();
    if (offset >= bytes_.size()) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, bytes_.size() - offset));
    std::memcpy(dst, bytes_.data() + offset, n);
    return n;
  }
  std::optional<uint64_t> size() override { return bytes_.size(); }
  bool is_seekable() override { return true; }
  void cancel() override {}

 private:
  const ffi::Bytes bytes_;
  const CancelToken token_;
};

// Sends with the waiting send and waits for the one answer. None: the command went unanswered
// because a stop queued after it discarded it, so the media it was about is gone. The caller holds
// the player, so the control thread cannot have ended by a shutdown meanwhile.
template <class T, class Build>
std::optional<T> ask_control_thread(Player& player, Build build) {
  const uint64_t epoch = player.shared().command_epoch.load(std::memory_order_acquire);
  if (auto answer = player.ask<T>(std::move(build))) return answer;
  if (player.shared().command_epoch.load(std::memory_order_acquire) > epoch) return std::nullopt;
  throw internal_error(recv_error_text(RecvError::Disconnected));
}

// The sum of a window taken as little-endian 64-bit words, wrapping.
uint64_t word_sum(const std::vector<uint8_t>& window) {
  uint64_t sum = 0;
  for (size_t i = 0; i + 8 <= window.size(); i += 8) {
    uint64_t word = 0;
    for (size_t b = 0; b < 8; ++b) word |= static_cast<uint64_t>(window[i + b]) << (8 * b);
    sum += word;
  }
  return sum;
}

}  // namespace online_subtitle_media_detail
}  // namespace

namespace osd = online_subtitle_media_detail;

OnlineSubtitleMedia::OnlineSubtitleMedia(ffi::Ref<Player> player, SharedSource source)
    : player_(std::move(player)), source_(std::move(source)) {}

ffi::Ref<OnlineSubtitleMedia> OnlineSubtitleMedia::ctor_capture(ffi::Ref<Player> player) {
  if (!player) throw internal_error("no player to capture");
  auto answer = osd::ask_control_thread<SharedSource>(
      *player, [](auto reply) { return command::CaptureSubtitleMedia{std::move(reply)}; });
  if (!answer || !*answer) throw source_error(osd::kNoActiveMedia);
  return ffi::Ref<OnlineSubtitleMedia>::make(std::move(player), std::move(*answer));
}

std::optional<std::string> OnlineSubtitleMedia::movie_hash() {
  const std::optional<uint64_t> size = source_->size();
  if (!size || *size < osd::kHashMinMediaBytes || !source_->is_seekable()) return std::nullopt;
  uint64_t hash = *size;
  std::vector<uint8_t> window(osd::kHashWindowBytes);
  for (const uint64_t start : {uint64_t{0}, *size - osd::kHashWindowBytes}) {
    size_t filled = 0;
    while (filled < window.size()) {
      if (token_.is_cancelled()) return std::nullopt;
      const size_t wanted = window.size() - filled;
      auto read = source_->read_at_with_token(start + filled, window.data() + filled, wanted, token_);
      // An error or an early end leaves no hash: the host searches by metadata instead.
      if (!read.ok() || read.value() == 0 || read.value() > wanted) return std::nullopt;
      filled += read.value();
    }
    hash += osd::word_sum(window);
  }
  if (token_.is_cancelled()) return std::nullopt;
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, hash);
  return std::string(text);
}

int64_t OnlineSubtitleMedia::attach(std::string label, std::string format, std::optional<std::string> language,
                                    ffi::Bytes bytes, bool secondary) {
  if (token_.is_cancelled()) throw source_error(osd::kAttachmentCancelled);
  if (!osd::known_format(format) || bytes.size() > osd::kMaxBodyBytes || label.size() > osd::kMaxLabelBytes)
    throw format_error(osd::kInvalidSubtitle);

  osd::DownloadedBody body(std::move(bytes), token_);
  auto document = pc::read_subtitle_document_into(body, "online." + format);
  if (!document.ok()) {
    // A cancel that ended the reading is the host's own doing, not a fault of the document.
    if (token_.is_cancelled()) throw source_error(osd::kAttachmentCancelled);
    throw format_error(document.error());
  }
  auto render = std::make_shared<const pc::SubtitleRenderSource>(pc::ExternalDocument{std::move(document.value())});
  // Counted only: the document is what the renderer takes.
  auto cues = pc::read_external_subtitle_cues(*render);
  if (!cues.ok()) throw format_error(cues.error());
  if (cues.value().empty()) throw format_error(osd::kNoTextCues);

  auto answer = osd::ask_control_thread<media::Result<int64_t, PlayerError>>(*player_, [&](auto reply) {
    return command::AttachOnlineSubtitle{std::move(render),   source_,   std::move(label), std::move(format),
                                         std::move(language), secondary, token_,           std::move(reply)};
  });
  if (!answer) throw source_error(osd::kMediaChanged);
  if (!answer->ok()) throw std::move(answer->error());
  return answer->value();
}

void OnlineSubtitleMedia::cancel() { token_.cancel(); }

namespace control_impl {

void Controller::on(command::CaptureSubtitleMedia& c) {
  (void)c.reply.try_send(st_.media ? st_.media->source : SharedSource());
}

void Controller::on(command::AttachOnlineSubtitle& c) {
  using Answer = media::Result<int64_t, PlayerError>;
  // The very source object of the lookup: a reload of the same file is other media.
  if (!st_.media || st_.media->source != c.source || c.token.is_cancelled()) {
    (void)c.reply.try_send(Answer(source_error(osd::kMediaChanged)));
    return;
  }
  const int64_t id = take_track_id();
  st_.tracks.push_back(TrackInfo{.id = id,
                                 .kind = TrackKind::Subtitle,
                                 .source = TrackSource::ExternalFile,
                                 .label = std::move(c.label),
                                 .language = std::move(c.language),
                                 .codec = std::move(c.format),
                                 .selected = false,
                                 .is_default = false});
  st_.subtitles.documents[id] = std::move(c.document);
  select_subtitle_slot(c.secondary ? kSecondarySlot : kPrimarySlot, id);
  (void)c.reply.try_send(Answer(id));
}

}  // namespace control_impl

}  // namespace zandrel::player

// The cue lists of text tracks: a headless media's sidecars and embedded streams, and a player's
// tracks, whose source the control thread names while all reading stays on the caller's thread.
#include "zandrel/player/text_subtitle_reading.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "controller.h"
#include "zandrel/player/headless_media.h"
#include "zandrel/player/player.h"
#include "zandrel/player/player_error.h"
#include "zandrel/player_core/subtitles/render_source.h"
#include "zandrel/player_core/subtitles/text_subtitle_extraction.h"
#include "zandrel/player_core/subtitles/text_subtitles.h"
#include "zandrel/source/local_file_source.h"

namespace zandrel::player {

namespace {
namespace text_subtitle_reading_detail {

constexpr const char* kExtractionCancelled = "subtitle extraction cancelled";
constexpr const char* kTrackNotAvailable = "text subtitle track is not available";
constexpr const char* kPgsCodec = "hdmv_pgs_subtitle";

std::vector<SubtitleCue> to_subtitle_cues(std::vector<pc::SubtitleCue> cues) {
  std::vector<SubtitleCue> out;
  out.reserve(cues.size());
  // The reader's second text is not a translation the host asked for.
  for (auto& c : cues) out.push_back(SubtitleCue{c.id, c.start_ms, c.end_ms, std::move(c.text), std::nullopt, false});
  return out;
}

std::optional<pc::CueInterval> interval_of(std::optional<int64_t> start_ms, std::optional<int64_t> end_ms) {
  if (!start_ms || !end_ms || *start_ms >= *end_ms) return std::nullopt;
  return pc::CueInterval{*start_ms, *end_ms};
}

// A cue that only touches the interval at one point is outside it.
std::vector<SubtitleCue> keep_cues_in_interval(std::vector<pc::SubtitleCue> cues,
                                               const std::optional<pc::CueInterval>& interval) {
  if (interval) {
    std::erase_if(
        cues, [&](const pc::SubtitleCue& c) { return !(c.start_ms < interval->second && c.end_ms > interval->first); });
  }
  return to_subtitle_cues(std::move(cues));
}

// A parsed document of the bytes a reader gives, and its cues.
pc::TextResult<std::vector<pc::SubtitleCue>> read_document_cues(ByteSource& reader, const std::string& name) {
  auto document = pc::read_subtitle_document_into(reader, name);
  if (!document.ok()) return pc::TextError{document.error()};
  return pc::read_external_subtitle_cues(pc::SubtitleRenderSource{pc::ExternalDocument{std::move(document.value())}});
}

std::vector<pc::SubtitleCue> take_cues(pc::TextResult<std::vector<pc::SubtitleCue>> read) {
  if (!read.ok()) throw format_error(read.error());
  return std::move(read.value());
}

std::optional<command::TextTrackSource> query_text_track_source(Player& player, int64_t track_id) {
  return player.ask_answer<std::optional<command::TextTrackSource>>([&](auto reply) {
    return command::QueryTextTrackSource{track_id, std::move(reply)};
  });
}

std::vector<pc::SubtitleCue> read_text_track_source(command::TextTrackSource source,
                                                    const std::optional<pc::CueInterval>& interval,
                                                    const CancelToken& request) {
  if (auto* parsed = std::get_if<command::ParsedTextDocument>(&source)) {
    return take_cues(pc::read_external_subtitle_cues(*parsed->document));
  }
  if (auto* file = std::get_if<command::TextSubtitleFile>(&source)) {
    // The file's own token: a cancelled request ends the reads below, not the file.
    auto opened = open_local_file(file->path.string(), CancelToken());
    if (!opened.ok()) throw source_error(source_error_text(opened.error()));
    CancellableSource reader(std::move(opened.value()), request.child());
    return take_cues(read_document_cues(reader, file->path.string()));
  }
  auto& embedded = std::get<command::EmbeddedTextStream>(source);
  // The guard follows the media's source, so a load of other media ends this reading too.
  const auto media_token = source_cancel_token(*embedded.source);
  CancelToken guard = media_token ? media_token->child() : CancelToken();
  if (guard.is_cancelled()) throw source_error("media changed");
  const auto follow_request = request.on_cancel([guard] { guard.cancel(); });
  auto reader = std::make_shared<CancellableSource>(embedded.source, guard);
  return take_cues(pc::read_track_cues(std::move(reader), embedded.location, embedded.stream_index, interval, request));
}

}  // namespace text_subtitle_reading_detail
}  // namespace

namespace detail_text = text_subtitle_reading_detail;

ffi::Ref<TextSubtitleExtraction> TextSubtitleExtraction::ctor_new() { return ffi::Ref<TextSubtitleExtraction>::make(); }

std::vector<SubtitleCue> TextSubtitleExtraction::read(ffi::Ref<Player> player, int64_t track_id,
                                                      std::optional<int64_t> start_ms, std::optional<int64_t> end_ms) {
  if (token_.is_cancelled()) throw source_error(detail_text::kExtractionCancelled);
  const auto interval = detail_text::interval_of(start_ms, end_ms);
  auto source = detail_text::query_text_track_source(*player, track_id);
  if (!source) throw format_error(detail_text::kTrackNotAvailable);
  auto cues = detail_text::read_text_track_source(std::move(*source), interval, token_);
  if (token_.is_cancelled()) throw source_error(detail_text::kExtractionCancelled);
  return detail_text::keep_cues_in_interval(std::move(cues), interval);
}

void TextSubtitleExtraction::cancel() { token_.cancel(); }

std::vector<SubtitleCue> HeadlessMedia::read_text(int64_t track_id) {
  if (token.is_cancelled()) throw source_error(detail_text::kExtractionCancelled);
  std::vector<pc::SubtitleCue> cues;
  if (track_id < 0) {
    const auto index = sidecar_index(track_id);
    if (!index || *index >= sidecar_paths.size()) throw format_error("unknown subtitle file");
    const std::string sidecar = sidecar_paths[*index].string();
    auto opened = open_local_file(sidecar, token.child());
    if (!opened.ok()) throw source_error(source_error_text(opened.error()));
    cues = detail_text::take_cues(detail_text::read_document_cues(*opened.value(), sidecar));
  } else {
    cues = detail_text::take_cues(pc::read_headless_track_cues(source, path, static_cast<uint64_t>(track_id), token));
  }
  if (token.is_cancelled()) throw source_error(detail_text::kExtractionCancelled);
  return detail_text::to_subtitle_cues(std::move(cues));
}

namespace control_impl {

void Controller::on(command::QueryTextTrackSource& c) {
  std::optional<command::TextTrackSource> answer;
  const auto track = std::find_if(st_.tracks.begin(), st_.tracks.end(), [&](const TrackInfo& t) {
    return t.kind == TrackKind::Subtitle && t.id == c.track_id;
  });
  if (track != st_.tracks.end()) {
    if (track->source == TrackSource::Embedded) {
      if (st_.media && c.track_id >= 0)
        answer = command::EmbeddedTextStream{st_.media->location, st_.media->source, static_cast<uint64_t>(c.track_id)};
    } else if (track->source == TrackSource::ExternalFile && track->codec != detail_text::kPgsCodec) {
      const auto& subs = st_.subtitles;
      if (auto doc = subs.documents.find(c.track_id); doc != subs.documents.end() && doc->second) {
        answer = command::ParsedTextDocument{doc->second};
      } else if (auto file = subs.sidecar_paths.find(c.track_id); file != subs.sidecar_paths.end()) {
        answer = command::TextSubtitleFile{file->second};
      }
    }
  }
  (void)c.reply.try_send(std::move(answer));
}

}  // namespace control_impl

}  // namespace zandrel::player

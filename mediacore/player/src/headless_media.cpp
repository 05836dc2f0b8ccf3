#include "zandrel/player/headless_media.h"

#include <limits>

#include "sidecar_files.h"
#include "zandrel/media_ffmpeg/media_input.h"
#include "zandrel/player/player_error.h"
#include "zandrel/shared/library_rules.h"
#include "zandrel/source/local_file_source.h"

namespace zandrel::player {
namespace {
namespace headless_media_detail {

bool is_text_codec(const std::string& codec) {
  return codec == "ass" || codec == "ssa" || codec == "text" || codec == "subrip" || codec == "webvtt" ||
         codec == "mov_text";
}

HeadlessMediaTrack sidecar_track(const std::filesystem::path& p, size_t i) {
  HeadlessMediaTrack t;
  t.id = -1 - static_cast<int64_t>(i);
  t.label = library::lossy_utf8(p.filename().native());
  t.is_default = false;
  t.sidecar_path = library::lossy_utf8(p.native());
  std::string codec = p.extension().native().substr(1);  // the sidecar filter saw an extension
  for (char& c : codec)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  t.codec = std::move(codec);
  return t;
}

HeadlessMediaTrack stream_track(const media::StreamInfo& s) {
  HeadlessMediaTrack t;
  t.id = static_cast<int64_t>(s.index);
  t.label = s.title.value_or(s.codec);
  t.language = s.language;
  t.is_default = s.is_default;
  t.codec = s.codec;
  return t;
}

}  // namespace headless_media_detail
}  // namespace

std::optional<size_t> sidecar_index(int64_t id) {
  if (id >= 0 || id == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return static_cast<size_t>(-(id + 1));
}

ffi::Ref<HeadlessMediaOpen> HeadlessMediaOpen::ctor_new() { return ffi::Ref<HeadlessMediaOpen>::make(); }

ffi::Ref<HeadlessMedia> HeadlessMediaOpen::open(std::string path) {
  using namespace headless_media_detail;
  CancelToken media_token = token_.child();
  CancelToken open_token = media_token.child();
  if (!token_.is_cancelled() && path.find('\0') != std::string::npos) {
    throw format_error(media::input_error_text(media::MediaInputError{media::MediaInputError::Kind::InvalidPath, {}}));
  }
  auto file = open_local_file(path, std::move(open_token));
  if (!file.ok()) throw source_error(source_error_text(file.error()));
  // Every operation reads through this view, so the media's cancel ends their next read.
  SharedSource source = std::make_shared<CancellableSource>(std::move(file.value()), media_token);

  auto probe = media::probe_media_headless(source, path, path);
  if (!probe.ok()) throw format_error(media::input_error_text(probe.error()));

  auto media = ffi::Ref<HeadlessMedia>::make();
  if (probe->duration_ms) media->duration_ms = static_cast<int64_t>(*probe->duration_ms);
  media->sidecar_paths = keep_headless_sidecars(find_sidecar_subtitles(path));
  for (size_t i = 0; i < media->sidecar_paths.size(); ++i)
    media->text.push_back(sidecar_track(media->sidecar_paths[i], i));
  for (const auto& s : probe->streams) {
    if (s.kind == "audio") {
      media->audio.push_back(stream_track(s));
    } else if (s.kind == "subtitle" && is_text_codec(s.codec)) {
      media->text.push_back(stream_track(s));
    }
  }
  if (media_token.is_cancelled()) throw source_error("subtitle extraction cancelled");
  media->path = std::move(path);
  media->source = std::move(source);
  media->token = std::move(media_token);
  return media;
}

void HeadlessMediaOpen::cancel() { token_.cancel(); }

HeadlessMediaInfo HeadlessMedia::info() { return HeadlessMediaInfo{duration_ms, audio, text}; }

void HeadlessMedia::cancel() { token.cancel(); }

}  // namespace zandrel::player

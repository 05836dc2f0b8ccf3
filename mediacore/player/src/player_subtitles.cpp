// The player's subtitles on the control thread: sidecar files the host adds or that lie beside
// the media, dynamic tracks the host writes, the two display slots and their parameters, and how
// a selected track becomes what the renderer shows (a parsed document, a dynamic track's script,
// or the stream of the slot's worker). Also the exported methods that queue these commands.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "controller.h"
#include "platform/text.h"
#include "sidecar_files.h"
#include "zandrel/media_ffmpeg/decode_error.h"
#include "zandrel/player/player.h"
#include "zandrel/player/player_error.h"
#include "zandrel/player_core/subtitles/text_subtitles.h"
#include "zandrel/shared/saturating.h"
#include "zandrel/shared/thread_names.h"
#include "zandrel/source/local_file_source.h"
#include "zandrel/source/locator.h"

namespace zandrel::player {

namespace {
namespace player_subtitles_detail {

constexpr const char* kPgsCodec = "hdmv_pgs_subtitle";
constexpr const char* kLoaderThreadName = "zandrel-subtitles";
constexpr int64_t kRestartDelayMs = 3000;

// |a - b| >= 3000, without overflowing.
bool moved_for_restart(int64_t a, int64_t b) {
  const __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
  return d >= kRestartDelayMs || d <= -kRestartDelayMs;
}

double sanitized(float v, float fallback, float lo, float hi) {
  return static_cast<double>(std::isfinite(v) ? std::clamp(v, lo, hi) : fallback);
}

// The part after the last '/', none when there is none or it is empty.
std::optional<std::string> last_component(const std::string& text) {
  const auto slash = text.rfind('/');
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (last.empty()) return std::nullopt;
  return last;
}

// Paths compared by their components: "." components past the first and empty ones (a trailing
// separator) do not count; nothing is resolved on disk.
std::vector<std::string> path_components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

std::optional<std::string> codec_of(const std::string& location) {
  return sidecar_subtitle_codec(last_component(location).value_or(location));
}

std::string thread_start_error(const std::system_error& e) { return e.code().message(); }

std::optional<pc::SubtitleDisplayMode> core_mode(SubtitleDisplayMode mode) {
  switch (mode) {
    case SubtitleDisplayMode::OriginalFirst:
      return pc::SubtitleDisplayMode::OriginalFirst;
    case SubtitleDisplayMode::TranslationFirst:
      return pc::SubtitleDisplayMode::TranslationFirst;
    case SubtitleDisplayMode::TranslationOnly:
      return pc::SubtitleDisplayMode::TranslationOnly;
    case SubtitleDisplayMode::OriginalOnly:
      return pc::SubtitleDisplayMode::OriginalOnly;
  }
  return std::nullopt;
}

pc::SubtitleCue core_cue(SubtitleCue c) {
  return pc::SubtitleCue{c.id, c.start_ms, c.end_ms, std::move(c.text), std::move(c.translated_text), c.is_final};
}

// Reads the first two bytes (repeated reads until two or the end).
SourceResult<std::string> leading_bytes(ByteSource& source) {
  uint8_t buf[2];
  size_t have = 0;
  while (have < sizeof buf) {
    auto r = source.read_at(have, buf + have, sizeof buf - have);
    if (!r.ok()) return r.error();
    if (r.value() == 0) break;
    have += std::min(r.value(), sizeof buf - have);
  }
  return std::string(reinterpret_cast<const char*>(buf), have);
}

}  // namespace player_subtitles_detail
}  // namespace

namespace psd = player_subtitles_detail;

// ---- the exported methods ------------------------------------------------------------------

void Player::select_secondary_subtitle(std::optional<int64_t> id) {
  send_command(command::SelectSecondarySubtitle{id}, false);
}

void Player::set_subtitle_params(SubtitleParams params) { send_command(command::SetSubtitleParams{params}, false); }

void Player::set_subtitle_display_mode(int64_t track_id, SubtitleDisplayMode mode) {
  send_command(command::SetSubtitleDisplayMode{track_id, mode}, true);
}

int64_t Player::add_external_subtitle(MediaSource source) {
  auto answer = ask_answer<media::Result<int64_t, PlayerError>>([&](auto reply) {
    return command::AddExternalSubtitle{std::move(source), std::move(reply)};
  });
  if (!answer.ok()) throw std::move(answer.error());
  return answer.value();
}

int64_t Player::create_dynamic_subtitle_track(std::string label, std::optional<std::string> language) {
  auto [tx, rx] = bounded_channel<int64_t>(1);
  if (send_command(command::CreateDynamicSubtitleTrack{std::move(label), std::move(language), std::move(tx)}, true))
    return 0;
  return rx.recv().value_or(0);
}

void Player::upsert_subtitle_cue(int64_t track_id, SubtitleCue cue) {
  std::vector<SubtitleCue> cues;
  cues.push_back(std::move(cue));
  send_command(command::UpsertSubtitleCues{track_id, std::move(cues)}, true);
}

void Player::upsert_subtitle_cues(int64_t track_id, std::vector<SubtitleCue> cues) {
  send_command(command::UpsertSubtitleCues{track_id, std::move(cues)}, true);
}

void Player::clear_dynamic_subtitle_track(int64_t track_id) {
  send_command(command::ClearDynamicSubtitleTrack{track_id}, true);
}

namespace control_impl {

// ---- media and sidecars ---------------------------------------------------------------------

CancelToken Controller::sidecar_token() const {
  if (st_.media)
    if (auto token = source_cancel_token(*st_.media->source)) return token->child();
  return CancelToken();
}

void Controller::register_companion_sidecars(const OpenedSource& opened) {
  if (!opened.local_path) return;
  for (const auto& path : find_sidecar_subtitles(*opened.local_path)) {
    const std::string name = ::text::toValidUtf8(path.filename().string());
    auto codec = sidecar_subtitle_codec(name);
    if (!codec) continue;
    TrackInfo t;
    t.id = take_track_id();
    t.kind = TrackKind::Subtitle;
    t.source = TrackSource::ExternalFile;
    t.label = name.empty() ? ::text::toValidUtf8(path.string()) : name;
    t.codec = std::move(*codec);
    st_.subtitles.sidecar_paths[t.id] = path;
    st_.tracks.push_back(std::move(t));
  }
}

void Controller::reset_subtitle_state() {
  SubtitleState& sub = st_.subtitles;
  for (size_t s : {kPrimarySlot, kSecondarySlot}) {
    stop_slot_stream(s);
    stop_subtitle_load(s);
    sub.deferred[s].reset();
  }
  sub.documents.clear();
  sub.sidecar_paths.clear();
  sub.sidecar_sources.clear();
  sub.dynamic_tracks.clear();
  sub.dynamic_scripts.clear();
  sub.secondary_subtitle_id.reset();
  sub.seek_restart_ms.reset();
  st_.first_frame_presented = false;
  // What else the media owns goes with it.
  st_.media.reset();
  st_.chapters.clear();
  st_.preview_service.reset();
  st_.presentation_tag = 0;
  st_.ab_loop = AbLoop{};
}

// ---- slots ------------------------------------------------------------------------------------

void Controller::stop_subtitle_load(size_t slot) {
  auto load = std::exchange(st_.subtitles.pending_load[slot], std::nullopt);
  if (!load) return;
  // The cancelled reads make the loader finish promptly; its answer goes unread.
  if (load->source) load->source->cancel();
  if (load->loader && load->loader->joinable()) load->loader->join();
}

void Controller::stop_slot_stream(size_t slot) {
  SubtitleState& sub = st_.subtitles;
  if (!sub.streams[slot]) return;
  sub.streams[slot].reset();
  if (sub.workers[slot]) pc::stop_subtitle_stream(*sub.workers[slot]);
}

media::Result<pc::SubtitleStreamHandle*, PlayerError> Controller::subtitle_worker(size_t slot) {
  auto& worker = st_.subtitles.workers[slot];
  if (!worker) {
    auto spawned = pc::spawn_streaming_subtitle_worker();
    if (!spawned) return internal_error(spawned.error());
    worker = std::move(spawned.value());
  }
  return &*worker;
}

std::variant<SlotActivation, PlayerError> Controller::activate_subtitle_slot(size_t slot, const TrackInfo& track,
                                                                             int64_t position_ms) {
  SubtitleState& sub = st_.subtitles;
  if (sub.pending_load[slot] && sub.pending_load[slot]->track_id == track.id) return SlotActivation::Loading;
  stop_subtitle_load(slot);
  const bool streams_it = sub.streams[slot] && sub.streams[slot]->track_id == track.id;
  const int64_t start_ms = sub_sat(position_ms, sub.slot_params[slot].delay_ms);

  if (track.source == TrackSource::Embedded) {
    if (streams_it) return SlotActivation::Ready;
    if (!st_.media) return source_error("no subtitle container");
    // Embedded ids are the container's stream indexes, never negative.
    if (track.id < 0) return source_error("no subtitle container");
    auto worker = subtitle_worker(slot);
    if (!worker) return std::move(worker.error());
    const bool bitmap = track.codec == "dvd_subtitle" || track.codec == "dvb_subtitle" || track.codec == psd::kPgsCodec;
    auto output = pc::start_subtitle_stream(*worker.value(), st_.media->source, st_.media->location,
                                            static_cast<uint64_t>(track.id), bitmap, start_ms);
    if (!output) return internal_error("subtitle stream could not start");
    sub.streams[slot] = SlotStream{track.id, std::move(output)};
    return SlotActivation::Ready;
  }

  if (track.source == TrackSource::ExternalFile && track.codec == psd::kPgsCodec) {
    if (streams_it) return SlotActivation::Ready;
    SharedSource source;
    if (auto it = sub.sidecar_sources.find(track.id); it != sub.sidecar_sources.end()) {
      source = it->second;
    } else if (auto path = sub.sidecar_paths.find(track.id); path != sub.sidecar_paths.end()) {
      auto opened = open_local_file(path->second.string(), sidecar_token());
      if (!opened.ok()) return source_error(source_error_text(opened.error()));
      source = std::move(opened.value());
    } else {
      return source_error("unknown PGS subtitle file");
    }
    auto worker = subtitle_worker(slot);
    if (!worker) return std::move(worker.error());
    auto output = pc::start_sup_subtitle_stream(*worker.value(), std::move(source), sub.pgs_budget, start_ms);
    if (!output) return format_error(media::decode_error_text(output.error()));
    sub.streams[slot] = SlotStream{track.id, std::move(output.value())};
    return SlotActivation::Ready;
  }

  if (track.source == TrackSource::ExternalFile) {
    if (sub.documents.count(track.id)) return SlotActivation::Ready;
    auto path = sub.sidecar_paths.find(track.id);
    if (path == sub.sidecar_paths.end()) return source_error("unknown subtitle file");
    const std::string name = path->second.string();
    auto opened = open_local_file(name, CancelToken());
    if (!opened.ok()) return source_error(source_error_text(opened.error()));
    SharedSource source = std::move(opened.value());
    auto [tx, rx] = bounded_channel<media::Result<std::shared_ptr<const pc::SubtitleRenderSource>, PlayerError>>(1);
    PendingSubtitleLoad load{track.id, std::move(rx), source, std::nullopt};
    try {
      load.loader = start_named_thread(psd::kLoaderThreadName, [source, name, tx = std::move(tx)]() mutable {
        auto read = pc::read_subtitle_document_into(*source, name);
        if (read.ok()) {
          (void)tx.try_send(
              std::make_shared<const pc::SubtitleRenderSource>(pc::ExternalDocument{std::move(read.value())}));
        } else {
          (void)tx.try_send(format_error(read.error()));
        }
      });
    } catch (const std::system_error& e) {
      return internal_error(psd::thread_start_error(e));
    }
    sub.pending_load[slot] = std::move(load);
    return SlotActivation::Loading;
  }

  return SlotActivation::Ready;  // a dynamic track: publish_subtitles renders its cues
}

void Controller::select_subtitle_slot(size_t slot, std::optional<int64_t> id) {
  SubtitleState& sub = st_.subtitles;
  const size_t other = 1 - slot;
  sub.deferred[slot].reset();
  if (id) {
    const auto it = std::find_if(st_.tracks.begin(), st_.tracks.end(),
                                 [&](const TrackInfo& t) { return t.kind == TrackKind::Subtitle && t.id == *id; });
    if (it == st_.tracks.end()) return;
    const TrackInfo track = *it;
    if (sub.deferred[other] == id) sub.deferred[other].reset();
    const bool streamed = track.source == TrackSource::Embedded ||
                          (track.source == TrackSource::ExternalFile && track.codec == psd::kPgsCodec);
    if (streamed && !st_.first_frame_presented) {
      stop_subtitle_load(slot);
      sub.deferred[slot] = id;
      return;
    }
    if (sub.pending_load[other] && sub.pending_load[other]->track_id == *id) stop_subtitle_load(other);
    const int64_t position = rec().snapshot.with([](const PlayerSnapshot& s) { return s.position_ms; });
    auto activated = activate_subtitle_slot(slot, track, position);
    if (auto* error = std::get_if<PlayerError>(&activated)) {
      send(PlayerEvent{PlayerEvent::Error{std::move(*error)}});
      return;
    }
    if (std::get<SlotActivation>(activated) == SlotActivation::Loading) return;
  } else {
    stop_subtitle_load(slot);
  }

  // A track is shown in one slot only.
  if (sub.streams[slot] && (!id || sub.streams[slot]->track_id != *id)) stop_slot_stream(slot);
  if (id && sub.streams[other] && sub.streams[other]->track_id == *id) stop_slot_stream(other);

  if (slot == kPrimarySlot) {
    for (auto& t : st_.tracks)
      if (t.kind == TrackKind::Subtitle) t.selected = id && t.id == *id;
    if (id && sub.secondary_subtitle_id == id) sub.secondary_subtitle_id.reset();
  } else {
    sub.secondary_subtitle_id = id;
    if (id)
      for (auto& t : st_.tracks)
        if (t.kind == TrackKind::Subtitle && t.selected && t.id == *id)
          for (auto& u : st_.tracks)
            if (u.kind == TrackKind::Subtitle) u.selected = false;
  }

  const auto secondary = sub.secondary_subtitle_id;
  rec().snapshot.with([&](PlayerSnapshot& s) { s.secondary_subtitle_id = secondary; });
  publish_subtitles();
  send(PlayerEvent{PlayerEvent::TracksChanged{st_.tracks}});
}

std::shared_ptr<const pc::SubtitleRenderSource> Controller::subtitle_source(size_t slot, int64_t id) {
  SubtitleState& sub = st_.subtitles;
  if (sub.streams[slot] && sub.streams[slot]->track_id == id) return sub.streams[slot]->output;
  if (auto it = sub.documents.find(id); it != sub.documents.end()) return it->second;
  if (!sub.dynamic_tracks.count(id)) return nullptr;
  auto& script = sub.dynamic_scripts[id];
  if (!script) script = pc::build_dynamic_track_ass(sub.dynamic_tracks, id);
  return script;
}

void Controller::publish_subtitles() {
  if (!st_.session) return;
  SubtitleState& sub = st_.subtitles;
  std::shared_ptr<const pc::SubtitleRenderSource> primary, secondary;
  // The renderer picks the glyph forms of the shown track's language.
  std::array<pc::SubtitleParams, 2> params = sub.slot_params;
  auto language_of = [&](int64_t id) {
    for (const auto& t : st_.tracks)
      if (t.kind == TrackKind::Subtitle && t.id == id) return t.language.value_or(std::string());
    return std::string();
  };
  for (const auto& t : st_.tracks)
    if (t.kind == TrackKind::Subtitle && t.selected) {
      primary = subtitle_source(kPrimarySlot, t.id);
      params[kPrimarySlot].language = t.language.value_or(std::string());
      break;
    }
  if (sub.secondary_subtitle_id) {
    secondary = subtitle_source(kSecondarySlot, *sub.secondary_subtitle_id);
    params[kSecondarySlot].language = language_of(*sub.secondary_subtitle_id);
  }
  pc::session_update_subtitle_render(*st_.session, std::move(primary), std::move(secondary), params[kPrimarySlot],
                                     params[kSecondarySlot]);
}

bool Controller::subtitle_shown(int64_t id) const {
  if (st_.subtitles.secondary_subtitle_id == id) return true;
  return std::any_of(st_.tracks.begin(), st_.tracks.end(),
                     [&](const TrackInfo& t) { return t.kind == TrackKind::Subtitle && t.selected && t.id == id; });
}

// ---- the round's steps ------------------------------------------------------------------------

void Controller::collect_subtitle_wait_channels(std::vector<::zandrel::detail::ChannelCore*>& wait_set) {
  for (auto& worker : st_.subtitles.workers)
    if (worker) pc::subtitle_collect_wait_channel(*worker, wait_set);
}

void Controller::discard_subtitle_worker_errors() {
  for (auto& worker : st_.subtitles.workers)
    if (worker) (void)pc::poll_subtitle_worker_error(*worker);
}

void Controller::subtitle_tick() {
  SubtitleState& sub = st_.subtitles;
  for (size_t s : {kPrimarySlot, kSecondarySlot}) {
    if (!sub.workers[s]) continue;
    if (auto message = pc::poll_subtitle_worker_error(*sub.workers[s])) {
      select_subtitle_slot(s, std::nullopt);
      send(PlayerEvent{PlayerEvent::Error{format_error(std::move(*message))}});
    }
  }
  for (size_t s : {kPrimarySlot, kSecondarySlot}) {
    if (!sub.pending_load[s]) continue;
    RecvError error{};
    auto answer = sub.pending_load[s]->reply.try_recv(&error);
    if (!answer && error != RecvError::Disconnected) continue;  // still reading
    const int64_t id = sub.pending_load[s]->track_id;
    auto load = std::exchange(sub.pending_load[s], std::nullopt);
    if (load->loader && load->loader->joinable()) load->loader->join();
    if (!answer) {
      send(PlayerEvent{PlayerEvent::Error{internal_error("subtitle decoder stopped")}});
    } else if (!answer->ok()) {
      send(PlayerEvent{PlayerEvent::Error{std::move(answer->error())}});
    } else {
      sub.documents[id] = std::move(answer->value());
      select_subtitle_slot(s, id);
    }
  }
}

void Controller::apply_deferred_subtitles() {
  const auto primary = std::exchange(st_.subtitles.deferred[kPrimarySlot], std::nullopt);
  const auto secondary = std::exchange(st_.subtitles.deferred[kSecondarySlot], std::nullopt);
  if (primary) select_subtitle_slot(kPrimarySlot, primary);
  if (secondary) select_subtitle_slot(kSecondarySlot, secondary);
}

void Controller::feed_subtitle_workers(int64_t position_ms, bool seek) {
  SubtitleState& sub = st_.subtitles;
  for (size_t s : {kPrimarySlot, kSecondarySlot})
    if (sub.workers[s])
      pc::update_subtitle_stream_position(*sub.workers[s], sub_sat(position_ms, sub.slot_params[s].delay_ms), seek);
}

void Controller::subtitle_seek_completed(int64_t position_ms) {
  const auto restarted = std::exchange(st_.subtitles.seek_restart_ms, std::nullopt);
  if (restarted && *restarted != position_ms) feed_subtitle_workers(position_ms, true);
}

// ---- commands ---------------------------------------------------------------------------------

void Controller::on(command::AddExternalSubtitle& c) {
  SubtitleState& sub = st_.subtitles;
  const auto reply = [&](media::Result<int64_t, PlayerError> r) { (void)c.reply.try_send(std::move(r)); };
  auto opened_r = open_secondary_source(to_source_config(st_.cache), MediaLocator{c.source.uri, c.source.headers},
                                        c.source.cache_key, st_.url_refresh, sidecar_token());
  if (!opened_r.ok()) return reply(source_error(source_error_text(opened_r.error())));
  OpenedSource opened = std::move(opened_r.value());
  const std::string& location = opened.hint;
  const bool pgs_by_name = psd::codec_of(location) == psd::kPgsCodec;

  bool pgs = false;
  if (opened.source->is_seekable()) {
    auto lead = psd::leading_bytes(*opened.source);
    if (!lead.ok()) return reply(source_error(source_error_text(lead.error())));
    pgs = lead.value() == "PG";
    if (!pgs && pgs_by_name) return reply(format_error("invalid external PGS subtitle: expected PG magic"));
  } else if (pgs_by_name) {
    return reply(format_error("PGS requires a seekable source"));
  }

  const auto find_path = [&](const std::filesystem::path& p) -> std::optional<int64_t> {
    for (const auto& [id, known] : sub.sidecar_paths)
      if (psd::same_path(known, p)) return id;
    return std::nullopt;
  };
  const auto track_of = [&](int64_t id) -> TrackInfo* {
    for (auto& t : st_.tracks)
      if (t.kind == TrackKind::Subtitle && t.id == id) return &t;
    return nullptr;
  };
  const auto append = [&](std::string label, std::string codec) {
    TrackInfo t;
    t.id = take_track_id();
    t.kind = TrackKind::Subtitle;
    t.source = TrackSource::ExternalFile;
    t.label = std::move(label);
    t.codec = std::move(codec);
    st_.tracks.push_back(t);
    return t.id;
  };

  if (pgs) {
    std::optional<int64_t> id;
    if (opened.local_path) id = find_path(*opened.local_path);
    if (id && track_of(*id)) {
      track_of(*id)->codec = psd::kPgsCodec;
      sub.documents.erase(*id);
    } else {
      const auto last = psd::last_component(location);
      id = append(last && ::text::isValidUtf8(*last) ? *last : location, psd::kPgsCodec);
      if (opened.local_path) sub.sidecar_paths[*id] = *opened.local_path;
    }
    if (!opened.local_path) sub.sidecar_sources[*id] = opened.source;
    select_subtitle_slot(kPrimarySlot, *id);
    return reply(*id);
  }

  auto read = pc::read_subtitle_document(*opened.source, location);
  if (!read.ok()) return reply(format_error(read.error()));
  pc::SubtitleDocument document = std::move(read.value().first);
  const std::string format = document.format;

  std::optional<int64_t> id =
      find_path(opened.local_path ? std::filesystem::path(*opened.local_path) : std::filesystem::path(location));
  if (id && track_of(*id)) {
    // The same file read as text now: no stream of it may stay in front of its document.
    track_of(*id)->codec = format;
    sub.sidecar_sources.erase(*id);
    for (size_t s : {kPrimarySlot, kSecondarySlot})
      if (sub.streams[s] && sub.streams[s]->track_id == *id) stop_slot_stream(s);
  } else {
    const std::string named = ::text::toValidUtf8(opened.local_path.value_or(location));
    id = append(psd::last_component(named).value_or(named), format);
    if (opened.local_path) sub.sidecar_paths[*id] = *opened.local_path;
  }
  stop_subtitle_load(kPrimarySlot);
  sub.deferred[kPrimarySlot].reset();
  sub.documents[*id] = std::make_shared<const pc::SubtitleRenderSource>(pc::ExternalDocument{std::move(document)});
  select_subtitle_slot(kPrimarySlot, *id);
  reply(*id);
}

void Controller::on(command::SetSubtitleParams& c) {
  SubtitleState& sub = st_.subtitles;
  const SubtitleParams& p = c.params;
  const float white =
      std::clamp(std::isfinite(p.hdr_reference_white_nits) ? p.hdr_reference_white_nits : 203.0f, 1.0f, 10000.0f);
  std::array<pc::SubtitleParams, 2> next;
  next[kPrimarySlot] = pc::SubtitleParams{p.delay_ms,
                                          psd::sanitized(p.scale, 1.0f, 0.1f, 5.0f),
                                          psd::sanitized(p.vertical_position, 0.92f, 0.0f, 1.0f),
                                          white,
                                          p.override_ass_style,
                                          {}};
  next[kSecondarySlot] = pc::SubtitleParams{p.secondary_delay_ms,
                                            psd::sanitized(p.secondary_scale, 0.85f, 0.1f, 5.0f),
                                            psd::sanitized(p.secondary_vertical_position, 0.10f, 0.05f, 0.95f),
                                            white,
                                            p.override_ass_style,
                                            {}};
  const int64_t position = rec().snapshot.with([](const PlayerSnapshot& s) { return s.position_ms; });
  for (size_t s : {kPrimarySlot, kSecondarySlot}) {
    const int64_t before = sub.slot_params[s].delay_ms, after = next[s].delay_ms;
    if (before == after || !sub.workers[s]) continue;
    pc::retime_subtitle_stream(*sub.workers[s], sub_sat(position, after), psd::moved_for_restart(after, before));
  }
  sub.slot_params = next;
  publish_subtitles();
}

void Controller::on(command::SelectSecondarySubtitle& c) { select_subtitle_slot(kSecondarySlot, c.id); }

void Controller::on(command::CreateDynamicSubtitleTrack& c) {
  TrackInfo t;
  t.id = take_track_id();
  t.kind = TrackKind::Subtitle;
  t.source = TrackSource::DynamicStream;
  t.label = std::move(c.label);
  t.language = std::move(c.language);
  t.codec = "ass";
  st_.subtitles.dynamic_tracks[t.id] = pc::DynamicSubtitleTrack{};
  st_.subtitles.dynamic_scripts.erase(t.id);
  int64_t id = t.id;
  st_.tracks.push_back(std::move(t));
  send(PlayerEvent{PlayerEvent::TracksChanged{st_.tracks}});
  (void)c.reply.try_send(id);
}

void Controller::on(command::UpsertSubtitleCues& c) {
  SubtitleState& sub = st_.subtitles;
  bool changed = false;
  for (auto& cue : c.cues) changed |= pc::upsert_dynamic_cue(sub.dynamic_tracks, c.track_id, psd::core_cue(cue));
  if (!changed) return;
  sub.dynamic_scripts.erase(c.track_id);
  if (subtitle_shown(c.track_id)) publish_subtitles();
}

void Controller::on(command::SetSubtitleDisplayMode& c) {
  SubtitleState& sub = st_.subtitles;
  const auto mode = psd::core_mode(c.mode);
  if (!mode || !pc::set_dynamic_track_display_mode(sub.dynamic_tracks, c.track_id, *mode)) return;
  sub.dynamic_scripts.erase(c.track_id);
  if (subtitle_shown(c.track_id)) publish_subtitles();
}

void Controller::on(command::ClearDynamicSubtitleTrack& c) {
  SubtitleState& sub = st_.subtitles;
  if (!sub.dynamic_tracks.count(c.track_id)) return;
  (void)pc::clear_dynamic_track_cues(sub.dynamic_tracks, c.track_id);
  sub.dynamic_scripts.erase(c.track_id);
  if (subtitle_shown(c.track_id)) publish_subtitles();
}

}  // namespace control_impl

}  // namespace zandrel::player

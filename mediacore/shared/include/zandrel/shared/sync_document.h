#pragma once
// The sync snapshot: one device's playback progress and glossary changes as a JSON document that
// every other device reads by the same rules, the device-independent keys its records are filed
// under, and the merge of several snapshots into one record per key.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zandrel/shared/store.h"

namespace zandrel::storage {

// The one text of every invalid-snapshot failure (an Io failure).
inline constexpr const char* kInvalidSyncSnapshot = "Invalid Zandrel sync snapshot";

inline constexpr size_t kMaxSyncDocumentBytes = 4194304;
inline constexpr size_t kMaxSyncRecords = 16384;

// ---- match keys ----------------------------------------------------------------------------------
// Texts compare as unsigned bytes (std::string's order), variants in declaration order.

struct LocalMedia {
  std::string fingerprint;   // the local identity without "local:": 64 hex digits
  std::string verification;  // SHA-256 of the whole content: 64 hex digits
  auto operator<=>(const LocalMedia&) const = default;
};
struct ServerMedia {
  std::string kind;  // "jellyfin", "emby" or "plex"
  std::string server_id;
  std::string item_id;
  auto operator<=>(const ServerMedia&) const = default;
};
using MediaMatch = std::variant<LocalMedia, ServerMedia>;

struct GlobalScope {
  auto operator<=>(const GlobalScope&) const = default;
};
struct EpisodeScope {
  MediaMatch media;
  auto operator<=>(const EpisodeScope&) const = default;
};
struct SeriesScope {
  std::string kind;
  std::string server_id;
  std::string series_id;
  auto operator<=>(const SeriesScope&) const = default;
};
using GlossaryMatch = std::variant<GlobalScope, EpisodeScope, SeriesScope>;

bool media_match_is_valid(const MediaMatch& m);
bool glossary_match_is_valid(const GlossaryMatch& m);

// The compact JSON object of a match ("type" first), appended to `out`.
void write_media_match(std::string& out, const MediaMatch& m);
void write_glossary_match(std::string& out, const GlossaryMatch& m);

// One entry of the store's sync identity list: how one of this store's identity keys and glossary
// scopes are named to other devices.
struct SyncIdentity {
  GlossaryMatch scope;
  std::string identity_key;
  std::string path;
  std::string glossary_scope;
  MediaMatch media;
  bool operator==(const SyncIdentity&) const = default;
};

// ---- the document --------------------------------------------------------------------------------

struct SyncProgress {
  MediaMatch media;
  int64_t updated_ms = 0;
  int64_t position_ms = 0;
  std::optional<int64_t> duration_ms;
  bool finished = false;
  std::optional<TrackPreference> audio_track;
  std::optional<TrackPreference> subtitle_track;
  int64_t sub_delay_ms = 0;
  int64_t audio_delay_ms = 0;
  bool operator==(const SyncProgress&) const = default;
};

struct SyncGlossary {
  GlossaryMatch scope;
  std::string source;
  std::string target;
  bool enabled = true;
  int64_t updated_ms = 0;
  std::optional<int64_t> deleted_ms;  // present only on a tombstone
  bool operator==(const SyncGlossary&) const = default;
};

struct SyncSnapshot {
  uint32_t schema_version = 1;
  std::string device_id;
  int64_t exported_ms = 0;
  std::vector<SyncProgress> progress;
  std::vector<SyncGlossary> glossary;
  bool operator==(const SyncSnapshot&) const = default;
};

// Reads a whole document. Throws StoreFailure: Json ("<message> at line L column C") when the
// bytes are not one document of this shape, else Io kInvalidSyncSnapshot when a rule fails.
SyncSnapshot parse_sync_snapshot(std::string_view bytes);
// The compact document; throws StoreFailure (Io kInvalidSyncSnapshot) when its own reader would
// refuse it.
std::string encode_sync_snapshot(const SyncSnapshot& snapshot);

// The compact JSON object of one record, as it stands inside a document.
void write_sync_progress(std::string& out, const SyncProgress& p);
void write_sync_glossary(std::string& out, const SyncGlossary& g);

// The device id rule: 16 to 128 bytes of ASCII letters, digits, "-" and "_".
bool sync_device_id_is_valid(std::string_view id);

// ---- merging -------------------------------------------------------------------------------------

// Schema 1, the id, the wall clock now, no records; Io kInvalidSyncSnapshot for a bad id.
SyncSnapshot new_sync_snapshot(std::string device_id);
// One record per media item and per (scope, source key), the newer winning, in key order;
// Io kInvalidSyncSnapshot for a bad id or more than kMaxSyncRecords keys after any input.
SyncSnapshot merge_sync_snapshots(std::string device_id, std::vector<SyncSnapshot> snapshots);
// The same merge without the record limit, for records that are applied and never published
// (each was read from a document within the limits).
SyncSnapshot merge_all_sync_snapshots(std::string device_id, std::vector<SyncSnapshot> snapshots);
// The records that one published document holds. When everything does not fit the size and
// record limits: the progress records with the newest updated_ms that fit; glossary records are
// left out, oldest first, only when they alone do not fit. The kept records keep their order.
// Io kInvalidSyncSnapshot for a bad device id.
SyncSnapshot fit_sync_snapshot(SyncSnapshot snapshot);
// Whether `candidate` replaces `held`: strict total orders over distinct records.
bool progress_record_is_newer(const SyncProgress& candidate, const SyncProgress& held);
bool glossary_record_is_newer(const SyncGlossary& candidate, const SyncGlossary& held);

}  // namespace zandrel::storage

#pragma once
// The store's side of sync: the server identities a host registers, the sync identity list that
// maps this store's keys to the device-independent match keys (with the cache of whole-file
// digests), the export of this device's records, the apply of a peer's records, and the shared
// folder of one snapshot file per device.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/shared/store.h"
#include "zandrel/shared/sync_document.h"

namespace zandrel::storage {

// The one text of a refused server identity, and of a file whose digest cannot be trusted (an Io
// failure).
inline constexpr const char* kInvalidSyncIdentity = "Invalid sync media identity";

// At most this many peer files are read in one folder run: those modified last.
inline constexpr size_t kMaxSyncPeers = 32;
// A temporary file of this device's older than this is what an interrupted run left.
inline constexpr int64_t kSyncLeftoverAgeMs = 3600000;

// ---- server identities ---------------------------------------------------------------------------

// The media-server item (and series) a local history key stands for, as the host resolved it.
struct SyncServerRegistration {
  std::string local_identity;
  std::string kind;
  std::string server_id;
  std::string item_id;
  std::optional<std::string> series_id;
  std::string glossary_scope;  // "media:..."
};

// Validates (Io kInvalidSyncIdentity) and stores the registration, replacing one of the same key.
void associate_sync_server(Store& s, const SyncServerRegistration& r);
// The registrations whose key has a media_file row, by key; under the caller's connection lock.
std::vector<SyncIdentity> list_server_sync_identities(Connection& c);

// ---- the sync identity list ----------------------------------------------------------------------

// "directory:" and the path's parent folder in upper case; none for a bare name or a parent that is
// not UTF-8.
std::optional<std::string> directory_scope(std::string_view path);
// The local identity of the file's current content, by the rule of fingerprint_local_file.
std::string recompute_local_identity(const std::string& path);

// Points where a caller may look on (tests, progress): on the caller's thread, under the hashing
// lock and without the connection lock.
struct SyncHooks {
  // A file is about to be read whole: its digest was not in the cache.
  std::function<void(std::string_view path)> before_hash;
};

// The registered server identities, then every local file whose whole content was verified. With
// a peer snapshot only files whose fingerprint it names are looked at. Files that cannot be
// verified are left out; only a failing query fails the call.
std::vector<SyncIdentity> collect_sync_identities(Store& s, const SyncSnapshot* peer, const SyncHooks& hooks = {});

// ---- export and apply ----------------------------------------------------------------------------

// The statement text of one progress row by identity key (the progress columns).
std::string progress_row_statement();
// Binds the key, steps once and decodes; none when the key has no row. The statement is reset.
std::optional<HistoryEntry> load_progress_row(Statement& st, std::string_view identity_key);
// The terms and tombstones of one local scope, each filed under `match`, in SQLite's order.
std::vector<SyncGlossary> export_glossary_scope(Connection& c, std::string_view scope_key, const GlossaryMatch& match);

// Whether a progress record obeys the document's rules (a stored row may not: the history takes
// any delay and track text), so that one such row does not fail every export.
bool sync_progress_fits_document(const SyncProgress& p);

// This device's records under their match keys, merged by key and stamped now: as many as one
// document holds (fit_sync_snapshot), the store keeping all.
SyncSnapshot export_sync_snapshot(Store& s, std::string device_id, const SyncHooks& hooks = {});

struct SyncApplyCounts {
  uint64_t progress = 0;  // progress rows written
  uint64_t glossary = 0;  // glossary writes, one per local scope written
  bool operator==(const SyncApplyCounts&) const = default;
};

// Writes the snapshot's newer, unambiguous records in one transaction; on failure nothing stays.
SyncApplyCounts apply_sync_snapshot(Store& s, const SyncSnapshot& snapshot, const SyncHooks& hooks = {});
// One incoming term or tombstone into one local scope, inside the caller's transaction; whether it
// wrote. A term the scope does not hold is not written into a scope that holds the most terms it
// may (`scope_full` is then set); updates of held terms and tombstones always are.
bool apply_glossary_record(Connection& c, std::string_view scope_key, const SyncGlossary& record,
                           bool* scope_full = nullptr);

// ---- the shared folder ---------------------------------------------------------------------------

// "zandrel-<id>.json": the one name a device's file has.
std::string sync_file_name(std::string_view device_id);
// The peers' snapshots of the folder (every acceptable name but this device's own): of more than
// kMaxSyncPeers, only those with the newest modification time are opened, and the library log
// says how many were skipped. One unreadable or invalid peer file read fails the call.
std::vector<SyncSnapshot> read_peer_snapshots(std::string_view directory, std::string_view device_id);
// Removes this device's temporary files ("zandrel-<id>.json.<pid>-<ms>.tmp", whichever process
// made them) last modified more than kSyncLeftoverAgeMs before `now_ms`; other devices' are left.
void remove_own_leftovers(std::string_view directory, std::string_view device_id, int64_t now_ms);
// Replaces this device's file in one step through an exclusive temporary file beside it.
void write_own_snapshot(std::string_view directory, const SyncSnapshot& snapshot);

struct SyncRunCounts {
  uint64_t progress = 0;
  uint64_t glossary = 0;
  uint64_t published_progress = 0;
  uint64_t published_glossary = 0;
  bool operator==(const SyncRunCounts&) const = default;
};

// Reads the peers, merges them, exports and publishes this device's file, then applies the merge.
// A file written stays when the apply fails.
SyncRunCounts sync_folder(Store& s, std::string_view directory, std::string device_id, const SyncHooks& hooks = {});
// Parses and applies one peer document; nothing published.
SyncRunCounts merge_sync(Store& s, std::string_view payload);
// The result of an exchange elsewhere: `published` is only counted (and must be valid before
// `peers` is looked at), `peers` is applied.
SyncRunCounts complete_sync(Store& s, std::string_view peers, std::string_view published);

}  // namespace zandrel::storage

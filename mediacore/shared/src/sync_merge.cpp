// The merge of sync snapshots: one record per media item and per (scope, source key), the newer
// by a strict total order, so every device that merges the same records writes the same document.
#include <map>
#include <utility>

#include "zandrel/shared/store_glossary.h"
#include "zandrel/shared/sync_document.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel::storage {

namespace {
namespace sync_merge_detail {

using GlossaryKey = std::pair<GlossaryMatch, std::string>;

GlossaryKey glossary_key(const SyncGlossary& g) { return {g.scope, glossary_source_key(unicode::trim(g.source))}; }

int64_t glossary_time(const SyncGlossary& g) { return g.deleted_ms ? *g.deleted_ms : g.updated_ms; }

// Keeps `record` under `key` unless the map holds a newer one.
template <class Key, class Record, class Newer>
void keep_newer(std::map<Key, Record>& map, Key&& key, Record&& record, Newer newer) {
  auto it = map.lower_bound(key);
  if (it == map.end() || key < it->first) {
    map.emplace_hint(it, std::move(key), std::move(record));
  } else if (newer(record, it->second)) {
    it->second = std::move(record);
  }
}

}  // namespace sync_merge_detail
}  // namespace

SyncSnapshot new_sync_snapshot(std::string device_id) {
  if (!sync_device_id_is_valid(device_id)) throw StoreFailure::io(kInvalidSyncSnapshot);
  SyncSnapshot s;
  s.device_id = std::move(device_id);
  s.exported_ms = wall_clock_ms();
  return s;
}

bool progress_record_is_newer(const SyncProgress& candidate, const SyncProgress& held) {
  if (candidate.updated_ms != held.updated_ms) return candidate.updated_ms > held.updated_ms;
  if (candidate.finished != held.finished) return candidate.finished;
  if (candidate.position_ms != held.position_ms) return candidate.position_ms > held.position_ms;
  // A full tie: the encodings decide, compared as unsigned bytes.
  std::string a, b;
  write_sync_progress(a, candidate);
  write_sync_progress(b, held);
  return a > b;
}

bool glossary_record_is_newer(const SyncGlossary& candidate, const SyncGlossary& held) {
  using namespace sync_merge_detail;
  const int64_t c = glossary_time(candidate), h = glossary_time(held);
  if (c != h) return c > h;
  if (candidate.deleted_ms.has_value() != held.deleted_ms.has_value()) return candidate.deleted_ms.has_value();
  std::string a, b;
  write_sync_glossary(a, candidate);
  write_sync_glossary(b, held);
  return a > b;
}

SyncSnapshot merge_sync_snapshots(std::string device_id, std::vector<SyncSnapshot> snapshots) {
  using namespace sync_merge_detail;
  SyncSnapshot result = new_sync_snapshot(std::move(device_id));
  std::map<MediaMatch, SyncProgress> progress;
  std::map<GlossaryKey, SyncGlossary> glossary;
  for (SyncSnapshot& s : snapshots) {
    for (SyncProgress& p : s.progress) {
      MediaMatch key = p.media;
      keep_newer(progress, std::move(key), std::move(p), progress_record_is_newer);
    }
    for (SyncGlossary& g : s.glossary) {
      keep_newer(glossary, glossary_key(g), std::move(g), glossary_record_is_newer);
    }
    // Checked after each snapshot: the maps never hold much more than one document's records.
    if (progress.size() + glossary.size() > kMaxSyncRecords) throw StoreFailure::io(kInvalidSyncSnapshot);
    s = SyncSnapshot{};
  }
  result.progress.reserve(progress.size());
  for (auto& [key, record] : progress) result.progress.push_back(std::move(record));
  result.glossary.reserve(glossary.size());
  for (auto& [key, record] : glossary) result.glossary.push_back(std::move(record));
  return result;
}

}  // namespace zandrel::storage

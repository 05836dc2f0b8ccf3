// The merge of sync snapshots: one record per media item and per (scope, source key), the newer
// by a strict total order, so every device that merges the same records writes the same document.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zandrel/shared/store_glossary.h"
#include "zandrel/shared/sync_document.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel::storage {

namespace {
namespace sync_merge_detail {

using GlossaryKey = std::pair<GlossaryMatch, std::string>;

GlossaryKey glossary_key(const SyncGlossary& g) { return {g.scope, glossary_source_key(unicode::trim(g.source))}; }

int64_t glossary_time(const SyncGlossary& g) { return g.deleted_ms ? *g.deleted_ms : g.updated_ms; }

size_t mix(size_t seed, std::string_view text) {
  return seed * 0x9e3779b97f4a7c15ull ^ std::hash<std::string_view>{}(text);
}

struct MediaHash {
  size_t operator()(const MediaMatch* m) const {
    if (const auto* local = std::get_if<LocalMedia>(m)) return mix(mix(1, local->fingerprint), local->verification);
    const auto& server = std::get<ServerMedia>(*m);
    return mix(mix(mix(2, server.kind), server.server_id), server.item_id);
  }
};

struct GlossaryHash {
  size_t operator()(const GlossaryKey* k) const {
    size_t seed = k->first.index() + 3;
    if (const auto* episode = std::get_if<EpisodeScope>(&k->first))
      seed = seed * 0x9e3779b97f4a7c15ull ^ MediaHash {}(&episode->media);
    if (const auto* series = std::get_if<SeriesScope>(&k->first)) {
      seed = mix(mix(mix(seed, series->kind), series->server_id), series->series_id);
    }
    return mix(seed, k->second);
  }
};

// The first eight bytes of a text as a big-endian number, zeros past its end: where two of
// these differ, the texts compare (as unsigned bytes) the same way.
uint64_t leading_bytes(std::string_view text) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return v;
}

// A media's variant and its first text's leading bytes: the keys' own order wherever it
// differs, so most comparisons of the sort never reach the texts.
struct MediaOrder {
  std::pair<size_t, uint64_t> operator()(const MediaMatch* m) const {
    if (const auto* local = std::get_if<LocalMedia>(m)) return {m->index(), leading_bytes(local->fingerprint)};
    return {m->index(), leading_bytes(std::get<ServerMedia>(*m).kind)};
  }
};

// Glossary keys are few: their sort compares the keys alone.
struct GlossaryOrder {
  std::pair<size_t, uint64_t> operator()(const GlossaryKey*) const { return {0, 0}; }
};

template <class Key>
struct PointeeEqual {
  bool operator()(const Key* a, const Key* b) const { return *a == *b; }
};

// The newest record of every key, in key order. Records are found by hashing (one comparison
// of keys per record) and sorted once at the end, instead of kept sorted all along; their keys
// are read in place, never copied. `count` is the distinct keys so far, checked by `check`
// after each snapshot.
template <class Key, class Record, class Hash, class Order, class Newer>
class Winners {
 public:
  explicit Winners(Newer newer) : newer_(newer) {}

  void offer(const Key* key, Record* record) {
    auto [it, inserted] = index_.try_emplace(key, chosen_.size());
    if (inserted) {
      chosen_.push_back({Order{}(key), key, record});
    } else if (newer_(*record, *chosen_[it->second].record)) {
      chosen_[it->second].record = record;  // the same key: its order stays
    }
  }
  size_t count() const { return chosen_.size(); }
  // Room for `records` offers: the index is not rebuilt while it fills.
  void reserve(size_t records) {
    index_.reserve(records);
    chosen_.reserve(records);
  }

  std::vector<Record> take() {
    std::sort(chosen_.begin(), chosen_.end(), [](const Chosen& a, const Chosen& b) {
      if (a.order != b.order) return a.order < b.order;
      return *a.key < *b.key;
    });
    std::vector<Record> out;
    out.reserve(chosen_.size());
    for (Chosen& c : chosen_) out.push_back(std::move(*c.record));
    return out;
  }

 private:
  Newer newer_;
  std::unordered_map<const Key*, size_t, Hash, PointeeEqual<Key>> index_;
  struct Chosen {
    std::pair<size_t, uint64_t> order;
    const Key* key;
    Record* record;
  };
  std::vector<Chosen> chosen_;
};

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
  // A full tie: the encodings decide, compared as unsigned bytes. Equal records (the usual tie:
  // the same record on two devices) encode equally, so neither is newer.
  if (candidate == held) return false;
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
  if (candidate == held) return false;
  std::string a, b;
  write_sync_glossary(a, candidate);
  write_sync_glossary(b, held);
  return a > b;
}

SyncSnapshot merge_sync_snapshots(std::string device_id, std::vector<SyncSnapshot> snapshots) {
  using namespace sync_merge_detail;
  SyncSnapshot result = new_sync_snapshot(std::move(device_id));
  // The inputs stay where they are until the winners are moved out: the index points into them.
  size_t glossary_records = 0;
  for (const SyncSnapshot& s : snapshots) glossary_records += s.glossary.size();
  std::vector<GlossaryKey> glossary_keys;
  glossary_keys.reserve(glossary_records);
  Winners<MediaMatch, SyncProgress, MediaHash, MediaOrder, decltype(&progress_record_is_newer)> progress(
      progress_record_is_newer);
  Winners<GlossaryKey, SyncGlossary, GlossaryHash, GlossaryOrder, decltype(&glossary_record_is_newer)> glossary(
      glossary_record_is_newer);
  size_t progress_records = 0;
  for (const SyncSnapshot& s : snapshots) progress_records += s.progress.size();
  // At most what one document holds is kept (checked below); more would only be refused.
  progress.reserve(std::min(progress_records, kMaxSyncRecords + 1));
  glossary.reserve(std::min(glossary_records, kMaxSyncRecords + 1));
  for (SyncSnapshot& s : snapshots) {
    for (SyncProgress& p : s.progress) progress.offer(&p.media, &p);
    for (SyncGlossary& g : s.glossary) {
      glossary_keys.push_back(glossary_key(g));
      glossary.offer(&glossary_keys.back(), &g);
    }
    // Checked after each snapshot: the index never holds much more than one document's records.
    if (progress.count() + glossary.count() > kMaxSyncRecords) throw StoreFailure::io(kInvalidSyncSnapshot);
  }
  result.progress = progress.take();
  result.glossary = glossary.take();
  return result;
}

}  // namespace zandrel::storage

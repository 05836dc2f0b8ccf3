// The merge of sync snapshots: one record per media item and per (scope, source key), the newer
// by a strict total order, so every device that merges the same records writes the same document.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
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

namespace {
namespace sync_merge_detail {

// `limit`: the most distinct keys after any input, none for a merge that is never published.
SyncSnapshot merge(std::string device_id, std::vector<SyncSnapshot> snapshots, std::optional<size_t> limit) {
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
  progress.reserve(limit ? std::min(progress_records, *limit + 1) : progress_records);
  glossary.reserve(limit ? std::min(glossary_records, *limit + 1) : glossary_records);
  for (SyncSnapshot& s : snapshots) {
    for (SyncProgress& p : s.progress) progress.offer(&p.media, &p);
    for (SyncGlossary& g : s.glossary) {
      glossary_keys.push_back(glossary_key(g));
      glossary.offer(&glossary_keys.back(), &g);
    }
    // Checked after each snapshot: the index never holds much more than one document's records.
    if (limit && progress.count() + glossary.count() > *limit) throw StoreFailure::io(kInvalidSyncSnapshot);
  }
  result.progress = progress.take();
  result.glossary = glossary.take();
  return result;
}

// The indexes of `sizes` (each record's encoding and its separator) that fit `room` bytes and
// `most` records, newest first by `time`, ties in document order; a prefix of that order, so
// nothing left out is newer than what is kept.
std::vector<bool> newest_that_fit(const std::vector<size_t>& sizes, const std::vector<int64_t>& times, size_t room,
                                  size_t most) {
  std::vector<size_t> order(sizes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times[a] > times[b]; });
  std::vector<bool> kept(sizes.size(), false);
  size_t used = 0;
  for (size_t n = 0; n < order.size() && n < most; ++n) {
    if (used + sizes[order[n]] > room) break;
    used += sizes[order[n]];
    kept[order[n]] = true;
  }
  return kept;
}

template <class Record>
void keep_only(std::vector<Record>& records, const std::vector<bool>& kept) {
  size_t at = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!kept[i]) continue;
    if (at != i) records[at] = std::move(records[i]);  // never moved onto itself
    ++at;
  }
  records.resize(at);
}

}  // namespace sync_merge_detail
}  // namespace

SyncSnapshot merge_sync_snapshots(std::string device_id, std::vector<SyncSnapshot> snapshots) {
  return sync_merge_detail::merge(std::move(device_id), std::move(snapshots), kMaxSyncRecords);
}

SyncSnapshot merge_all_sync_snapshots(std::string device_id, std::vector<SyncSnapshot> snapshots) {
  return sync_merge_detail::merge(std::move(device_id), std::move(snapshots), std::nullopt);
}

SyncSnapshot fit_sync_snapshot(SyncSnapshot snapshot) {
  using namespace sync_merge_detail;
  // Every record costs its encoding and one separator; the envelope is everything else.
  std::string scratch;
  const auto measure = [&](const auto& records, auto write, std::vector<size_t>& sizes) {
    size_t total = 0;
    sizes.reserve(records.size());
    for (const auto& r : records) {
      scratch.clear();
      write(scratch, r);
      sizes.push_back(scratch.size() + 1);
      total += scratch.size() + 1;
    }
    return total;
  };
  std::vector<size_t> progress_sizes, glossary_sizes;
  const size_t progress_bytes = measure(snapshot.progress, write_sync_progress, progress_sizes);
  const size_t glossary_bytes = measure(snapshot.glossary, write_sync_glossary, glossary_sizes);
  SyncSnapshot empty;
  empty.schema_version = snapshot.schema_version;
  empty.device_id = snapshot.device_id;
  empty.exported_ms = snapshot.exported_ms;
  const size_t envelope = encode_sync_snapshot(empty).size();
  const size_t records = snapshot.progress.size() + snapshot.glossary.size();
  const size_t whole = envelope + progress_bytes + glossary_bytes - (snapshot.progress.empty() ? 0 : 1) -
                       (snapshot.glossary.empty() ? 0 : 1);
  if (records <= kMaxSyncRecords && whole <= kMaxSyncDocumentBytes) return snapshot;
  // Below, a list's separator too many is counted: what is kept fits, at most two bytes short.
  const size_t room = kMaxSyncDocumentBytes - envelope;
  if (snapshot.glossary.size() <= kMaxSyncRecords && glossary_bytes <= room) {
    std::vector<int64_t> times;
    times.reserve(snapshot.progress.size());
    for (const SyncProgress& p : snapshot.progress) times.push_back(p.updated_ms);
    keep_only(snapshot.progress, newest_that_fit(progress_sizes, times, room - glossary_bytes,
                                                 kMaxSyncRecords - snapshot.glossary.size()));
    return snapshot;
  }
  // The glossary alone does not fit: no progress record, and its oldest records are left out.
  snapshot.progress.clear();
  std::vector<int64_t> times;
  times.reserve(snapshot.glossary.size());
  for (const SyncGlossary& g : snapshot.glossary) times.push_back(glossary_time(g));
  keep_only(snapshot.glossary, newest_that_fit(glossary_sizes, times, room, kMaxSyncRecords));
  return snapshot;
}

}  // namespace zandrel::storage

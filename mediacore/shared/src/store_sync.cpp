// The store's side of sync. Files are opened, read and hashed without the connection lock; the
// statements of one step run under it. Verification of whole files is serialised by one lock for
// the process, always taken before the connection lock.
#include "zandrel/shared/store_sync.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <openssl/evp.h>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

#include "file_digest.h"
#include "platform/text.h"
#include "zandrel/shared/library_log.h"
#include "zandrel/shared/store_glossary.h"
#include "zandrel/shared/store_library.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel::storage {

namespace {
namespace store_sync_detail {

constexpr const char* kLogTarget = "zandrel::store::sync";
constexpr size_t kHashBuffer = 262144;
constexpr size_t kMaxPeerFileBytes = kMaxSyncDocumentBytes + 1;
constexpr std::string_view kFilePrefix = "zandrel-";
constexpr std::string_view kFileSuffix = ".json";

[[noreturn]] void invalid_identity() { throw StoreFailure::io(kInvalidSyncIdentity); }
[[noreturn]] void invalid_snapshot() { throw StoreFailure::io(kInvalidSyncSnapshot); }

std::mutex& hashing_lock() {
  static std::mutex lock;
  return lock;
}

using SyncFd = file_digest::OwnedFd;

std::string c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw StoreFailure::io("the path contains a NUL character");
  return std::string(path);
}

// `flags` O_RDONLY to list it, O_PATH to create and rename in it (no read permission needed).
int open_directory(std::string_view directory, int flags) {
  const std::string p = c_path(directory);
  const int fd = ::open(p.c_str(), flags | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw os_failure(errno);
  return fd;
}

// A folder's listing, entry by entry.
class SyncDir {
 public:
  explicit SyncDir(std::string_view directory) {
    const int fd = open_directory(directory, O_RDONLY);
    d_ = ::fdopendir(fd);
    if (!d_) {
      const int err = errno;
      ::close(fd);
      throw os_failure(err);
    }
  }
  ~SyncDir() { ::closedir(d_); }
  SyncDir(const SyncDir&) = delete;
  SyncDir& operator=(const SyncDir&) = delete;
  int fd() const { return ::dirfd(d_); }
  // The next entry; none at the end.
  const dirent* next() {
    errno = 0;
    const dirent* e = ::readdir(d_);
    if (!e && errno != 0) throw os_failure(errno);
    return e;
  }

 private:
  DIR* d_ = nullptr;
};

// A broken sequence counts as a control: such a text is never fit to publish.
bool has_control(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool is_utf8(std::string_view s) { return text::isValidUtf8(s); }

bool text_fits(const std::optional<std::string>& t, size_t max) { return !t || (t->size() <= max && !has_control(*t)); }

bool track_fits(const std::optional<TrackPreference>& t) {
  if (!t) return true;
  return t->title.size() <= 300 && !has_control(t->title) && text_fits(t->language, 32) && text_fits(t->codec, 64);
}

// The last-write time as the cache keeps it; only ever compared with texts made here.
std::string modified_text(const struct stat& st) {
  return "SystemTime { tv_sec: " + std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec)) +
         ", tv_nsec: " + std::to_string(static_cast<int64_t>(st.st_mtim.tv_nsec)) + " }";
}

using file_digest::Sha256Context;

// SHA-256 of exactly `size` bytes read from the start through one buffer. A file that ends early
// or goes on past `size` has changed while it was read: reading stops there, so a file that keeps
// growing cannot hold the hashing lock.
std::string hash_whole_file(int fd, uint64_t size) {
  std::vector<unsigned char> buffer(kHashBuffer, 0);
  Sha256Context d;
  if (!d.ctx || EVP_DigestInit_ex(d.ctx, EVP_sha256(), nullptr) != 1) throw StoreFailure::io("SHA-256 digest failed");
  uint64_t done = 0;
  for (;;) {
    const ssize_t r = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw os_failure(errno);
    }
    if (r == 0) break;
    done += static_cast<uint64_t>(r);
    if (done > size) invalid_identity();
    if (EVP_DigestUpdate(d.ctx, buffer.data(), static_cast<size_t>(r)) != 1) {
      throw StoreFailure::io("SHA-256 digest failed");
    }
  }
  if (done != size) invalid_identity();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(d.ctx, md, &md_len) != 1) throw StoreFailure::io("SHA-256 digest failed");
  return file_digest::lower_hex(md, md_len);
}

// The whole-file digest of a candidate, from the cache while path, size, time and fingerprint
// stay the same. Any failure leaves the file out.
std::optional<std::string> verify_file(Store& s, const std::string& path, const std::string& identity_key,
                                       std::string_view fingerprint, const SyncHooks& hooks) {
  std::lock_guard<std::mutex> hashing(hashing_lock());
  try {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // Non-blocking: a FIFO or a device named by a history row must not hang the run.
    SyncFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    const auto size = static_cast<int64_t>(before.st_size);
    const std::string modified = modified_text(before);
    std::optional<std::string> cached = s.locked([&](Connection& c) -> std::optional<std::string> {
      Statement st = c.prepare(
          "SELECT verification FROM sync_file_fingerprint WHERE path=?1 AND size=?2 AND modified=?3 AND "
          "fingerprint=?4");
      st.bind_borrowed(1, path).bind(2, size).bind_borrowed(3, modified).bind_borrowed(4, fingerprint);
      if (!st.step()) return std::nullopt;
      return st.text(0);
    });
    if (cached) return cached;
    // The same descriptor as the digest: the identity and the digest describe one file.
    if (fingerprint_open_file(fd.get(), path) != identity_key) return std::nullopt;
    if (hooks.before_hash) hooks.before_hash(path);
    std::string verification = hash_whole_file(fd.get(), static_cast<uint64_t>(size));
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0 || after.st_size != before.st_size || modified_text(after) != modified) {
      return std::nullopt;
    }
    s.locked([&](Connection& c) {
      c.prepare("INSERT OR REPLACE INTO sync_file_fingerprint VALUES(?1,?2,?3,?4,?5)")
          .bind_borrowed(1, path)
          .bind(2, size)
          .bind_borrowed(3, modified)
          .bind_borrowed(4, fingerprint)
          .bind_borrowed(5, verification)
          .run();
    });
    return verification;
  } catch (const StoreFailure&) {
    return std::nullopt;
  }
}

SyncProgress to_sync_progress(const MediaMatch& media, HistoryEntry&& row) {
  WatchProgress& p = row.progress;
  SyncProgress out;
  out.media = media;
  out.updated_ms = row.updated_ms;
  out.position_ms = p.position_ms;
  out.duration_ms = p.duration_ms;
  out.finished = p.finished;
  out.audio_track = std::move(p.audio_track);
  out.subtitle_track = std::move(p.subtitle_track);
  out.sub_delay_ms = p.sub_delay_ms;
  out.audio_delay_ms = p.audio_delay_ms;
  return out;
}

SyncGlossary glossary_from_row(const Statement& st, const GlossaryMatch& match) {
  SyncGlossary g;
  g.scope = match;
  g.source = st.text(0);
  g.target = st.text(1);
  g.enabled = st.i64(2) != 0;
  g.updated_ms = st.i64(3);
  g.deleted_ms = st.optional_i64(4);
  return g;
}

// The device id between "zandrel-" and ".json", when the name is a snapshot file's.
std::optional<std::string_view> peer_id_of(std::string_view name) {
  if (name.size() < kFilePrefix.size() + kFileSuffix.size()) return std::nullopt;
  if (name.substr(0, kFilePrefix.size()) != kFilePrefix) return std::nullopt;
  if (name.substr(name.size() - kFileSuffix.size()) != kFileSuffix) return std::nullopt;
  std::string_view id = name.substr(kFilePrefix.size(), name.size() - kFilePrefix.size() - kFileSuffix.size());
  if (!sync_device_id_is_valid(id)) return std::nullopt;
  return id;
}

// At most kMaxPeerFileBytes of a peer file, opened beneath the listed folder by its own name.
std::string read_peer_file(int dir_fd, const char* name) {
  SyncFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) throw os_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_failure(errno);
  // The entry was swapped for something else since it was listed.
  if (!S_ISREG(st.st_mode)) throw StoreFailure::io("not a regular file: " + std::string(name));
  std::string bytes;
  const auto hint = static_cast<size_t>(st.st_size < 0 ? 0 : st.st_size);
  bytes.resize(std::min(kMaxPeerFileBytes, hint + 1));
  size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (bytes.size() == kMaxPeerFileBytes) break;
      bytes.resize(std::min(kMaxPeerFileBytes, bytes.size() * 2));
    }
    const ssize_t r = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw os_failure(errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  bytes.resize(done);
  return bytes;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<own file name>.<pid>-<ms>.tmp", as write_own_snapshot names its temporary file; `own_prefix`
// is the file name and the dot.
bool is_own_temporary(std::string_view name, std::string_view own_prefix) {
  constexpr std::string_view kTmp = ".tmp";
  if (name.size() <= own_prefix.size() + kTmp.size() || name.substr(0, own_prefix.size()) != own_prefix ||
      name.substr(name.size() - kTmp.size()) != kTmp) {
    return false;
  }
  const std::string_view middle = name.substr(own_prefix.size(), name.size() - own_prefix.size() - kTmp.size());
  const size_t dash = middle.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view ms = middle.substr(dash + 1);
  if (!ms.empty() && ms[0] == '-') ms.remove_prefix(1);
  return all_digits(middle.substr(0, dash)) && all_digits(ms);
}

void write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw os_failure(errno);
    }
    done += static_cast<size_t>(w);
  }
}

SyncRunCounts apply_counts(const SyncApplyCounts& a) { return SyncRunCounts{a.progress, a.glossary, 0, 0}; }

// A match key seen through its texts: the snapshot's keys and the rows of a query are compared
// without building a key of either. Tags keep the alternatives apart.
struct MatchView {
  enum Tag : uint8_t { kLocalMedia, kServerMedia, kGlobal, kLocalEpisode, kServerEpisode, kSeries };
  Tag tag = kGlobal;
  std::array<std::string_view, 3> parts{};
  bool operator==(const MatchView&) const = default;
};

MatchView view_of(const MediaMatch& m, bool episode = false) {
  if (const auto* local = std::get_if<LocalMedia>(&m)) {
    return {episode ? MatchView::kLocalEpisode : MatchView::kLocalMedia, {local->fingerprint, local->verification, {}}};
  }
  const auto& server = std::get<ServerMedia>(m);
  return {episode ? MatchView::kServerEpisode : MatchView::kServerMedia,
          {server.kind, server.server_id, server.item_id}};
}

MatchView view_of(const GlossaryMatch& m) {
  if (const auto* episode = std::get_if<EpisodeScope>(&m)) return view_of(episode->media, true);
  if (const auto* series = std::get_if<SeriesScope>(&m)) {
    return {MatchView::kSeries, {series->kind, series->server_id, series->series_id}};
  }
  return {};
}

size_t hash_of(const MatchView& v) {
  uint64_t h = v.tag + 1;
  for (std::string_view part : v.parts) h = (h ^ std::hash<std::string_view>{}(part)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

// The distinct keys of one snapshot's records, each with a number in order of first sight. Open
// addressing over those numbers: one probe and one comparison per lookup, no node per key.
class MatchTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit MatchTable(size_t most) {
    size_t capacity = 16;
    while (capacity < 2 * most) capacity <<= 1;
    slots_.assign(capacity, Slot{});
    views_.reserve(most);
  }
  // The key's number, the key added when it is new.
  uint32_t insert(const MatchView& v) {
    const size_t h = hash_of(v);
    Slot& slot = slots_[probe(v, h)];
    if (slot.number == kNone) {
      slot = Slot{check_of(h), static_cast<uint32_t>(views_.size())};
      views_.push_back(v);
    }
    return slot.number;
  }
  uint32_t find(const MatchView& v) const { return slots_[probe(v, hash_of(v))].number; }
  size_t size() const { return views_.size(); }

 private:
  // The upper half of the hash beside the number: a key of another hash is passed over without
  // reading it.
  struct Slot {
    uint32_t check = 0;
    uint32_t number = kNone;
  };
  static uint32_t check_of(size_t h) { return static_cast<uint32_t>(static_cast<uint64_t>(h) >> 32); }

  size_t probe(const MatchView& v, size_t h) const {
    const size_t mask = slots_.size() - 1;
    const uint32_t check = check_of(h);
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.number == kNone || (slot.check == check && views_[slot.number] == v)) return at;
    }
  }
  std::vector<Slot> slots_;
  std::vector<MatchView> views_;
};

// One identity of the media index. Whether it has a progress row is known for a server
// identity from the query that lists it, and kept up to date by the run's own writes, so only
// identities that have a row are looked up again.
struct IndexedIdentity {
  std::string identity_key;
  std::string path;
  bool had_row = false;
  bool written = false;
  bool always_look = false;  // a local file, or a key that another identity shares
  uint32_t next = MatchTable::kNone;
  bool may_have_row() const { return always_look || had_row || written; }
};

// The identities per media key of the snapshot's progress records, in identity-list order.
struct MediaEntries {
  uint32_t first = MatchTable::kNone;
  uint32_t last = MatchTable::kNone;
  size_t count = 0;
};

// The media and scope indexes of one apply, keyed by what the snapshot names: identities that
// no record names are never built.
class ApplyIndex {
 public:
  explicit ApplyIndex(const SyncSnapshot& snapshot)
      : media_(snapshot.progress.size()), scopes_(snapshot.glossary.size() + 1) {
    record_media_.reserve(snapshot.progress.size());
    for (const SyncProgress& p : snapshot.progress) {
      const MatchView v = view_of(p.media);
      names_server_ = names_server_ || v.tag == MatchView::kServerMedia;
      record_media_.push_back(media_.insert(v));
    }
    media_entries_.resize(media_.size());
    identities_.reserve(snapshot.progress.size());
    if (!snapshot.glossary.empty()) {
      scope_keys_.resize(1);
      scopes_.insert(MatchView{});
      scope_keys_[0].insert("global");
      record_scope_.reserve(snapshot.glossary.size());
      for (const SyncGlossary& g : snapshot.glossary) {
        const MatchView v = view_of(g.scope);
        names_server_ = names_server_ || v.tag == MatchView::kServerEpisode || v.tag == MatchView::kSeries;
        record_scope_.push_back(scopes_.insert(v));
      }
      scope_keys_.resize(scopes_.size());
    }
  }

  // The registered server identities of list_server_sync_identities, each with whether its key
  // has a progress row; under the run's transaction. The list's order decides nothing here (a
  // media key with several identities is skipped or written alike in any order), so while its
  // limit cannot cut the list, the rows come in the order that is cheapest to read.
  void add_server_identities(Connection& c) {
    if (!names_server_) return;
    bool within_limit = false;  // the list's limit of 16384 identities
    {
      Statement count = c.prepare("SELECT count(*) FROM sync_remote_identity");
      within_limit = count.step() && count.i64(0) <= 16384;
    }
    Statement st = c.prepare(
        within_limit ? "SELECT f.identity_key,f.path,r.kind,r.server_id,r.item_id,r.series_id,r.glossary_scope,"
                       "p.rowid IS NOT NULL\n"
                       "FROM media_file f JOIN sync_remote_identity r ON r.identity_key=f.identity_key\n"
                       "LEFT JOIN watch_progress p ON p.identity_key=f.identity_key"
                     : "SELECT f.identity_key,f.path,r.kind,r.server_id,r.item_id,r.series_id,r.glossary_scope,"
                       "p.rowid IS NOT NULL\n"
                       "FROM media_file f JOIN sync_remote_identity r ON r.identity_key=f.identity_key\n"
                       "LEFT JOIN watch_progress p ON p.identity_key=f.identity_key\n"
                       "ORDER BY f.identity_key LIMIT 16384");
    while (st.step()) {
      check_row_types(st);
      const std::string_view kind = text_at(st, 2), server_id = text_at(st, 3), item = text_at(st, 4);
      const uint32_t media = media_.find(MatchView{MatchView::kServerMedia, {kind, server_id, item}});
      if (media != MatchTable::kNone) {
        add_entry(media, IndexedIdentity{std::string(text_at(st, 0)), std::string(text_at(st, 1)), st.i64(7) != 0});
      }
      if (scope_keys_.empty()) continue;
      const MatchView scope = sqlite3_column_type(st.raw(), 5) == SQLITE_TEXT
                                  ? MatchView{MatchView::kSeries, {kind, server_id, text_at(st, 5)}}
                                  : MatchView{MatchView::kServerEpisode, {kind, server_id, item}};
      const uint32_t n = scopes_.find(scope);
      if (n != MatchTable::kNone) scope_keys_[n].emplace(text_at(st, 6));
    }
  }

  // A verified local file, after every server identity.
  void add_local_identity(SyncIdentity&& id) {
    if (!scope_keys_.empty()) {
      const uint32_t n = scopes_.find(view_of(id.scope));
      if (n != MatchTable::kNone) scope_keys_[n].insert(id.glossary_scope);
    }
    const uint32_t media = media_.find(view_of(id.media));
    if (media == MatchTable::kNone) return;
    local_keys_.insert(id.identity_key);
    IndexedIdentity entry{std::move(id.identity_key), std::move(id.path)};
    entry.always_look = true;
    add_entry(media, std::move(entry));
  }

  // A key shared by a server identity and a local file may be written through either.
  void finish() {
    if (local_keys_.empty()) return;
    for (IndexedIdentity& id : identities_) id.always_look = id.always_look || local_keys_.count(id.identity_key) != 0;
  }

  const MediaEntries& media_of_record(size_t i) const { return media_entries_[record_media_[i]]; }
  IndexedIdentity& identity(uint32_t n) { return identities_[n]; }
  // The local scope keys of a glossary record's scope (empty when no identity names it).
  const std::set<std::string>& scope_keys_of_record(size_t i) const { return scope_keys_[record_scope_[i]]; }

 private:
  // Every column of a row is checked as the list reads it, in its order, so a row that it
  // refuses fails here with the same failure; the texts are then read only where needed.
  static void check_row_types(const Statement& st) {
    sqlite3_stmt* raw = st.raw();
    for (const int column : {2, 3, 4, 5, 0, 1, 6}) {
      const int type = sqlite3_column_type(raw, column);
      if (type == SQLITE_TEXT || (column == 5 && type == SQLITE_NULL)) continue;
      // Throws the column's failure.
      if (column == 5) {
        (void)st.optional_text(column);
      } else {
        (void)st.text(column);
      }
    }
  }
  static std::string_view text_at(const Statement& st, int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), column));
    return {p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st.raw(), column))};
  }

  void add_entry(uint32_t media, IndexedIdentity&& id) {
    const auto n = static_cast<uint32_t>(identities_.size());
    identities_.push_back(std::move(id));
    MediaEntries& e = media_entries_[media];
    if (e.count++ == 0) {
      e.first = n;
    } else {
      identities_[e.last].next = n;
    }
    e.last = n;
  }

  MatchTable media_;
  MatchTable scopes_;
  std::vector<uint32_t> record_media_;
  std::vector<uint32_t> record_scope_;
  std::vector<MediaEntries> media_entries_;
  std::vector<std::set<std::string>> scope_keys_;
  std::vector<IndexedIdentity> identities_;
  std::set<std::string> local_keys_;
  bool names_server_ = false;
};

// The rows that write_progress_row stores, written in document order and in statements of up
// to kRowsPerStatement rows: one statement per row costs SQLite its setup (cursors on the table,
// its indexes and the parent key) as often as a row. Rows wait only while nothing reads the
// table: the run flushes them before every lookup of a progress row and before its glossary.
class ProgressRowWriter {
 public:
  static constexpr size_t kRowsPerStatement = 64;

  explicit ProgressRowWriter(Connection& c) : c_(c) { pending_.reserve(kRowsPerStatement); }

  void add(const IndexedIdentity& id, const SyncProgress& incoming) {
    pending_.push_back(Row{&id, &incoming});
    if (pending_.size() == kRowsPerStatement) flush();
  }

  void flush() {
    if (pending_.empty()) return;
    Statement st = c_.prepare(statement(pending_.size() == kRowsPerStatement ? kRowsPerStatement : 1));
    if (pending_.size() == kRowsPerStatement) {
      for (size_t i = 0; i < pending_.size(); ++i) bind(st, static_cast<int>(10 * i), i);
      st.run();
    } else {
      for (size_t i = 0; i < pending_.size(); ++i) {
        bind(st, 0, i);
        st.run();
        st.reset();
      }
    }
    pending_.clear();
  }

 private:
  struct Row {
    const IndexedIdentity* id;
    const SyncProgress* incoming;
  };

  static const std::string& statement(size_t rows) {
    static const std::string one = text(1);
    static const std::string many = text(kRowsPerStatement);
    return rows == 1 ? one : many;
  }
  static std::string text(size_t rows) {
    std::string sql = std::string("INSERT OR REPLACE INTO watch_progress (") + kProgressColumns + ") VALUES ";
    for (size_t r = 0; r < rows; ++r) {
      if (r > 0) sql += ',';
      sql += '(';
      for (size_t p = 1; p <= 10; ++p) {
        if (p > 1) sql += ',';
        sql += '?';
        sql += std::to_string(10 * r + p);
      }
      sql += ')';
    }
    return sql;
  }

  // The columns of write_progress_row, from parameter `base` + 1 on.
  void bind(Statement& st, int base, size_t i) {
    const IndexedIdentity& id = *pending_[i].id;
    const SyncProgress& in = *pending_[i].incoming;
    st.bind_borrowed(base + 1, id.identity_key)
        .bind_borrowed(base + 2, id.path)
        .bind(base + 3, in.position_ms)
        .bind(base + 4, in.duration_ms)
        .bind(base + 5, int64_t{in.finished ? 1 : 0})
        .bind(base + 6, in.audio_track ? std::optional(write_track_preference_json(*in.audio_track)) : std::nullopt)
        .bind(base + 7,
              in.subtitle_track ? std::optional(write_track_preference_json(*in.subtitle_track)) : std::nullopt)
        .bind(base + 8, in.sub_delay_ms)
        .bind(base + 9, std::clamp<int64_t>(in.audio_delay_ms, -2000, 2000))
        .bind(base + 10, in.updated_ms);
  }

  Connection& c_;
  std::vector<Row> pending_;
};

// The fingerprints a peer snapshot names by a local match: only those files are verified.
using FingerprintFilter = std::unordered_set<std::string_view>;

FingerprintFilter peer_filter(const SyncSnapshot& peer) {
  FingerprintFilter filter;
  for (const SyncProgress& p : peer.progress) {
    if (const auto* local = std::get_if<LocalMedia>(&p.media)) filter.insert(local->fingerprint);
  }
  for (const SyncGlossary& g : peer.glossary) {
    if (const auto* episode = std::get_if<EpisodeScope>(&g.scope)) {
      if (const auto* local = std::get_if<LocalMedia>(&episode->media)) filter.insert(local->fingerprint);
    }
  }
  return filter;
}

struct LocalCandidate {
  std::string identity_key;
  std::string path;
  bool has_progress = false;
};

// The played and the scanned local files, those with progress first; under the connection lock.
std::vector<LocalCandidate> local_candidates(Connection& c) {
  std::vector<LocalCandidate> out;
  Statement st = c.prepare(
      "SELECT f.identity_key,f.path,p.updated_ms IS NOT NULL\n"
      "FROM media_file f LEFT JOIN watch_progress p ON f.identity_key=p.identity_key\n"
      "WHERE f.identity_key LIKE 'local:%'\n"
      "UNION SELECT identity_key,path,0 FROM library_item WHERE identity_key LIKE 'local:%'\n"
      "ORDER BY 3 DESC,1,2 LIMIT 32768");
  while (st.step()) out.push_back(LocalCandidate{st.text(0), st.text(1), st.i64(2) != 0});
  return out;
}

// Appends the candidates that qualify (named by the filter, or without one played or in a folder
// scope with glossary rows) and whose whole content could be verified.
void append_verified_files(Store& s, const std::vector<LocalCandidate>& candidates, const FingerprintFilter* filter,
                           const std::set<std::string>& scope_keys, const SyncHooks& hooks,
                           std::vector<SyncIdentity>& out) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const LocalCandidate& cand : candidates) {
    // LIKE lets other letter cases through.
    if (cand.identity_key.compare(0, 6, "local:") != 0) continue;
    std::optional<std::string> folder_scope = directory_scope(cand.path);
    if (!folder_scope) continue;
    if (!seen.emplace(cand.identity_key, cand.path).second) continue;
    const std::string_view fingerprint = std::string_view(cand.identity_key).substr(6);
    const bool qualifies =
        filter ? filter->count(fingerprint) != 0 : cand.has_progress || scope_keys.count(*folder_scope) != 0;
    if (!qualifies) continue;
    std::optional<std::string> verification = verify_file(s, cand.path, cand.identity_key, fingerprint, hooks);
    if (!verification) continue;
    LocalMedia media{std::string(fingerprint), std::move(*verification)};
    out.push_back(SyncIdentity{EpisodeScope{media}, cand.identity_key, cand.path, std::move(*folder_scope), media});
  }
}

// The local files of the apply's identity list; a snapshot that names no local file costs no
// query and no file access.
std::vector<SyncIdentity> local_identities_named_by(Store& s, const SyncSnapshot& snapshot, const SyncHooks& hooks) {
  std::vector<SyncIdentity> out;
  const FingerprintFilter filter = peer_filter(snapshot);
  if (filter.empty()) return out;
  const std::vector<LocalCandidate> candidates = s.locked([](Connection& c) { return local_candidates(c); });
  append_verified_files(s, candidates, &filter, {}, hooks, out);
  return out;
}

// Whether the document of a snapshot whose records all were read from documents stays within the
// size limit: the reader has already checked every other rule of the document on the same
// values, and its strings are UTF-8. The records are measured one at a time; a snapshot within
// reach of the limit is encoded whole, so the answer is always the encoder's.
void check_read_snapshot_size(const SyncSnapshot& snapshot) {
  constexpr size_t kEnvelope = 256;  // everything but the records, at the longest device id
  size_t total = kEnvelope;
  std::string record;
  record.reserve(1024);
  const auto fits = [&](auto write, const auto& r) {
    record.clear();
    write(record, r);
    total += record.size() + 1;
    return total <= kMaxSyncDocumentBytes;
  };
  for (const SyncProgress& p : snapshot.progress) {
    if (!fits(write_sync_progress, p)) {
      (void)encode_sync_snapshot(snapshot);
      return;
    }
  }
  for (const SyncGlossary& g : snapshot.glossary) {
    if (!fits(write_sync_glossary, g)) {
      (void)encode_sync_snapshot(snapshot);
      return;
    }
  }
}

// The apply past its document check, for a snapshot already known to be a valid document.
SyncApplyCounts apply_valid_snapshot(Store& s, const SyncSnapshot& snapshot, const SyncHooks& hooks) {
  std::vector<SyncIdentity> local = local_identities_named_by(s, snapshot, hooks);
  std::set<std::string> full_scopes;
  const SyncApplyCounts applied = s.locked([&](Connection& c) {
    Transaction tx(c, Transaction::Kind::Immediate);
    ApplyIndex index(snapshot);
    index.add_server_identities(c);
    for (SyncIdentity& id : local) index.add_local_identity(std::move(id));
    index.finish();
    SyncApplyCounts counts;
    {
      Statement st = c.prepare(progress_row_statement());
      ProgressRowWriter writer(c);
      for (size_t i = 0; i < snapshot.progress.size(); ++i) {
        const SyncProgress& incoming = snapshot.progress[i];
        const MediaEntries& named = index.media_of_record(i);
        if (named.count == 0) continue;
        IndexedIdentity* target = nullptr;
        std::optional<HistoryEntry> candidate_row;
        size_t candidates = 0;
        bool any_row = false;
        for (uint32_t n = named.first; n != MatchTable::kNone; n = index.identity(n).next) {
          IndexedIdentity& id = index.identity(n);
          if (!id.may_have_row()) continue;
          writer.flush();  // the row read is the one the records before left
          std::optional<HistoryEntry> row = load_progress_row(st, id.identity_key);
          if (!row) continue;
          any_row = true;
          if (row->progress.path != id.path) continue;
          ++candidates;
          target = &id;
          candidate_row = std::move(row);
        }
        if (candidates == 0) {
          // Only a single identity without any history of its own takes the record unasked.
          if (named.count != 1 || any_row) continue;
          target = &index.identity(named.first);
        } else if (candidates > 1) {
          continue;  // several local histories for one item: never overwritten by one record
        } else {
          // The local record as the export files it: under the incoming record's own key.
          SyncProgress held = to_sync_progress(incoming.media, std::move(*candidate_row));
          if (!progress_record_is_newer(incoming, held)) continue;
        }
        writer.add(*target, incoming);
        target->written = true;
        ++counts.progress;
      }
      writer.flush();
    }
    for (size_t i = 0; i < snapshot.glossary.size(); ++i) {
      const SyncGlossary& incoming = snapshot.glossary[i];
      const std::set<std::string>& scope_keys = index.scope_keys_of_record(i);
      if (const auto* episode = std::get_if<EpisodeScope>(&incoming.scope)) {
        // A local file's scope is applied only where it names one local scope.
        if (std::holds_alternative<LocalMedia>(episode->media) && scope_keys.size() != 1) continue;
      }
      for (const std::string& scope_key : scope_keys) {
        bool scope_full = false;
        if (apply_glossary_record(c, scope_key, incoming, &scope_full)) {
          ++counts.glossary;
        } else if (scope_full) {
          full_scopes.insert(scope_key);
        }
      }
    }
    tx.commit();
    return counts;
  });
  for (const std::string& scope : full_scopes) {
    library_log::log(library_log::Level::Warn, kLogTarget, "glossary scope full: new terms from sync not written",
                     {library_log::Field::text("scope", scope)});
  }
  return applied;
}

}  // namespace store_sync_detail
}  // namespace

// ---- server identities ---------------------------------------------------------------------------

void associate_sync_server(Store& s, const SyncServerRegistration& r) {
  if (!media_match_is_valid(ServerMedia{r.kind, r.server_id, r.item_id})) store_sync_detail::invalid_identity();
  if (r.local_identity.empty() || r.local_identity.size() > 2048) store_sync_detail::invalid_identity();
  const std::string_view scope = r.glossary_scope;
  if (scope.size() < 6 || scope.size() > 2048 || scope.substr(0, 6) != "media:") store_sync_detail::invalid_identity();
  size_t i = 0;
  while (i < scope.size()) {
    const UChar32 c = unicode::next_char(scope, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) store_sync_detail::invalid_identity();
  }
  if (r.series_id && !glossary_match_is_valid(SeriesScope{r.kind, r.server_id, *r.series_id}))
    store_sync_detail::invalid_identity();
  s.locked([&](Connection& c) {
    c.prepare(
         "INSERT INTO sync_remote_identity VALUES(?1,?2,?3,?4,?5,?6)\n"
         "ON CONFLICT(identity_key) DO UPDATE SET kind=excluded.kind,server_id=excluded.server_id,\n"
         "item_id=excluded.item_id,series_id=excluded.series_id,glossary_scope=excluded.glossary_scope")
        .bind(1, std::string_view(r.local_identity))
        .bind(2, std::string_view(r.kind))
        .bind(3, std::string_view(r.server_id))
        .bind(4, std::string_view(r.item_id))
        .bind(5, r.series_id)
        .bind(6, std::string_view(r.glossary_scope))
        .run();
  });
}

std::vector<SyncIdentity> list_server_sync_identities(Connection& c) {
  std::vector<SyncIdentity> out;
  Statement st = c.prepare(
      "SELECT f.identity_key,f.path,r.kind,r.server_id,r.item_id,r.series_id,r.glossary_scope\n"
      "FROM media_file f JOIN sync_remote_identity r ON r.identity_key=f.identity_key\n"
      "ORDER BY f.identity_key LIMIT 16384");
  while (st.step()) {
    SyncIdentity id;
    ServerMedia media{st.text(2), st.text(3), st.text(4)};
    if (std::optional<std::string> series = st.optional_text(5)) {
      id.scope = SeriesScope{media.kind, media.server_id, std::move(*series)};
    } else {
      id.scope = EpisodeScope{media};
    }
    id.identity_key = st.text(0);
    id.path = st.text(1);
    id.glossary_scope = st.text(6);
    id.media = std::move(media);
    out.push_back(std::move(id));
  }
  return out;
}

// ---- the sync identity list ----------------------------------------------------------------------

std::optional<std::string> directory_scope(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // empty, or the root alone
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return std::nullopt;  // a bare name
  size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  const std::string_view parent = parent_end == 0 ? path.substr(0, 1) : path.substr(0, parent_end);
  if (!store_sync_detail::is_utf8(parent)) return std::nullopt;
  return "directory:" + unicode::upper_text(parent);
}

std::string recompute_local_identity(const std::string& path) { return fingerprint_local_file(path); }

std::vector<SyncIdentity> collect_sync_identities(Store& s, const SyncSnapshot* peer, const SyncHooks& hooks) {
  using namespace store_sync_detail;
  std::optional<FingerprintFilter> filter;
  if (peer) filter = peer_filter(*peer);
  std::vector<LocalCandidate> candidates;
  std::set<std::string> scope_keys;
  std::vector<SyncIdentity> out = s.locked([&](Connection& c) {
    candidates = local_candidates(c);
    std::vector<SyncIdentity> servers = list_server_sync_identities(c);
    Statement st = c.prepare("SELECT scope_key FROM ai_glossary UNION SELECT scope_key FROM sync_glossary_deleted");
    while (st.step()) scope_keys.insert(st.text(0));
    return servers;
  });
  append_verified_files(s, candidates, filter ? &*filter : nullptr, scope_keys, hooks, out);
  return out;
}

// ---- export --------------------------------------------------------------------------------------

std::string progress_row_statement() {
  return std::string("SELECT ") + kProgressColumns + " FROM watch_progress WHERE identity_key=?1";
}

std::optional<HistoryEntry> load_progress_row(Statement& st, std::string_view identity_key) {
  st.reset();
  st.bind(1, identity_key);
  std::optional<HistoryEntry> out;
  if (st.step()) out = read_progress_row(st);
  st.reset();
  return out;
}

std::vector<SyncGlossary> export_glossary_scope(Connection& c, std::string_view scope_key, const GlossaryMatch& match) {
  Statement st = c.prepare(
      "SELECT source,target,enabled,updated_ms,NULL FROM ai_glossary WHERE scope_key=?1\n"
      "         UNION ALL SELECT source,'',0,deleted_ms,deleted_ms FROM sync_glossary_deleted WHERE scope_key=?1");
  st.bind(1, scope_key);
  std::vector<SyncGlossary> out;
  while (st.step()) out.push_back(store_sync_detail::glossary_from_row(st, match));
  return out;
}

bool sync_progress_fits_document(const SyncProgress& p) {
  return media_match_is_valid(p.media) && p.updated_ms >= 0 && p.position_ms >= 0 &&
         (!p.duration_ms || *p.duration_ms > 0) && p.audio_delay_ms >= -2000 && p.audio_delay_ms <= 2000 &&
         p.sub_delay_ms >= -60000 && p.sub_delay_ms <= 60000 && store_sync_detail::track_fits(p.audio_track) &&
         store_sync_detail::track_fits(p.subtitle_track);
}

SyncSnapshot export_sync_snapshot(Store& s, std::string device_id, const SyncHooks& hooks) {
  const std::vector<SyncIdentity> identities = collect_sync_identities(s, nullptr, hooks);
  return s.locked([&](Connection& c) {
    SyncSnapshot snapshot = new_sync_snapshot(device_id);
    std::set<std::pair<std::string, GlossaryMatch>> scopes;
    scopes.emplace("global", GlobalScope{});
    {
      Statement st = c.prepare(progress_row_statement());
      for (const SyncIdentity& id : identities) {
        std::optional<HistoryEntry> row = load_progress_row(st, id.identity_key);
        // A row at another path is exported through the entry of that path.
        if (row && row->progress.path == id.path) {
          SyncProgress p = store_sync_detail::to_sync_progress(id.media, std::move(*row));
          // A stored row that the document cannot carry is left out here, not in every export.
          if (sync_progress_fits_document(p)) snapshot.progress.push_back(std::move(p));
        }
        scopes.emplace(id.glossary_scope, id.scope);
      }
    }
    for (const auto& [scope_key, match] : scopes) {
      std::vector<SyncGlossary> records = export_glossary_scope(c, scope_key, match);
      snapshot.glossary.insert(snapshot.glossary.end(), std::make_move_iterator(records.begin()),
                               std::make_move_iterator(records.end()));
    }
    std::vector<SyncSnapshot> one;
    one.push_back(std::move(snapshot));
    // A history past what one document holds publishes its newest records; the store keeps all.
    return fit_sync_snapshot(merge_all_sync_snapshots(device_id, std::move(one)));
  });
}

// ---- apply ---------------------------------------------------------------------------------------

bool apply_glossary_record(Connection& c, std::string_view scope_key, const SyncGlossary& record, bool* scope_full) {
  const std::string source(unicode::trim(record.source));
  const std::string key = glossary_source_key(source);
  bool held = false;  // a live term of this key
  {
    Statement st = c.prepare(
        "SELECT source,target,enabled,updated_ms,NULL FROM ai_glossary WHERE scope_key=?1 AND source_key=?2\n"
        "         UNION ALL SELECT source,'',0,deleted_ms,deleted_ms FROM sync_glossary_deleted\n"
        "         WHERE scope_key=?1 AND source_key=?2");
    st.bind(1, scope_key).bind(2, std::string_view(key));
    while (st.step()) {
      const SyncGlossary local = store_sync_detail::glossary_from_row(st, record.scope);
      if (!glossary_record_is_newer(record, local)) return false;
      held = held || !local.deleted_ms;
    }
  }
  if (!record.deleted_ms && !held) {
    // A full scope takes no new term, and none of its own is removed to make room.
    Statement count = c.prepare("SELECT count(*) FROM ai_glossary WHERE scope_key=?1");
    count.bind(1, scope_key);
    if (count.step() && count.i64(0) >= static_cast<int64_t>(kGlossaryScopeLimit)) {
      if (scope_full) *scope_full = true;
      return false;
    }
  }
  if (record.deleted_ms) {
    c.prepare("DELETE FROM ai_glossary WHERE scope_key=?1 AND source_key=?2")
        .bind(1, scope_key)
        .bind(2, std::string_view(key))
        .run();
    // Replaces the tombstone the deletion trigger just wrote: the stored time is the incoming one.
    c.prepare("INSERT OR REPLACE INTO sync_glossary_deleted VALUES(?1,?2,?3,?4)")
        .bind(1, scope_key)
        .bind(2, std::string_view(key))
        .bind(3, std::string_view(source))
        .bind(4, *record.deleted_ms)
        .run();
    return true;
  }
  c.prepare(
       "INSERT INTO ai_glossary(scope_key,source_key,source,target,enabled,updated_ms)\n"
       "            VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT (scope_key,source_key) DO UPDATE SET\n"
       "            source=excluded.source,target=excluded.target,enabled=excluded.enabled,updated_ms=excluded."
       "updated_ms")
      .bind(1, scope_key)
      .bind(2, std::string_view(key))
      .bind(3, std::string_view(source))
      .bind(4, std::string_view(record.target))
      .bind(5, int64_t{record.enabled ? 1 : 0})
      .bind(6, record.updated_ms)
      .run();
  return true;
}

SyncApplyCounts apply_sync_snapshot(Store& s, const SyncSnapshot& snapshot, const SyncHooks& hooks) {
  // Checks every record against the document's rules before anything is looked up.
  (void)encode_sync_snapshot(snapshot);
  return store_sync_detail::apply_valid_snapshot(s, snapshot, hooks);
}

// ---- the shared folder ---------------------------------------------------------------------------

std::string sync_file_name(std::string_view device_id) {
  std::string out;
  out.reserve(store_sync_detail::kFilePrefix.size() + device_id.size() + store_sync_detail::kFileSuffix.size());
  out += store_sync_detail::kFilePrefix;
  out += device_id;
  out += store_sync_detail::kFileSuffix;
  return out;
}

std::vector<SyncSnapshot> read_peer_snapshots(std::string_view directory, std::string_view device_id) {
  store_sync_detail::SyncDir dir(directory);
  struct Listed {
    struct timespec modified;
    std::string name;
    std::string id;
  };
  std::vector<Listed> listed;
  while (const dirent* e = dir.next()) {
    const std::string_view name(e->d_name);
    const std::optional<std::string_view> id = store_sync_detail::peer_id_of(name);
    if (!id || *id == device_id) continue;
    // Judged by the entry itself: a link named like a peer is never followed.
    struct stat st {};
    if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw os_failure(errno);
    if (!S_ISREG(st.st_mode)) continue;
    listed.push_back(Listed{st.st_mtim, std::string(name), std::string(*id)});
  }
  // Nothing removes a device's file: past the limit the devices seen last are read, the others
  // never opened.
  const auto newer = [](const Listed& a, const Listed& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.name < b.name;
  };
  if (listed.size() > kMaxSyncPeers) {
    std::partial_sort(listed.begin(), listed.begin() + kMaxSyncPeers, listed.end(), newer);
    library_log::log(library_log::Level::Warn, store_sync_detail::kLogTarget,
                     "sync folder holds more device files than are read; the oldest are skipped",
                     {library_log::Field::integer("skipped", listed.size() - kMaxSyncPeers)});
    listed.resize(kMaxSyncPeers);
  }
  std::vector<SyncSnapshot> out;
  out.reserve(listed.size());
  for (const Listed& peer : listed) {
    SyncSnapshot snapshot = parse_sync_snapshot(store_sync_detail::read_peer_file(dir.fd(), peer.name.c_str()));
    if (snapshot.device_id != peer.id) store_sync_detail::invalid_snapshot();
    out.push_back(std::move(snapshot));
  }
  return out;
}

void remove_own_leftovers(std::string_view directory, std::string_view device_id, int64_t now_ms) {
  store_sync_detail::SyncDir dir(directory);
  const std::string own = sync_file_name(device_id) + ".";
  while (const dirent* e = dir.next()) {
    if (!store_sync_detail::is_own_temporary(e->d_name, own)) continue;
    struct stat st {};
    if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t modified_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    // A run of this device under way now writes its file within far less than an hour.
    if (now_ms - modified_ms > kSyncLeftoverAgeMs) ::unlinkat(dir.fd(), e->d_name, 0);
  }
}

void write_own_snapshot(std::string_view directory, const SyncSnapshot& snapshot) {
  const std::string bytes = encode_sync_snapshot(snapshot);
  const std::string name = sync_file_name(snapshot.device_id);
  const std::string temp = name + "." + std::to_string(static_cast<uint32_t>(::getpid())) + "-" +
                           std::to_string(snapshot.exported_ms) + ".tmp";
  store_sync_detail::SyncFd dir(store_sync_detail::open_directory(directory, O_PATH));
  store_sync_detail::SyncFd file(
      ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (file.get() < 0) throw os_failure(errno);
  try {
    store_sync_detail::write_all(file.get(), bytes);
    if (::fsync(file.get()) != 0) throw os_failure(errno);
    if (const int err = file.close()) throw os_failure(err);
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) throw os_failure(errno);
  } catch (const StoreFailure&) {
    ::unlinkat(dir.get(), temp.c_str(), 0);  // a failure here leaves only a name no reader takes
    throw;
  }
}

SyncRunCounts sync_folder(Store& s, std::string_view directory, std::string device_id, const SyncHooks& hooks) {
  std::vector<SyncSnapshot> peers = read_peer_snapshots(directory, device_id);
  // Never published, so not bounded as one document: each record was checked by its own peer's.
  const SyncSnapshot merged = merge_all_sync_snapshots(device_id, std::move(peers));
  // Published from the store only, as it stood before this run's apply.
  const SyncSnapshot own = export_sync_snapshot(s, device_id, hooks);
  write_own_snapshot(directory, own);
  try {
    remove_own_leftovers(directory, device_id, wall_clock_ms());
  } catch (const StoreFailure&) {
    // Tidying only: what an interrupted run left waits for the next run.
  }
  SyncRunCounts counts = store_sync_detail::apply_counts(store_sync_detail::apply_valid_snapshot(s, merged, hooks));
  counts.published_progress = own.progress.size();
  counts.published_glossary = own.glossary.size();
  return counts;
}

SyncRunCounts merge_sync(Store& s, std::string_view payload) {
  const SyncSnapshot snapshot = parse_sync_snapshot(payload);
  // Read just now: every rule but the size of its own encoding holds already.
  store_sync_detail::check_read_snapshot_size(snapshot);
  return store_sync_detail::apply_counts(store_sync_detail::apply_valid_snapshot(s, snapshot, {}));
}

SyncRunCounts complete_sync(Store& s, std::string_view peers, std::string_view published) {
  const SyncSnapshot sent = parse_sync_snapshot(published);
  SyncRunCounts counts = merge_sync(s, peers);
  counts.published_progress = sent.progress.size();
  counts.published_glossary = sent.glossary.size();
  return counts;
}

}  // namespace zandrel::storage

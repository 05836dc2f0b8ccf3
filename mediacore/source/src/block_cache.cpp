#include "zandrel/source/block_cache.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <openssl/evp.h>
#include <set>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "saturating.h"
#include "zandrel/shared/io_runtime.h"

namespace zandrel {

namespace fs = std::filesystem;

namespace {

// A block's bytes: the first `length` bytes of a buffer of `capacity` bytes.
struct BlockBytes {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  bool fresh = false;  // a new mapping whose pages are not faulted in yet
  const uint8_t* data() const { return bytes; }
  size_t size() const { return length; }
};
using Block = std::shared_ptr<const BlockBytes>;
using WritableBlock = std::shared_ptr<BlockBytes>;

// Every block buffer of a store, counted against its memory budget. Full-size buffers are kept
// for reuse while they fit the budget, so a long read neither allocates nor faults pages in per
// block; they are mapped on their own, so the ones given up leave the process at once instead of
// staying with the allocator.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // One idle buffer is kept whatever the budget: a reader going block after block through a
  // store without a memory tier reuses it instead of mapping and faulting in a new one each time.
  BufferPool(size_t full, uint64_t budget) : full_(full), budget_(std::max<uint64_t>(budget, full)) {}
  ~BufferPool() {
    for (auto* p : idle_) release(p, full_);
  }

  // A buffer of `len` bytes (len <= the block size), not cleared; it comes back when the last
  // holder of the block lets go.
  WritableBlock take(size_t len) {
    uint8_t* p = nullptr;
    bool fresh = false;
    std::vector<uint8_t*> surplus;
    {
      std::lock_guard lock(m_);
      held_ += len;
      if (len == full_ && !idle_.empty()) {
        p = idle_.back();
        idle_.pop_back();
      }
      while (!idle_.empty() && held_ + idle_.size() * full_ > budget_) {
        surplus.push_back(idle_.back());
        idle_.pop_back();
      }
    }
    for (auto* s : surplus) release(s, full_);
    if (!p) {
      fresh = len == full_;
      try {
        p = allocate(len);
      } catch (...) {
        std::lock_guard lock(m_);
        held_ -= len;
        throw;
      }
    }
    auto self = shared_from_this();
    return WritableBlock(new BlockBytes{p, 0, len, fresh}, [self](BlockBytes* b) {
      self->give_back(b->bytes, b->capacity);
      delete b;
    });
  }

  // Faults the pages of a new buffer in on the calling thread (a reader or the read-ahead, never
  // the I/O thread that may copy the body straight into it), and outside the store's lock.
  void fault_in(BlockBytes& b) const {
    if (!b.fresh) return;
    b.fresh = false;
    ::madvise(b.bytes, mapped_length(b.capacity), MADV_POPULATE_WRITE);  // a failure only costs the faults later
  }

  // Bytes of the buffers handed out and not yet back.
  uint64_t held() const {
    std::lock_guard lock(m_);
    return held_;
  }
  // Those and the idle ones: what the store's blocks occupy.
  uint64_t bytes() const {
    std::lock_guard lock(m_);
    return held_ + idle_.size() * full_;
  }

 private:
  void give_back(uint8_t* p, size_t cap) {
    bool keep = false;
    {
      std::lock_guard lock(m_);
      held_ -= cap;
      keep = cap == full_ && held_ + (idle_.size() + 1) * full_ <= budget_;
      if (keep) idle_.push_back(p);
    }
    if (!keep) release(p, cap);
  }
  // Buffers of huge-page size or more start on a huge-page boundary and ask for huge pages:
  // the first use of a fresh buffer then takes a few page faults instead of one per page.
  uint8_t* allocate(size_t len) const {
    if (len != full_) return static_cast<uint8_t*>(::operator new(std::max<size_t>(len, 1)));
    constexpr uintptr_t kHuge = 2u << 20;
    const size_t mapped = mapped_length(len);
    const size_t span = len >= kHuge ? mapped + kHuge : mapped;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto at = reinterpret_cast<uintptr_t>(raw);
    if (span != mapped) {
      uintptr_t start = (at + kHuge - 1) & ~(kHuge - 1);
      if (start != at) ::munmap(raw, start - at);
      if (size_t tail = at + span - (start + mapped)) ::munmap(reinterpret_cast<void*>(start + mapped), tail);
      at = start;
      ::madvise(reinterpret_cast<void*>(at), mapped, MADV_HUGEPAGE);
    }
    return reinterpret_cast<uint8_t*>(at);
  }
  static size_t mapped_length(size_t len) {
    static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (len + page - 1) / page * page;
  }
  void release(uint8_t* p, size_t cap) const {
    if (cap != full_) {
      ::operator delete(p);
    } else {
      ::munmap(p, mapped_length(cap));
    }
  }

  const size_t full_;
  const uint64_t budget_;
  mutable std::mutex m_;
  std::vector<uint8_t*> idle_;
  uint64_t held_ = 0;
};

std::atomic<uint64_t> g_counter{0};

struct BlockKey {
  std::string identity;
  uint64_t index = 0;
  bool operator<(const BlockKey& o) const { return std::tie(identity, index) < std::tie(o.identity, o.index); }
  bool operator==(const BlockKey& o) const { return index == o.index && identity == o.identity; }
};

bool same_settings(const SourceCacheConfig& a, const SourceCacheConfig& b) {
  if (a.max_disk_bytes != b.max_disk_bytes || a.max_memory_bytes != b.max_memory_bytes ||
      a.block_size_bytes != b.block_size_bytes || a.prefetch_blocks != b.prefetch_blocks)
    return false;
  if (a.directory.has_value() != b.directory.has_value()) return false;
  return !a.directory || fs::path(*a.directory) == fs::path(*b.directory);
}

bool lower_ext_is_block(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "block";
}

// Regular files of the folder that the disk tier counts as its own.
struct DiskFile {
  fs::path path;
  std::string stem;
  uint64_t size = 0;
  fs::file_time_type written;
};
std::optional<std::vector<DiskFile>> list_tier(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<DiskFile> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto& e = *it;
    std::string name = e.path().filename().string();
    if (name.rfind("zandrel-", 0) != 0 || !lower_ext_is_block(name)) continue;
    std::error_code sec;
    if (!e.is_regular_file(sec) || e.is_symlink(sec)) continue;  // folders and links stay alone
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    DiskFile f;
    f.path = e.path();
    f.stem = name.substr(0, name.rfind('.'));
    f.size = static_cast<uint64_t>(st.st_size);
    f.written = e.last_write_time(sec);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

class BlockStore {
 public:
  explicit BlockStore(SourceCacheConfig c)
      : settings(std::move(c)),
        pool(std::make_shared<BufferPool>(settings.block_size_bytes, settings.max_memory_bytes)) {}
  const SourceCacheConfig settings;
  const std::shared_ptr<BufferPool> pool;
  std::mutex m;
  std::map<BlockKey, Block> memory;
  std::deque<BlockKey> recency;
  std::set<BlockKey> in_flight;
  uint64_t memory_bytes = 0;
  std::condition_variable block_arrived;
  std::mutex disk_m;

  void touch(const BlockKey& k) {
    auto it = std::find(recency.begin(), recency.end(), k);
    if (it != recency.end()) recency.erase(it);
    recency.push_back(k);
  }
  bool disk_tier() const { return settings.directory && settings.max_disk_bytes != 0; }

  void evict_front() {
    BlockKey front = recency.front();
    recency.pop_front();
    auto f = memory.find(front);
    if (f != memory.end()) {
      memory_bytes -= f->second->size();
      memory.erase(f);
    }
  }

  // Under the store lock, before a fetch of `wanted` bytes that the memory tier will keep: the
  // least recently used blocks make room first, so the memory tier and the blocks being fetched
  // stay within the budget together.
  WritableBlock take_buffer(uint64_t wanted) {
    if (wanted <= settings.max_memory_bytes)
      while (pool->held() + wanted > settings.max_memory_bytes && !recency.empty()) evict_front();
    return pool->take(static_cast<size_t>(wanted));
  }
};

namespace {

std::shared_ptr<BlockStore> find_store(const SourceCacheConfig& c) {
  static std::mutex m;
  static std::vector<std::pair<SourceCacheConfig, std::weak_ptr<BlockStore>>> registry;
  std::lock_guard lock(m);
  std::erase_if(registry, [](const auto& e) { return e.second.expired(); });
  for (auto& [settings, weak] : registry) {
    if (same_settings(settings, c))
      if (auto s = weak.lock()) return s;
  }
  auto s = std::make_shared<BlockStore>(c);
  registry.emplace_back(c, s);
  return s;
}

}  // namespace

namespace {

SourceError spill_error(const std::string& what, int err) {
  auto ec = std::error_code(err, std::generic_category());
  return SourceError::io_error(ec,
                               "cannot keep a source without Range support on disk (" + what + "): " + ec.message());
}

}  // namespace

// The bytes of a source that cannot seek, kept in an unnamed file of the cache's folder as the
// source is read from its start: reads anywhere up to the limit are served, backwards from the
// file and forwards by reading on. The file goes with its descriptor; nothing stays on disk.
class DiskSpill {
 public:
  DiskSpill(std::string dir, uint64_t limit) : dir_(std::move(dir)), limit_(limit) {}
  ~DiskSpill() {
    if (int fd = fd_.load(); fd >= 0) ::close(fd);
  }
  DiskSpill(const DiskSpill&) = delete;
  DiskSpill& operator=(const DiskSpill&) = delete;

  uint64_t kept() const { return kept_.load(std::memory_order_acquire); }

  SourceResult<size_t> read(ByteSource& inner, uint64_t off, uint8_t* dst, size_t len, const CancelToken& own,
                            const CancelToken& token) {
    // What is kept already is read without waiting for a reader that goes on.
    auto first = from_file(off, dst, len);
    if (!first.ok()) return first;
    size_t done = first.value();
    if (done == len || (ended_.load() && add_sat(off, done) >= kept())) return done;
    if (!fill_.lock(own, token)) return SourceError::cancelled();
    CancellableUnlock unlock{fill_};
    while (done < len) {
      const uint64_t pos = add_sat(off, done);
      const uint64_t kept = kept_.load();
      if (pos < kept) {  // another reader got further meanwhile
        auto r = from_file(pos, dst + done, len - done);
        if (!r.ok()) return r;
        done += r.value();
        continue;
      }
      if (ended_.load()) break;
      if (kept >= limit_) {
        // The file is full (the source did not tell its size): reading on goes on, but what
        // went by unkept cannot be read again.
        if (pos < stream_at_) return SourceError::text(kSpillPastLimit);
        auto r = inner.read_at_with_token(pos, dst + done, len - done, token);
        if (!r.ok()) return r;
        if (r.value() > len - done) return SourceError::text("byte reader returned too much data");
        if (r.value() == 0) break;
        stream_at_ = pos + r.value();
        done += r.value();
        continue;
      }
      // Bytes before the wanted ones are kept on the way; the wanted ones come straight into
      // the caller's buffer and are kept from there.
      const bool wanted = pos == kept;
      if (!wanted && scratch_.empty()) scratch_.resize(kScratch);
      uint8_t* into = wanted ? dst + done : scratch_.data();
      const uint64_t room = wanted ? len - done : std::min<uint64_t>(kScratch, pos - kept);
      const auto ask = static_cast<size_t>(std::min(room, limit_ - kept));
      auto r = inner.read_at_with_token(kept, into, ask, token);
      if (!r.ok()) return r;
      if (r.value() > ask) return SourceError::text("byte reader returned too much data");
      if (r.value() == 0) {
        // A sized source that ends early may do better on the next read; only a source of
        // unknown size ends where it stops.
        if (!inner.size()) ended_ = true;
        break;
      }
      if (auto err = keep(kept, into, r.value())) return *err;
      if (wanted) done += r.value();
    }
    return done;
  }

 private:
  static constexpr size_t kScratch = 1 << 20;

  // Reads [off, off + len) as far as it is kept.
  SourceResult<size_t> from_file(uint64_t off, uint8_t* dst, size_t len) const {
    const uint64_t kept = this->kept();
    if (off >= kept) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, kept - off));
    const int fd = fd_.load();
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return spill_error("read", errno);
      if (r == 0) return spill_error("read", EIO);  // the file is never shorter than what is kept
      got += static_cast<size_t>(r);
    }
    return got;
  }

  // Under the fill lock: appends the bytes at `at` (= what is kept so far).
  std::optional<SourceError> keep(uint64_t at, const uint8_t* bytes, size_t n) {
    if (fd_.load() < 0) {
      std::error_code ec;
      fs::create_directories(dir_, ec);
      int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        // A file system without unnamed files: a named one, unlinked at once.
        fs::path p =
            fs::path(dir_) / (std::to_string(::getpid()) + "." + std::to_string(g_counter.fetch_add(1)) + ".spill");
        fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return spill_error("open", errno);
        ::unlink(p.c_str());
      }
      fd_.store(fd);
    }
    size_t put = 0;
    while (put < n) {
      ssize_t r = ::pwrite(fd_.load(), bytes + put, n - put, static_cast<off_t>(at + put));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return spill_error("write", r < 0 ? errno : EIO);
      put += static_cast<size_t>(r);
    }
    kept_.store(at + n, std::memory_order_release);
    stream_at_ = at + n;
    return std::nullopt;
  }

  const std::string dir_;
  const uint64_t limit_;
  CancellableLock fill_;     // one reader reads the source on at a time
  std::atomic<int> fd_{-1};  // set before anything is kept
  std::atomic<uint64_t> kept_{0};
  std::atomic<bool> ended_{false};  // the source ends where the kept bytes end
  uint64_t stream_at_ = 0;          // under fill_: the source's next byte
  std::vector<uint8_t> scratch_;    // under fill_
};

struct BlockCacheShared : std::enable_shared_from_this<BlockCacheShared> {
  std::string identity;
  SharedSource inner;
  std::shared_ptr<BlockStore> store;
  CancelToken cancel_token;
  std::shared_ptr<HttpSource> transport;
  std::atomic<uint64_t> hits{0}, misses{0}, pending_reads{0};
  std::mutex rate_m;
  std::chrono::steady_clock::time_point sample_time = std::chrono::steady_clock::now();
  uint64_t sample_bytes = 0;
  uint64_t rate = 0;
  bool persistent = false;
  // Set for a source that cannot seek, when the disk tier can hold all of it (or it does not
  // tell its size): the cache is then seekable over it.
  std::unique_ptr<DiskSpill> spill;
  std::atomic<bool> prefetch_running{false};
  // Guards the start and end of a read-ahead job, so that a waiter cannot miss its end, and what
  // the running job goes on with.
  std::mutex prefetch_m;
  std::condition_variable prefetch_over;
  uint64_t prefetch_last = 0;           // the last block of the running job's list
  std::vector<uint64_t> prefetch_next;  // a reader's list that goes on from it

  void end_prefetch() {
    {
      std::lock_guard lock(prefetch_m);
      prefetch_running = false;
      prefetch_next.clear();
    }
    prefetch_over.notify_all();
  }

  // What the job that ran `list` does next: the list of the reader that went on meanwhile, or
  // nothing (the job ends).
  std::vector<uint64_t> next_prefetch() {
    std::vector<uint64_t> list;
    {
      std::lock_guard lock(prefetch_m);
      if (!cancel_token.is_cancelled()) list.swap(prefetch_next);
      if (!list.empty()) {
        prefetch_last = list.back();
        return list;
      }
      prefetch_running = false;
    }
    prefetch_over.notify_all();
    return list;
  }

  uint64_t bs() const { return store->settings.block_size_bytes; }
  bool seekable() const { return spill || inner->is_seekable(); }

  fs::path block_path(uint64_t i) const { return fs::path(*store->settings.directory) / block_file_name(identity, i); }

  // Reads into `buf`, whose capacity is `wanted`.
  bool read_disk_block(uint64_t i, bool exact, uint64_t wanted, BlockBytes& buf) {
    if (!store->disk_tier()) return false;
    std::lock_guard lock(store->disk_m);
    fs::path p = block_path(i);
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool out = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      auto len = static_cast<uint64_t>(st.st_size);
      if (len <= bs() && len <= buf.capacity && (!exact || len == wanted)) {
        size_t got = 0;
        while (got < len) {
          ssize_t n = ::pread(fd, buf.bytes + got, len - got, static_cast<off_t>(got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (got == len) {
          buf.length = len;
          out = true;
          ::futimens(fd, nullptr);  // eviction goes by last-write time: a read counts as use
        }
      }
    }
    ::close(fd);
    return out;
  }

  void write_disk_block(uint64_t i, const Block& block) {
    if (!store->disk_tier() || store->settings.max_disk_bytes < block->size()) return;
    std::lock_guard lock(store->disk_m);
    fs::path dir(*store->settings.directory);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return;
    fs::path tmp = dir / (std::to_string(::getpid()) + "." + std::to_string(g_counter.fetch_add(1)) + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t put = 0;
    bool ok = true;
    while (put < block->size()) {
      ssize_t n = ::write(fd, block->data() + put, block->size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      put += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(tmp.c_str(), block_path(i).c_str()) != 0) {
      ::unlink(tmp.c_str());
      return;
    }
    auto files = list_tier(dir);
    if (!files) return;
    uint64_t total = 0;
    for (auto& f : *files) total += f.size;
    std::stable_sort(files->begin(), files->end(),
                     [](const DiskFile& a, const DiskFile& b) { return a.written < b.written; });
    for (auto& f : *files) {
      if (total <= store->settings.max_disk_bytes) break;
      if (::unlink(f.path.c_str()) == 0) total -= f.size;
    }
  }

  enum class Mode { Reader, Prefetch };

  SourceResult<Block> fetch_block(uint64_t i, const CancelToken& token, Mode mode) {
    const uint64_t b = bs();
    if (i > UINT64_MAX / b) return SourceError::out_of_range(i);
    const uint64_t start = i * b;
    auto size = inner->size();
    uint64_t wanted = b;
    if (size) wanted = start >= *size ? 0 : std::min<uint64_t>(b, *size - start);
    if (wanted == 0) return Block(std::make_shared<BlockBytes>());
    BlockKey key{identity, i};
    bool counted_pending = false;
    struct PendingOff {
      std::atomic<uint64_t>& c;
      bool& on;
      ~PendingOff() {
        if (on) c.fetch_sub(1);
      }
    } pending_off{pending_reads, counted_pending};
    WritableBlock buf;
    {
      std::unique_lock lock(store->m);
      for (;;) {
        if (token.is_cancelled() || cancel_token.is_cancelled()) return SourceError::cancelled();
        auto it = store->memory.find(key);
        if (it != store->memory.end()) {
          if (mode == Mode::Reader) hits.fetch_add(1);
          store->touch(key);
          return it->second;
        }
        if (mode == Mode::Reader && !counted_pending) {
          pending_reads.fetch_add(1);
          counted_pending = true;
        }
        if (store->in_flight.insert(key).second) break;
        store->block_arrived.wait_for(lock, std::chrono::milliseconds(20));
      }
      buf = store->take_buffer(wanted);
    }
    store->pool->fault_in(*buf);
    std::optional<Block> block;
    std::optional<SourceError> error;
    if (persistent && read_disk_block(i, size.has_value(), wanted, *buf)) {
      if (mode == Mode::Reader) hits.fetch_add(1);
      block = buf;
    }
    bool whole = true;
    if (!block) {
      if (mode == Mode::Reader) misses.fetch_add(1);
      // Only buf[0, sum) is ever seen: a reused buffer needs no clearing.
      uint64_t sum = 0;
      while (sum < wanted) {
        const auto n = static_cast<size_t>(wanted - sum);
        auto r = spill ? spill->read(*inner, start + sum, buf->bytes + sum, n, cancel_token, token)
                       : inner->read_at_with_token(start + sum, buf->bytes + sum, n, token);
        if (!r.ok()) {
          error = r.error();
          break;
        }
        if (r.value() == 0) break;
        if (r.value() > wanted - sum) {
          error = SourceError::text("byte reader returned too much data");
          break;
        }
        sum += r.value();
      }
      if (!error) {
        buf->length = static_cast<size_t>(sum);
        block = buf;
        // A sized source whose block came back short is not stored anywhere: a later read
        // would take the false end for the real one.
        whole = !size || sum == wanted;
        if (persistent && whole) write_disk_block(i, *block);
      }
    }
    buf.reset();  // a failed fetch gives its buffer back before waiters retry
    std::lock_guard lock(store->m);
    store->in_flight.erase(key);
    if (block && whole && (*block)->size() <= store->settings.max_memory_bytes) {
      auto it = store->memory.find(key);
      if (it != store->memory.end()) store->memory_bytes -= it->second->size();
      store->memory[key] = *block;
      store->memory_bytes += (*block)->size();
      store->touch(key);
      while (store->memory_bytes > store->settings.max_memory_bytes && !store->recency.empty()) store->evict_front();
    }
    store->block_arrived.notify_all();
    if (error) return *error;
    return *block;
  }

  // Starts a job fetching `list` (ascending) unless one runs. A reader that goes on into or just
  // past the running job's list has its list fetched by that job when it is done: a forward read
  // keeps one job busy, with no pause between the job's end and the next read's new job, while
  // lists elsewhere are dropped as before.
  void schedule_prefetch(std::vector<uint64_t> list) {
    if (list.empty()) return;
    {
      std::lock_guard lock(prefetch_m);
      if (prefetch_running) {
        if (list.front() <= add_sat(prefetch_last, 1) && list.back() > prefetch_last) prefetch_next = std::move(list);
        return;
      }
      prefetch_running = true;
      prefetch_last = list.back();
    }
    auto rt = shared_io_runtime();
    if (!std::holds_alternative<IoRuntime*>(rt)) {
      end_prefetch();
      return;
    }
    auto self = shared_from_this();
    std::get<IoRuntime*>(rt)->spawn_blocking([self, list = std::move(list)]() mutable {
      while (!list.empty()) {
        for (uint64_t i : list) {
          if (self->cancel_token.is_cancelled()) break;
          (void)self->fetch_block(i, self->cancel_token, Mode::Prefetch);
        }
        list = self->next_prefetch();
      }
    });
  }
};

struct BlockCache::Related {
  std::mutex open_m;
  std::mutex table_m;
  std::map<std::string, std::shared_ptr<BlockCache>> table;
  std::deque<std::string> recency;
  std::atomic<uint64_t> evicted_network_bytes{0};
  std::atomic<uint64_t> opens{0};
};

SourceCacheConfig normalize_cache_config(SourceCacheConfig c) {
  c.block_size_bytes = std::clamp<uint32_t>(c.block_size_bytes, 262144, 8388608);
  c.prefetch_blocks = std::min<uint32_t>(c.prefetch_blocks, 16);
  return c;
}

std::string cache_identity(uint32_t block_size, const std::string& base) {
  std::string text = std::to_string(block_size) + ":" + base;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

bool mp4_index_after_media(const uint8_t* p, size_t n) {
  const auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
           static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
  };
  size_t at = 0;
  for (int box = 0; box < 16 && at + 8 <= n; ++box) {
    uint64_t size = be32(at);
    const std::string_view type(reinterpret_cast<const char*>(p + at + 4), 4);
    if (box == 0 && type != "ftyp") return false;
    if (type == "mdat") return true;
    if (type == "moov" || type == "moof") return false;
    if (size == 1) {
      if (at + 16 > n) return false;
      size = static_cast<uint64_t>(be32(at + 8)) << 32 | be32(at + 12);
    }
    if (size < 8 || size > n - at) return false;  // to the end, or past what was read
    at += static_cast<size_t>(size);
  }
  return false;
}

namespace {

std::string forward_only_refusal(std::optional<uint64_t> size) {
  return "the server does not support Range requests, and this MP4 keeps its index after its media data: it "
         "plays only with a disk cache (cache directory and disk limit) of at least " +
         (size ? std::to_string(*size) + " bytes, the file's size" : std::string("the file's size"));
}

}  // namespace

std::string block_file_name(const std::string& identity, uint64_t index) {
  return "zandrel-" + identity + "-" + std::to_string(index) + ".block";
}

std::shared_ptr<BlockCache> new_block_cache(SharedSource inner, std::shared_ptr<HttpSource> transport,
                                            std::optional<std::string> cache_key, const SourceCacheConfig& settings,
                                            bool playlist, bool mounted_file) {
  SourceCacheConfig c = normalize_cache_config(settings);
  auto sh = std::make_shared<BlockCacheShared>();
  std::string base = cache_key ? *cache_key : std::to_string(::getpid()) + ":" + std::to_string(g_counter.fetch_add(1));
  sh->identity = cache_identity(c.block_size_bytes, base);
  sh->store = find_store(c);
  auto own = inner->cancel_token();
  sh->cancel_token = own ? *own : CancelToken();
  sh->inner = std::move(inner);
  sh->transport = std::move(transport);
  sh->persistent = cache_key.has_value();
  if (!playlist && !mounted_file && !sh->inner->is_seekable() && c.directory && c.max_disk_bytes != 0) {
    auto n = sh->inner->size();
    if (!n || *n <= c.max_disk_bytes) sh->spill = std::make_unique<DiskSpill>(*c.directory, c.max_disk_bytes);
  }
  auto cache = std::shared_ptr<BlockCache>(new BlockCache());
  cache->sh_ = sh;
  cache->cache_key_ = std::move(cache_key);
  cache->playlist_ = playlist;
  cache->mounted_file_ = mounted_file;
  cache->related_ = std::make_unique<BlockCache::Related>();
  if (!playlist && !mounted_file && sh->inner->is_seekable()) {
    auto n = sh->inner->size();
    if (n && *n > 0) {
      uint64_t last = (*n - 1) / sh->bs();
      if (last == 0) {
        sh->schedule_prefetch({0});
      } else {
        sh->schedule_prefetch({0, last});
      }
    }
  }
  return cache;
}

BlockCache::~BlockCache() = default;

const std::string& BlockCache::identity() const { return sh_->identity; }
const SourceCacheConfig& BlockCache::settings() const { return sh_->store->settings; }
bool BlockCache::prefetch_running() const { return sh_->prefetch_running.load(); }
bool BlockCache::wait_prefetch_over(std::chrono::milliseconds limit) const {
  std::unique_lock lock(sh_->prefetch_m);
  return sh_->prefetch_over.wait_for(lock, limit, [&] { return !sh_->prefetch_running.load(); });
}
uint64_t BlockCache::store_memory_bytes() const {
  std::lock_guard lock(sh_->store->m);
  return sh_->store->memory_bytes;
}

uint64_t BlockCache::store_buffer_bytes() const { return sh_->store->pool->bytes(); }

SourceResult<size_t> BlockCache::read_at(uint64_t offset, uint8_t* dst, size_t len) {
  return read_at_with_token(offset, dst, len, sh_->cancel_token);
}

SourceResult<size_t> BlockCache::read_at_with_token(uint64_t offset, uint8_t* dst, size_t len,
                                                    const CancelToken& token) {
  if (sh_->cancel_token.is_cancelled() || token.is_cancelled()) return SourceError::cancelled();
  if (len == 0) return size_t{0};
  const uint64_t bs = sh_->bs();
  size_t copied = 0;
  for (;;) {
    uint64_t pos = add_sat(offset, copied);
    uint64_t i = pos / bs, within = pos % bs;
    auto b = sh_->fetch_block(i, token, BlockCacheShared::Mode::Reader);
    if (!b.ok()) return b.error();
    const auto& block = *b.value();
    // A file wholly in its first block is all there, index included.
    if (i == 0 && !playlist_ && !mounted_file_ && !sh_->seekable() &&
        mp4_index_after_media(block.data(), block.size())) {
      const std::optional<uint64_t> whole = sh_->inner->size();
      if (!whole || *whole > block.size()) return SourceError::text(forward_only_refusal(whole));
    }
    if (within >= block.size()) break;
    size_t n = static_cast<size_t>(std::min<uint64_t>(len - copied, block.size() - within));
    std::memcpy(dst + copied, block.data() + within, n);
    copied += n;
    if (copied >= len) break;
  }
  if (copied > 0 && sh_->seekable() && !playlist_) {
    uint64_t next = add_sat((offset + copied - 1) / bs, 1);
    auto size = sh_->inner->size();
    std::vector<uint64_t> list;
    if (size) {
      uint64_t count = *size / bs + (*size % bs ? 1 : 0);
      uint64_t end = std::min(add_sat(next, sh_->store->settings.prefetch_blocks), count);
      for (uint64_t k = next; k < end; ++k) list.push_back(k);
    }
    sh_->schedule_prefetch(std::move(list));
  }
  return copied;
}

std::optional<CancelToken> BlockCache::cancel_token() { return sh_->cancel_token.clone(); }
std::optional<uint64_t> BlockCache::size() { return sh_->inner->size(); }
bool BlockCache::is_seekable() { return sh_->seekable(); }
void BlockCache::cancel() {
  sh_->cancel_token.cancel();
  sh_->inner->cancel();
}
void BlockCache::interrupt() { sh_->inner->interrupt(); }

std::optional<CacheStats> BlockCache::cache_stats() {
  if (mounted_file_) return std::nullopt;
  CacheStats st;
  uint64_t network = sh_->transport ? sh_->transport->network_bytes() : 0;
  uint64_t pending = sh_->pending_reads.load();
  if (playlist_) {
    std::lock_guard lock(related_->table_m);
    network = add_sat(network, related_->evicted_network_bytes.load());
    pending = add_sat(pending, related_->opens.load());
    for (auto& [url, c] : related_->table) {
      if (c->sh_->transport) network = add_sat(network, c->sh_->transport->network_bytes());
      pending = add_sat(pending, c->sh_->pending_reads.load());
    }
  }
  st.network_bytes = network;
  std::lock_guard rate_lock(sh_->rate_m);
  auto now = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - sh_->sample_time).count();
  if (elapsed >= 250) {
    unsigned __int128 delta = network > sh_->sample_bytes ? network - sh_->sample_bytes : 0;
    unsigned __int128 r = delta * 1000 / static_cast<unsigned __int128>(elapsed);
    sh_->rate = r > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(r);
    sh_->sample_time = now;
    sh_->sample_bytes = network;
  }
  st.download_bytes_per_sec = sh_->rate;
  if (!playlist_) {
    st.size = sh_->inner->size();
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    {
      std::lock_guard lock(sh_->store->m);
      for (auto it = sh_->store->memory.lower_bound(BlockKey{sh_->identity, 0});
           it != sh_->store->memory.end() && it->first.identity == sh_->identity; ++it)
        pairs.emplace_back(it->first.index, it->second->size());
    }
    if (sh_->persistent && sh_->store->settings.directory) {
      std::string prefix = "zandrel-" + sh_->identity + "-";
      if (auto files = list_tier(*sh_->store->settings.directory)) {
        for (auto& f : *files) {
          if (f.stem.rfind(prefix, 0) != 0) continue;
          std::string num = f.stem.substr(prefix.size());
          if (!num.empty() && num[0] == '+') num.erase(0, 1);
          if (num.empty() || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
          errno = 0;
          char* end = nullptr;
          unsigned long long v = std::strtoull(num.c_str(), &end, 10);
          if (errno == ERANGE) continue;
          pairs.emplace_back(static_cast<uint64_t>(v), f.size);
        }
      }
    }
    std::sort(pairs.begin(), pairs.end());
    const uint64_t bs = sh_->bs();
    if (sh_->spill && sh_->spill->kept() > 0) st.cached_ranges.emplace_back(0, sh_->spill->kept());
    for (auto& [index, length] : pairs) {
      if (index > UINT64_MAX / bs) continue;
      uint64_t start = index * bs;
      uint64_t end = add_sat(start, length);
      if (st.size) end = std::min(end, *st.size);
      if (start >= end) continue;
      if (!st.cached_ranges.empty() && st.cached_ranges.back().second >= start) {
        st.cached_ranges.back().second = std::max(st.cached_ranges.back().second, end);
      } else {
        st.cached_ranges.emplace_back(start, end);
      }
    }
  }
  uint64_t h = sh_->hits.load(), m = sh_->misses.load();
  st.cache_hit_ratio = static_cast<double>(h) / static_cast<double>(std::max<uint64_t>(add_sat(h, m), 1));
  st.pending_reads = pending;
  return st;
}

// ---- related resources of an HLS playlist -----------------------------------------------------

std::optional<std::string> BlockCache::hls_playlist_url() {
  if (!playlist_ || !sh_->transport) return std::nullopt;
  return sh_->transport->effective_url().href();
}

SourceResult<SharedSource> BlockCache::open_related(const std::string& url, const CancelToken& token) {
  if (!playlist_ || token.is_cancelled() || sh_->cancel_token.is_cancelled()) return SourceError::cancelled();
  if (!sh_->transport) return SourceError::text("no HTTP manifest transport");
  std::lock_guard open_lock(related_->open_m);
  if (token.is_cancelled()) return SourceError::cancelled();
  {
    std::lock_guard lock(related_->table_m);
    auto it = related_->table.find(url);
    if (it != related_->table.end()) {
      auto r = std::find(related_->recency.begin(), related_->recency.end(), url);
      if (r != related_->recency.end()) related_->recency.erase(r);
      related_->recency.push_back(url);
      return SharedSource(it->second);
    }
  }
  related_->opens.fetch_add(1);
  struct OpensOff {
    std::atomic<uint64_t>& c;
    ~OpensOff() { c.fetch_sub(1); }
  } off{related_->opens};
  std::optional<std::string> key;
  if (cache_key_) key = *cache_key_ + "\n" + url;
  auto opened = open_manifest_resource(*sh_->transport, url, key, sh_->cancel_token.child(), token);
  if (!opened.ok()) return opened.error();
  auto source = opened.value();
  auto cache = new_block_cache(source, source, key, sh_->store->settings, false, false);
  std::lock_guard lock(related_->table_m);
  related_->table[url] = cache;
  auto r = std::find(related_->recency.begin(), related_->recency.end(), url);
  if (r != related_->recency.end()) related_->recency.erase(r);
  related_->recency.push_back(url);
  if (related_->table.size() > 64) {
    std::string front = related_->recency.front();
    related_->recency.pop_front();
    auto it = related_->table.find(front);
    if (it != related_->table.end()) {
      if (it->second->sh_->transport)
        related_->evicted_network_bytes.fetch_add(it->second->sh_->transport->network_bytes());
      related_->table.erase(it);
    }
  }
  return SharedSource(cache);
}

}  // namespace zandrel

#include "zandrel/source/block_cache.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

#include "common/temp_dir.h"
#include "test_support.h"

using namespace zandrel;
using testing_support::TempDir;

namespace {

constexpr uint64_t kBs = 262144;

// An in-memory source that records its reads; a closed gate holds reads until opened.
class FakeSource final : public ByteSource {
 public:
  explicit FakeSource(std::string data, bool sized = true, bool seekable = true)
      : data_(std::move(data)), sized_(sized), seekable_(seekable) {}
  SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) override {
    return read_at_with_token(offset, dst, len, token_);
  }
  SourceResult<size_t> read_at_with_token(uint64_t offset, uint8_t* dst, size_t len, const CancelToken& t) override {
    std::unique_lock lock(m_);
    reads_.push_back(offset);
    cv_.notify_all();
    auto wake = [this] {
      std::lock_guard l(m_);
      cv_.notify_all();
    };
    lock.unlock();
    auto r1 = t.on_cancel(wake);
    auto r2 = token_.on_cancel(wake);
    lock.lock();
    cv_.wait(lock, [&] {
      bool held = !open_ || (held_block_ && offset / kBs == *held_block_);
      return !held || t.is_cancelled() || token_.is_cancelled();
    });
    if (t.is_cancelled() || token_.is_cancelled()) {
      lock.unlock();
      return SourceError::cancelled();
    }
    if (short_reads_ > 0 && offset == 0) {
      --short_reads_;
      return size_t{0};  // ends early: a false end of the source
    }
    if (too_much_) return len + 1;
    if (offset >= data_.size()) return size_t{0};
    size_t n = std::min<size_t>(len, data_.size() - offset);
    n = std::min<size_t>(n, 100000);  // short counts are not errors
    std::memcpy(dst, data_.data() + offset, n);
    return n;
  }
  std::optional<CancelToken> cancel_token() override { return token_; }
  std::optional<uint64_t> size() override { return sized_ ? std::optional<uint64_t>(data_.size()) : std::nullopt; }
  bool is_seekable() override { return seekable_; }
  void cancel() override { token_.cancel(); }

  void gate(bool open) {
    std::lock_guard l(m_);
    open_ = open;
    held_block_.reset();
    cv_.notify_all();
  }
  // Holds the reads of one block only.
  void hold_block(uint64_t i) {
    std::lock_guard l(m_);
    held_block_ = i;
  }
  // Reads that started at block starts, as block indices.
  std::multiset<uint64_t> blocks_read() {
    std::lock_guard l(m_);
    std::multiset<uint64_t> out;
    for (auto o : reads_)
      if (o % kBs == 0) out.insert(o / kBs);
    return out;
  }
  bool wait_block_read(uint64_t block, size_t times = 1) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] {
      return static_cast<size_t>(std::count(reads_.begin(), reads_.end(), block * kBs)) >= times;
    });
  }
  size_t reads() {
    std::lock_guard l(m_);
    return reads_.size();
  }
  void set_short_reads(int n) {
    std::lock_guard l(m_);
    short_reads_ = n;
  }
  void set_too_much(bool b) { too_much_ = b; }

 private:
  std::string data_;
  bool sized_, seekable_;
  CancelToken token_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<uint64_t> reads_;
  bool open_ = true;
  std::optional<uint64_t> held_block_;
  int short_reads_ = 0;
  std::atomic<bool> too_much_{false};
};

SourceCacheConfig memory_only(uint64_t memory = 64 << 20, uint32_t prefetch = 0) {
  SourceCacheConfig c;
  c.max_memory_bytes = memory;
  c.block_size_bytes = kBs;
  c.prefetch_blocks = prefetch;
  return c;
}

std::string read_all(ByteSource& s, uint64_t off, size_t len) {
  std::string out(len, '\0');
  auto r = s.read_at(off, reinterpret_cast<uint8_t*>(out.data()), len);
  if (!r.ok()) return "error: " + source_error_text(r.error());
  out.resize(r.value());
  return out;
}

// Waits until the cache's read-ahead job is over (its last fetch is in the store by then).
void settle(BlockCache& c) {
  // A failure bound only: a loaded machine may take a while to run the job's last fetch.
  ASSERT_TRUE(c.wait_prefetch_over(std::chrono::seconds(30)));
}

TEST(BlockCacheTest, SettingsAreNormalised) {
  struct Case {
    uint32_t block, prefetch, want_block, want_prefetch;
  };
  for (auto c : {Case{0, 0, 262144, 0}, Case{100000, 4, 262144, 4}, Case{16777216, 100, 8388608, 16},
                 Case{1048576, 16, 1048576, 16}}) {
    SourceCacheConfig cfg;
    cfg.block_size_bytes = c.block;
    cfg.prefetch_blocks = c.prefetch;
    auto n = normalize_cache_config(cfg);
    EXPECT_EQ(n.block_size_bytes, c.want_block) << c.block;
    EXPECT_EQ(n.prefetch_blocks, c.want_prefetch) << c.prefetch;
  }
  auto cache = new_block_cache(std::make_shared<FakeSource>("x", false), nullptr, std::nullopt,
                               SourceCacheConfig{std::nullopt, 0, 1000, 5, 99}, false, false);
  EXPECT_EQ(cache->settings().block_size_bytes, 262144u);
  EXPECT_EQ(cache->settings().prefetch_blocks, 16u);
  auto twin = new_block_cache(std::make_shared<FakeSource>("x", false), nullptr, std::nullopt,
                              SourceCacheConfig{std::nullopt, 0, 1000, 5, 99}, false, false);
  EXPECT_EQ(cache->identity().size(), 64u);
  EXPECT_NE(cache->identity(), twin->identity()) << "without a key every cache is its own";
  EXPECT_EQ(cache_identity(262144, "key"), cache_identity(262144, "key"));
  EXPECT_NE(cache_identity(262144, "key"), cache_identity(524288, "key"));
}

TEST(BlockCacheTest, CachesWithEqualSettingsShareBlocksAndReadsEndAtTheSize) {
  const std::string data = pattern(3 * kBs + 500);
  auto a_src = std::make_shared<FakeSource>(data, true, false);
  auto b_src = std::make_shared<FakeSource>(data, true, false);
  auto cfg = memory_only(64 << 20);
  cfg.max_disk_bytes = 11;  // a field of its own: this store is the test's alone
  auto a = new_block_cache(a_src, nullptr, "asset", cfg, false, false);
  auto b = new_block_cache(b_src, nullptr, "asset", cfg, false, false);
  EXPECT_EQ(read_all(*a, 100, 1000), data.substr(100, 1000));
  EXPECT_EQ(read_all(*b, 100, 1000), data.substr(100, 1000));
  EXPECT_EQ(b_src->reads(), 0u) << "the same key and block size: a memory hit for the other cache";
  EXPECT_EQ(b->cache_stats()->cache_hit_ratio, 1.0);
  EXPECT_EQ(read_all(*a, 3 * kBs + 400, 1000), data.substr(3 * kBs + 400)) << "the last block is shorter";
  EXPECT_EQ(read_all(*a, data.size(), 10), "");
  EXPECT_EQ(read_all(*a, 5, 0), "");
  auto other = cfg;
  other.prefetch_blocks = 1;
  auto c_src = std::make_shared<FakeSource>(data, true, false);
  auto c = new_block_cache(c_src, nullptr, "asset", other, false, false);
  EXPECT_EQ(read_all(*c, 100, 10), data.substr(100, 10));
  EXPECT_EQ(c_src->blocks_read(), (std::multiset<uint64_t>{0})) << "other settings, another store";
}

TEST(BlockCacheTest, OneFetchPerBlockWhileOthersWait) {
  const std::string data = pattern(2 * kBs);
  auto src = std::make_shared<FakeSource>(data, true, false);
  auto cache = new_block_cache(src, nullptr, std::nullopt, memory_only(), false, false);
  src->gate(false);
  auto first = std::async(std::launch::async, [&] { return read_all(*cache, 10, 100); });
  ASSERT_TRUE(src->wait_block_read(0));
  auto second = std::async(std::launch::async, [&] { return read_all(*cache, 20, 100); });
  for (int i = 0; i < 20000 && cache->cache_stats()->pending_reads < 2; ++i) std::this_thread::yield();
  EXPECT_EQ(cache->cache_stats()->pending_reads, 2u);
  src->gate(true);
  EXPECT_EQ(first.get(), data.substr(10, 100));
  EXPECT_EQ(second.get(), data.substr(20, 100));
  EXPECT_EQ(src->blocks_read(), (std::multiset<uint64_t>{0})) << "one wrapped read for both";
}

TEST(BlockCacheTest, WithNoMemoryBudgetEveryReadGoesToTheSource) {
  const std::string data = pattern(kBs);
  auto src = std::make_shared<FakeSource>(data, true, false);
  auto cache = new_block_cache(src, nullptr, std::nullopt, memory_only(0), false, false);
  EXPECT_EQ(read_all(*cache, 0, 10), data.substr(0, 10));
  EXPECT_EQ(read_all(*cache, 0, 10), data.substr(0, 10));
  EXPECT_EQ(src->blocks_read().count(0), 2u);
  EXPECT_EQ(cache->store_memory_bytes(), 0u);
}

// A source that ended early inside a sized block must not leave a false end behind.
TEST(BlockCacheTest, AShortBlockOfASizedSourceIsKeptNowhere) {
  TempDir dir;
  const std::string data = pattern(2 * kBs);
  auto src = std::make_shared<FakeSource>(data, true, false);
  auto cfg = memory_only();
  cfg.directory = dir.path().string();
  cfg.max_disk_bytes = 100 << 20;
  auto cache = new_block_cache(src, nullptr, "short", cfg, false, false);
  src->set_short_reads(1);
  EXPECT_EQ(read_all(*cache, 0, 100), "") << "the reader sees what the source gave";
  EXPECT_EQ(read_all(*cache, 0, 100), data.substr(0, 100)) << "the next read asks the source again";
  EXPECT_EQ(src->blocks_read().count(0), 2u);
  src->set_too_much(true);
  EXPECT_EQ(read_all(*cache, kBs, 10), "error: byte reader returned too much data");
}

TEST(BlockCacheTest, TheDiskTierKeepsKeyedBlocksAndEvictsTheOldest) {
  TempDir dir;
  const std::string data = pattern(4 * kBs);
  auto cfg = memory_only(0);
  cfg.directory = (dir.path() / "blocks").string();
  cfg.max_disk_bytes = 2 * kBs;
  // No key: nothing on disk, even with a folder and a budget.
  auto anon =
      new_block_cache(std::make_shared<FakeSource>(data, true, false), nullptr, std::nullopt, cfg, false, false);
  EXPECT_EQ(read_all(*anon, 0, 10), data.substr(0, 10));
  EXPECT_FALSE(std::filesystem::exists(cfg.directory.value()));

  auto src = std::make_shared<FakeSource>(data, true, false);
  auto cache = new_block_cache(src, nullptr, "movie", cfg, false, false);
  const std::string id = cache_identity(kBs, "movie");
  auto file = [&](uint64_t i) { return std::filesystem::path(*cfg.directory) / block_file_name(id, i); };
  EXPECT_EQ(read_all(*cache, 0, 10), data.substr(0, 10));
  ASSERT_TRUE(std::filesystem::exists(file(0)));
  EXPECT_EQ(std::filesystem::file_size(file(0)), kBs);
  EXPECT_EQ(read_all(*cache, kBs, 10), data.substr(kBs, 10));
  // Block 0 is older; reading block 2 overruns the budget and removes it.
  std::filesystem::last_write_time(file(0), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(read_all(*cache, 2 * kBs, 10), data.substr(2 * kBs, 10));
  EXPECT_FALSE(std::filesystem::exists(file(0)));
  EXPECT_TRUE(std::filesystem::exists(file(1)));
  EXPECT_TRUE(std::filesystem::exists(file(2)));
  // A later load finds blocks 1 and 2 on disk; the stats see them merged.
  auto again_src = std::make_shared<FakeSource>(data, true, false);
  auto again = new_block_cache(again_src, nullptr, "movie", cfg, false, false);
  EXPECT_EQ(read_all(*again, kBs + 5, 2 * kBs - 10), data.substr(kBs + 5, 2 * kBs - 10));
  EXPECT_EQ(again_src->reads(), 0u);
  auto st = again->cache_stats();
  ASSERT_EQ(st->cached_ranges.size(), 1u);
  EXPECT_EQ(st->cached_ranges[0], std::make_pair(kBs, 3 * kBs));
  // A file of the wrong length is ignored and replaced; a link in its place is not followed.
  { std::ofstream(file(1), std::ios::trunc) << "short"; }
  EXPECT_EQ(read_all(*again, kBs, 10), data.substr(kBs, 10));
  EXPECT_EQ(std::filesystem::file_size(file(1)), kBs);
  std::filesystem::remove(file(2));
  std::ofstream(dir.path() / "target") << std::string(kBs, 'Z');
  std::filesystem::create_symlink(dir.path() / "target", file(2));
  EXPECT_EQ(read_all(*again, 2 * kBs, 10), data.substr(2 * kBs, 10));
}

TEST(BlockCacheTest, WarmUpAndReadAheadRunOneJobAtATime) {
  const std::string data = pattern(10 * kBs);
  auto src = std::make_shared<FakeSource>(data);
  src->hold_block(0);
  auto cache = new_block_cache(src, nullptr, std::nullopt, memory_only(64 << 20, 4), false, false);
  ASSERT_TRUE(src->wait_block_read(0)) << "the warm-up starts with the head";
  EXPECT_TRUE(cache->prefetch_running());
  // A read-ahead asked for while the warm-up runs is dropped, not queued.
  EXPECT_EQ(read_all(*cache, 5 * kBs, 10), data.substr(5 * kBs, 10));
  src->gate(true);
  settle(*cache);
  EXPECT_EQ(src->blocks_read(), (std::multiset<uint64_t>{0, 5, 9})) << "head, tail and the reader's block";
  EXPECT_EQ(read_all(*cache, 0, 10), data.substr(0, 10));
  for (uint64_t b : {1, 2, 3, 4}) ASSERT_TRUE(src->wait_block_read(b));
  settle(*cache);
  EXPECT_EQ(src->blocks_read(), (std::multiset<uint64_t>{0, 1, 2, 3, 4, 5, 9}));
  auto st = cache->cache_stats();
  // Blocks 0 to 5 merge into one range, block 9 stands alone.
  EXPECT_EQ(st->cached_ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 6 * kBs}, {9 * kBs, 10 * kBs}}));
  // Unknown size: no warm-up and no read-ahead.
  auto unsized = std::make_shared<FakeSource>(data, false, true);
  auto u = new_block_cache(unsized, nullptr, std::nullopt, memory_only(64 << 20, 4), false, false);
  EXPECT_EQ(read_all(*u, 0, 10), data.substr(0, 10));
  settle(*u);
  EXPECT_EQ(unsized->blocks_read(), (std::multiset<uint64_t>{0}));
}

// A reader going forward while the read-ahead job runs has its list fetched by that job when it
// is done, with no read of its own to start it; a list elsewhere is still dropped.
TEST(BlockCacheTest, AForwardReaderKeepsTheRunningReadAheadJobGoing) {
  const std::string data = pattern(12 * kBs);
  auto src = std::make_shared<FakeSource>(data);
  auto cache = new_block_cache(src, nullptr, std::nullopt, memory_only(64 << 20, 2), false, false);
  settle(*cache);
  src->hold_block(2);
  EXPECT_EQ(read_all(*cache, 0, 10), data.substr(0, 10));  // the job: blocks 1 and 2
  ASSERT_TRUE(src->wait_block_read(2));
  EXPECT_EQ(read_all(*cache, kBs, 10), data.substr(kBs, 10));          // goes on: 2 and 3
  EXPECT_EQ(read_all(*cache, 8 * kBs, 10), data.substr(8 * kBs, 10));  // elsewhere: 9 and 10
  src->gate(true);
  ASSERT_TRUE(src->wait_block_read(3)) << "the job went on with the forward reader's list";
  settle(*cache);
  EXPECT_EQ(src->blocks_read(), (std::multiset<uint64_t>{0, 1, 2, 3, 8, 11}));
}

// Block buffers count against the memory budget while they are fetched, not only once they
// are in the memory tier: room is made first, and buffers beyond the budget are not kept idle
// but one, which a store without a memory tier reuses block after block.
TEST(BlockCacheTest, BlocksBeingFetchedStayWithinTheMemoryBudget) {
  struct Case {
    uint64_t budget_blocks;
    uint64_t memory_during, buffers_during, buffers_after;  // in blocks
  };
  const std::string data = pattern(4 * kBs);
  for (auto c : {Case{2, 1, 2, 2}, Case{0, 0, 1, 1}}) {
    SCOPED_TRACE(c.budget_blocks);
    auto cfg = memory_only(c.budget_blocks * kBs);
    cfg.max_disk_bytes = 13;  // a store of this test's own
    auto src = std::make_shared<FakeSource>(data, true, false);
    auto cache = new_block_cache(src, nullptr, std::nullopt, cfg, false, false);
    EXPECT_EQ(read_all(*cache, 0, 10), data.substr(0, 10));
    EXPECT_EQ(read_all(*cache, kBs, 10), data.substr(kBs, 10));
    EXPECT_EQ(cache->store_memory_bytes(), std::min<uint64_t>(c.budget_blocks, 2) * kBs);
    src->hold_block(2);
    auto pending = std::async(std::launch::async, [&] { return read_all(*cache, 2 * kBs, 10); });
    ASSERT_TRUE(src->wait_block_read(2));
    EXPECT_EQ(cache->store_memory_bytes(), c.memory_during * kBs) << "the oldest block made room";
    EXPECT_EQ(cache->store_buffer_bytes(), c.buffers_during * kBs);
    src->gate(true);
    EXPECT_EQ(pending.get(), data.substr(2 * kBs, 10));
    EXPECT_EQ(cache->store_buffer_bytes(), c.buffers_after * kBs);
    EXPECT_LE(cache->store_memory_bytes(), c.budget_blocks * kBs);
  }
  // The tier keeps the most recent blocks: 1 and 2, not 0.
  auto cfg = memory_only(2 * kBs);
  cfg.max_disk_bytes = 13;
  auto src = std::make_shared<FakeSource>(data, true, false);
  auto cache = new_block_cache(src, nullptr, std::nullopt, cfg, false, false);
  for (uint64_t b : {0, 1, 2, 1, 2, 0}) EXPECT_EQ(read_all(*cache, b * kBs, 10), data.substr(b * kBs, 10));
  EXPECT_EQ(src->blocks_read(), (std::multiset<uint64_t>{0, 0, 1, 2}));
}

// A fetch that ends in an error gives its buffer back: the next fetch of the store reuses it.
TEST(BlockCacheTest, ACancelledFetchGivesItsBufferBack) {
  const std::string data = pattern(2 * kBs);
  auto cfg = memory_only(4 * kBs);
  cfg.max_disk_bytes = 17;
  auto src = std::make_shared<FakeSource>(data, true, false);
  auto cache = new_block_cache(src, nullptr, std::nullopt, cfg, false, false);
  auto twin_src = std::make_shared<FakeSource>(data, true, false);
  auto twin = new_block_cache(twin_src, nullptr, std::nullopt, cfg, false, false);
  src->gate(false);
  auto cancelled = std::async(std::launch::async, [&] { return read_all(*cache, 0, 10); });
  ASSERT_TRUE(src->wait_block_read(0));
  EXPECT_EQ(cache->store_buffer_bytes(), kBs);
  cache->cancel();
  EXPECT_EQ(cancelled.get(), "error: source read cancelled");
  EXPECT_EQ(twin->store_memory_bytes(), 0u);
  EXPECT_EQ(read_all(*twin, kBs, 10), data.substr(kBs, 10));
  EXPECT_EQ(twin->store_buffer_bytes(), kBs) << "the idle buffer was taken again";
  EXPECT_EQ(twin->store_memory_bytes(), kBs);
}

TEST(BlockCacheTest, CancelEndsEveryWaiterAndTeardownWithAJobPendingIsSafe) {
  const std::string data = pattern(4 * kBs);
  auto src = std::make_shared<FakeSource>(data, true, false);
  auto cache = new_block_cache(src, nullptr, std::nullopt, memory_only(), false, false);
  src->gate(false);
  auto a = std::async(std::launch::async, [&] { return read_all(*cache, 0, 10); });
  ASSERT_TRUE(src->wait_block_read(0));
  auto b = std::async(std::launch::async, [&] { return read_all(*cache, 5, 10); });
  for (int i = 0; i < 20000 && cache->cache_stats()->pending_reads < 2; ++i) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  cache->cancel();
  EXPECT_EQ(a.get(), "error: source read cancelled");
  EXPECT_EQ(b.get(), "error: source read cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(read_all(*cache, 0, 1), "error: source read cancelled");

  // A warm-up job still waiting on its source outlives the cache it came from.
  auto held = std::make_shared<FakeSource>(data);
  held->gate(false);
  auto doomed = new_block_cache(held, nullptr, std::nullopt, memory_only(), false, false);
  ASSERT_TRUE(held->wait_block_read(0));
  doomed.reset();
  held->gate(true);
  ASSERT_TRUE(held->wait_block_read(3));
}

}  // namespace

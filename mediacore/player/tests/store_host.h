#pragma once
// The host's side of the media store exports for tests: the library loaded with dlopen, buffers
// copied in and released through the exports, call statuses that free their error buffers.

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "common/temp_dir.h"
#include "host_buffers.h"
#include "player_harness.h"
#include "store_harness.h"
#include "store_types.h"

namespace store_host {

using zandrel::ffi::Bytes;

inline zandrel::harness::Library& lib() {
  static zandrel::harness::Library l(ZANDREL_MEDIACORE_LIBRARY);
  return l;
}
inline zandrel::harness::PlayerApi& player() {
  static zandrel::harness::PlayerApi a(lib());
  return a;
}
inline zandrel::harness::StoreApi& api() {
  static zandrel::harness::StoreApi a(lib());
  return a;
}

inline constexpr host_buffers::ToBuf<&player> to_buf{};
inline constexpr host_buffers::ValueBuf<&player> value_buf{};
inline constexpr host_buffers::Take<&player> take{};
inline constexpr host_buffers::TakeText<&player> take_text{};
template <class T>
inline constexpr host_buffers::TakeValue<&player, T> take_value{};

struct Status : host_buffers::Status<&player> {
  // The message of a StoreError (status 1), checked to be in its wire form.
  std::string store_error() {
    EXPECT_EQ(st.code, 1);
    auto e = zandrel::ffi::decode<zandrel::store::StoreError>(error());
    return std::get<zandrel::store::StoreError::Storage>(e.value).message;
  }
};

inline uint64_t open_store(const std::filesystem::path& p) {
  Status st;
  uint64_t h = api().hostbind_player_fn_constructor_mediastore_open(to_buf(p.string()), &st);
  EXPECT_EQ(st.code(), 0) << st.message();
  return h;
}
inline uint64_t clone(uint64_t h) {
  Status st;
  uint64_t c = api().hostbind_player_fn_clone_mediastore(h, &st);
  EXPECT_EQ(st.code(), 0);
  return c;
}
inline void release(uint64_t h) {
  Status st;
  api().hostbind_player_fn_free_mediastore(h, &st);
  EXPECT_EQ(st.code(), 0);
}

inline zandrel::store::WatchProgressRecord record(const std::string& key, int64_t position = 60000) {
  zandrel::store::WatchProgressRecord r;
  r.identity_key = key;
  r.path = "/media/" + key + ".mkv";
  r.position_ms = position;
  return r;
}

// A store opened on a fresh file for each test, released after it; every call clones a
// reference, as a host's binding does.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open_store(db_); }
  void TearDown() override {
    if (store_) release(store_);
  }
  uint64_t call() { return clone(store_); }

  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "media.db";
  uint64_t store_ = 0;
};

}  // namespace store_host

#pragma once
// The host's side of the media store exports for tests: the library loaded with dlopen, buffers
// copied in and released through the exports, call statuses that free their error buffers.

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "common/temp_dir.h"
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

inline HostbindBuffer to_buf(const Bytes& b) {
  HostbindCallStatus st{0, {0, 0, nullptr}};
  HostbindForeignBytes fb{static_cast<int32_t>(b.size()), b.data()};
  HostbindBuffer out = player().ffi_player_hostbind_buffer_from_bytes(fb, &st);
  EXPECT_EQ(st.code, 0);
  return out;
}
inline HostbindBuffer to_buf(const std::string& s) { return to_buf(Bytes(s.begin(), s.end())); }
template <class T>
HostbindBuffer value_buf(const T& v) {
  return to_buf(zandrel::ffi::encode(v));
}

inline Bytes take(HostbindBuffer b) {
  Bytes out(b.data, b.data + b.len);
  HostbindCallStatus st{0, {0, 0, nullptr}};
  player().ffi_player_hostbind_buffer_free(b, &st);
  EXPECT_EQ(st.code, 0);
  return out;
}
inline std::string take_text(HostbindBuffer b) {
  Bytes v = take(b);
  return std::string(v.begin(), v.end());
}
template <class T>
T take_value(HostbindBuffer b) {
  return zandrel::ffi::decode<T>(take(b));
}

struct Status {
  HostbindCallStatus st{0, {0, 0, nullptr}};
  HostbindCallStatus* operator&() { return &st; }
  int code() const { return st.code; }
  Bytes error() {
    Bytes b = take(st.error_buf);
    st.error_buf = {0, 0, nullptr};
    return b;
  }
  std::string message() {
    Bytes b = error();
    return std::string(b.begin(), b.end());
  }
  // The message of a StoreError (status 1), checked to be in its wire form.
  std::string store_error() {
    EXPECT_EQ(st.code, 1);
    auto e = zandrel::ffi::decode<zandrel::store::StoreError>(error());
    return std::get<zandrel::store::StoreError::Storage>(e.value).message;
  }
  ~Status() {
    if (st.error_buf.data) take(st.error_buf);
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

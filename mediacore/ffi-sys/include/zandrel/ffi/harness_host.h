#pragma once
// The host's side of a family's exports for tests: buffers copied in and taken back out through
// the family's own buffer exports, call statuses that release their error buffers, and futures
// waited for. Each test program defines `buffer_exports()` for the family it drives.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <utility>

#include "zandrel/ffi/abi.h"
#include "zandrel/ffi/wire.h"

namespace zandrel::harness::host {

using zandrel::ffi::Bytes;

// The buffer exports of the family under test; each test program defines it.
struct BufferExports {
  HostbindBuffer (*from_bytes)(HostbindForeignBytes, HostbindCallStatus*);
  void (*free)(HostbindBuffer, HostbindCallStatus*);
};
// Declared inline: the family header a test program includes defines it.
inline BufferExports buffer_exports();

inline HostbindBuffer to_buf(const Bytes& b) {
  HostbindCallStatus st{0, {0, 0, nullptr}};
  HostbindForeignBytes fb{static_cast<int32_t>(b.size()), b.data()};
  HostbindBuffer out = buffer_exports().from_bytes(fb, &st);
  EXPECT_EQ(st.code, 0);
  return out;
}
// A text argument: its bytes as they are.
inline HostbindBuffer to_buf(const std::string& s) { return to_buf(Bytes(s.begin(), s.end())); }
// Any other value in its wire form (a byte buffer argument is its length, then its bytes).
template <class T>
HostbindBuffer value_buf(const T& v) {
  return to_buf(zandrel::ffi::encode(v));
}
inline HostbindBuffer bytes_buf(const std::string& s) { return value_buf(Bytes(s.begin(), s.end())); }

inline Bytes take(HostbindBuffer b) {
  Bytes out(b.data, b.data + b.len);
  HostbindCallStatus st{0, {0, 0, nullptr}};
  buffer_exports().free(b, &st);
  EXPECT_EQ(st.code, 0);
  return out;
}
inline std::string take_text(HostbindBuffer b) {
  const Bytes v = take(b);
  return std::string(v.begin(), v.end());
}
inline std::string take_bytes_text(HostbindBuffer b) {
  const Bytes v = zandrel::ffi::decode<Bytes>(take(b));
  return std::string(v.begin(), v.end());
}

// A call status that releases its error buffer.
struct Status {
  HostbindCallStatus st{0, {0, 0, nullptr}};
  Status() = default;
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  HostbindCallStatus* operator&() { return &st; }
  Bytes error() { return take(std::exchange(st.error_buf, HostbindBuffer{0, 0, nullptr})); }
  // The text of an internal failure (code 2).
  std::string message() {
    const Bytes b = error();
    return std::string(b.begin(), b.end());
  }
  ~Status() {
    if (st.error_buf.data) take(st.error_buf);
  }
};

// A future polled once and waited for (nobody else polls it).
struct Ready {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  static void continuation(uint64_t data, int8_t code) {
    auto* self = reinterpret_cast<Ready*>(data);
    std::lock_guard lock(self->m);
    if (code == 0) self->ready = true;
    self->cv.notify_all();
  }
  bool wait(void (*poll)(uint64_t, HostbindFutureContinuation, uint64_t), uint64_t f,
            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    poll(f, continuation, reinterpret_cast<uint64_t>(this));
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return ready; });
  }
};

}  // namespace zandrel::harness::host

#pragma once
// The host's side of the probe test library for the binding tests: the loaded library, its
// exports, buffers copied in and taken back, and a call status that releases its error.
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

#include "player_harness.h"
#include "probe_harness.h"
#include "zandrel/ffi/wire.h"

namespace binding_host {

using zandrel::ffi::Bytes;

inline zandrel::harness::Library& lib() {
  static zandrel::harness::Library l(ZANDREL_PROBE_LIBRARY);
  return l;
}
inline zandrel::harness::PlayerApi& player() {
  static zandrel::harness::PlayerApi a(lib());
  return a;
}
inline zandrel::harness::ProbeApi& probe() {
  static zandrel::harness::ProbeApi a(lib());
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

// A call status that releases its error buffer.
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
  ~Status() {
    if (st.error_buf.data) take(st.error_buf);
  }
};

}  // namespace binding_host

#pragma once
// Buffers copied into a dlopen-ed library and taken back out through its buffer exports, and call
// statuses that release their error buffers. One implementation for every host header: each
// binds it to the PlayerApi of its own library (the accessor is a template argument, so two hosts
// never share a definition):
//   inline constexpr host_buffers::ToBuf<&api> to_buf{};  ...  using Status = host_buffers::Status<&api>;

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

#include "player_harness.h"
#include "zandrel/ffi/wire.h"

namespace host_buffers {

using zandrel::ffi::Bytes;
using ApiFn = zandrel::harness::PlayerApi& (*)();

// Bytes or text into a new buffer of the library.
template <ApiFn api>
struct ToBuf {
  HostbindBuffer operator()(const Bytes& b) const {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    HostbindForeignBytes fb{static_cast<int32_t>(b.size()), b.data()};
    HostbindBuffer out = api().ffi_player_hostbind_buffer_from_bytes(fb, &st);
    EXPECT_EQ(st.code, 0);
    return out;
  }
  HostbindBuffer operator()(const std::string& s) const { return (*this)(Bytes(s.begin(), s.end())); }
};

// A value in its wire form into a new buffer.
template <ApiFn api>
struct ValueBuf {
  template <class T>
  HostbindBuffer operator()(const T& v) const {
    return ToBuf<api>{}(zandrel::ffi::encode(v));
  }
};

// The bytes of a buffer the library handed over; the buffer is freed.
template <ApiFn api>
struct Take {
  Bytes operator()(HostbindBuffer b) const {
    Bytes out(b.data, b.data + b.len);
    HostbindCallStatus st{0, {0, 0, nullptr}};
    api().ffi_player_hostbind_buffer_free(b, &st);
    EXPECT_EQ(st.code, 0);
    return out;
  }
};

template <ApiFn api>
struct TakeText {
  std::string operator()(HostbindBuffer b) const {
    Bytes v = Take<api>{}(b);
    return std::string(v.begin(), v.end());
  }
};

template <ApiFn api, class T>
struct TakeValue {
  T operator()(HostbindBuffer b) const { return zandrel::ffi::decode<T>(Take<api>{}(b)); }
};

// A call status that releases its error buffer.
template <ApiFn api>
struct Status {
  HostbindCallStatus st{0, {0, 0, nullptr}};
  Status() = default;
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  HostbindCallStatus* operator&() { return &st; }
  int code() const { return st.code; }
  Bytes error() {
    Bytes b = Take<api>{}(st.error_buf);
    st.error_buf = {0, 0, nullptr};
    return b;
  }
  std::string message() {
    Bytes b = error();
    return std::string(b.begin(), b.end());
  }
  ~Status() {
    if (st.error_buf.data) Take<api>{}(st.error_buf);
  }
};

}  // namespace host_buffers

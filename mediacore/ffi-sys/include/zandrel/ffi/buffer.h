#pragma once
// Library-side byte buffers: allocation, release and validation of buffers the host passes in.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zandrel/ffi/abi.h"
#include "zandrel/ffi/wire.h"

namespace zandrel::ffi {

// A buffer the host passed in that breaks the buffer rules.
class BufferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

HostbindBuffer buffer_alloc(uint64_t size);
HostbindBuffer buffer_from(const uint8_t* data, size_t len);
HostbindBuffer buffer_from(const Bytes& b);
HostbindBuffer buffer_from(std::string_view s);
void buffer_free(HostbindBuffer b);
HostbindBuffer buffer_reserve(HostbindBuffer b, uint64_t additional);
// Throws BufferError for a length above the capacity or a null pointer with a size.
void buffer_check(const HostbindBuffer& b);

// Takes over a buffer the host passed in; releases it when destroyed.
class OwnedBuffer {
 public:
  explicit OwnedBuffer(HostbindBuffer b) : b_(b) {}
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer() {
    if (valid()) buffer_free(b_);
  }
  bool valid() const { return b_.len <= b_.capacity && (b_.data != nullptr || (b_.capacity == 0 && b_.len == 0)); }
  void check() const {
    if (!valid()) throw BufferError("invalid buffer from the host (length above capacity or null data)");
  }
  const uint8_t* data() const { return b_.data; }
  size_t size() const { return static_cast<size_t>(b_.len); }
  std::string_view view() const { return {reinterpret_cast<const char*>(b_.data), size()}; }

 private:
  HostbindBuffer b_;
};

inline void status_set(HostbindCallStatus* st, int8_t code, HostbindBuffer err) {
  if (st) {
    st->code = code;
    st->error_buf = err;
  } else {
    buffer_free(err);
  }
}
inline void status_fail(HostbindCallStatus* st, std::string_view message) { status_set(st, 2, buffer_from(message)); }

}  // namespace zandrel::ffi

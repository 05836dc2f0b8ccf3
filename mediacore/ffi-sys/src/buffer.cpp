#include "zandrel/ffi/buffer.h"

#include <cstdlib>
#include <new>

namespace zandrel::ffi {

HostbindBuffer buffer_alloc(uint64_t size) {
  HostbindBuffer b{0, 0, nullptr};
  if (size == 0) return b;
  void* p = std::malloc(static_cast<size_t>(size));
  if (!p) throw std::bad_alloc();
  b.capacity = size;
  b.data = static_cast<uint8_t*>(p);
  return b;
}

HostbindBuffer buffer_from(const uint8_t* data, size_t len) {
  HostbindBuffer b = buffer_alloc(len);
  if (len) std::memcpy(b.data, data, len);
  b.len = len;
  return b;
}

HostbindBuffer buffer_from(const Bytes& v) { return buffer_from(v.data(), v.size()); }
HostbindBuffer buffer_from(std::string_view s) {
  return buffer_from(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void buffer_check(const HostbindBuffer& b) {
  if (b.len > b.capacity)
    throw BufferError("invalid buffer: length " + std::to_string(b.len) + " exceeds capacity " +
                      std::to_string(b.capacity));
  if (!b.data && (b.capacity || b.len)) throw BufferError("invalid buffer: null data with non-zero capacity or length");
}

void buffer_free(HostbindBuffer b) { std::free(b.data); }

HostbindBuffer buffer_reserve(HostbindBuffer b, uint64_t additional) {
  buffer_check(b);
  if (b.capacity - b.len >= additional) return b;
  uint64_t want = b.len + additional;
  if (want < b.len) throw BufferError("buffer size overflow");
  void* p = std::realloc(b.data, static_cast<size_t>(want));
  if (!p) throw std::bad_alloc();
  b.data = static_cast<uint8_t*>(p);
  b.capacity = want;
  return b;
}

}  // namespace zandrel::ffi

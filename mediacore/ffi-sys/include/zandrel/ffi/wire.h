#pragma once
// Big-endian value encoding of the exported interface and its decode checks. Header-only:
// the library and the host harness share it, so both sides encode identically.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/text.h"
#include "zandrel/ffi/abi.h"
#include "zandrel/ffi/ref.h"

namespace zandrel::ffi {

using Bytes = std::vector<uint8_t>;

// A value could not be decoded; what() is the reason text placed after "Failed to convert arg".
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline bool valid_utf8(const uint8_t* p, size_t n) { return text::isValidUtf8(p, n); }

inline std::string utf8_error_text() { return "invalid utf-8 sequence in string"; }

class Reader {
 public:
  Reader(const uint8_t* data, size_t len) : p_(data), n_(len) {}
  explicit Reader(const Bytes& b) : p_(b.data()), n_(b.size()) {}

  size_t remaining() const { return n_ - pos_; }

  void need(size_t k) const {
    if (remaining() < k) {
      throw DecodeError("not enough bytes remaining in buffer (" + std::to_string(remaining()) + " < " +
                        std::to_string(k) + ")");
    }
  }

  uint64_t be(size_t k) {
    need(k);
    uint64_t v = 0;
    for (size_t i = 0; i < k; ++i) v = (v << 8) | p_[pos_ + i];
    pos_ += k;
    return v;
  }

  uint8_t u8() { return static_cast<uint8_t>(be(1)); }
  int8_t i8() { return static_cast<int8_t>(be(1)); }
  uint16_t u16() { return static_cast<uint16_t>(be(2)); }
  int16_t i16() { return static_cast<int16_t>(be(2)); }
  uint32_t u32() { return static_cast<uint32_t>(be(4)); }
  int32_t i32() { return static_cast<int32_t>(be(4)); }
  uint64_t u64() { return be(8); }
  int64_t i64() { return static_cast<int64_t>(be(8)); }
  float f32() { return std::bit_cast<float>(u32()); }
  double f64() { return std::bit_cast<double>(u64()); }

  bool boolean() {
    uint8_t b = u8();
    if (b > 1) throw DecodeError("unexpected byte for Boolean");
    return b == 1;
  }

  bool tag() {
    uint8_t b = u8();
    if (b > 1) throw DecodeError("unexpected tag byte for Option");
    return b == 1;
  }

  // A length or count: int32, never negative.
  size_t length() {
    int32_t v = i32();
    if (v < 0) throw DecodeError("negative length in buffer: " + std::to_string(v));
    return static_cast<size_t>(v);
  }

  std::string string() {
    size_t len = length();
    need(len);
    const uint8_t* s = p_ + pos_;
    if (!valid_utf8(s, len)) throw DecodeError(utf8_error_text());
    pos_ += len;
    return std::string(reinterpret_cast<const char*>(s), len);
  }

  // The raw bytes of a count already read.
  Bytes raw(size_t len) {
    need(len);
    Bytes out(p_ + pos_, p_ + pos_ + len);
    pos_ += len;
    return out;
  }

  // Top-level values fill their buffer exactly.
  void finish() const {
    if (remaining() != 0) {
      throw DecodeError("junk data left in buffer after lifting (count: " + std::to_string(remaining()) + ")");
    }
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Strings, lists and maps hold at most 2^31 - 1 bytes or elements.
inline int32_t checked_length(size_t n) {
  if (n > 0x7FFFFFFFu) throw std::length_error("value too long for the interface (more than 2^31 - 1)");
  return static_cast<int32_t>(n);
}

// Writes into a malloc'd block that doubles as it fills (realloc often grows it in place): a
// value of many small fields costs one bounds check per field, and an exported result is
// handed over as the host's buffer without another copy. An object written into the value
// carries one reference for its reader; a writer dropped before its bytes are taken gives
// those references back.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    std::free(data_);
    for (const RefCounted* p : handed_) p->release();
  }

  void be(uint64_t v, size_t k) {
    uint8_t* p = room(k);
    for (size_t i = 0; i < k; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (k - 1 - i)));
  }
  void u8(uint8_t v) { *room(1) = v; }
  void i8(int8_t v) { *room(1) = static_cast<uint8_t>(v); }
  void u16(uint16_t v) { be(v, 2); }
  void i16(int16_t v) { be(static_cast<uint16_t>(v), 2); }
  void u32(uint32_t v) { be(v, 4); }
  void i32(int32_t v) { be(static_cast<uint32_t>(v), 4); }
  void u64(uint64_t v) { be(v, 8); }
  void i64(int64_t v) { be(static_cast<uint64_t>(v), 8); }
  void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
  void f64(double v) { u64(std::bit_cast<uint64_t>(v)); }
  void boolean(bool v) { *room(1) = v ? 1 : 0; }
  void length(size_t n) { i32(checked_length(n)); }
  // A count known only once its elements are written, over the four bytes left for it at `at`.
  void length_at(size_t at, size_t n) {
    const auto v = static_cast<uint32_t>(checked_length(n));
    for (size_t i = 0; i < 4; ++i) data_[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
  }
  size_t size() const { return len_; }
  void string(std::string_view s) {
    length(s.size());
    raw(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  void raw(const uint8_t* p, size_t n) {
    if (n) std::memcpy(room(n), p, n);
  }
  // An object as its handle, with one reference that the bytes' reader takes over.
  template <class T>
  void handle(const Ref<T>& v) {
    if (!v) throw std::logic_error("null object in a value");
    handed_.push_back(v.get());  // before the retain: a failure here owes nothing
    v->retain();
    u64(to_handle(v.get()));
  }
  // The bytes; the references of the objects in them go with them.
  Bytes take() {
    Bytes out(data_, data_ + len_);
    handed_.clear();
    return out;
  }
  // The bytes as a buffer the host frees with the buffer-free export; the writer is left empty.
  HostbindBuffer take_buffer() {
    // The doubling's slack is given back (shrinking in place, without a copy).
    if (len_ < cap_ && len_ > 0) {
      if (void* p = std::realloc(data_, len_)) {
        data_ = static_cast<uint8_t*>(p);
        cap_ = len_;
      }
    }
    HostbindBuffer b{cap_, len_, data_};
    data_ = nullptr;
    cap_ = len_ = 0;
    handed_.clear();
    return b;
  }

 private:
  uint8_t* room(size_t k) {
    if (cap_ - len_ < k) grow(k);
    uint8_t* p = data_ + len_;
    len_ += k;
    return p;
  }
  void grow(size_t k) {
    const size_t want = std::max({cap_ * 2, len_ + k, size_t{256}});
    void* p = std::realloc(data_, want);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    cap_ = want;
  }
  uint8_t* data_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;
  std::vector<const RefCounted*> handed_;
};

// Names T in a way that depends on D: the codecs of values holding objects are templates
// instantiated only where the objects' classes are complete.
template <class T, class D>
struct Dependent {
  using type = T;
};
template <class T, class D>
using dependent_t = typename Dependent<T, D>::type;

// Maps a handle read from a value onto a live object, with one reference for the reader. Unset,
// the handle is taken at the host's word, as a handle argument is; a program that feeds arbitrary
// bytes to the readers (the wire fuzzer) sets one that names objects of its own.
using HandleIntake = uint64_t (*)(uint64_t handle, const std::type_info& type);
inline std::atomic<HandleIntake> g_handle_intake{nullptr};

// An object handle read from a value: the reader takes over the reference it carries. Only a
// null handle is refused.
template <class T>
Ref<T> adopt_handle(uint64_t handle) {
  if (HandleIntake intake = g_handle_intake.load(std::memory_order_relaxed)) handle = intake(handle, typeid(T));
  if (!handle) throw DecodeError("null handle");
  return Ref<T>::adopt(from_handle<T>(handle));
}

// Codec<T> reads and writes T inside a value. Generated code specialises it for records and enums.
template <class T>
struct Codec;

#define ZANDREL_FFI_PRIMITIVE_CODEC(T, name)                \
  template <>                                               \
  struct Codec<T> {                                         \
    static T read(Reader& r) { return r.name(); }           \
    static void write(Writer& w, const T& v) { w.name(v); } \
  };
ZANDREL_FFI_PRIMITIVE_CODEC(uint8_t, u8)
ZANDREL_FFI_PRIMITIVE_CODEC(int8_t, i8)
ZANDREL_FFI_PRIMITIVE_CODEC(uint16_t, u16)
ZANDREL_FFI_PRIMITIVE_CODEC(int16_t, i16)
ZANDREL_FFI_PRIMITIVE_CODEC(uint32_t, u32)
ZANDREL_FFI_PRIMITIVE_CODEC(int32_t, i32)
ZANDREL_FFI_PRIMITIVE_CODEC(uint64_t, u64)
ZANDREL_FFI_PRIMITIVE_CODEC(int64_t, i64)
ZANDREL_FFI_PRIMITIVE_CODEC(float, f32)
ZANDREL_FFI_PRIMITIVE_CODEC(double, f64)
ZANDREL_FFI_PRIMITIVE_CODEC(bool, boolean)
#undef ZANDREL_FFI_PRIMITIVE_CODEC

template <>
struct Codec<std::string> {
  static std::string read(Reader& r) { return r.string(); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(Reader& r) {
    size_t n = r.length();
    std::vector<T> out;
    // Each element takes at least one byte: do not trust the count for the reservation.
    out.reserve(n < r.remaining() ? n : r.remaining());
    for (size_t i = 0; i < n; ++i) out.push_back(Codec<T>::read(r));
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.length(v.size());
    for (const auto& e : v) Codec<T>::write(w, e);
  }
};

template <>
struct Codec<Bytes> {
  static Bytes read(Reader& r) { return r.raw(r.length()); }
  static void write(Writer& w, const Bytes& v) {
    w.length(v.size());
    w.raw(v.data(), v.size());
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(Reader& r) {
    if (!r.tag()) return std::nullopt;
    return Codec<T>::read(r);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    w.u8(v ? 1 : 0);
    if (v) Codec<T>::write(w, *v);
  }
};

template <>
struct Codec<std::map<std::string, std::string>> {
  using Map = std::map<std::string, std::string>;
  static Map read(Reader& r) {
    size_t n = r.length();
    Map out;
    for (size_t i = 0; i < n; ++i) {
      std::string k = r.string();
      std::string v = r.string();
      out.insert_or_assign(std::move(k), std::move(v));  // a repeated key keeps the later value
    }
    return out;
  }
  static void write(Writer& w, const Map& v) {
    w.length(v.size());
    for (const auto& [k, val] : v) {
      w.string(k);
      w.string(val);
    }
  }
};

template <class T>
Bytes encode(const T& v) {
  Writer w;
  Codec<T>::write(w, v);
  return w.take();
}

// Decodes a top-level value: it must fill the bytes exactly.
template <class T>
T decode(const uint8_t* p, size_t n) {
  Reader r(p, n);
  T v = Codec<T>::read(r);
  r.finish();
  return v;
}

template <class T>
T decode(const Bytes& b) {
  return decode<T>(b.data(), b.size());
}

inline std::string invalid_enum_text(std::string_view name, int64_t value) {
  return "Invalid " + std::string(name) + " enum value: " + std::to_string(value);
}

}  // namespace zandrel::ffi

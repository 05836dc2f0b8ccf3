#pragma once
// Glue helpers of the exports: lifting arguments, lowering results, and turning every
// outcome into a call status so that nothing unwinds into the host.

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "zandrel/ffi/abi.h"
#include "zandrel/ffi/buffer.h"
#include "zandrel/ffi/ref.h"
#include "zandrel/ffi/wire.h"

namespace zandrel::ffi {

// Marker of the library-side classes of callback interfaces.
class CallbackInterface : public RefCounted {};

// A host callback gave no usable result.
class CallbackFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument could not be converted; what() is the full "Failed to convert arg" message.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Operations without a declared error.
struct NoError {};

// A library-side handle of a callback-interface value: a box holding one reference.
template <class I>
struct CallbackBox {
  Ref<I> value;
};

template <class I>
uint64_t new_box(Ref<I> v) {
  return to_handle(new CallbackBox<I>{std::move(v)});
}

template <class F>
auto lift_arg(const char* name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const DecodeError& e) {
    throw ArgError(std::string("Failed to convert arg '") + name + "': " + e.what());
  } catch (const BufferError& e) {
    throw ArgError(std::string("Failed to convert arg '") + name + "': " + e.what());
  }
}

inline bool lift_bool(int8_t v) {
  if (v != 0 && v != 1) throw DecodeError("unexpected byte for Boolean");
  return v == 1;
}

inline std::string lift_string(const OwnedBuffer& b) {
  b.check();
  if (!valid_utf8(b.data(), b.size())) throw DecodeError(utf8_error_text());
  return std::string(b.view());
}

// An object argument: a null handle names no object, and the operation never sees one.
template <class T>
Ref<T> lift_object(const Ref<T>& r) {
  if (!r) throw DecodeError("null handle");
  return r;
}

template <class T>
T lift_value(const OwnedBuffer& b) {
  b.check();
  return decode<T>(b.data(), b.size());
}

inline HostbindBuffer lower_string(const std::string& s) { return buffer_from(s); }

template <class T>
HostbindBuffer lower_value(const T& v) {
  Writer w;
  Codec<T>::write(w, v);
  return w.take_buffer();
}

// A value its producer wrote in the wire form itself (walking its source, with no record in
// between), handed over as it is.
template <class T>
class Written {
 public:
  explicit Written(Writer& w) : b_(w.take_buffer()) {}
  Written(Written&& o) noexcept : b_(o.b_) { o.b_ = HostbindBuffer{0, 0, nullptr}; }
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;
  ~Written() { buffer_free(b_); }
  HostbindBuffer release() {
    HostbindBuffer b = b_;
    b_ = HostbindBuffer{0, 0, nullptr};
    return b;
  }

 private:
  HostbindBuffer b_;
};

template <class T>
HostbindBuffer lower_value(Written<T>&& v) {
  return v.release();
}

inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown panic!";
  }
}

// Code 2 with `text`; when not even the message can be allocated the code still says failure.
inline void status_fail_noexcept(HostbindCallStatus* st, const char* text) noexcept {
  try {
    status_fail(st, text);
  } catch (...) {
    if (st) {
      st->code = 2;
      st->error_buf = HostbindBuffer{0, 0, nullptr};
    }
  }
}

// Reports the exception being handled as code 2 without copying its text (memory may be out).
inline void status_fail_current(HostbindCallStatus* st) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    status_fail_noexcept(st, e.what());
  } catch (...) {
    status_fail_noexcept(st, "Unknown panic!");
  }
}

// Runs an export body. E is the declared error type (NoError when there is none).
template <class E, class R, class F>
R call_export(HostbindCallStatus* st, F&& body) noexcept {
  try {
    return body();
  } catch (const ArgError& e) {
    status_fail_noexcept(st, e.what());
  } catch (const E& e) {
    if constexpr (std::is_same_v<E, NoError>) {
      status_fail_noexcept(st, "Unknown panic!");
    } else {
      try {
        status_set(st, 1, lower_value(e));
      } catch (...) {
        status_fail_current(st);
      }
    }
  } catch (...) {
    status_fail_current(st);
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

// Interprets the status a host callback filled. Declared errors are decoded and thrown as E.
template <class E>
void check_callback_status(HostbindCallStatus& st) {
  OwnedBuffer err(st.error_buf);
  if (st.code == 0) return;
  if (st.code == 1) {
    if constexpr (!std::is_same_v<E, NoError>) {
      E e = [&] {
        try {
          err.check();
          return decode<E>(err.data(), err.size());
        } catch (const std::exception& ex) {
          throw CallbackFailure(std::string("Callback interface failure: ") + ex.what());
        }
      }();
      throw e;
    }
    throw CallbackFailure("Callback interface method returned unexpected error");
  }
  std::string msg = err.valid() ? std::string(err.view()) : std::string("invalid error buffer");
  throw CallbackFailure("Callback interface failure: " + msg);
}

// Decodes a value the host returned in a return slot; it must be consumed exactly.
template <class T>
T lift_callback_return(HostbindBuffer b) {
  OwnedBuffer owned(b);
  try {
    owned.check();
    return decode<T>(owned.data(), owned.size());
  } catch (const std::exception& e) {
    throw CallbackFailure(std::string("Callback interface failure: ") + e.what());
  }
}

}  // namespace zandrel::ffi

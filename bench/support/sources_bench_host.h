#pragma once
// The host's side of the remote-sources exports for benchmarks that load the sources test
// library: a client made and freed, and one execute run as a host runs it (a cancellation token
// made for it, the call, the wait on the future, the reply read out of the library's buffer).
// Also the quoting of a curl config file's values.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "remote_sources_ffi_harness.h"
#include "zandrel/ffi/wire.h"

namespace sources_bench {

using zandrel::ffi::Bytes;

struct Library {
  zandrel::harness::Library lib{ZANDREL_SOURCES_TEST_LIBRARY};
  zandrel::harness::RemoteSourcesFfiApi api{lib};

  HostbindBuffer raw(const Bytes& b) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    return api.ffi_remote_sources_ffi_hostbind_buffer_from_bytes(
        HostbindForeignBytes{static_cast<int32_t>(b.size()), b.data()}, &st);
  }
  // A byte-buffer argument: its wire form (the length, then the bytes).
  HostbindBuffer bytes(const std::string& s) { return raw(zandrel::ffi::encode(Bytes(s.begin(), s.end()))); }
  Bytes take(HostbindBuffer b) {
    Bytes out(b.data, b.data + b.len);
    HostbindCallStatus st{0, {0, 0, nullptr}};
    api.ffi_remote_sources_ffi_hostbind_buffer_free(b, &st);
    return out;
  }
  void drop_error(HostbindCallStatus& st) {
    if (st.error_buf.data) take(st.error_buf);
    st.error_buf = HostbindBuffer{0, 0, nullptr};
  }

  // A client on the library's own HTTP client; 0 when it was refused.
  uint64_t client(const std::string& config, const std::string& device = "bench-1") {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    const uint64_t c = api.hostbind_remote_sources_ffi_fn_constructor_sourcesclient_new(
        bytes(config), raw(Bytes(device.begin(), device.end())), 0, &st);
    const bool ok = st.code == 0;
    drop_error(st);
    return ok ? c : 0;
  }
  void free_client(uint64_t c) {
    HostbindCallStatus st{0, {0, 0, nullptr}};
    if (c) api.hostbind_remote_sources_ffi_fn_free_sourcesclient(c, &st);
    drop_error(st);
  }
};

inline Library& library() {
  static Library l;
  return l;
}

// A reply's future polled once and waited for.
struct Ready {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  static void continuation(uint64_t data, int8_t) {
    auto* self = reinterpret_cast<Ready*>(data);
    {
      std::lock_guard lock(self->m);
      self->ready = true;
    }
    self->cv.notify_one();
  }
};

struct Reply {
  bool ok = false;
  std::string payload;
  std::optional<std::string> credentials;
};

// One execute to its end, as a host runs it: a cancellation token made for it, the call, the wait
// on the future and the reply read out of the library's buffer.
inline Reply execute(uint64_t client, const std::string& operation, const std::string& credentials) {
  auto& l = library();
  auto& api = l.api;
  HostbindCallStatus st{0, {0, 0, nullptr}};
  const uint64_t token = api.hostbind_remote_sources_ffi_fn_constructor_sourcescancellation_new(&st);
  const uint64_t future = api.hostbind_remote_sources_ffi_fn_method_sourcesclient_execute(
      api.hostbind_remote_sources_ffi_fn_clone_sourcesclient(client, &st), l.bytes(operation), l.bytes(credentials),
      api.hostbind_remote_sources_ffi_fn_clone_sourcescancellation(token, &st));
  Ready ready;
  api.ffi_remote_sources_ffi_hostbind_future_poll_buffer(future, Ready::continuation,
                                                         reinterpret_cast<uint64_t>(&ready));
  {
    std::unique_lock lock(ready.m);
    ready.cv.wait(lock, [&] { return ready.ready; });
  }
  HostbindBuffer out = api.ffi_remote_sources_ffi_hostbind_future_complete_buffer(future, &st);
  api.ffi_remote_sources_ffi_hostbind_future_free_buffer(future);
  Reply reply;
  if (st.code == 0) {
    const Bytes b = l.take(out);
    zandrel::ffi::Reader in(b);
    const Bytes payload = zandrel::ffi::Codec<Bytes>::read(in);
    reply.payload.assign(payload.begin(), payload.end());
    if (auto c = zandrel::ffi::Codec<std::optional<Bytes>>::read(in)) reply.credentials.emplace(c->begin(), c->end());
    if (auto refresh = zandrel::ffi::Codec<std::optional<uint64_t>>::read(in)) {
      HostbindCallStatus fst{0, {0, 0, nullptr}};
      api.hostbind_remote_sources_ffi_fn_free_sourcesnativerefresh(*refresh, &fst);
      l.drop_error(fst);
    }
    reply.ok = true;
  } else {
    std::fprintf(stderr, "execute failed with status %d\n", static_cast<int>(st.code));
    l.drop_error(st);
  }
  api.hostbind_remote_sources_ffi_fn_free_sourcescancellation(token, &st);
  return reply;
}

// A value of a curl config file, quoted.
inline std::string curl_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace sources_bench

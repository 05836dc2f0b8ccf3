#pragma once
// The host's side of the remote-sources exports for tests, over the shared host helpers. A program
// that loads the sources test library gets `api()` here; another defines it for its own library.

#include <cstdint>

#include "remote_sources_ffi_harness.h"
#include "zandrel/ffi/harness_host.h"
#include "zandrel/ffi/wire.h"

namespace sources_host {

using namespace zandrel::harness::host;

#ifdef ZANDREL_SOURCES_TEST_LIBRARY
inline zandrel::harness::Library& sources_test_library() {
  static zandrel::harness::Library l(ZANDREL_SOURCES_TEST_LIBRARY);
  return l;
}
inline zandrel::harness::RemoteSourcesFfiApi& api() {
  static zandrel::harness::RemoteSourcesFfiApi a(sources_test_library());
  return a;
}
#else
zandrel::harness::RemoteSourcesFfiApi& api();
#endif

// Failures as the host receives them.
namespace errors {
inline const zandrel::ffi::Bytes kUnauthorized = {0, 0, 0, 1};
inline const zandrel::ffi::Bytes kInvalidPath = {0, 0, 0, 2};
inline const zandrel::ffi::Bytes kUnavailable = {0, 0, 0, 4};
inline const zandrel::ffi::Bytes kInvalidResponse = {0, 0, 0, 5};
inline const zandrel::ffi::Bytes kInvalidConfiguration = {0, 0, 0, 8};
inline const zandrel::ffi::Bytes kCancelled = {0, 0, 0, 9};
inline zandrel::ffi::Bytes http(uint16_t status) {
  return {0, 0, 0, 3, static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
}
}  // namespace errors

}  // namespace sources_host

inline zandrel::harness::host::BufferExports zandrel::harness::host::buffer_exports() {
  return {sources_host::api().ffi_remote_sources_ffi_hostbind_buffer_from_bytes,
          sources_host::api().ffi_remote_sources_ffi_hostbind_buffer_free};
}

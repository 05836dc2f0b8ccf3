/* Machine-level types of the exported interface, shared by every export family. */
#ifndef HOSTBIND_ABI_TYPES_H
#define HOSTBIND_ABI_TYPES_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A byte buffer: a null data pointer requires zero capacity and length. */
typedef struct HostbindBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
} HostbindBuffer;

/* Bytes owned by the host, copied by the buffer copy-in export. */
typedef struct HostbindForeignBytes {
  int32_t len;
  const uint8_t* data;
} HostbindForeignBytes;

/* Last argument of every export and host callback. Codes: 0 success, 1 declared error
   (encoded error in error_buf), 2 unexpected failure (UTF-8 message), 3 cancelled future. */
typedef struct HostbindCallStatus {
  int8_t code;
  HostbindBuffer error_buf;
} HostbindCallStatus;

/* Called exactly once per poll: 0 when the future is ready, 1 when it must be polled again. */
typedef void (*HostbindFutureContinuation)(uint64_t data, int8_t poll_code);

#ifdef __cplusplus
}
#endif
#endif

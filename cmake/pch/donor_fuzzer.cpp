// The fuzz harness that makes a shared precompiled header for fuzz harnesses; it does nothing.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }

#pragma once

#include <cstdint>
#include <functional>

#include "m1/engine.h"

namespace m1::peripheral {

// Makes the data-only engine: m1_data_only_create in the program, loopback candidates in tests.
using EngineMaker = std::function<M1Engine*(void* user, int32_t role, void (*on_binary)(void*, const uint8_t*, size_t),
                                            void (*on_state)(void*, int32_t),
                                            void (*on_text)(void*, const char*, size_t), void (*on_ready)(void*))>;

// The whole source program: 0 when the run went to its end, 1 when it could not start.
int run_peripheral_source(int argc, char** argv, const EngineMaker& make_engine);

}  // namespace m1::peripheral

#include "render_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

// clang's ThreadSanitizer links its own operator new into every program; a second one does not link.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RENDER_ALLOCATIONS_OWN_NEW 0
#endif
#endif
#ifndef RENDER_ALLOCATIONS_OWN_NEW
#define RENDER_ALLOCATIONS_OWN_NEW 1
#endif

#if RENDER_ALLOCATIONS_OWN_NEW
namespace {
namespace render_allocations_detail {

constinit thread_local bool counting = false;
std::atomic<uint64_t> allocations{0};

void* allocate(std::size_t n) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocate_or_null(std::size_t n) noexcept {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}

// Out of line, so that no caller sees a free() of what operator new gave it.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace render_allocations_detail
}  // namespace

namespace render_allocations {

void count_on_this_thread() { render_allocations_detail::counting = true; }
uint64_t counted() { return render_allocations_detail::allocations.load(); }

}  // namespace render_allocations

// The whole family of unaligned forms, so that every pair allocates and frees the same way
// under the sanitizers too.
void* operator new(std::size_t n) { return render_allocations_detail::allocate(n); }
void* operator new[](std::size_t n) { return render_allocations_detail::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return render_allocations_detail::allocate_or_null(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return render_allocations_detail::allocate_or_null(n);
}
void operator delete(void* p) noexcept { render_allocations_detail::release(p); }
void operator delete[](void* p) noexcept { render_allocations_detail::release(p); }
void operator delete(void* p, std::size_t) noexcept { render_allocations_detail::release(p); }
void operator delete[](void* p, std::size_t) noexcept { render_allocations_detail::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { render_allocations_detail::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { render_allocations_detail::release(p); }

#else
#include <gtest/gtest.h>

namespace render_allocations {

// Nothing is counted: the test that asks for the count ends as skipped, its count unchanged.
void count_on_this_thread() {}
uint64_t counted() {
  [] { GTEST_SKIP() << "needs its own operator new, which clang's ThreadSanitizer runtime provides itself"; }();
  return 0;
}

}  // namespace render_allocations
#endif

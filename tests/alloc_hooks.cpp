// Replaces the global allocation functions of the test binary so that tests
// can count allocations and make the k-th one fail.
#include "alloc_hooks.h"

#include <cstdlib>
#include <new>

namespace {
thread_local size_t g_count = 0;
thread_local size_t g_failIn = 0;  // 0: never; else fail when it reaches 1

void* Allocate(size_t size) {
    ++g_count;
    if (g_failIn != 0 && --g_failIn == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

namespace flvtest::alloc {
size_t Count() { return g_count; }
void ResetCount() { g_count = 0; }
void FailAt(size_t k) { g_failIn = k; }
}  // namespace flvtest::alloc

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& t) noexcept {
    return operator new(size, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

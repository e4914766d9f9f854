// Counts operator new in the benchmark binary; the library's shared object
// resolves its allocations here too.
#include <atomic>
#include <cstdlib>
#include <new>

namespace flvbench {
std::atomic<size_t> g_allocations{0};
}

void* operator new(size_t size) {
    flvbench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

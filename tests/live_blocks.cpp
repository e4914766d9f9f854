// Replaces the global allocation functions of the soak test to count live
// heap blocks (the library's allocations land here too): a flat count shows
// that nothing is kept across calls, whatever the allocator does with freed
// memory.
#include <cstdlib>
#include <new>

namespace {
long g_live = 0;
}

long LiveHeapBlocks() { return g_live; }

void* operator new(size_t size) {
    ++g_live;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p != nullptr) --g_live;
    std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

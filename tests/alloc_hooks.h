// The unit tests' global allocator (alloc_hooks.cpp), linked only into the
// tests that count or fail allocations: it replaces operator new for the
// whole binary.
#ifndef FLVPACK_TESTS_ALLOC_HOOKS_H
#define FLVPACK_TESTS_ALLOC_HOOKS_H

#include <cstddef>

namespace flvtest {

namespace alloc {
// Number of operator new calls on this thread since the last Reset.
size_t Count();
void ResetCount();
// The k-th operator new from now (1-based) on this thread throws
// std::bad_alloc; 0 disarms.
void FailAt(size_t k);
}  // namespace alloc

}  // namespace flvtest

#endif

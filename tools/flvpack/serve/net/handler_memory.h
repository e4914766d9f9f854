// Memory for a connection's one outstanding write: asio allocates each
// asynchronous operation through the completion handler's allocator, and
// its own recycling cache holds only a couple of blocks per thread, which
// hundreds of viewers writing at once run through. With this, a viewer
// that keeps up writes without allocating.
#ifndef FLVPACK_TOOLS_SERVE_HANDLER_MEMORY_H
#define FLVPACK_TOOLS_SERVE_HANDLER_MEMORY_H

#include <cstddef>
#include <new>

namespace flvtool {

class HandlerMemory {
public:
    HandlerMemory() = default;
    HandlerMemory(const HandlerMemory&) = delete;
    HandlerMemory& operator=(const HandlerMemory&) = delete;

    void* Allocate(size_t size) {
        if (!inUse_ && size <= sizeof storage_) {
            inUse_ = true;
            return storage_;
        }
        return ::operator new(size);
    }
    void Deallocate(void* p) {
        if (p == storage_) {
            inUse_ = false;
            return;
        }
        ::operator delete(p);
    }

private:
    alignas(std::max_align_t) unsigned char storage_[1024];
    bool inUse_ = false;
};

template <typename T>
class HandlerAllocator {
public:
    using value_type = T;
    explicit HandlerAllocator(HandlerMemory& memory) : memory_(&memory) {}
    template <typename U>
    HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory_) {}

    T* allocate(size_t n) const { return static_cast<T*>(memory_->Allocate(sizeof(T) * n)); }
    void deallocate(T* p, size_t) const { memory_->Deallocate(p); }
    bool operator==(const HandlerAllocator& other) const { return memory_ == other.memory_; }
    bool operator!=(const HandlerAllocator& other) const { return memory_ != other.memory_; }

private:
    template <typename>
    friend class HandlerAllocator;
    HandlerMemory* memory_;
};

}  // namespace flvtool

#endif

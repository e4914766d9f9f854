// One of the server's connection slots (at most --max-connections are
// held at once), held by whoever owns the connection: the request reader,
// then the viewer it becomes. The slot is given back when its holder goes.
#ifndef FLVPACK_TOOLS_SERVE_CONNECTION_SLOT_H
#define FLVPACK_TOOLS_SERVE_CONNECTION_SLOT_H

#include <atomic>
#include <cstddef>

namespace flvtool {

class ConnectionSlot {
public:
    ConnectionSlot() = default;
    explicit ConnectionSlot(std::atomic<size_t>& held) : held_(&held) { ++held; }
    ConnectionSlot(ConnectionSlot&& other) noexcept : held_(other.held_) { other.held_ = nullptr; }
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
        if (this != &other) {
            Release();
            held_ = other.held_;
            other.held_ = nullptr;
        }
        return *this;
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { Release(); }

private:
    void Release() {
        if (held_ != nullptr) --*held_;
        held_ = nullptr;
    }
    std::atomic<size_t>* held_ = nullptr;
};

}  // namespace flvtool

#endif

// A thread of the server's own (a source, a push), which the server asks to
// stop and then waits for, with a bound: a thread still blocked in a read
// when the server exits is left behind rather than waited for without end.
#ifndef FLVPACK_TOOLS_SERVE_WORKER_THREAD_H
#define FLVPACK_TOOLS_SERVE_WORKER_THREAD_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace flvtool {

class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // The owner stops the body first (RequestStop, or a flag of its own); a
    // thread that has not finished by then is detached.
    ~WorkerThread() {
        if (!thread_.joinable()) return;
        if (Finished()) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    void Start(std::function<void()> body) {
        thread_ = std::thread([state = state_, body = std::move(body)] {
            body();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->finished = true;
            state->done.notify_all();
        });
    }

    // Asks the body to stop: stopping() turns true and Sleep returns at once.
    void RequestStop() {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->stop = true;
        }
        state_->done.notify_all();
    }
    bool stopping() const { return state_->stop.load(); }
    // For the body: waits `d`, false when asked to stop meanwhile.
    bool Sleep(std::chrono::steady_clock::duration d) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return !state_->done.wait_for(lock, d, [this] { return state_->stop.load(); });
    }

    // False when the thread is still running after `timeout`.
    bool Join(std::chrono::milliseconds timeout) {
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            if (!state_->done.wait_for(lock, timeout, [this] { return state_->finished; })) {
                return false;
            }
        }
        if (thread_.joinable()) thread_.join();
        return true;
    }

private:
    bool Finished() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->finished;
    }

    // Shared with the thread, which may outlive this object once detached.
    struct State {
        std::mutex mutex;
        std::condition_variable done;  // finished, or asked to stop
        bool finished = false;
        std::atomic<bool> stop{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

}  // namespace flvtool

#endif

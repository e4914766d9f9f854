// One listening socket (HTTP, HTTPS, RTMP or RTMPS) and its accept loop,
// on the first network thread. Each connection is accepted onto the next
// network thread in turn and handed over; whatever else is waiting is
// taken at once after it (a busy event loop that took one connection per
// turn would keep new viewers waiting for seconds). When accepting fails
// (out of file descriptors), the pending connection keeps the socket
// readable, so accepting again at once would spin: the loop waits a
// moment, and says so once per episode.
#ifndef FLVPACK_TOOLS_SERVE_LISTENER_H
#define FLVPACK_TOOLS_SERVE_LISTENER_H

#include <asio.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serve/base/log.h"

namespace flvtool {

class Listener {
public:
    // What becomes of an accepted connection, on the listener's thread;
    // `thread` is the network thread it was accepted onto. False when it
    // had to be closed unanswered (at every cap): the next accept waits a
    // moment.
    using Take = std::function<bool(asio::ip::tcp::socket socket, size_t thread)>;

    Listener(const std::vector<std::unique_ptr<asio::io_context>>& contexts, Take take);

    // Listens on HOST:PORT; false after a line on standard error (`what`
    // names the listener there: " for RTMP"). `where` is the address it
    // listens on, for the log.
    bool Open(const std::string& host, const std::string& port, const char* what,
              std::string& where);
    bool loopback() const;  // listens on a loopback address only
    void Start();
    // On the listener's thread: no connection is taken after it.
    void Close();

private:
    static constexpr int kBurst = 256;
    void Accept();
    void Pause();
    size_t NextThread();

    const std::vector<std::unique_ptr<asio::io_context>>& contexts_;
    const Take take_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer pause_;
    bool paused_ = false;  // the episode is in the log
    // The pair of lines comes with every client that comes and goes at the
    // descriptor limit: a few a minute, the rest counted.
    LogLimiter acceptLog_;
    bool closed_ = false;
    size_t next_ = 0;
};

}  // namespace flvtool

#endif

// Who asks for which stream, over what: one value per connection's play
// or publish, made once where the request is read (an HTTP path, an RTMP
// play or publish command) and passed whole to the rules, the backend's
// hooks and the log.
#ifndef FLVPACK_TOOLS_SERVE_STREAM_REQUEST_H
#define FLVPACK_TOOLS_SERVE_STREAM_REQUEST_H

#include <asio/ip/address.hpp>
#include <string>

namespace flvtool {

struct StreamRequest {
    // APP and NAME; a stream of the command line asked for over HTTP by
    // its name alone has no app ("").
    std::string app, name;
    std::string query;       // after '?', as the client sent it
    std::string client;      // ADDRESS:PORT, for the log and the backend
    asio::ip::address peer;  // what the stream keys and loopback are checked against
    std::string protocol;    // http, https, ws, wss, rtmp, rtmps, srt

    // APP/NAME, or NAME without an app.
    std::string full() const { return app.empty() ? name : app + "/" + name; }
    // How the log names the connection: "http" for every HTTP client
    // (WebSocket and HTTPS too), else the protocol.
    std::string via() const;
};

// The request for `full` (APP/NAME or NAME), split at its first '/'.
StreamRequest RequestOf(const std::string& full, const std::string& query,
                        const std::string& client, const asio::ip::address& peer,
                        const std::string& protocol);

}  // namespace flvtool

#endif

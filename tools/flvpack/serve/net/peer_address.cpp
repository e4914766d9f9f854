/*
 * Turns a socket's remote endpoint into text, and IPv4-mapped IPv6 addresses into plain IPv4.
 */
#include "serve/net/peer_address.h"

namespace flvtool {

std::string PeerAddress(const asio::ip::tcp::socket& socket) {
    asio::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error) return "?";
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

asio::ip::address Unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

}  // namespace flvtool

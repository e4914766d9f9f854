// A client's address as the server shows it (the log, the statistics
// pages, the hooks) and as it compares it (loopback, ranges, counts by
// address): an IPv4 client of a dual-stack socket is the IPv4 address it is.
#ifndef FLVPACK_TOOLS_SERVE_PEER_ADDRESS_H
#define FLVPACK_TOOLS_SERVE_PEER_ADDRESS_H

#include <asio.hpp>
#include <string>

namespace flvtool {

// ADDRESS:PORT of the socket's peer, or "?" once it is gone.
std::string PeerAddress(const asio::ip::tcp::socket& socket);

// The address as IPv4 when it is an IPv4-mapped IPv6 one.
asio::ip::address Unmapped(const asio::ip::address& address);

}  // namespace flvtool

#endif

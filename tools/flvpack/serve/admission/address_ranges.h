// Who may read the statistics pages: /streams lists every viewer's
// address, so a server that listens beyond loopback answers them for
// loopback clients and the ranges given with --stats-allow only.
#ifndef FLVPACK_TOOLS_SERVE_ADDRESS_RANGES_H
#define FLVPACK_TOOLS_SERVE_ADDRESS_RANGES_H

#include <asio.hpp>
#include <string>
#include <vector>

namespace flvtool {

class AddressRanges {
public:
    // "10.0.0.0/8", "2001:db8::/32", or one address (a range of one);
    // false if it is none of these.
    bool Add(const std::string& cidr);
    // Loopback always; IPv4 clients of a dual-stack socket (::ffff:a.b.c.d)
    // are taken as the IPv4 address they are.
    bool Allows(const asio::ip::address& address) const;
    bool empty() const { return v4_.empty() && v6_.empty(); }

private:
    std::vector<asio::ip::network_v4> v4_;
    std::vector<asio::ip::network_v6> v6_;
};

}  // namespace flvtool

#endif

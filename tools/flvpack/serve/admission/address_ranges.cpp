/*
 * Keeps the allowed networks in canonical form, split by IP version, and tests a client by masking
 * its address with each range's prefix and comparing the result. Loopback passes even when no
 * range was added.
 */
#include "serve/admission/address_ranges.h"

#include "serve/net/peer_address.h"

namespace flvtool {

bool AddressRanges::Add(const std::string& cidr) {
    const size_t slash = cidr.find('/');
    const std::string host = cidr.substr(0, slash);
    asio::error_code error;
    const asio::ip::address address = asio::ip::make_address(host, error);
    if (error) return false;
    const unsigned max = address.is_v4() ? 32 : 128;
    unsigned prefix = max;
    if (slash != std::string::npos) {
        const std::string bits = cidr.substr(slash + 1);
        // At most three digits, so std::stoul cannot overflow and throw; the longest valid prefix,
        // 128, still fits.
        if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != bits.npos)
            return false;
        prefix = static_cast<unsigned>(std::stoul(bits));
        if (prefix > max) return false;
    }
    if (address.is_v4()) {
        v4_.push_back(
            asio::ip::network_v4(address.to_v4(), static_cast<unsigned short>(prefix)).canonical());
    } else {
        v6_.push_back(
            asio::ip::network_v6(address.to_v6(), static_cast<unsigned short>(prefix)).canonical());
    }
    return true;
}

bool AddressRanges::Allows(const asio::ip::address& given) const {
    const asio::ip::address address = Unmapped(given);
    if (address.is_loopback()) return true;
    if (address.is_v4()) {
        for (const auto& range : v4_) {
            if (asio::ip::network_v4(address.to_v4(), range.prefix_length()).canonical() == range)
                return true;
        }
        return false;
    }
    for (const auto& range : v6_) {
        if (asio::ip::network_v6(address.to_v6(), range.prefix_length()).canonical() == range)
            return true;
    }
    return false;
}

}  // namespace flvtool

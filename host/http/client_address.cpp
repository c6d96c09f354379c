/*
 * Reduces a peer address to the key the connection limits count by: IPv4 as it is, IPv4-mapped
 * IPv6 as IPv4, other IPv6 as /64.
 */
#include "host/http/client_address.hpp"

#include <algorithm>

namespace velmo::http {

namespace asio = boost::asio;

asio::ip::address client_address(const asio::ip::address& peer) {
  if (!peer.is_v6()) return peer;
  const asio::ip::address_v6 v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Zeroing bytes 8 to 15 keeps only the /64 prefix, so 2001:db8:1:2:a:b:c:d becomes
  // 2001:db8:1:2::.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

}  // namespace velmo::http

// The address by which the server's connection limits count a client.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace velmo::http {

// `peer` as the connection limits count it: an IPv6 client by its /64
// network, which one host commonly holds whole, so that walking through the
// addresses of its own network does not multiply its share; an IPv4 client
// that reaches an IPv6 socket (an IPv4-mapped address) by its IPv4 address, so
// that it counts the same on either socket. Any other IPv4 address is its own.
boost::asio::ip::address client_address(const boost::asio::ip::address& peer);

}  // namespace velmo::http

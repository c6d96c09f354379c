// Which connections the server's limits count as one client's.
#include "host/http/client_address.hpp"

#include <gtest/gtest.h>

namespace velmo::http {
namespace {

using boost::asio::ip::make_address;

TEST(ClientAddress, AnIPv6ClientIsCountedByItsNetworkAndAnIPv4ClientByItsAddress) {
  const struct {
    const char* peer;
    const char* counted_as;
  } cases[] = {
      // Three addresses of one /64, apart in the first and in the last bit of
      // the interface part: one client.
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:2:8000::1", "2001:db8:1:2::"},
      {"2001:db8:1:2:ffff:ffff:ffff:fffe", "2001:db8:1:2::"},
      // Apart from them only in the last bit of the network: another client.
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      // IPv4 addresses, also those that reach an IPv6 socket, are each their
      // own, however close.
      {"192.0.2.7", "192.0.2.7"},
      {"192.0.2.6", "192.0.2.6"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.6", "192.0.2.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(client_address(make_address(c.peer)), make_address(c.counted_as));
  }
}

}  // namespace
}  // namespace velmo::http

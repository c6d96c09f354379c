// One TCP connection to a local server, spoken to byte by byte, for what
// libcurl hides: reuse of a connection, malformed or partial requests, bodies
// sent slowly or never, 100-continue. Blocking; reads give up after 30 s
// without a byte, so a server that never answers fails the test instead of
// hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velmo::testing {

class RawConnection {
 public:
  using Answer = boost::beast::http::response<boost::beast::http::string_body>;

  // Connects to 127.0.0.1:`port`, from the loopback address `from` when
  // given (127.0.0.2 is another client to the server). A small
  // `receive_buffer` makes the server wait on this client's reads sooner
  // instead of pouring a large answer into the kernel. Throws
  // boost::system::system_error when it cannot connect.
  explicit RawConnection(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt,
                         std::string_view from = {});
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Throws boost::system::system_error when the server has closed.
  void send(std::string_view bytes);

  // The next answer; a HEAD answer's header only when `head`. Throws
  // boost::system::system_error when none comes.
  Answer receive(bool head = false);

  // Reads an answer at most 64 KiB at a time with `pause` before each read,
  // as a client on a thin line would.
  Answer receive_slowly(std::chrono::milliseconds pause);

  // True when the server closes the connection (after whatever it still
  // sends); false when 30 s pass without a byte or the close.
  bool closed_by_server();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace velmo::testing

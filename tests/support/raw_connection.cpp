#include "tests/support/raw_connection.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

namespace velmo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

RawConnection::RawConnection(std::uint16_t port, std::optional<int> receive_buffer,
                             std::string_view from)
    : socket_(io_) {
  socket_.open(tcp::v4());
  if (!from.empty()) socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  if (receive_buffer) socket_.set_option(tcp::socket::receive_buffer_size(*receive_buffer));
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const timeval timeout{30, 0};
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void RawConnection::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

RawConnection::Answer RawConnection::receive(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.skip(head);
  bhttp::read(socket_, buffer_, parser);
  return parser.release();
}

RawConnection::Answer RawConnection::receive_slowly(std::chrono::milliseconds pause) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  buffer_.reserve(64 * 1024);
  while (!parser.is_done()) {
    std::this_thread::sleep_for(pause);
    bhttp::read_some(socket_, buffer_, parser);
  }
  return parser.release();
}

bool RawConnection::closed_by_server() {
  std::array<char, 4096> sink;
  for (;;) {
    beast::error_code error;
    socket_.read_some(asio::buffer(sink), error);
    if (error) return error == asio::error::eof || error == asio::error::connection_reset;
  }
}

}  // namespace velmo::testing

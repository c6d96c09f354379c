/*
 * Implements RawConnection on a blocking Asio socket, with every read going through LimitedReads,
 * which polls for up to kReadLimitMs before each socket read. Beast parses answers out of buffer_,
 * which lives across calls, so bytes of a following answer that are already read wait for the next
 * receive.
 */
#include "tests/support/raw_connection.hpp"

#include <poll.h>

#include <array>
#include <cerrno>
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

namespace {

constexpr int kReadLimitMs = 30 * 1000;

// The socket as a blocking stream whose reads give up after kReadLimitMs
// without a byte. SO_RCVTIMEO would not do: Asio's blocking read waits again,
// without a limit, when the receive times out.
class LimitedReads {
 public:
  explicit LimitedReads(tcp::socket& socket) : socket_(socket) {}

  using executor_type = tcp::socket::executor_type;
  executor_type get_executor() { return socket_.get_executor(); }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code error;
    const std::size_t size = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return size;
  }

  // Retries poll when a signal interrupts it; a zero result means 30 s without a byte and becomes
  // timed_out. The socket is read only once data or a close is ready.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& error) {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    int polled;
    do {
      polled = ::poll(&ready, 1, kReadLimitMs);
    } while (polled < 0 && errno == EINTR);
    if (polled == 0) {
      error = asio::error::timed_out;
      return 0;
    }
    if (polled < 0) {
      error = beast::error_code(errno, boost::system::system_category());
      return 0;
    }
    return socket_.read_some(buffers, error);
  }

 private:
  tcp::socket& socket_;
};

}  // namespace

RawConnection::RawConnection(std::uint16_t port, std::optional<int> receive_buffer,
                             std::string_view from)
    : socket_(io_) {
  socket_.open(tcp::v4());
  // Binding before connecting picks the source address; port 0 lets the system choose the port.
  if (!from.empty()) socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  if (receive_buffer) socket_.set_option(tcp::socket::receive_buffer_size(*receive_buffer));
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

void RawConnection::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

RawConnection::Answer RawConnection::receive(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  // skip(true) makes the parser expect no body after a HEAD answer's header, whatever
  // Content-Length says.
  parser.skip(head);
  LimitedReads stream(socket_);
  bhttp::read(stream, buffer_, parser);
  return parser.release();
}

RawConnection::Answer RawConnection::receive_slowly(std::chrono::milliseconds pause) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  // Gives the buffer 64 KiB of room, which bounds each read_some below.
  buffer_.reserve(64 * 1024);
  LimitedReads stream(socket_);
  while (!parser.is_done()) {
    std::this_thread::sleep_for(pause);
    bhttp::read_some(stream, buffer_, parser);
  }
  return parser.release();
}

// Reads and drops whatever still arrives; only eof or a reset counts as closed, so a timeout or
// any other error gives false.
bool RawConnection::closed_by_server() {
  std::array<char, 4096> sink;
  LimitedReads stream(socket_);
  for (;;) {
    beast::error_code error;
    stream.read_some(asio::buffer(sink), error);
    if (error) return error == asio::error::eof || error == asio::error::connection_reset;
  }
}

}  // namespace velmo::testing

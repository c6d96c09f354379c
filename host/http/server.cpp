#include "host/http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "host/errors.hpp"
#include "host/http/application.hpp"
#include "host/log.hpp"

namespace velmo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("velmo.http");
  return instance;
}

Response plain_error(int status, std::string_view detail) {
  return json_response(Json{{"detail", detail}}, status);
}

// Headers that frame the message are the server's business alone.
bool is_framing_header(std::string_view name) {
  return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
         beast::iequals(name, "connection");
}

bool is_token(std::string_view name) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c > 0x20 && c < 0x7F && kSeparators.find(c) == std::string_view::npos;
  });
}

// Why `response` cannot be sent as it stands, if it cannot.
std::optional<std::string> unsendable(const Response& response) {
  if (response.status < 200 || response.status > 599) {
    return "status " + std::to_string(response.status);
  }
  for (const auto& [name, value] : response.headers) {
    if (!is_token(name)) return "a header name that is not a token";
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "a line break or NUL in header " + name;
    }
  }
  return std::nullopt;
}

template <class Body>
bhttp::response<Body> start_message(const Response& response, unsigned version, bool keep_alive) {
  bhttp::response<Body> message{static_cast<bhttp::status>(response.status), version};
  for (const auto& [name, value] : response.headers) {
    if (!is_framing_header(name)) message.insert(name, value);
  }
  message.keep_alive(keep_alive);
  return message;
}

// A connection's stream, read and written piece by piece. Each piece gets a
// fresh expiry: a slow but steady peer is served however long its message is,
// and only a stall of `idle_timeout` ends the connection.
struct Link {
  beast::tcp_stream& stream;
  std::chrono::milliseconds idle_timeout;

  void expect_progress() const { stream.expires_after(idle_timeout); }
};

// Reads the rest of the request that `parser` has the header of.
asio::awaitable<beast::error_code> read_body(Link link, beast::flat_buffer& buffer,
                                             bhttp::request_parser<bhttp::string_body>& parser) {
  while (!parser.is_done()) {
    link.expect_progress();
    auto [error, size] = co_await bhttp::async_read_some(link.stream, buffer, parser, use_tuple);
    if (error) co_return error;
  }
  co_return beast::error_code{};
}

// Writes all of `buffers`.
template <class Buffers>
asio::awaitable<void> write_buffers(Link link, Buffers buffers) {
  beast::buffers_suffix<Buffers> rest(std::move(buffers));
  while (beast::buffer_bytes(rest) != 0) {
    link.expect_progress();
    rest.consume(co_await link.stream.async_write_some(rest, asio::use_awaitable));
  }
}

// Writes the message of `serializer`, or only its header.
template <class Body>
asio::awaitable<void> write_serialized(Link link, bhttp::response_serializer<Body>& serializer,
                                       bool header_only) {
  serializer.split(header_only);
  const auto done = [&] {
    return header_only ? serializer.is_header_done() : serializer.is_done();
  };
  while (!done()) {
    link.expect_progress();
    co_await bhttp::async_write_some(link.stream, serializer, asio::use_awaitable);
  }
}

template <class Body>
asio::awaitable<void> write_message(Link link, bhttp::response<Body>& message, bool head) {
  message.prepare_payload();
  bhttp::response_serializer<Body> serializer{message};
  co_await write_serialized(link, serializer, head);
}

// Sends a streamed body: chunked for HTTP/1.1, up to the connection's end for
// HTTP/1.0. Returns whether the connection may serve another request.
asio::awaitable<bool> write_stream(Link link, Response& response, unsigned version, bool keep_alive,
                                   bool head, std::string_view path) {
  const bool chunked = version >= 11;
  keep_alive = keep_alive && chunked;
  auto message = start_message<bhttp::empty_body>(response, version, keep_alive);
  message.chunked(chunked);
  bhttp::response_serializer<bhttp::empty_body> serializer{message};
  co_await write_serialized(link, serializer, true);
  if (head) co_return keep_alive;
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = response.stream();
    } catch (const std::exception& error) {
      // The status line is out; breaking the connection is the only way left
      // to tell the client that the body is incomplete.
      logger()->error("Streaming the answer to {} failed: {}", path, error.what());
      co_return false;
    }
    if (!piece) break;
    if (piece->empty()) continue;
    if (chunked) {
      co_await write_buffers(link, bhttp::make_chunk(asio::buffer(*piece)));
    } else {
      co_await write_buffers(link, asio::buffer(*piece));
    }
  }
  if (chunked) co_await write_buffers(link, bhttp::make_chunk_last());
  co_return keep_alive;
}

// Sends `response`. Returns whether the connection may serve another request.
asio::awaitable<bool> write_response(Link link, Response response, unsigned version,
                                     bool keep_alive, bool head, std::string_view path) {
  if (auto problem = unsendable(response)) {
    logger()->error("The answer to {} cannot be sent: {}", path, *problem);
    response = plain_error(500, "Internal Server Error");
  }
  if (response.status == 204 || response.status == 304) {
    // These answers never have a body; the framing would be wrong with one.
    response.body.clear();
    response.file_path.reset();
    response.stream = nullptr;
  }
  if (response.file_path) {
    bhttp::file_body::value_type file;
    beast::error_code error;
    file.open(response.file_path->c_str(), beast::file_mode::scan, error);
    if (!error) {
      auto message = start_message<bhttp::file_body>(response, version, keep_alive);
      message.body() = std::move(file);
      co_await write_message(link, message, head);
      co_return keep_alive;
    }
    logger()->error("The file answering {} cannot be opened: {}", path, error.message());
    response = plain_error(500, "Internal Server Error");
  }
  if (response.stream) {
    co_return co_await write_stream(link, response, version, keep_alive, head, path);
  }
  auto message = start_message<bhttp::string_body>(response, version, keep_alive);
  message.body() = std::move(response.body);
  co_await write_message(link, message, head);
  co_return keep_alive;
}

// The answer to a request that could not be read, or none when the client
// simply went away (or the connection timed out).
std::optional<Response> refusal_for(const beast::error_code& error) {
  if (error == bhttp::error::body_limit) return plain_error(413, "Request body too large");
  if (error == bhttp::error::header_limit) {
    return plain_error(431, "Request header fields too large");
  }
  if (error == bhttp::error::end_of_stream || error == bhttp::error::partial_message) {
    return std::nullopt;
  }
  if (error.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return plain_error(400, "Bad Request");
  }
  return std::nullopt;
}

// Answers a request that will not be read and closes the connection. Closing
// while the client is still sending would reset the connection and could
// destroy the answer before the client reads it, so what is still coming is
// drained for a short while first.
asio::awaitable<void> refuse(Link link, Response response) {
  auto message = start_message<bhttp::string_body>(response, 11, false);
  message.body() = std::move(response.body);
  co_await write_message(link, message, false);
  beast::error_code ignored;
  link.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  link.stream.expires_after(kLingerTimeout);
  std::array<char, 16 * 1024> sink;
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    auto [error, size] = co_await link.stream.async_read_some(asio::buffer(sink), use_tuple);
    if (error) break;
    drained += size;
  }
}

}  // namespace

struct Server::Impl {
  struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

    beast::tcp_stream stream;
    // True while the connection waits for the start of its next request: the
    // only moment at which a stop may cut it off.
    std::atomic<bool> idle{false};
  };

  // Keeps a connection in the registry for as long as it is served.
  class Registration {
   public:
    Registration(Impl& server, std::shared_ptr<Connection> connection)
        : server_(server), connection_(std::move(connection)) {
      std::lock_guard lock(server_.connections_mutex);
      server_.connections.insert(connection_);
    }
    ~Registration() {
      std::lock_guard lock(server_.connections_mutex);
      server_.connections.erase(connection_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    Impl& server_;
    std::shared_ptr<Connection> connection_;
  };

  Impl(const Application& application, ServerOptions server_options);

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  void stop();

  const Application& app;
  const ServerOptions options;
  const unsigned threads;
  std::atomic<bool> stopping{false};
  std::mutex connections_mutex;
  std::set<std::shared_ptr<Connection>> connections;
  // Declared after the registry: destroying the io_context destroys coroutine
  // frames that still take themselves out of it.
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's and the signals'
  tcp::acceptor acceptor;
  std::optional<asio::signal_set> signals;
  std::uint16_t port = 0;
};

namespace {

unsigned thread_count(unsigned configured) {
  if (configured != 0) return configured;
  return std::max(1u, std::thread::hardware_concurrency());
}

void log_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    logger()->error("A connection task failed: {}", error.what());
  } catch (...) {
    logger()->error("A connection task failed with a non-standard exception");
  }
}

}  // namespace

Server::Impl::Impl(const Application& application, ServerOptions server_options)
    : app(application),
      options(std::move(server_options)),
      threads(thread_count(options.threads)),
      ioc(static_cast<int>(threads)),
      strand(asio::make_strand(ioc)),
      acceptor(strand) {
  if (options.idle_timeout <= std::chrono::milliseconds::zero()) {
    throw InvalidValueError("The idle timeout must be positive");
  }
  const std::string where = options.host + ":" + std::to_string(options.port);
  beast::error_code error;
  tcp::resolver resolver(ioc);
  const auto endpoints =
      resolver.resolve(options.host, std::to_string(options.port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error || endpoints.empty()) {
    throw RuntimeError("Cannot resolve " + where + ": " + error.message());
  }
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  const auto check = [&](std::string_view step) {
    if (!error) return;
    throw RuntimeError("Cannot " + std::string(step) + " " + where + ": " + error.message());
  };
  acceptor.open(endpoint.protocol(), error);
  check("open a socket for");
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  check("set up");
  acceptor.bind(endpoint, error);
  check("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  check("listen on");
  port = acceptor.local_endpoint().port();
}

asio::awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), use_tuple);
    if (!acceptor.is_open() || error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors and the like: pause rather than spin.
      logger()->warn("Accepting a connection failed: {}", error.message());
      asio::steady_timer pause(strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(tcp::socket(std::move(socket)));
    auto executor = connection->stream.get_executor();
    asio::co_spawn(executor, serve(std::move(connection)), log_failure);
  }
}

asio::awaitable<void> Server::Impl::serve(std::shared_ptr<Connection> connection) {
  const Registration registration(*this, connection);
  beast::tcp_stream& stream = connection->stream;
  const Link link{stream, options.idle_timeout};
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // Marked idle before the stop flag is read: a stop either sees the mark
      // and cancels the read below, or happened before the check.
      connection->idle = true;
      if (stopping) break;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(options.max_body_bytes);
      // One deadline for waiting and for the whole header, so that a client
      // dribbling its header holds the connection no longer than an idle one.
      stream.expires_after(options.idle_timeout);
      auto [header_error, header_size] =
          co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
      connection->idle = false;
      if (header_error) {
        if (auto refusal = refusal_for(header_error)) co_await refuse(link, std::move(*refusal));
        break;
      }

      if (parser.get().version() >= 11 && !parser.is_done() &&
          beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_,
                                                   parser.get().version()};
        co_await write_message(link, proceed, false);
      }
      if (const auto body_error = co_await read_body(link, buffer, parser)) {
        if (auto refusal = refusal_for(body_error)) co_await refuse(link, std::move(*refusal));
        break;
      }

      auto& message = parser.get();
      const unsigned version = message.version();
      const bool head = message.method() == bhttp::verb::head;
      const bool client_keeps_alive = message.keep_alive();
      Headers headers;
      for (const auto& field : message) {
        headers.emplace(std::string(field.name_string()), std::string(field.value()));
      }
      std::optional<Request> request;
      Response response;
      try {
        request.emplace(std::string(message.method_string()), std::string(message.target()),
                        std::move(headers), std::move(message.body()));
        response = co_await app.handle(*request);
      } catch (const HttpError& refusal) {
        // A request that Request itself refuses (handle() never throws).
        response = json_response(Json{{"detail", refusal.detail()}}, refusal.status());
      }
      // Only a refused request lacks a decoded path; its raw one is safe to log.
      const std::string_view target = message.target();
      const std::string_view path =
          request ? std::string_view(request->path()) : target.substr(0, target.find('?'));
      logger()->debug("{} {} {}", std::string_view(message.method_string()), path, response.status);
      const bool keep_alive = co_await write_response(link, std::move(response), version,
                                                      client_keeps_alive && !stopping, head, path);
      if (!keep_alive) break;
    }
  } catch (const boost::system::system_error& error) {
    logger()->debug("A connection ended: {}", error.what());
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

void Server::Impl::stop() {
  stopping = true;
  asio::post(strand, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    if (signals) signals->cancel(ignored);
  });
  std::lock_guard lock(connections_mutex);
  for (const auto& connection : connections) {
    asio::post(connection->stream.get_executor(), [connection] {
      if (connection->idle) connection->stream.cancel();
    });
  }
}

Server::Server(const Application& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port; }

void Server::run() {
  Impl& server = *impl_;
  if (server.options.handle_signals) {
    server.signals.emplace(server.strand, SIGINT, SIGTERM);
    server.signals->async_wait([&server](const beast::error_code& error, int) {
      if (!error) server.stop();
    });
  }
  asio::co_spawn(server.strand, server.accept_loop(), log_failure);

  const auto work = [&server] {
    for (;;) {
      try {
        server.ioc.run();
        return;
      } catch (const std::exception& error) {
        logger()->error("The request loop caught: {}", error.what());
      }
    }
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(server.threads - 1);
  for (unsigned i = 1; i < server.threads; ++i) helpers.emplace_back(work);
  work();
}

void Server::stop() { impl_->stop(); }

}  // namespace velmo::http

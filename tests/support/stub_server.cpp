/*
 * Runs StubServer on its own thread: the constructor spawns accept_loop on a private io_context,
 * and each accepted socket gets a serve coroutine. That coroutine reads one request, records it
 * under the mutex, asks the handler for an answer, writes it with Connection: close and shuts the
 * socket. requests() copies the record under the same mutex from the test's thread. Sockets
 * answered with silence move into held and stay open until the Impl is destroyed.
 */
#include "tests/support/stub_server.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace velmo::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Awaited operations yield (error, result) instead of throwing, so a failed accept or read ends a
// coroutine quietly.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Goes through unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string StubRequest::path() const { return target.substr(0, target.find('?')); }

std::string StubRequest::query() const {
  const auto question = target.find('?');
  return question == std::string::npos ? std::string() : target.substr(question + 1);
}

// Exact comparison, so the name must be in lower case, as stored; the first of repeated headers
// wins.
std::string StubRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

bool StubRequest::has_header(std::string_view lower_name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return header.first == lower_name; });
}

StubAnswer reply(int status, std::string body, std::string content_type) {
  StubAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.content_type = std::move(content_type);
  return answer;
}

StubAnswer silence() {
  StubAnswer answer;
  answer.never_answer = true;
  return answer;
}

struct StubServer::Impl {
  asio::io_context io;
  // Port 0 takes a free port from the system, which url() reads back.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  Handler handler;
  mutable std::mutex mutex;
  std::vector<StubRequest> requests;
  std::vector<tcp::socket> held;
  std::thread thread;

  // A throwing handler becomes a 500 whose plain-text body is the exception's message.
  StubAnswer answer(const StubRequest& request) {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return reply(500, e.what(), "text/plain");
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> message;
    const auto [read_error, read_bytes] =
        co_await bhttp::async_read(socket, buffer, message, use_tuple);
    if (read_error) co_return;
    StubRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.body = message.body();
    for (const auto& field : message)
      request.headers.emplace_back(lower(std::string(field.name_string())),
                                   std::string(field.value()));
    {
      const std::lock_guard lock(mutex);
      // Recorded before the handler runs, so a test also sees requests whose answer never comes.
      requests.push_back(request);
    }
    const StubAnswer given = answer(request);
    if (given.never_answer) {
      held.push_back(std::move(socket));
      co_return;
    }
    // 11 is HTTP/1.1.
    bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(given.status), 11);
    if (!given.content_type.empty()) response.set(bhttp::field::content_type, given.content_type);
    // Handler headers are set after the content type, so one named Content-Type replaces it.
    for (const auto& [name, value] : given.headers) response.set(name, value);
    // These statuses carry no body.
    if (given.status >= 200 && given.status != 204 && given.status != 304)
      response.body() = given.body;
    // Closing after each answer keeps one exchange per connection; prepare_payload then sets
    // Content-Length from the body.
    response.keep_alive(false);
    response.prepare_payload();
    co_await bhttp::async_write(socket, response, use_tuple);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Ends only when accept fails, as when the io_context stops; all connections run concurrently on
  // the one thread.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(use_tuple);
      if (error) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

StubServer::StubServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The accept loop is spawned before the thread starts, so run() has work and does not return at
  // once.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Stopping abandons pending coroutines, including held connections, and the join comes before
// impl_ is freed, so the thread never touches freed state.
StubServer::~StubServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string StubServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) +
         std::string(path);
}

std::vector<StubRequest> StubServer::requests() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Takes a free loopback port and releases it, so the address refuses connections unless something
// else takes that port in between.
std::string closed_port_url() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace velmo::testing

// The HTTP/1.1 server: one io_context served by one thread per core (or as
// configured), a coroutine per connection, keep-alive, a request body limit
// (413), graceful stop on SIGINT/SIGTERM or stop().
//
// What clients get besides the application's answers:
// - a body over max_body_bytes: 413 {"detail": ...}, refused on its declared
//   Content-Length before it is read, or as soon as a chunked body outgrows it;
// - headers over 16 KiB: 431; a request that is not HTTP: 400; both close the
//   connection;
// - a path whose percent-decoded form holds a control character: 400, and the
//   connection goes on;
// - the route is matched and the bearer token checked on the header alone: a
//   request refused then (401, 404, 405, 413) is answered before its
//   body is read and before any "100 Continue", and the connection closes;
// - the bodies of all requests in flight together stay within
//   body_budget_bytes: a request whose body would exceed it gets 503;
// - a Transfer-Encoding other than a lone "chunked", one together with a
//   Content-Length, and an HTTP/1.1 request without exactly one Host header
//   are answered 400 and the connection closes, so a body can never be read
//   as the next request;
// - "Expect: 100-continue" is answered once the request is admitted; HEAD is
//   answered like GET without the body;
// - at most max_connections are open: beyond it the connection that has
//   waited longest for its next request is closed, or, when none waits, the
//   new one; logged at most once every 10 s;
// - the idle timeout (60 s unless configured) closes a connection that waits
//   that long for a request or takes that long over a request's header; while
//   a body is read or an answer written, the connection is dropped only when
//   no byte has moved for that long, so a slow but steady transfer of any size
//   completes.
// - stop() lets open requests finish for stop_grace; connections still open
//   then are closed. Answers written meanwhile carry "Connection: close". A
//   second SIGINT/SIGTERM stops at once.
// Errors are logged on the logger "velmo.http".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmo::http {

class Application;

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;  // 0: any free port
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  unsigned threads = 0;  // 0: one per core
  bool handle_signals = true;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);  // positive
  std::size_t body_budget_bytes = 256 * 1024 * 1024;                  // at least max_body_bytes
  std::chrono::milliseconds stop_grace = std::chrono::seconds(10);
  // Lowered to what the descriptor limit (RLIMIT_NOFILE) leaves room for.
  std::size_t max_connections = 10000;  // positive
};

class Server {
 public:
  // Binds at once; throws RuntimeError when the address cannot be bound, and
  // InvalidValueError when idle_timeout or max_connections is not positive or
  // body_budget_bytes is below max_body_bytes.
  // `app` must outlive the server, and its route list must not change while
  // the server runs.
  Server(const Application& app, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;  // the bound port
  // Serves until stop() or a signal; blocks, and is called once. Returns true
  // when the last connection has closed, false when a second signal stopped
  // the server at once: requests may then still be running on worker threads,
  // and the process should end without further cleanup.
  bool run();
  // Thread-safe, also before run() and more than once. Stops accepting,
  // closes idle connections, and lets open requests finish (their answers
  // close the connection).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::http

// The HTTP/1.1 server: one io_context served by one thread per core (or as
// configured), a coroutine per connection, keep-alive, request body limits
// (413), graceful stop on SIGINT/SIGTERM or stop().
//
// What clients get besides the application's answers:
// - a body over its route's limit (RouteOptions, at most max_body_bytes):
//   413 {"detail": ...}, refused on its declared Content-Length before it is
//   read, or as soon as a chunked body outgrows it; a route that takes no body
//   is answered without reading one, and the connection closes;
// - headers over 16 KiB: 431; a request that is not HTTP: 400; both close the
//   connection;
// - a path whose percent-decoded form holds a control character: 400, and the
//   connection goes on;
// - the route is matched and the bearer token (and, for administrators'
//   routes, the administrator's right) checked on the header alone: a request
//   refused then (401, 403, 404, 405, 413) is answered before its body is read
//   and before any "100 Continue", and the connection closes;
// - the bodies of all requests in flight together stay within
//   body_budget_bytes, counted by what they hold: a body's storage by its
//   capacity, which grows with the bytes that arrive (a declared length takes
//   nothing), and the read buffer of its connection while it is read. The
//   buffers may take the budget one buffer (about 280 KiB) beyond, so that a
//   body of the largest size always fits. A request whose body would exceed
//   it gets 503;
// - a chunk-size line (size and extensions) over 4 KiB is answered 400, a
//   trailer over 16 KiB 431, and the connection closes;
// - once body_rate_grace has passed, a body must have arrived at
//   body_min_rate on average; without a minimum rate (0), it must be in within
//   body_timeout of the server's first read of it. Otherwise 408
//   {"detail": ...} naming the limit missed, and the connection closes;
// - a Transfer-Encoding other than a lone "chunked", one together with a
//   Content-Length, and an HTTP/1.1 request without exactly one Host header
//   are answered 400 and the connection closes, so a body can never be read
//   as the next request;
// - "Expect: 100-continue" on HTTP/1.1 is answered once the request is
//   admitted; interim and 204 answers carry no Content-Length; HEAD is
//   answered like GET without the body;
// - at most max_connections are open, and at most max_connections_per_address
//   from one client address (an IPv6 client counted by its /64 network).
//   Beyond either, a connection is closed to make room: at the global limit,
//   one of the address holding the most connections, at the address's limit
//   one of that address. Of an address, of the connections waiting for a
//   request or the rest of its header and those reading a body below
//   body_min_rate (counted from a second after it was asked for), the one
//   that has gone longest without a byte (or without a request); then the
//   newcomers (connections that have had less than a second to send their
//   first request), the oldest first; then, of the bodies that keep the
//   rate, the slowest. When an address has none that may be closed (those
//   answering a request), the address holding the next most, as long as it
//   holds at least as many as the new one's address (the new one counted).
//   The new one is closed instead when there is none, or when the one to
//   close would be a newcomer of its own address. Logged at most once every
//   10 s;
// - every answer to a request whose Origin is one of the application's
//   cors_origins names it (cors.hpp), the server's own refusals included;
// - the idle timeout (60 s unless configured) closes a connection that waits
//   that long for a request or takes that long over a request's header; while
//   a body is read or an answer written, the connection is dropped when no
//   byte has moved for that long.
// - stop() lets open requests finish for stop_grace; connections still open
//   then are closed. Answers written meanwhile carry "Connection: close". A
//   second SIGINT/SIGTERM stops at once.
// A body is read as fast as it comes: in pieces as large as the socket holds
// (up to 256 KiB), its limits kept by one timer for the whole body rather than
// one per piece. The storage of finished bodies (up to twice max_body_bytes,
// never above body_budget_bytes) is kept for the next ones, each buffer for a
// body that needs at least half of it. Other blocks of a MiB or more are
// given back to the system when freed (the server sets glibc's mmap threshold
// for the process).
// Errors are logged on the logger "velmo.http".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmo::http {

class Application;

// What reading request bodies has cost a server, all connections together:
// for tests and benchmarks. Counted per body and added up when it is done.
struct BodyReading {
  std::uint64_t bytes = 0;          // body bytes read
  std::uint64_t reads = 0;          // reads of a socket, those that found nothing too
  std::uint64_t timer_changes = 0;  // timers armed, moved or stopped to watch them
};

// What request bodies hold now, all connections together: for tests and
// benchmarks.
struct BodyMemory {
  std::size_t charged = 0;  // of the body budget: bodies' storage and read buffers, by capacity
  std::size_t kept = 0;     // the storage of finished bodies kept for later ones
};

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
  // 0: none, for a host behind a proxy, from which every connection comes.
  std::size_t max_connections_per_address = 1000;
  // Once body_rate_grace has passed, a body must have arrived at
  // body_min_rate bytes a second on average. Without a minimum (0), it must
  // be in within body_timeout of the server's first read of it.
  std::chrono::milliseconds body_timeout = std::chrono::minutes(10);  // positive
  std::size_t body_min_rate = 1024;
  std::chrono::milliseconds body_rate_grace = std::chrono::seconds(10);
  // Run when a stop's grace ends: whatever still holds a request (an
  // outgoing exchange) is ended here, and the requests so ended have a
  // second to answer before the open connections are closed.
  std::function<void()> at_grace_end;
};

class Server {
 public:
  // Binds at once; throws RuntimeError when the address cannot be bound, and
  // InvalidValueError when idle_timeout, body_timeout or max_connections is
  // not positive, body_rate_grace is negative, or body_budget_bytes is below
  // max_body_bytes.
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
  // Thread-safe; the bodies done so far.
  BodyReading body_reading() const;
  // Thread-safe.
  BodyMemory body_memory() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::http

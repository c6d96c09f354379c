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
// - "Expect: 100-continue" is answered before the body is read; HEAD is
//   answered like GET without the body;
// - the idle timeout (60 s unless configured) closes a connection that waits
//   that long for a request or takes that long over a request's header; while
//   a body is read or an answer written, the connection is dropped only when
//   no byte has moved for that long, so a slow but steady transfer of any size
//   completes.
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
};

class Server {
 public:
  // Binds at once; throws RuntimeError when the address cannot be bound, and
  // InvalidValueError when idle_timeout is not positive.
  // `app` must outlive the server, and its route list must not change while
  // the server runs.
  Server(const Application& app, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;  // the bound port
  // Serves until stop() or a signal; blocks, and is called once. Returns
  // when the last open request has been answered.
  void run();
  // Thread-safe, also before run() and more than once. Stops accepting,
  // closes idle connections, and lets open requests finish (their answers
  // close the connection).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::http

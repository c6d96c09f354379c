// The HTTP/1.1 server: one io_context served by one thread per core (or as
// configured), a coroutine per connection, keep-alive, a request body limit
// (413), graceful stop on SIGINT/SIGTERM or stop().
#pragma once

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
};

class Server {
 public:
  // Binds at once; throws RuntimeError when the address cannot be bound.
  Server(const Application& app, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;  // the bound port
  void run();                  // serves until stop() or a signal; blocks
  void stop();                 // thread-safe; open requests finish first

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::http

// A small HTTP server of the tests' own on 127.0.0.1, for answers that no real
// peer gives on demand: chosen statuses and bodies, and a server that reads the
// request and never answers. Every request is recorded, in arrival order.
// Each connection carries one exchange and is closed after the answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::testing {

struct StubRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::string path() const;                               // target without the query
  std::string query() const;                              // after "?", or empty
  std::string header(std::string_view lower_name) const;  // empty when absent
  bool has_header(std::string_view lower_name) const;
};

struct StubAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool never_answer = false;  // hold the connection open until the server stops
};

// An answer with `status`, `body` and its content type.
StubAnswer reply(int status, std::string body, std::string content_type = "application/json");

// An answer that never comes.
StubAnswer silence();

class StubServer {
 public:
  using Handler = std::function<StubAnswer(const StubRequest&)>;

  // Starts listening on a free port. A handler that throws gives a 500.
  explicit StubServer(Handler handler);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "") const;
  std::vector<StubRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An http address on 127.0.0.1 where nothing listens.
std::string closed_port_url();

}  // namespace velmo::testing

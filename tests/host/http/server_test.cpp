#include "host/http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "host/errors.hpp"
#include "host/http/application.hpp"
#include "host/http/worker.hpp"
#include "host/log.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/raw_connection.hpp"

namespace velmo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using velmo::testing::http_multipart;
using velmo::testing::http_request;
using velmo::testing::HttpResult;
using velmo::testing::RawConnection;

constexpr std::size_t kBodyLimit = 64 * 1024;

ServerOptions test_options() {
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.threads = 2;
  options.max_body_bytes = kBodyLimit;
  options.handle_signals = false;
  return options;
}

// A server running on its own thread for the life of the object.
class ServerThread {
 public:
  ServerThread(const Application& app, ServerOptions options)
      : server_(app, std::move(options)), thread_([this] { ran_to_end_ = server_.run(); }) {}
  ~ServerThread() { stop(); }

  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for run() to return by itself (after a signal); what it returned.
  bool join() {
    thread_.join();
    return ran_to_end_;
  }
  std::uint16_t port() const { return server_.port(); }
  BodyReading body_reading() const { return server_.body_reading(); }
  BodyMemory body_memory() const { return server_.body_memory(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

 private:
  Server server_;
  bool ran_to_end_ = false;
  std::thread thread_;
};

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

std::string random_bytes(std::size_t size) {
  std::mt19937 generator(12345);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// A one-way signal between threads.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A route GET `path` that opens `entered`, then answers "finished" once
// `release` opens, waiting on a worker thread meanwhile.
void add_slow_route(Application& app, std::shared_ptr<Gate> entered, std::shared_ptr<Gate> release,
                    const std::string& path = "/slow") {
  app.router.get(path, "slow", [=](Request&) -> boost::asio::awaitable<Response> {
    entered->open();
    auto wait_for_release = [release] { release->wait(); };
    co_await to_thread(wait_for_release);
    co_return text_response("finished", "text/plain");
  });
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    std::ofstream(file_path_, std::ios::binary) << file_content_;
    Router& r = app_.router;
    r.get("/hello", "hello", [](Request&) -> boost::asio::awaitable<Response> {
      co_return json_response(Json{{"hello", "world"}});
    });
    r.post("/echo", "echo", [](Request& request) -> boost::asio::awaitable<Response> {
      co_return text_response(request.body(), "application/octet-stream");
    });
    r.post("/upload", "upload", [](Request& request) -> boost::asio::awaitable<Response> {
      Form& form = request.form();
      Json files = Json::array();
      for (const UploadFile* file : form.files_named("files")) {
        files.push_back(
            {{"name", file->filename}, {"type", file->content_type}, {"hex", hex(file->content)}});
      }
      co_return json_response(Json{{"data", form.field("data").value_or("-")}, {"files", files}});
    });
    r.get("/boom", "boom", [](Request&) -> boost::asio::awaitable<Response> {
      throw std::runtime_error("secret internals at 10.1.2.3");
      co_return Response{};
    });
    r.get("/stream", "stream", [](Request&) -> boost::asio::awaitable<Response> {
      auto pieces = std::make_shared<std::vector<std::string>>(
          std::vector<std::string>{"alpha\n", "", "beta\n", "gamma"});
      co_return streaming_response(
          [pieces, next = std::size_t{0}]() mutable -> std::optional<std::string> {
            if (next == pieces->size()) return std::nullopt;
            return (*pieces)[next++];
          },
          "text/plain");
    });
    r.get("/broken-stream", "broken", [](Request&) -> boost::asio::awaitable<Response> {
      co_return streaming_response(
          [calls = 0]() mutable -> std::optional<std::string> {
            if (calls++ == 0) return "first piece\n";
            throw std::runtime_error("disk gone");
          },
          "text/plain");
    });
    r.get("/file", "file", [this](Request&) -> boost::asio::awaitable<Response> {
      co_return file_response(file_path_.string(), "application/octet-stream",
                              "\xE6\x8A\xA5\xE5\x91\x8A 2024.xlsx");
    });
    r.get("/missing-file", "missing", [](Request&) -> boost::asio::awaitable<Response> {
      co_return file_response("/nonexistent/velmo/file", "text/plain");
    });
    r.get("/no-content", "no_content", [](Request&) -> boost::asio::awaitable<Response> {
      co_return text_response("stray body", "text/plain", 204);
    });
    r.get("/bad-header", "bad", [](Request&) -> boost::asio::awaitable<Response> {
      Response response = text_response("x", "text/plain");
      response.set_header("X-Next", "a\r\nSet-Cookie: stolen=1");
      co_return response;
    });
  }
  ~ServerTest() override { std::filesystem::remove(file_path_); }

  Application app_;
  const std::filesystem::path file_path_ =
      std::filesystem::temp_directory_path() /
      ("velmo-server-test-" + std::to_string(::getpid()) + ".bin");
  const std::string file_content_ = random_bytes(300 * 1024);
};

TEST_F(ServerTest, KeepsConnectionsAliveUntilTheClientCloses) {
  ServerThread server(app_, test_options());
  RawConnection connection(server.port());
  connection.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto first = connection.receive();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), R"({"hello":"world"})");
  EXPECT_EQ(first[bhttp::field::content_type], "application/json");
  EXPECT_TRUE(first.keep_alive());

  // Two requests sent at once are answered in order on the same connection.
  connection.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(connection.receive().body(), "abc");
  const auto last = connection.receive();
  EXPECT_EQ(last.result_int(), 404);
  EXPECT_EQ(last.body(), R"({"detail":"Not Found"})");
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(ServerTest, MultipartUploadWithSeveralFiles) {
  ServerThread server(app_, test_options());
  const std::string binary = random_bytes(20 * 1024) + "\r\n--" + random_bytes(100);
  const auto result = http_multipart(
      server.url("/upload"), {{"files", binary, "web_logo.png", "image/png"},
                              {"data", R"([{"pkey":"web_logo","ptype":"file"}])", "", ""},
                              {"files", "<svg/>", "\xE8\x83\x8C\xE6\x99\xAF.svg", "image/svg+xml"},
                              {"unrelated", "zzz", "other.txt", ""}});
  ASSERT_EQ(result.status, 200) << result.body;
  const Json body = Json::parse(result.body);
  EXPECT_EQ(body["data"], R"([{"pkey":"web_logo","ptype":"file"}])");
  ASSERT_EQ(body["files"].size(), 2u);
  EXPECT_EQ(body["files"][0]["name"], "web_logo.png");
  EXPECT_EQ(body["files"][0]["type"], "image/png");
  EXPECT_EQ(body["files"][0]["hex"], hex(binary));
  EXPECT_EQ(body["files"][1]["name"], "\xE8\x83\x8C\xE6\x99\xAF.svg");
  EXPECT_EQ(body["files"][1]["hex"], hex("<svg/>"));
}

TEST_F(ServerTest, BodiesOverTheLimitAre413) {
  ServerThread server(app_, test_options());
  const std::string at_limit(kBodyLimit, 'a');
  EXPECT_EQ(http_request("POST", server.url("/echo"), at_limit).body, at_limit);

  // Refused on the declared length, before the body is read.
  const auto declared = http_request("POST", server.url("/echo"), at_limit + "b");
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, R"({"detail":"Request body too large"})");

  // A chunked body carries no length: refused once it grows past the limit.
  RawConnection connection(server.port());
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
  connection.send(chunked + "0\r\n\r\n");
  const auto refused = connection.receive();
  EXPECT_EQ(refused.result_int(), 413);
  EXPECT_FALSE(refused.keep_alive());
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(ServerTest, ExpectContinueIsAnsweredOverHttp11Only) {
  ServerThread server(app_, test_options());
  for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    RawConnection connection(server.port());
    connection.send("POST /echo " + version +
                    "\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    if (version == "HTTP/1.1") {
      // The body is sent only once invited. An interim answer has no length.
      const auto proceed = connection.receive();
      EXPECT_EQ(proceed.result_int(), 100);
      EXPECT_EQ(proceed.count(bhttp::field::content_length), 0u);
    }
    connection.send("hello");
    const auto echoed = connection.receive();
    EXPECT_EQ(echoed.result_int(), 200);
    EXPECT_EQ(echoed.body(), "hello");
  }
}

TEST_F(ServerTest, AHeaderOverTheLimitIs431AndCloses) {
  ServerThread server(app_, test_options());
  const struct {
    std::size_t line;
    int status;
  } cases[] = {{15 * 1024, 200}, {17 * 1024, 431}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RawConnection connection(server.port());
    connection.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(c.line, 'f') +
                    "\r\n\r\n");
    const auto answer = connection.receive();
    EXPECT_EQ(answer.result_int(), c.status);
    if (c.status == 431) {
      EXPECT_EQ(answer.body(), R"({"detail":"Request header fields too large"})");
      EXPECT_FALSE(answer.keep_alive());
      EXPECT_TRUE(connection.closed_by_server());
    } else {
      EXPECT_TRUE(answer.keep_alive());
    }
  }
}

TEST_F(ServerTest, InternalErrorsStayInTheLog) {
  ServerThread server(app_, test_options());
  LogCapture capture;
  const auto result = http_request("GET", server.url("/boom"));
  EXPECT_EQ(result.status, 500);
  EXPECT_EQ(result.body, R"({"detail":"Internal Server Error"})");
  const auto records = capture.records("velmo.http");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().level, spdlog::level::err);
  EXPECT_THAT(records.front().text, HasSubstr("secret internals at 10.1.2.3"));
}

TEST_F(ServerTest, HeadersThatWouldSplitTheAnswerAreRefused) {
  ServerThread server(app_, test_options());
  const auto result = http_request("GET", server.url("/bad-header"));
  EXPECT_EQ(result.status, 500);
  EXPECT_EQ(result.header("set-cookie"), "");
}

TEST_F(ServerTest, NoContentAnswersCarryNoBody) {
  ServerThread server(app_, test_options());
  RawConnection connection(server.port());
  connection.send("GET /no-content HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto answer = connection.receive();
  EXPECT_EQ(answer.result_int(), 204);
  EXPECT_EQ(answer.body(), "");
  EXPECT_EQ(answer.count(bhttp::field::content_length), 0u);
  // The stray body was not sent: the next answer on the connection is intact.
  connection.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connection.receive().body(), R"({"hello":"world"})");
}

TEST_F(ServerTest, StreamsAreSentChunked) {
  ServerThread server(app_, test_options());
  const auto result = http_request("GET", server.url("/stream"));
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "alpha\nbeta\ngamma");
  EXPECT_EQ(result.header("transfer-encoding"), "chunked");
  EXPECT_EQ(result.header("content-type"), "text/plain");

  // A source that fails midway must not look like a complete answer.
  LogCapture capture;
  EXPECT_THROW(http_request("GET", server.url("/broken-stream")), std::runtime_error);
  const auto records = capture.records("velmo.http");
  ASSERT_FALSE(records.empty());
  EXPECT_THAT(records.back().text, HasSubstr("disk gone"));
  // The server goes on serving.
  EXPECT_EQ(http_request("GET", server.url("/hello")).status, 200);
}

TEST_F(ServerTest, SendsFilesWithTheirDownloadName) {
  ServerThread server(app_, test_options());
  const auto result = http_request("GET", server.url("/file"));
  EXPECT_EQ(result.status, 200);
  EXPECT_TRUE(result.body == file_content_) << "file content differs";
  EXPECT_EQ(result.header("content-length"), std::to_string(file_content_.size()));
  EXPECT_EQ(result.header("content-disposition"),
            "attachment; filename=\"______ 2024.xlsx\"; "
            "filename*=UTF-8''%E6%8A%A5%E5%91%8A%202024.xlsx");

  LogCapture capture;
  EXPECT_EQ(http_request("GET", server.url("/missing-file")).status, 500);
  EXPECT_FALSE(capture.records("velmo.http").empty());
}

TEST_F(ServerTest, HeadAnswersHeadersOnly) {
  ServerThread server(app_, test_options());
  RawConnection connection(server.port());
  for (const char* path : {"/hello", "/file", "/stream"}) {
    connection.send("HEAD " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto head = connection.receive(true);
    EXPECT_EQ(head.result_int(), 200) << path;
    EXPECT_TRUE(head.body().empty()) << path;
  }
  // Nothing of a body was sent: the next answer on the connection is intact.
  connection.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connection.receive().body(), R"({"hello":"world"})");
}

TEST_F(ServerTest, EscapedControlCharactersInThePathAre400) {
  ServerThread server(app_, test_options());
  RawConnection connection(server.port());
  for (const char* path : {"/hello%00", "/hello%0d%0aX-Injected:%201", "/hel%7Flo"}) {
    connection.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto answer = connection.receive();
    EXPECT_EQ(answer.result_int(), 400) << path;
    EXPECT_EQ(answer.body(), R"({"detail":"Request path holds a control character"})") << path;
  }
  // The request was read whole, so the connection goes on.
  connection.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connection.receive().body(), R"({"hello":"world"})");
}

TEST_F(ServerTest, MalformedRequestsAre400AndClosed) {
  ServerThread server(app_, test_options());
  for (const char* garbage :
       {"NOT-HTTP\r\n\r\n", "GET /hello HTTP/1.1\r\nHost x\r\n\r\n",
        "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"}) {
    RawConnection connection(server.port());
    connection.send(garbage);
    const auto answer = connection.receive();
    EXPECT_EQ(answer.result_int(), 400) << garbage;
    EXPECT_EQ(answer.body(), R"({"detail":"Bad Request"})");
    EXPECT_TRUE(connection.closed_by_server()) << garbage;
  }
}

TEST_F(ServerTest, RequestsRefusedOnTheirHeaderAreAnsweredBeforeTheBody) {
  app_.router.post("/api/v1/secret", "secret", [](Request&) -> boost::asio::awaitable<Response> {
    co_return text_response("secret", "text/plain");
  });
  ServerThread server(app_, test_options());
  struct Case {
    std::string request_line;
    std::size_t length;
    int status;
  };
  const std::vector<Case> cases{
      {"POST /api/v1/secret HTTP/1.1", 1000, 401},
      {"POST /nowhere HTTP/1.1", 1000, 404},
      {"POST /hello HTTP/1.1", 1000, 405},
      {"POST /echo HTTP/1.1", kBodyLimit + 1, 413},
  };
  for (const auto& c : cases) {
    for (const bool expect_continue : {false, true}) {
      // The body is never sent: a server that waited for it would not answer.
      RawConnection connection(server.port());
      connection.send(c.request_line +
                      "\r\nHost: x\r\nContent-Length: " + std::to_string(c.length) + "\r\n" +
                      (expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n");
      const auto answer = connection.receive();
      EXPECT_EQ(answer.result_int(), c.status) << c.request_line << " " << expect_continue;
      EXPECT_TRUE(connection.closed_by_server()) << c.request_line;
    }
  }
}

// Test options for bodies of up to `largest` bytes.
ServerOptions large_body_options(std::size_t largest) {
  ServerOptions options = test_options();
  options.max_body_bytes = largest;
  options.body_budget_bytes = largest;
  return options;
}

// A body that arrives at full speed is read in pieces as large as the socket
// holds, and its limits are kept without a timer change for each piece.
TEST_F(ServerTest, ALargeBodyIsReadInLargePiecesWithoutATimerChangeForEach) {
  app_.router.post("/size", "size", [](Request& request) -> boost::asio::awaitable<Response> {
    co_return text_response(std::to_string(request.body().size()), "text/plain");
  });
  constexpr std::size_t kLarge = 8 * 1024 * 1024;
  ServerThread server(app_, large_body_options(kLarge));
  RawConnection connection(server.port());
  connection.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLarge) +
                  "\r\n\r\n" + random_bytes(kLarge));
  EXPECT_EQ(connection.receive().body(), std::to_string(kLarge));

  const BodyReading reading = server.body_reading();
  EXPECT_EQ(reading.bytes, kLarge);
  const std::uint64_t kibibytes = kLarge / 1024;
  // 8 KiB or more a read on average; the socket holds far more at a time.
  EXPECT_LE(reading.reads, kibibytes / 8);
  // As many for 8 MiB as for a few bytes.
  EXPECT_LE(reading.timer_changes, 8u);
}

// Large bodies, one after another on a connection, the later ones in the
// storage of the earlier: each comes through as sent, chunked ones too.
TEST_F(ServerTest, LargeBodiesComeThroughIntactOneAfterAnother) {
  ServerThread server(app_, large_body_options(4 * 1024 * 1024));
  RawConnection connection(server.port());
  const std::string first = random_bytes(3 * 1024 * 1024);
  connection.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                  std::to_string(first.size()) + "\r\n\r\n" + first);
  EXPECT_TRUE(connection.receive().body() == first) << "the first body changed on the way";

  std::string second = random_bytes(2 * 1024 * 1024 + 7);
  std::reverse(second.begin(), second.end());
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::size_t pieces[] = {1, 4095, 70000, 1024 * 1024};
  for (std::size_t sent = 0, i = 0; sent < second.size(); ++i) {
    const std::size_t size = std::min(pieces[i % std::size(pieces)], second.size() - sent);
    chunked += fmt::format("{:x}\r\n", size) + second.substr(sent, size) + "\r\n";
    sent += size;
  }
  connection.send(chunked + "0\r\n\r\n");
  EXPECT_TRUE(connection.receive().body() == second) << "the second body changed on the way";

  connection.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nsmall");
  EXPECT_EQ(connection.receive().body(), "small");
}

constexpr std::size_t kMiB = 1024 * 1024;

// Whether `condition` holds within 10 s, asked every 10 ms: for what the
// server reaches in its own time.
template <class Condition>
bool comes_true(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string post_header(std::string_view path, std::size_t length, bool expect_continue = false) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n{}\r\n", path, length,
                     expect_continue ? "Expect: 100-continue\r\n" : "");
}

// A chunk-size line (size and extensions) of 4 KiB and a trailer of 16 KiB
// pass; a byte more is refused, whether it comes whole or never ends, in the
// first chunk or a later one, so a connection never buffers more framing.
TEST_F(ServerTest, ChunkLinesAndTrailersAreHeldToTheirLimits) {
  // The size line of a one-byte chunk, `length` bytes long.
  const auto line = [](std::size_t length) { return "1;e=" + std::string(length - 4, 'a'); };
  // A trailer of `length` bytes, the empty line that ends it included.
  const auto trailer = [](std::size_t length) {
    return "X-T: " + std::string(length - 9, 'a') + "\r\n\r\n";
  };
  const std::string too_long_line = "A chunk size line is longer than 4096 bytes";
  const std::string too_long_trailer = "Request trailer fields too large";
  const struct {
    const char* name;
    std::string chunks;
    int status;
    std::string answer;  // the body echoed, or the refusal's detail
  } cases[] = {
      {"a line at the limit", line(4096) + "\r\nx\r\n0\r\n\r\n", 200, "x"},
      {"a line over the limit", line(4097) + "\r\nx\r\n0\r\n\r\n", 400, too_long_line},
      {"a later line at the limit", "3\r\nabc\r\n" + line(4096) + "\r\nx\r\n0\r\n\r\n", 200,
       "abcx"},
      {"a later line over the limit", "3\r\nabc\r\n" + line(4097) + "\r\nx\r\n0\r\n\r\n", 400,
       too_long_line},
      {"a line that never ends", "3\r\nabc\r\n" + line(64 * 1024), 400, too_long_line},
      {"a last line over the limit", "0;" + std::string(4095, 'e') + "\r\n\r\n", 400,
       too_long_line},
      {"a quoted extension left open at the line's end", "1;e=\"a\r\nx\r\n0\r\n\r\n", 400,
       "Bad Request"},
      {"a trailer at the limit", "1\r\nx\r\n0\r\n" + trailer(16 * 1024), 200, "x"},
      {"a trailer over the limit", "1\r\nx\r\n0\r\n" + trailer(16 * 1024 + 1), 431,
       too_long_trailer},
      {"a trailer that never ends", "1\r\nx\r\n0\r\nX-T: " + std::string(64 * 1024, 'a'), 431,
       too_long_trailer},
  };
  ServerThread server(app_, test_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    connection.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    c.chunks);
    const auto answer = connection.receive();
    EXPECT_EQ(answer.result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body(), c.answer);
    } else {
      EXPECT_EQ(answer.body(), (Json{{"detail", c.answer}}.dump()));
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
}

// The budget counts what a body holds: storage grown ahead of its bytes and
// the read buffer, not only the bytes that have come. A body that would fit
// beside the bytes of another, but not beside what they hold, is refused.
TEST_F(ServerTest, TheBudgetCountsTheStorageABodyHolds) {
  ServerThread server(app_, large_body_options(4 * kMiB));
  RawConnection holder(server.port());
  holder.send(post_header("/echo", 4 * kMiB) + std::string(kMiB + 1, 'h'));
  // A MiB and a byte are held in storage for 2 MiB.
  ASSERT_TRUE(comes_true([&] { return server.body_memory().charged >= 2 * kMiB; }))
      << server.body_memory().charged;

  RawConnection refused(server.port());
  refused.send(post_header("/echo", 4 * kMiB - (kMiB + 1), true));
  EXPECT_EQ(refused.receive().result_int(), 503);
  RawConnection admitted(server.port());
  admitted.send(post_header("/echo", kMiB, true));
  EXPECT_EQ(admitted.receive().result_int(), 100);
}

// A kept buffer serves only a body that needs at least half of it: a body
// that has brought a little leaves a large one for the bodies it fits.
TEST_F(ServerTest, AKeptBufferIsNotGivenToAMuchSmallerBody) {
  ServerThread server(app_, large_body_options(4 * kMiB));
  const std::string first = random_bytes(3 * kMiB);
  EXPECT_EQ(http_request("POST", server.url("/echo"), first).status, 200);
  ASSERT_EQ(server.body_memory().kept, 3 * kMiB);

  RawConnection connection(server.port());
  const std::string second = random_bytes(3 * kMiB - 1);
  connection.send(post_header("/echo", second.size()) + second.substr(0, kMiB + 1));
  ASSERT_TRUE(comes_true([&] { return server.body_memory().charged >= 2 * kMiB; }));
  // Still kept (beside the 1 MiB that the body outgrew).
  EXPECT_GE(server.body_memory().kept, 3 * kMiB);
  EXPECT_LT(server.body_memory().charged, 3 * kMiB);

  // Grown to need it, the body takes it, and gives it back when done.
  connection.send(second.substr(kMiB + 1));
  EXPECT_TRUE(connection.receive().body() == second) << "the body changed on the way";
  EXPECT_GE(server.body_memory().kept, 3 * kMiB);
}

// Finished bodies give their storage to the store, which holds no more than
// twice the largest body, and their share of the budget back.
TEST_F(ServerTest, KeptStorageStaysWithinItsLimit) {
  ServerOptions options = large_body_options(2 * kMiB);
  options.body_budget_bytes = 64 * kMiB;
  ServerThread server(app_, options);
  const std::size_t sizes[] = {3 * kMiB / 2, 2 * kMiB, 6 * kMiB / 5, 2 * kMiB - 1, 2 * kMiB};
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<HttpResult>> answers;
    for (const std::size_t size : sizes) {
      answers.push_back(std::async(std::launch::async, [&server, size] {
        return http_request("POST", server.url("/echo"), std::string(size, 'k'));
      }));
    }
    for (auto& answer : answers) EXPECT_EQ(answer.get().status, 200);
  }
  const BodyMemory memory = server.body_memory();
  EXPECT_GT(memory.kept, 0u);
  EXPECT_LE(memory.kept, 4 * kMiB);
  EXPECT_EQ(memory.charged, 0u);
}

// A body's share of the budget is given back once its handler is done, before
// the answer is written: a client that does not read its answer holds none.
TEST_F(ServerTest, AnAnswerNotReadHoldsNoBudget) {
  app_.router.post("/large", "large", [](Request&) -> boost::asio::awaitable<Response> {
    co_return text_response(std::string(32 * kMiB, 'a'), "text/plain");
  });
  ServerThread server(app_, large_body_options(kMiB));
  RawConnection not_reading(server.port(), 4096);
  not_reading.send(post_header("/large", kMiB) + std::string(kMiB, 'b'));
  ASSERT_TRUE(comes_true([&] { return server.body_reading().bytes == kMiB; }));
  EXPECT_TRUE(comes_true([&] { return server.body_memory().charged == 0; }));
  EXPECT_EQ(http_request("POST", server.url("/echo"), std::string(kMiB, 'c')).status, 200);
}

// Nor does a body refused halfway while its refusal is sent and the rest of
// it drained, so that the bodies it made room for can grow meanwhile.
TEST_F(ServerTest, ABodyRefusedHalfwayHoldsNoBudget) {
  ServerThread server(app_, test_options());
  RawConnection connection(server.port());
  connection.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" +
                  std::string(0x8000, 'a') + "\r\n10000\r\n");
  EXPECT_EQ(connection.receive().result_int(), 413);
  EXPECT_EQ(server.body_memory().charged, 0u);
}

TEST_F(ServerTest, BodiesBeyondTheBudgetAre503) {
  auto entered = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  app_.router.post("/hold", "hold", [=](Request& request) -> boost::asio::awaitable<Response> {
    entered->open();
    auto wait_for_release = [release] { release->wait(); };
    co_await to_thread(wait_for_release);
    co_return text_response(std::to_string(request.body().size()), "text/plain");
  });
  ServerOptions options = test_options();
  options.body_budget_bytes = kBodyLimit;
  ServerThread server(app_, options);
  const std::unique_ptr<Gate, void (*)(Gate*)> release_on_exit(release.get(),
                                                               [](Gate* gate) { gate->open(); });
  // Holds most of the budget until its handler is released.
  const std::string held(kBodyLimit - 100, 'h');
  auto holder = std::async(std::launch::async,
                           [&] { return http_request("POST", server.url("/hold"), held); });
  entered->wait();

  RawConnection declared(server.port());
  declared.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                std::string(1000, 'd'));
  EXPECT_EQ(declared.receive().result_int(), 503);
  EXPECT_TRUE(declared.closed_by_server());

  RawConnection chunked(server.port());
  chunked.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
               std::string(0x400, 'c') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.receive().result_int(), 503);
  EXPECT_TRUE(chunked.closed_by_server());

  // Bodiless requests need no budget; a finished body gives its share back.
  EXPECT_EQ(http_request("GET", server.url("/hello")).status, 200);
  release->open();
  EXPECT_EQ(holder.get().body, std::to_string(held.size()));
  EXPECT_EQ(http_request("POST", server.url("/echo"), std::string(1000, 'n')).status, 200);
}

TEST_F(ServerTest, DeclaredLengthsTakeNothingOfTheBudget) {
  ServerOptions options = test_options();
  options.body_budget_bytes = kBodyLimit;
  ServerThread server(app_, options);
  // Bodies announced but not sent, together twice the budget: each is
  // invited, and they leave the budget to the bodies that do arrive.
  std::vector<std::unique_ptr<RawConnection>> announced;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    announced.push_back(std::make_unique<RawConnection>(server.port()));
    announced.back()->send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(kBodyLimit / 2) + "\r\n\r\n");
    ASSERT_EQ(announced.back()->receive().result_int(), 100);
    announced.back()->send("abc");
  }
  const auto sent = http_request("POST", server.url("/echo"), std::string(1000, 'n'));
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, std::string(1000, 'n'));
}

TEST_F(ServerTest, RouteBodyLimitsApplyOnTheHeader) {
  Router& r = app_.router;
  r.post("/small", "small",
         [](Request& request) -> boost::asio::awaitable<Response> {
           co_return text_response(request.body(), "text/plain");
         },
         {.max_body_bytes = 16});
  r.post("/bodiless", "bodiless",
         [](Request& request) -> boost::asio::awaitable<Response> {
           co_return text_response("read " + std::to_string(request.body().size()), "text/plain");
         },
         {.max_body_bytes = 0});
  ServerThread server(app_, test_options());
  const std::string small(16, 's');
  const struct {
    std::string request;
    int status;
    std::string body;
    bool closes;
  } cases[] = {
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + small, 200, small, false},
      // The body is never sent: only a refusal on the header answers.
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413,
       R"({"detail":"Request body too large"})", true},
      {"POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + small +
           "s\r\n0\r\n\r\n",
       413, R"({"detail":"Request body too large"})", true},
      {"POST /bodiless HTTP/1.1\r\nHost: x\r\n\r\n", 200, "read 0", false},
      {"POST /bodiless HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", 200, "read 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    RawConnection connection(server.port());
    connection.send(c.request);
    const auto answer = connection.receive();
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer.body(), c.body);
    EXPECT_EQ(answer.keep_alive(), !c.closes);
    if (c.closes) {
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
}

TEST_F(ServerTest, AdministratorRoutesRefuseAnonymousBodiesUnread) {
  app_.router.post("/settings", "settings",
                   [](Request& request) -> boost::asio::awaitable<Response> {
                     co_return text_response(request.body(), "text/plain");
                   },
                   {.administrators_only = true});
  ServerThread server(app_, test_options());
  for (const std::string authorization : {"", "Authorization: Basic YWRtaW46YWRtaW4=\r\n"}) {
    SCOPED_TRACE(authorization);
    RawConnection connection(server.port());
    connection.send("POST /settings HTTP/1.1\r\nHost: x\r\n" + authorization +
                    "Content-Length: 1000\r\n\r\n");
    const auto answer = connection.receive();
    EXPECT_EQ(answer.result_int(), 401);
    EXPECT_TRUE(connection.closed_by_server());
  }
}

// With a minimum rate, the rate alone bounds a body: one that keeps it is
// never cut by the deadline, which bounds bodies only when there is none.
TEST_F(ServerTest, BodiesTooSlowAre408NamingTheLimitMissed) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    milliseconds timeout;
    std::size_t min_rate;
    std::size_t length;
    std::size_t sent_with_header;
    std::size_t rate;  // bytes a second sent after the header; 0: none
    int status;
    const char* detail;
  } cases[] = {
      {"whole at once", milliseconds(300), 1000, 1000, 1000, 0, 200, ""},
      {"twice the minimum rate, past a short deadline", milliseconds(300), 1000, 2000, 20, 2000,
       200, ""},
      {"stalls below the minimum rate", std::chrono::minutes(5), 1000, 1000, 10, 0, 408,
       "Request body arrived too slowly: below 1000 bytes a second"},
      {"trickles past the deadline with no minimum rate", milliseconds(300), 0, 1000, 10, 100, 408,
       "Request body arrived too slowly: not complete within 0.3 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options = test_options();
    options.body_timeout = c.timeout;
    options.body_min_rate = c.min_rate;
    options.body_rate_grace = milliseconds(200);
    ServerThread server(app_, options);
    RawConnection connection(server.port());
    const std::string body = random_bytes(c.length);
    connection.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                    std::to_string(c.length) + "\r\n\r\n" + body.substr(0, c.sent_with_header));
    // Paced by the clock, not by the pauses: a late wake-up sends what is due.
    std::jthread sender([&](std::stop_token stop) {
      const auto start = std::chrono::steady_clock::now();
      std::size_t sent = c.sent_with_header;
      while (c.rate != 0 && sent < c.length && !stop.stop_requested()) {
        std::this_thread::sleep_for(milliseconds(10));
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const auto due = std::min(
            c.length, c.sent_with_header + static_cast<std::size_t>(elapsed.count() * c.rate));
        if (due == sent) continue;
        try {
          connection.send(std::string_view(body).substr(sent, due - sent));
        } catch (const std::exception&) {
          return;
        }
        sent = due;
      }
    });
    const auto answer = connection.receive();
    sender.request_stop();
    sender.join();
    EXPECT_EQ(answer.result_int(), c.status);
    if (c.status == 200) {
      EXPECT_TRUE(answer.body() == body) << "the body changed on the way";
    } else {
      EXPECT_EQ(answer.body(), (Json{{"detail", c.detail}}.dump()));
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
}

// Whom a full table closes: of the connections that wait for a request or
// the rest of a header and the bodies below the minimum rate, the one that has
// waited longest; then, of the bodies that keep the rate, the slowest.
TEST_F(ServerTest, AFullConnectionTableClosesWhatWaitsLongestThenTheSlowestSteadyBody) {
  auto entered = std::make_shared<Gate>();
  auto entered_too = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  add_slow_route(app_, entered, release);
  add_slow_route(app_, entered_too, release, "/slow-too");
  ServerOptions options = test_options();
  options.max_connections = 4;
  options.body_min_rate = 1000;
  // Only the cap may close a body here, however slowly a loaded machine runs
  // the test.
  options.body_rate_grace = std::chrono::hours(1);
  ServerThread server(app_, options);
  const std::unique_ptr<Gate, void (*)(Gate*)> release_on_exit(release.get(),
                                                               [](Gate* gate) { gate->open(); });
  const std::string body = random_bytes(64000);
  const std::string invited =
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 64000\r\n\r\n";
  // Two bodies above the minimum rate for many seconds to come, their bytes
  // sent with their headers; then one that sends nothing.
  RawConnection fast(server.port());
  fast.send(invited + body.substr(0, 60000));
  ASSERT_EQ(fast.receive().result_int(), 100);
  RawConnection slower(server.port());
  slower.send(invited + body.substr(0, 16000));
  ASSERT_EQ(slower.receive().result_int(), 100);
  RawConnection stuck(server.port());
  stuck.send(invited);
  ASSERT_EQ(stuck.receive().result_int(), 100);
  // The newest of all, with half a header.
  RawConnection half_header(server.port());
  half_header.send("GET /hello HTTP/1.1\r\nHo");
  // Past the first second in which a body is not yet judged, with all the
  // bytes read, and past the time a new connection has to send its request:
  // the bodies have been quiet for longer than the connection above.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // The body that sends nothing is below the rate and has waited longer than
  // the new connection.
  RawConnection busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered->wait();
  EXPECT_TRUE(stuck.closed_by_server());
  // The new connection goes before bodies that keep the rate, though they
  // have been quiet for longer.
  RawConnection busy_too(server.port());
  busy_too.send("GET /slow-too HTTP/1.1\r\nHost: x\r\n\r\n");
  entered_too->wait();
  EXPECT_TRUE(half_header.closed_by_server());

  // Only bodies that keep the rate are left to close: the slower goes.
  RawConnection health(server.port());
  health.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(health.receive().result_int(), 200);
  EXPECT_TRUE(slower.closed_by_server());

  fast.send(body.substr(60000));
  EXPECT_TRUE(fast.receive().body() == body) << "the body changed on the way";
  release->open();
  EXPECT_EQ(busy.receive().body(), "finished");
  EXPECT_EQ(busy_too.receive().body(), "finished");
}

// Connections opened again as soon as the server closes them, each sending
// one of `openings` and then nothing more, on a thread of their own.
class ConnectionFlood {
 public:
  ConnectionFlood(std::uint16_t port, const std::vector<std::string>& openings) {
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    for (const std::string& opening : openings) {
      asio::co_spawn(io_, reopen(server, opening), asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ConnectionFlood() {
    io_.stop();
    thread_.join();
  }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  std::size_t closed() const { return closed_; }

 private:
  asio::awaitable<void> reopen(tcp::endpoint server, std::string opening) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    std::array<char, 4096> sink;
    for (;;) {
      tcp::socket socket(io_);
      if (auto [error] = co_await socket.async_connect(server, use_tuple); error) continue;
      co_await asio::async_write(socket, asio::buffer(opening), use_tuple);
      for (;;) {
        auto [error, size] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        if (error) break;
      }
      ++closed_;
    }
  }

  asio::io_context io_;
  std::atomic<std::size_t> closed_{0};
  std::thread thread_;
};

TEST_F(ServerTest, ASteadyBodyOutlastsAFloodOfNewConnectionsAtTheCap) {
  ServerOptions options = test_options();
  options.max_connections = 16;
  ServerThread server(app_, options);
  std::vector<std::string> openings;
  for (int i = 0; i < 8; ++i) {
    openings.push_back("");
    openings.push_back("POST /echo HTTP/1.1\r\nHo");
    openings.push_back("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                       std::string(500, 'f'));
  }
  // Invited before the flood: a new connection of the flooding address
  // itself, which the server cannot tell from the flood's, finds the table
  // held by the flood's newcomers.
  const std::string body = random_bytes(64 * 1024);
  RawConnection upload(server.port());
  upload.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n");
  ASSERT_EQ(upload.receive().result_int(), 100);
  ConnectionFlood flood(server.port(), openings);
  // The flood is in full swing once the server has closed many of its
  // connections.
  while (flood.closed() < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // 2 KiB every 20 ms: far above the minimum rate, with pauses in which
  // hundreds of newer connections arrive.
  for (std::size_t sent = 0; sent < body.size(); sent += 2048) {
    upload.send(std::string_view(body).substr(sent, 2048));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto answer = upload.receive();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_TRUE(answer.body() == body) << "the body changed on the way";
}

TEST_F(ServerTest, AmbiguousFramingIs400AndTheRestIsNeverServed) {
  ServerThread server(app_, test_options());
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<std::string> heads{
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Transfer-Encoding: gzip\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET /hello HTTP/1.1\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
  };
  for (const auto& head : heads) {
    RawConnection connection(server.port());
    connection.send(head + smuggled);
    EXPECT_EQ(connection.receive().result_int(), 400) << head;
    EXPECT_TRUE(connection.closed_by_server()) << head;
  }
  // HTTP/1.0 needs no Host.
  RawConnection old(server.port());
  old.send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.receive().result_int(), 200);
}

TEST_F(ServerTest, StopLetsOpenRequestsFinish) {
  auto entered = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  add_slow_route(app_, entered, release);
  ServerThread server(app_, test_options());

  // An idle keep-alive connection must not hold the server open.
  RawConnection idle(server.port());
  idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.receive().result_int(), 200);

  auto slow =
      std::async(std::launch::async, [&] { return http_request("GET", server.url("/slow")); });
  entered->wait();
  std::thread stopper([&] { server.stop(); });
  EXPECT_TRUE(idle.closed_by_server());
  release->open();
  const auto result = slow.get();
  stopper.join();  // run() has returned

  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "finished");
  EXPECT_EQ(result.header("connection"), "close");
  EXPECT_THROW(http_request("GET", server.url("/hello")), std::runtime_error);
}

TEST_F(ServerTest, StopsOnSigterm) {
  ServerOptions options = test_options();
  options.handle_signals = true;
  ServerThread server(app_, options);
  // Once a request is answered the loop runs, and its signal handler is set.
  EXPECT_EQ(http_request("GET", server.url("/hello")).status, 200);
  std::raise(SIGTERM);
  server.join();
  EXPECT_THROW(http_request("GET", server.url("/hello")), std::runtime_error);
}

TEST_F(ServerTest, StopClosesWhatOutlastsTheGracePeriod) {
  ServerOptions options = test_options();
  options.stop_grace = std::chrono::milliseconds(300);
  auto server = std::make_unique<ServerThread>(app_, options);
  RawConnection trickle(server->port());
  trickle.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_EQ(trickle.receive().result_int(), 100);  // the server is reading the body
  std::atomic<bool> closed{false};
  // One byte now and then: never idle long enough for the idle timeout.
  std::thread sender([&] {
    while (!closed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      try {
        trickle.send("b");
      } catch (const std::exception&) {
        return;
      }
    }
  });
  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  // Without a deadline, stop() would wait as long as the client trickles.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  closed = true;
  sender.join();
  EXPECT_THROW(http_request("GET", server->url("/hello")), std::runtime_error);
}

TEST_F(ServerTest, ASecondSignalStopsAtOnce) {
  auto entered = std::make_shared<Gate>();
  app_.router.get("/forever", "forever", [=](Request&) -> boost::asio::awaitable<Response> {
    entered->open();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return text_response("never", "text/plain");
  });
  ServerOptions options = test_options();
  options.handle_signals = true;
  options.stop_grace = std::chrono::hours(1);
  ServerThread server(app_, options);
  RawConnection waiting(server.port());
  waiting.send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
  entered->wait();
  std::raise(SIGTERM);
  // The first signal waits for the request; only the second ends the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::raise(SIGTERM);
  EXPECT_FALSE(server.join());
}

TEST_F(ServerTest, AFullConnectionTableMakesRoomByClosingTheOldestIdleOne) {
  auto entered = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  add_slow_route(app_, entered, release);
  ServerOptions options = test_options();
  options.max_connections = 2;
  ServerThread server(app_, options);
  // Destroyed before the server: a failed step cannot leave the server's stop
  // waiting for the slow request.
  const std::unique_ptr<Gate, void (*)(Gate*)> release_on_exit(release.get(),
                                                               [](Gate* gate) { gate->open(); });
  // A connection counts as idle only once its coroutine is back at the read,
  // just after the answer left: a newcomer in that instant finds no idle one
  // and is closed. A client tries again.
  const auto new_served_connection = [&server]() -> std::unique_ptr<RawConnection> {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto connection = std::make_unique<RawConnection>(server.port());
      try {
        connection->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        if (connection->receive().result_int() == 200) return connection;
      } catch (const boost::system::system_error&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  };

  const auto oldest = new_served_connection();
  ASSERT_TRUE(oldest);
  RawConnection busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered->wait();
  const auto newest = new_served_connection();
  ASSERT_TRUE(newest);
  EXPECT_TRUE(oldest->closed_by_server());

  // The table is full again: the idle one goes, the busy one stays.
  const auto next = new_served_connection();
  ASSERT_TRUE(next);
  EXPECT_TRUE(newest->closed_by_server());

  release->open();
  EXPECT_EQ(busy.receive().body(), "finished");
}

// A connection from `from` that has been served a request and waits for the
// next. Retried as AFullConnectionTableMakesRoomByClosingTheOldestIdleOne
// explains: at a full table, a newcomer may meet no connection that can go.
std::unique_ptr<RawConnection> served_connection(std::uint16_t port, std::string_view from) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto connection = std::make_unique<RawConnection>(port, std::nullopt, from);
    try {
      connection->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      if (connection->receive().result_int() == 200) return connection;
    } catch (const boost::system::system_error&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

// Whether `connection` is served another request.
bool still_served(RawConnection& connection) {
  try {
    connection.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    return connection.receive().result_int() == 200;
  } catch (const boost::system::system_error&) {
    return false;
  }
}

// A connection from `from` that has sent half of its first request's header
// and waits for the rest: one that a full table may close from the moment the
// server takes it in. A connection just served is not such a one until its
// coroutine is back at the read, which a loaded machine can put off until
// after the client has its answer and has gone on to its next step.
std::unique_ptr<RawConnection> waiting_for_header(std::uint16_t port, std::string_view from) {
  auto connection = std::make_unique<RawConnection>(port, std::nullopt, from);
  connection->send("GET /hello HTTP/1.1\r\nHo");
  return connection;
}

// Whether a connection of waiting_for_header() is served once its header is
// complete.
bool served_when_complete(RawConnection& connection) {
  try {
    connection.send("st: x\r\n\r\n");
    return connection.receive().result_int() == 200;
  } catch (const boost::system::system_error&) {
    return false;
  }
}

TEST_F(ServerTest, AFullTableTakesFromTheAddressHoldingTheMost) {
  ServerOptions options = test_options();
  options.max_connections = 3;
  options.max_connections_per_address = 0;
  ServerThread server(app_, options);
  // The connection that has waited longest is another address's. Whether or
  // not they are still within their first second, the three rank among
  // themselves by age.
  const auto other = waiting_for_header(server.port(), "127.0.0.2");
  const auto first = waiting_for_header(server.port(), "127.0.0.1");
  const auto second = waiting_for_header(server.port(), "127.0.0.1");

  const auto third_address = served_connection(server.port(), "127.0.0.3");
  ASSERT_TRUE(third_address);
  EXPECT_TRUE(first->closed_by_server());
  EXPECT_TRUE(served_when_complete(*other));
  EXPECT_TRUE(served_when_complete(*second));
}

TEST_F(ServerTest, OneAddressIsHeldToItsOwnLimit) {
  for (const std::size_t per_address : {std::size_t{2}, std::size_t{0}}) {
    SCOPED_TRACE(per_address);
    ServerOptions options = test_options();
    options.max_connections = 100;
    options.max_connections_per_address = per_address;
    ServerThread server(app_, options);
    const auto other = waiting_for_header(server.port(), "127.0.0.2");
    const auto first = waiting_for_header(server.port(), "127.0.0.1");
    const auto second = waiting_for_header(server.port(), "127.0.0.1");
    // Past the time a new connection has to send its request, within which
    // a newer one of its address would be closed instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Over the address's limit: its own connection that has waited longest
    // makes room.
    const auto third = served_connection(server.port(), "127.0.0.1");
    ASSERT_TRUE(third);
    if (per_address != 0) {
      EXPECT_TRUE(first->closed_by_server());
    } else {
      EXPECT_TRUE(served_when_complete(*first));
    }
    EXPECT_TRUE(served_when_complete(*second));
    EXPECT_TRUE(served_when_complete(*other));
  }
}

TEST_F(ServerTest, ANewcomerIsNotPushedOutByANewerOneOfItsAddress) {
  ServerOptions options = test_options();
  options.max_connections = 3;
  options.max_connections_per_address = 0;
  options.body_min_rate = 0;  // every body keeps the rate
  ServerThread server(app_, options);
  const auto waiting = waiting_for_header(server.port(), "127.0.0.1");
  RawConnection body(server.port());
  body.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n");
  ASSERT_EQ(body.receive().result_int(), 100);
  body.send("first half");
  // Past the time a new connection has to send its request: the one waiting
  // for the rest of its header is no longer a newcomer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Connections of one address that have not yet sent a request, as a client
  // far away is still sending its first: the second takes the place of the
  // one waiting for the rest of its header, the third finds only the first
  // to close, and goes itself.
  RawConnection first(server.port());
  RawConnection second(server.port());
  EXPECT_TRUE(waiting->closed_by_server());
  RawConnection third(server.port());
  EXPECT_TRUE(third.closed_by_server());
  EXPECT_TRUE(still_served(first));
  EXPECT_TRUE(still_served(second));
  body.send("other half");
  EXPECT_EQ(body.receive().body(), "first halfother half");
}

// Connections from 127.0.0.1 that hold a table of 64 (less one) with bodies
// just above the minimum rate, sent again when done or cut off, while new
// connections arrive 200 times a second; all on a thread of their own.
class OneAddressPressure {
 public:
  static constexpr int kBodies = 63;

  explicit OneAddressPressure(std::uint16_t port)
      : server_(asio::ip::make_address("127.0.0.1"), port) {
    for (int i = 0; i < kBodies; ++i) asio::co_spawn(io_, slow_body(), asio::detached);
    asio::co_spawn(io_, newcomers(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OneAddressPressure() {
    io_.stop();
    thread_.join();
  }
  OneAddressPressure(const OneAddressPressure&) = delete;
  OneAddressPressure& operator=(const OneAddressPressure&) = delete;

  std::size_t bodies_started() const { return bodies_started_; }
  std::size_t newcomers_opened() const { return newcomers_opened_; }

 private:
  static constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  static constexpr std::size_t kBodyBytes = 1200;

  // A login-sized body at 1.2 KB/s: 120 bytes every 100 ms.
  asio::awaitable<void> slow_body() {
    const std::string head =
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBodyBytes) +
        "\r\n\r\n";
    const std::string piece(120, 'b');
    asio::steady_timer pause(io_);
    for (;;) {
      tcp::socket socket(io_);
      if (auto [error] = co_await socket.async_connect(server_, use_tuple); error) continue;
      if (auto [error, size] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
          error) {
        continue;
      }
      ++bodies_started_;
      // Once done, or cut off, the next body goes on a new connection.
      for (std::size_t sent = 0; sent < kBodyBytes; sent += piece.size()) {
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
        auto [error, size] = co_await asio::async_write(socket, asio::buffer(piece), use_tuple);
        if (error) break;
      }
    }
  }

  asio::awaitable<void> newcomers() {
    asio::steady_timer pause(io_);
    for (;;) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(use_tuple);
      asio::co_spawn(io_, newcomer(), asio::detached);
    }
  }

  // Opens a connection and sends nothing on it until the server closes it.
  asio::awaitable<void> newcomer() {
    tcp::socket socket(io_);
    if (auto [error] = co_await socket.async_connect(server_, use_tuple); error) co_return;
    ++newcomers_opened_;
    std::array<char, 1024> sink;
    for (;;) {
      auto [error, size] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
      if (error) co_return;
    }
  }

  const tcp::endpoint server_;
  asio::io_context io_;
  std::atomic<std::size_t> bodies_started_{0};
  std::atomic<std::size_t> newcomers_opened_{0};
  std::thread thread_;
};

TEST_F(ServerTest, OneAddressAtTheCapLeavesRoomForAnother) {
  ServerOptions options = test_options();
  options.max_connections = 64;
  ServerThread server(app_, options);
  OneAddressPressure pressure(server.port());
  while (pressure.bodies_started() < OneAddressPressure::kBodies ||
         pressure.newcomers_opened() < 200) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A client of another address, a round trip away: its request comes some
  // 50 ms after its connection.
  constexpr int kAsked = 40;
  int answered = 0;
  for (int i = 0; i < kAsked; ++i) {
    try {
      RawConnection client(server.port(), std::nullopt, "127.0.0.2");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      client.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      if (client.receive().result_int() == 200) ++answered;
    } catch (const boost::system::system_error&) {
    }
  }
  EXPECT_GE(answered, kAsked - 2);
}

// The refusals of the server itself, before or while a request is read, can
// be read by the page of a listed origin, so that it can show why.
TEST_F(ServerTest, TheServersOwnRefusalsCarryTheCorsHeaders) {
  const std::string listed = "https://app.example.test";
  app_.cors_origins = {listed};
  ServerOptions options = test_options();
  options.body_min_rate = 0;
  options.body_timeout = std::chrono::milliseconds(300);
  ServerThread server(app_, options);
  const struct {
    std::string before_origin;
    std::string after_origin;
    int status;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\n",
       "Content-Length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n", 413},
      {"POST /echo HTTP/1.1\r\nHost: x\r\n",
       "Transfer-Encoding: chunked\r\n\r\n10001\r\n" + std::string(0x10001, 'c') + "\r\n0\r\n\r\n",
       413},
      {"GET /hello HTTP/1.1\r\nHost: x\r\n",
       "X-Filler: " + std::string(17 * 1024, 'f') + "\r\n\r\n", 431},
      {"POST /echo HTTP/1.1\r\nHost: x\r\n", "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"GET /hello%00 HTTP/1.1\r\nHost: x\r\n", "\r\n", 400},
      // Never complete: cut off when its time is up.
      {"POST /echo HTTP/1.1\r\nHost: x\r\n", "Content-Length: 10\r\n\r\nabc", 408},
      {"GET /missing-file HTTP/1.1\r\nHost: x\r\n", "\r\n", 500},
  };
  for (const auto& c : cases) {
    for (const std::string& origin : {listed, std::string("https://other.example.test")}) {
      SCOPED_TRACE(c.before_origin + origin + " " + std::to_string(c.status));
      RawConnection connection(server.port());
      connection.send(c.before_origin + "Origin: " + origin + "\r\n" + c.after_origin);
      const auto answer = connection.receive();
      EXPECT_EQ(answer.result_int(), c.status);
      if (origin == listed) {
        EXPECT_EQ(answer[bhttp::field::access_control_allow_origin], listed);
        EXPECT_EQ(answer[bhttp::field::access_control_allow_credentials], "true");
      } else {
        EXPECT_EQ(answer.count(bhttp::field::access_control_allow_origin), 0u);
      }
      EXPECT_THAT(std::string(answer[bhttp::field::vary]), HasSubstr("Origin"));
    }
  }
}

// The idle timeout shortened so that a transfer can outlast it within a test.
class ServerTimeoutTest : public ServerTest {
 protected:
  static constexpr auto kIdleTimeout = std::chrono::milliseconds(1000);
  // Well beyond what the kernel buffers at both ends of a loopback connection
  // hold, so the server waits on a slow reader for most of the transfer.
  static constexpr std::size_t kLargeBytes = 16 * 1024 * 1024;
  // Above the loopback segment size, so that reads reopen the window at once.
  static constexpr int kReceiveBuffer = 256 * 1024;

  ServerTimeoutTest() {
    std::ofstream(large_file_, std::ios::binary) << random_bytes(kLargeBytes);
    Router& r = app_.router;
    r.get("/large-file", "large_file", [this](Request&) -> boost::asio::awaitable<Response> {
      co_return file_response(large_file_.string(), "application/octet-stream");
    });
    // One piece, which takes a slow reader longer than the idle timeout.
    r.get("/large-stream", "large_stream", [](Request&) -> boost::asio::awaitable<Response> {
      co_return streaming_response(
          [done = false]() mutable -> std::optional<std::string> {
            if (std::exchange(done, true)) return std::nullopt;
            return std::string(kLargeBytes, 's');
          },
          "text/plain");
    });
  }
  ~ServerTimeoutTest() override { std::filesystem::remove(large_file_); }

  static ServerOptions options() {
    ServerOptions options = test_options();
    options.idle_timeout = kIdleTimeout;
    return options;
  }

  const std::filesystem::path large_file_ =
      std::filesystem::temp_directory_path() /
      ("velmo-server-test-large-" + std::to_string(::getpid()) + ".bin");
};

TEST_F(ServerTimeoutTest, SlowButSteadyTransfersOutlastTheIdleTimeout) {
  // A longer timeout than the stall test's: a loaded machine may hold this
  // client's threads for a good part of a second, which is no stall of the
  // transfer. Each transfer still takes more than twice the timeout.
  constexpr auto kTimeout = kIdleTimeout * 3;
  ServerOptions slow = options();
  slow.idle_timeout = kTimeout;
  ServerThread server(app_, slow);
  using Clock = std::chrono::steady_clock;
  auto upload = std::async(std::launch::async, [&] {
    RawConnection connection(server.port());
    const std::string body = "sent one byte at a time";
    const auto start = Clock::now();
    connection.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n");
    for (const char byte : body) {
      std::this_thread::sleep_for(kTimeout / 10);
      connection.send(std::string_view(&byte, 1));
    }
    const auto echoed = connection.receive();
    EXPECT_EQ(echoed.result_int(), 200);
    EXPECT_EQ(echoed.body(), body);
    EXPECT_GT(Clock::now() - start, kTimeout * 2);
  });
  const auto download = [&](std::string path) {
    return std::async(std::launch::async, [&server, path, kTimeout] {
      RawConnection connection(server.port(), kReceiveBuffer);
      const auto start = Clock::now();
      connection.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      const auto answer = connection.receive_slowly(kTimeout / 100);
      EXPECT_EQ(answer.result_int(), 200) << path;
      EXPECT_EQ(answer.body().size(), kLargeBytes) << path;
      EXPECT_GT(Clock::now() - start, kTimeout) << path;
    });
  };
  auto file = download("/large-file");
  auto stream = download("/large-stream");
  upload.get();
  file.get();
  stream.get();
}

TEST_F(ServerTimeoutTest, StalledClientsAreCutOff) {
  ServerThread server(app_, options());
  RawConnection upload(server.port());
  upload.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  RawConnection download(server.port(), kReceiveBuffer);
  download.send("GET /large-file HTTP/1.1\r\nHost: x\r\n\r\n");
  // Neither sends nor reads another byte for longer than the idle timeout.
  std::this_thread::sleep_for(kIdleTimeout * 3 / 2);
  EXPECT_TRUE(upload.closed_by_server());
  EXPECT_TRUE(download.closed_by_server());
}

TEST_F(ServerTest, PortInUseIsARuntimeError) {
  ServerThread server(app_, test_options());
  ServerOptions taken = test_options();
  taken.port = server.port();
  EXPECT_THROW(Server(app_, taken), RuntimeError);

  ServerOptions no_timeout = test_options();
  no_timeout.idle_timeout = std::chrono::milliseconds::zero();
  EXPECT_THROW(Server(app_, no_timeout), InvalidValueError);
}

}  // namespace
}  // namespace velmo::http

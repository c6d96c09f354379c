#include "tavlen_velmo/http/client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "host/errors.hpp"
#include "host/outgoing.hpp"
#include "host/settings.hpp"
#include "tavlen_velmo/http/async_client.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/support/temp_folder.hpp"

namespace tavlen_velmo::http {
namespace {

using namespace std::chrono_literals;
using velmo::testing::reply;
using velmo::testing::StubAnswer;
using velmo::testing::StubRequest;
using velmo::testing::StubServer;

StubAnswer echo_ok(const StubRequest&) { return reply(200, R"({"ok":true})"); }

Request request_to(std::string url, std::string method = "GET") {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

TEST(HttpClient, SendsQueryHeadersAndFormAsGiven) {
  StubServer server(echo_ok);
  Request request = request_to(server.url("/token?fixed=1"), "POST");
  request.query = {{"a b", "x/y:z"}, {"empty", ""}};
  request.headers = {{"X-One", "1"}, {"X-Empty", ""}};
  request.form = Pairs{{"grant_type", "authorization_code"}, {"code", "\xC3\xA9 &="}};
  request.basic_auth = BasicAuth{"client:id", "s3cret"};
  const Response response = send(request);

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.json(), velmo::Json::parse(R"({"ok":true})"));
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/token?fixed=1&a+b=x%2Fy%3Az&empty=");
  EXPECT_EQ(seen[0].header("x-one"), "1");
  EXPECT_TRUE(seen[0].has_header("x-empty"));
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body, "grant_type=authorization_code&code=%C3%A9+%26%3D");
  EXPECT_EQ(seen[0].header("authorization"), "Basic Y2xpZW50OmlkOnMzY3JldA==");
  EXPECT_FALSE(seen[0].has_header("expect"));
}

TEST(HttpClient, RawBodyKeepsTheCallersContentType) {
  StubServer server(echo_ok);
  Request put = request_to(server.url("/x"), "PUT");
  put.body = "{}";
  put.content_type = "text/json";
  send(put);
  Request del = request_to(server.url("/x"), "DELETE");
  del.headers = {{"Content-Type", "a/b"}};
  del.body = "z";
  del.content_type = "text/json";
  send(del);
  Request get = request_to(server.url("/x"));
  get.body = "q";
  send(get);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("content-type"), "text/json");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].header("content-type"), "a/b");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].body, "q");
}

TEST(HttpClient, StatusCheckCarriesTheAnswer) {
  struct Case {
    int status;
    bool success;
  };
  for (const Case c : {Case{200, true}, Case{204, true}, Case{302, false}, Case{400, false},
                       Case{401, false}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    StubServer server([&](const StubRequest&) {
      StubAnswer answer = reply(c.status, R"({"error":"bad"})");
      answer.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
      return answer;
    });
    const Response response = send(request_to(server.url("/")));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.is_success(), c.success);
    if (c.success) {
      EXPECT_NO_THROW(response.raise_for_status());
      continue;
    }
    try {
      response.raise_for_status();
      ADD_FAILURE() << "no status error";
    } catch (const velmo::HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.body(), R"({"error":"bad"})");
      EXPECT_EQ(std::string(e.what()), "HTTP status " + std::to_string(c.status));
    }
  }
}

StubAnswer redirect_to(std::string location) {
  StubAnswer answer = reply(302, "");
  answer.headers = {{"Location", std::move(location)}};
  return answer;
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
  StubServer target(echo_ok);
  StubServer server([&](const StubRequest&) { return redirect_to(target.url("/landed")); });
  EXPECT_EQ(send(request_to(server.url("/"))).status, 302);
  EXPECT_TRUE(target.requests().empty());

  Request followed = request_to(server.url("/"));
  followed.follow_redirects = true;
  EXPECT_EQ(send(followed).status, 200);
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].target, "/landed");
}

TEST(HttpClient, RedirectToAnotherSchemeIsRefused) {
  StubServer server([](const StubRequest&) { return redirect_to("file:///etc/passwd"); });
  Request followed = request_to(server.url("/"));
  followed.follow_redirects = true;
  EXPECT_THROW(send(followed), velmo::HttpTransportError);
}

TEST(HttpClient, JsonOfABodyThatIsNotJsonIsAnInvalidValue) {
  Response response;
  response.body = "ok";
  EXPECT_THROW(response.json(), velmo::InvalidValueError);
  response.body = "null";
  EXPECT_TRUE(response.json().is_null());
  response.body = "[]";
  EXPECT_TRUE(response.json().is_array());
}

TEST(HttpClient, NoAnswerIsATransportError) {
  StubServer silent([](const StubRequest&) { return velmo::testing::silence(); });
  Request never_answers = request_to(silent.url("/"));
  never_answers.timeout = 300ms;
  const std::pair<const char*, Request> cases[] = {
      {"closed port", request_to(velmo::testing::closed_port_url() + "/")},
      {"never answers", never_answers},
      {"other scheme", request_to("ftp://127.0.0.1/file")},
      {"no scheme", request_to("127.0.0.1/x")},
      {"empty", request_to("")},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(send(request), velmo::HttpTransportError);
  }
  EXPECT_EQ(silent.requests().size(), 1u);
}

// `openssl s_server` answering HTTPS with a certificate made for the test,
// which no authority the client trusts has signed.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer() {
    const std::string make_certificate =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        dir_.file("key.pem") + "' -out '" + dir_.file("cert.pem") + "' >/dev/null 2>&1";
    if (std::system(make_certificate.c_str()) != 0) throw std::runtime_error("openssl req failed");

    int output[2];
    if (::pipe(output) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(output[1], 1);
      ::dup2(output[1], 2);
      const std::string cert = dir_.file("cert.pem");
      const std::string key = dir_.file("key.pem");
      ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(),
               "-key", key.c_str(), "-www", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(output[1]);
    // It names its port in a line "ACCEPT 127.0.0.1:PORT".
    FILE* lines = ::fdopen(output[0], "r");
    char line[256];
    while (port_ == 0 && std::fgets(line, sizeof line, lines) != nullptr) {
      const std::string text(line);
      if (text.starts_with("ACCEPT ")) port_ = std::stoi(text.substr(text.rfind(':') + 1));
    }
    std::fclose(lines);
    if (port_ == 0) throw std::runtime_error("openssl s_server did not start");
  }
  ~UntrustedTlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  UntrustedTlsServer(const UntrustedTlsServer&) = delete;
  UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  velmo::testing::TempFolder dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(HttpClient, AnUntrustedCertificateIsATransportError) {
  const UntrustedTlsServer server;
  try {
    send(request_to(server.url("/")));
    FAIL() << "the exchange went through";
  } catch (const velmo::HttpTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
}

TEST(HttpClient, TransportErrorDoesNotQuoteWhatWasSent) {
  Request request = request_to(velmo::testing::closed_port_url() + "/?token=secret-token", "POST");
  request.headers = {{"Authorization", "Bearer secret-token"}};
  request.form = Pairs{{"client_secret", "secret-token"}};
  try {
    send(request);
    FAIL() << "no transport error";
  } catch (const velmo::HttpTransportError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret-token"), std::string::npos) << e.what();
  }
}

TEST(HttpClient, AwaitedExchangeLeavesTheLoopFree) {
  StubServer slow([](const StubRequest&) { return velmo::testing::silence(); });
  boost::asio::io_context io;
  std::atomic<bool> exchange_done = false;
  bool ticked_while_waiting = false;
  bool transport_error = false;
  const auto exchange = [&]() -> boost::asio::awaitable<void> {
    Request request = request_to(slow.url("/"));
    request.timeout = 500ms;
    try {
      co_await send_async(std::move(request));
    } catch (const velmo::HttpTransportError&) {
      transport_error = true;
    }
    exchange_done = true;
  };
  const auto ticker = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(io, 50ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    ticked_while_waiting = !exchange_done;
  };
  boost::asio::co_spawn(io, exchange(), boost::asio::detached);
  boost::asio::co_spawn(io, ticker(), boost::asio::detached);
  io.run();
  EXPECT_TRUE(transport_error);
  EXPECT_TRUE(ticked_while_waiting);
}

TEST(HttpClient, AwaitedExchangeReturnsTheAnswer) {
  StubServer server(echo_ok);
  boost::asio::io_context io;
  Response response;
  const auto exchange = [&]() -> boost::asio::awaitable<void> {
    Request request = request_to(server.url("/info"));
    response = co_await send_async(std::move(request));
  };
  boost::asio::co_spawn(io, exchange(), boost::asio::detached);
  io.run();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"ok":true})");
}

// An exchange with a server that never answers; notes "hung" once it ends.
boost::asio::awaitable<void> wait_for_silence(std::string url, std::vector<std::string>& finished) {
  Request request = request_to(std::move(url));
  request.timeout = 30s;
  try {
    co_await send_async(std::move(request));
  } catch (const velmo::HttpTransportError&) {
  }
  finished.push_back("hung");
}

TEST(HttpClient, HungExchangesHoldBackNoOtherExchange) {
  // More hung exchanges than the host has worker threads.
  const unsigned hung = 2 * std::max(4u, std::thread::hardware_concurrency());
  // All of them in flight to one server at once.
  velmo::settings().MAX_EXCHANGES_PER_PROVIDER = hung;
  auto silent =
      std::make_unique<StubServer>([](const StubRequest&) { return velmo::testing::silence(); });
  StubServer live(echo_ok);
  boost::asio::io_context io;
  std::vector<std::string> finished;
  const auto quick = [&]() -> boost::asio::awaitable<void> {
    const Response response = co_await send_async(request_to(live.url("/quick")));
    finished.push_back(response.status == 200 ? "quick" : "quick failed");
    silent.reset();  // ends the hung exchanges
  };
  for (unsigned i = 0; i < hung; ++i)
    boost::asio::co_spawn(io, wait_for_silence(silent->url("/hung"), finished),
                          boost::asio::detached);
  boost::asio::co_spawn(io, quick(), boost::asio::detached);
  io.run();
  ASSERT_EQ(finished.size(), hung + 1);
  EXPECT_EQ(finished.front(), "quick");
}

TEST(HttpClient, ExchangesBeyondTheCapOfOneAddressWaitForASlotAndAreThenRefused) {
  velmo::settings().MAX_EXCHANGES_PER_PROVIDER = 2;
  auto silent =
      std::make_unique<StubServer>([](const StubRequest&) { return velmo::testing::silence(); });
  StubServer live(echo_ok);
  boost::asio::io_context io;
  std::vector<std::string> finished;
  const auto beyond = [&]() -> boost::asio::awaitable<void> {
    try {
      co_await send_async(request_to(silent->url("/beyond")));
      finished.push_back("beyond sent");
    } catch (const velmo::OutgoingBusyError&) {
      finished.push_back("beyond refused");
    }
    const Response response = co_await send_async(request_to(live.url("/other")));
    finished.push_back(response.status == 200 ? "other address" : "other address failed");
    silent.reset();  // ends the hung exchanges
  };
  boost::asio::co_spawn(io, wait_for_silence(silent->url("/hung"), finished),
                        boost::asio::detached);
  boost::asio::co_spawn(io, wait_for_silence(silent->url("/hung"), finished),
                        boost::asio::detached);
  boost::asio::co_spawn(io, beyond(), boost::asio::detached);
  io.run();
  velmo::settings().MAX_EXCHANGES_PER_PROVIDER = velmo::Settings{}.MAX_EXCHANGES_PER_PROVIDER;
  EXPECT_EQ(finished,
            (std::vector<std::string>{"beyond refused", "other address", "hung", "hung"}));
}

TEST(HttpClient, HeadersThatWouldBreakTheRequestAreNotSent) {
  struct Case {
    const char* name;
    Pairs headers;
    bool sent;
  };
  const Case cases[] = {
      {"plain value", {{"Authorization", "Bearer tok"}}, true},
      {"CR LF in a value", {{"Authorization", "Bearer tok\r\nX-Injected: yes"}}, false},
      {"LF in a value", {{"Authorization", "Bearer tok\nX-Injected: yes"}}, false},
      {"CR in a value", {{"Authorization", "Bearer tok\rX-Injected: yes"}}, false},
      {"NUL in a value", {{"Authorization", std::string("Bearer tok\0x", 12)}}, false},
      {"CR LF in a name", {{"X-A\r\nX-Injected", "yes"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer server(echo_ok);
    Request request = request_to(server.url("/"));
    request.headers = c.headers;
    if (c.sent) {
      EXPECT_EQ(send(request).status, 200);
    } else {
      try {
        send(request);
        ADD_FAILURE() << "sent";
      } catch (const velmo::HttpTransportError& e) {
        EXPECT_EQ(std::string(e.what()).find("tok"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(server.requests().size(), c.sent ? 1u : 0u);
  }
}

// Answers every connection with `head` and a body of `size` bytes, then
// closes it: with "Content-Length" in `head`, or the body ends at the close.
class RawServer {
 public:
  RawServer(std::string head, std::size_t size) : head_(std::move(head)), body_(size, 'x') {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code error;
        boost::asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, error);
        if (error) return;
        char request[4096];
        socket.read_some(boost::asio::buffer(request), error);
        boost::asio::write(socket, boost::asio::buffer(head_), error);
        boost::asio::write(socket, boost::asio::buffer(body_), error);
      }
    });
  }
  ~RawServer() {
    // Wakes the blocking accept; the acceptor closes afterwards.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
  std::string head_;
  std::string body_;
  std::thread thread_;
};

TEST(HttpClient, AnswersOverTheSizeLimitAreRefused) {
  const std::size_t limit = velmo::outgoing::max_answer_bytes();
  struct Case {
    const char* name;
    bool declared;
    std::size_t size;
  };
  const Case cases[] = {
      {"declared, at the limit", true, limit},
      {"declared, one byte over", true, limit + 1},
      {"undeclared, at the limit", false, limit},
      {"undeclared, one byte over", false, limit + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head =
        "HTTP/1.1 200 OK\r\nConnection: close\r\n" +
        (c.declared ? "Content-Length: " + std::to_string(c.size) + "\r\n" : std::string()) +
        "\r\n";
    RawServer server(head, c.size);
    if (c.size <= limit) {
      EXPECT_EQ(send(request_to(server.url())).body.size(), c.size);
      continue;
    }
    try {
      send(request_to(server.url()));
      ADD_FAILURE() << "read whole";
    } catch (const velmo::HttpTransportError& e) {
      EXPECT_EQ(std::string(e.what()),
                "the answer is larger than " + std::to_string(limit) + " bytes");
    }
  }
}

TEST(HttpClient, JsonNestedBeyondTheLimitOrOutOfRangeIsUnreadable) {
  const auto nested = [](int depth, const char* inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"a":)";
    text += inner;
    return text + std::string(static_cast<std::size_t>(depth), '}');
  };
  struct Case {
    const char* name;
    std::string body;
    bool readable;
  };
  const Case cases[] = {
      {"at the limit", nested(kMaxAnswerDepth, "1"), true},
      {"one level deeper", nested(kMaxAnswerDepth + 1, "1"), false},
      {"150 000 levels", nested(150'000, "1"), false},
      {"brackets inside texts do not count", nested(kMaxAnswerDepth, R"("[[[{{{\"[[")"), true},
      {"the largest numbers", nested(kMaxAnswerDepth - 1, "[1e308,-1.7e308]"), true},
      {"a number beyond range", nested(2, "1e309"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer server([&](const StubRequest&) { return reply(200, c.body); });
    const Response response = send(request_to(server.url("/")));
    if (c.readable) {
      EXPECT_EQ(response.json().dump(), velmo::Json::parse(c.body).dump());
    } else {
      EXPECT_THROW(response.json(), velmo::UnreadableAnswerError);
    }
  }
}

TEST(HttpClient, RequestOptionsTheClientKnowsAndRefuses) {
  StubServer target(echo_ok);
  StubServer server([&](const StubRequest&) {
    StubAnswer answer = reply(302, "");
    answer.headers = {{"Location", target.url("/landed")}};
    return answer;
  });
  const velmo::Json headers = {{"X-A", "1"}};
  const Request request = request_from_options("PUT", server.url("/x"), headers,
                                               {{"params", {{"q", "1"}}},
                                                {"content", "raw body"},
                                                {"auth", {"user", "pw"}},
                                                {"timeout", 2.5},
                                                {"follow_redirects", true}});
  EXPECT_EQ(request.timeout, 2500ms);
  EXPECT_EQ(send(request).status, 200);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/x?q=1");
  EXPECT_EQ(seen[0].body, "raw body");
  EXPECT_EQ(seen[0].header("x-a"), "1");
  EXPECT_EQ(seen[0].header("authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(target.requests().size(), 1u);

  const Request json = request_from_options("POST", server.url("/"), velmo::Json::object(),
                                            {{"json", {{"a", 1}}}, {"data", {{"f", "v"}}}});
  EXPECT_EQ(json.body, R"({"a":1})");
  EXPECT_EQ(json.form, Pairs({{"f", "v"}}));

  for (const velmo::Json& refused :
       {velmo::Json{{"verify", false}}, velmo::Json{{"auth", "user:pw"}},
        velmo::Json{{"timeout", "5"}}, velmo::Json{{"params", {"q", "1"}}},
        velmo::Json{{"follow_redirects", 1}}, velmo::Json{{"content", 5}}}) {
    SCOPED_TRACE(refused.dump());
    EXPECT_THROW(request_from_options("GET", server.url("/"), velmo::Json::object(), refused),
                 velmo::TypeError);
  }
  EXPECT_THROW(
      request_from_options("GET", server.url("/"), velmo::Json::object(), {{"timeout", 0}}),
      velmo::InvalidValueError);
}

TEST(FormEncoding, KeepsUnreservedAndEncodesEverythingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"AZaz09_.-~", "AZaz09_.-~"},
      {"a b", "a+b"},
      {"https://h/p?q=1&r", "https%3A%2F%2Fh%2Fp%3Fq%3D1%26r"},
      {"+%", "%2B%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(quote_plus(plain), encoded) << plain;
  EXPECT_EQ(urlencode({{"a", "1"}, {"b c", ""}, {"a", "2"}}), "a=1&b+c=&a=2");
  EXPECT_EQ(urlencode({}), "");
}

}  // namespace
}  // namespace tavlen_velmo::http

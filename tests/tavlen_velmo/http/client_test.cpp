#include "tavlen_velmo/http/client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/errors.hpp"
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

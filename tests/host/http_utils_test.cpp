// verify_url against real sockets on the loopback: servers answering with
// various statuses, a closed port, a server that never answers, and
// addresses that are no HTTP address at all; and the awaited form while
// servers hang.
#include "host/http_utils.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host/settings.hpp"
#include "tests/support/stub_server.hpp"

namespace velmo {
namespace {

// A listening socket on 127.0.0.1 and a free port. Closing it frees the port.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on the loopback");
    }
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Answers one connection with `answer` after reading the request head.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      const int client = accept(listener_.fd(), nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      first_line_ = request.substr(0, request.find("\r\n"));
      if (write(client, answer_.data(), answer_.size()) < 0) first_line_ += " (write failed)";
      ::close(client);
    });
  }
  ~OneShotServer() {
    shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string url(const std::string& path = "/") const { return listener_.url(path); }
  std::string first_line() {
    thread_.join();
    thread_ = std::thread([] {});
    return first_line_;
  }

 private:
  Listener listener_;
  std::string answer_;
  std::string first_line_;
  std::thread thread_;
};

std::string answer_with(int status) {
  return "HTTP/1.1 " + std::to_string(status) +
         " Whatever\r\nContent-Length: 5\r\nLocation: http://127.0.0.1:1/\r\n"
         "Connection: close\r\n\r\nhello";
}

TEST(VerifyUrl, AnyAnswerBelow500MeansAvailable) {
  for (int status : {200, 204, 301, 302, 401, 404, 499}) {
    OneShotServer server(answer_with(status));
    const auto [available, message] = verify_url(server.url("/.well-known/openid-configuration"));
    EXPECT_TRUE(available) << status << ": " << message.value_or("");
    EXPECT_FALSE(message.has_value()) << status;
    EXPECT_EQ(server.first_line(), "GET /.well-known/openid-configuration HTTP/1.1");
  }
}

TEST(VerifyUrl, ServerErrorsMeanUnavailable) {
  for (int status : {500, 502, 503}) {
    OneShotServer server(answer_with(status));
    const auto [available, message] = verify_url(server.url());
    EXPECT_FALSE(available) << status;
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find(std::to_string(status)), std::string::npos) << *message;
  }
}

TEST(VerifyUrl, AClosedPortIsUnavailableWithAReason) {
  Listener listener;
  const std::string url = listener.url();
  listener.close();
  const auto [available, message] = verify_url(url);
  EXPECT_FALSE(available);
  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(message->empty());
}

TEST(VerifyUrl, AnAnswerThatIsNotHttpIsUnavailable) {
  OneShotServer server("SSH-2.0-OpenSSH_9.2\r\n");
  const auto [available, message] = verify_url(server.url());
  EXPECT_FALSE(available);
  EXPECT_TRUE(message.has_value());
}

TEST(VerifyUrl, AServerThatNeverAnswersTimesOut) {
  // Accepted by the kernel's backlog, never read: the check gives up at its
  // time-out instead of holding its caller.
  Listener silent;
  const auto [available, message] = verify_url(silent.url());
  EXPECT_FALSE(available);
  ASSERT_TRUE(message.has_value());
  EXPECT_NE(message->find("timed out"), std::string::npos) << *message;
}

TEST(VerifyUrl, AddressesThatAreNoHttpAddressAreUnavailable) {
  for (const char* url :
       {"", "not a url", "ftp://127.0.0.1/", "file:///etc/passwd", "http://", "127.0.0.1:1"}) {
    const auto [available, message] = verify_url(url);
    EXPECT_FALSE(available) << url;
    EXPECT_TRUE(message.has_value()) << url;
  }
}

TEST(VerifyUrl, AwaitedChecksOfAHungServerHoldBackNoOtherCheck) {
  // More waiting checks than the host has worker threads.
  const unsigned hung = 2 * std::max(4u, std::thread::hardware_concurrency());
  // All of them in flight to one server at once.
  velmo::settings().MAX_EXCHANGES_PER_PROVIDER = hung;
  auto silent = std::make_unique<testing::StubServer>(
      [](const testing::StubRequest&) { return testing::silence(); });
  testing::StubServer live([](const testing::StubRequest&) { return testing::reply(404, "{}"); });
  boost::asio::io_context io;
  std::vector<std::string> finished;
  const auto check_silence = [&]() -> boost::asio::awaitable<void> {
    const auto [available, message] = co_await verify_url_async(silent->url("/"));
    finished.push_back(available ? "hung answered" : "hung");
  };
  const auto check_live = [&]() -> boost::asio::awaitable<void> {
    const auto [available, message] = co_await verify_url_async(live.url("/"));
    finished.push_back(available ? "live" : "live failed: " + message.value_or(""));
    silent.reset();  // ends the waiting checks
  };
  for (unsigned i = 0; i < hung; ++i)
    boost::asio::co_spawn(io, check_silence(), boost::asio::detached);
  boost::asio::co_spawn(io, check_live(), boost::asio::detached);
  io.run();
  ASSERT_EQ(finished.size(), hung + 1);
  EXPECT_EQ(finished.front(), "live");
  EXPECT_EQ(std::count(finished.begin(), finished.end(), "hung"), hung);
}

}  // namespace
}  // namespace velmo

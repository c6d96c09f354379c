// The outgoing engine's cap of exchanges per peer, against a server that takes
// requests and never answers: a request beyond the cap waits its bounded time
// for a slot and is then refused.
#include "host/outgoing.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host/errors.hpp"
#include "host/settings.hpp"
#include "tests/support/stub_server.hpp"

namespace velmo::outgoing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A GET of `url` that reads nothing of an answer and gives up at `timeout`.
class Get : public Transfer {
 public:
  Get(const std::string& url, std::chrono::milliseconds timeout) : Transfer(url) {
    curl_easy_setopt(handle(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(handle(), CURLOPT_WRITEFUNCTION, &Get::discard);
  }

 private:
  static std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
  }
};

TEST(OutgoingEngine, AnExchangeBeyondTheCapIsRefusedWhenItsSlotWaitEnds) {
  constexpr std::size_t kCap = 2;
  // Short, so that the test is; long enough that a refusal at twice the wait
  // is the wait gone wrong, not a busy machine.
  constexpr auto kWait = 2s;
  // Far beyond the wait: the held exchanges end only when the test ends them,
  // and a request that is never refused is started at last and fails the
  // test, rather than hang it.
  constexpr auto kGiveUp = 5 * kWait;
  settings().MAX_EXCHANGES_PER_PROVIDER = kCap;
  auto silent = std::make_unique<testing::StubServer>(
      [](const testing::StubRequest&) { return testing::silence(); });
  boost::asio::io_context io;
  std::optional<Clock::duration> refused_after;
  const auto held = [&]() -> boost::asio::awaitable<void> {
    co_await perform(std::make_shared<Get>(silent->url("/held"), kGiveUp));
  };
  const auto beyond = [&]() -> boost::asio::awaitable<void> {
    const auto asked = Clock::now();
    try {
      co_await perform(std::make_shared<Get>(silent->url("/beyond"), kGiveUp), kWait);
    } catch (const OutgoingBusyError&) {
      refused_after = Clock::now() - asked;
    }
    silent.reset();  // ends the held exchanges
  };
  // Each reaches the engine in this order, so the cap is taken before the
  // last one asks.
  for (std::size_t i = 0; i < kCap; ++i) boost::asio::co_spawn(io, held(), boost::asio::detached);
  boost::asio::co_spawn(io, beyond(), boost::asio::detached);
  io.run();
  settings().MAX_EXCHANGES_PER_PROVIDER = Settings{}.MAX_EXCHANGES_PER_PROVIDER;
  ASSERT_TRUE(refused_after.has_value()) << "the request beyond the cap was never refused";
  EXPECT_GE(*refused_after, kWait);
  EXPECT_LT(*refused_after, 2 * kWait);
}

}  // namespace
}  // namespace velmo::outgoing

#include "host/http/worker.hpp"

#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "host/errors.hpp"
#include "tests/support/coro.hpp"

namespace velmo::http {
namespace {

namespace asio = boost::asio;

TEST(ToThreadTest, RunsOnThePoolAndResumesOnTheCallersThread) {
  asio::io_context io;
  std::thread::id worker;
  std::thread::id resumed;
  int result = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await to_thread([&] {
          worker = std::this_thread::get_id();
          return 42;
        });
        resumed = std::this_thread::get_id();
      },
      asio::detached);
  // run() must not return while the work is away on the pool.
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
}

TEST(ToThreadTest, ResumesOnTheCallersStrand) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  int on_strand = 0;
  constexpr int kCoroutines = 16;
  for (int i = 0; i < kCoroutines; ++i) {
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          for (int round = 0; round < 4; ++round) {
            const bool worker_on_strand =
                co_await to_thread([&] { return strand.running_in_this_thread(); });
            EXPECT_FALSE(worker_on_strand);
            if (strand.running_in_this_thread())
              ++on_strand;  // unsynchronised unless on the strand
          }
        },
        asio::detached);
  }
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  threads.clear();
  EXPECT_EQ(on_strand, kCoroutines * 4);
}

TEST(ToThreadTest, PassesVoidMoveOnlyResultsAndErrors) {
  bool ran = false;
  velmo::testing::run(to_thread([&] { ran = true; }));
  EXPECT_TRUE(ran);

  auto owned = velmo::testing::run(to_thread([] { return std::make_unique<int>(7); }));
  EXPECT_EQ(*owned, 7);

  EXPECT_THROW(velmo::testing::run(to_thread([]() -> int { throw InvalidValueError("bad"); })),
               InvalidValueError);
  try {
    velmo::testing::run(to_thread([] { throw HttpError(409, "taken"); }));
    FAIL() << "no error";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 409);  // the error keeps its kind and content
  }
}

// The compiler frees what a closure built inside a co_await expression owns
// twice; to_thread refuses such closures and copies named ones.
template <class Fn>
concept Accepted = requires(Fn&& fn) {
  to_thread(std::forward<Fn>(fn));
};

TEST(ToThreadTest, TakesOwningFunctionsOnlyByName) {
  auto shared = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = shared;
  int total = 0;
  {
    auto owning = [shared] { return *shared; };
    auto by_reference = [&shared] { return *shared; };
    static_assert(!Accepted<decltype(owning)>);
    static_assert(Accepted<decltype(owning)&>);
    static_assert(Accepted<decltype(by_reference)>);

    velmo::testing::run([&]() -> asio::awaitable<void> {
      total += co_await to_thread(owning);
      total += co_await to_thread([&] { return *shared + 1; });
      auto move_only = [owned = std::make_unique<int>(5)] { return *owned; };
      total += co_await to_thread(std::ref(move_only));
    }());
    EXPECT_EQ(shared.use_count(), 2);  // `owning` alone still holds a copy
  }
  EXPECT_EQ(total, 1 + 2 + 5);
  shared.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmo::http

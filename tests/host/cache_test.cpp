// The host cache: computed once per (namespace, name, key), dropped by
// clear_cache alone, failures kept out, and a replaceable backend.
#include "host/cache.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "tests/support/coro.hpp"

namespace velmo::cache {
namespace {

using Triple = std::tuple<std::string, std::string, std::string>;

class CacheTest : public ::testing::Test {
 protected:
  // Both ends of every test reset the backend, so the recording backend that one test installs
  // never reaches another.
  void SetUp() override { set_backend(nullptr); }
  void TearDown() override { set_backend(nullptr); }
};

TEST_F(CacheTest, ComputesOnceAndAnswersFromTheEntry) {
  int calls = 0;
  auto compute = [&] {
    ++calls;
    return Triple{"private", "salt" + std::to_string(calls), "public"};
  };
  // The salt carries the call count: "salt1" in the second answer shows that it came from the
  // entry the first call filled.
  const Triple first = cached("tavlen:common", "rsa:private", "global", compute);
  const Triple second = cached("tavlen:common", "rsa:private", "global", compute);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::get<1>(second), "salt1");
}

TEST_F(CacheTest, EachPartOfTheKeySeparatesEntries) {
  int calls = 0;
  auto compute = [&] { return ++calls; };
  cached("ns", "name", "a", compute);
  cached("ns", "name", "b", compute);
  cached("ns", "other", "a", compute);
  cached("other", "name", "a", compute);
  // Parts are kept apart, not joined: ("ns:x", "y") is not ("ns", "x:y").
  cached("ns:x", "y", "k", compute);
  cached("ns", "x:y", "k", compute);
  // Six distinct keys make six computations; asking for ("ns", "name", "b") again answers 2, the
  // value computed on the second call.
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(cached("ns", "name", "b", compute), 2);
}

TEST_F(CacheTest, ClearDropsOnlyItsEntry) {
  int calls = 0;
  auto compute = [&] { return ++calls; };
  cached("ns", "name", "global", compute);
  cached("ns", "name", "tenant", compute);
  // Clearing an entry that was never filled is harmless; only "global" is computed again (3),
  // while "tenant" keeps its 2.
  clear_cache("ns", "name", "global");
  clear_cache("ns", "name", "never-filled");
  EXPECT_EQ(cached("ns", "name", "global", compute), 3);
  EXPECT_EQ(cached("ns", "name", "tenant", compute), 2);
}

TEST_F(CacheTest, AFailedComputationKeepsNothing) {
  int calls = 0;
  auto failing = [&]() -> int {
    ++calls;
    throw std::runtime_error("database down");
  };
  // A throw leaves no entry: the second call computes again, and the next computation's 7 is kept
  // and returned.
  EXPECT_THROW(cached("ns", "name", "k", failing), std::runtime_error);
  EXPECT_THROW(cached("ns", "name", "k", failing), std::runtime_error);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cached("ns", "name", "k", [] { return 7; }), 7);
}

TEST_F(CacheTest, CoroutineComputationsAreCachedToo) {
  int calls = 0;
  auto compute = [&]() -> boost::asio::awaitable<Triple> {
    ++calls;
    co_return Triple{"p", "s", "q"};
  };
  auto twice = [&]() -> boost::asio::awaitable<Triple> {
    // The second await finds the entry, so compute runs once.
    co_await cached_async("ns", "name", "k", compute);
    co_return co_await cached_async("ns", "name", "k", compute);
  };
  EXPECT_EQ(velmo::testing::run(twice()), (Triple{"p", "s", "q"}));
  EXPECT_EQ(calls, 1);
}

// The compiler frees what a closure built inside a co_await expression owns
// twice; cached_async refuses such closures and copies named ones.
template <class Compute>
concept AcceptedComputation = requires(Compute&& compute) {
  cached_async("ns", "name", "k", std::forward<Compute>(compute));
};

TEST_F(CacheTest, TakesOwningComputationsOnlyByName) {
  auto shared = std::make_shared<int>(4);
  const std::weak_ptr<int> watch = shared;
  {
    auto owning = [shared]() -> boost::asio::awaitable<int> { co_return *shared; };
    auto by_reference = [&shared]() -> boost::asio::awaitable<int> { co_return *shared; };
    // An owning closure passed as a temporary is refused, the same closure passed by name is
    // taken, and a closure that only captures by reference is taken even as a temporary.
    static_assert(!AcceptedComputation<decltype(owning)>);
    static_assert(AcceptedComputation<decltype(owning)&>);
    static_assert(AcceptedComputation<decltype(by_reference)>);

    const int value = velmo::testing::run([&]() -> boost::asio::awaitable<int> {
      const int first = co_await cached_async("ns", "name", "owning", owning);
      const int second =
          co_await cached_async("ns", "name", "by-reference",
                                [&shared]() -> boost::asio::awaitable<int> { co_return *shared; });
      co_return first + second;
    }());
    // Each lookup answers *shared, which is 4, so the sum is 8.
    EXPECT_EQ(value, 8);
    EXPECT_EQ(shared.use_count(), 2);  // `owning` alone still holds a copy
  }
  shared.reset();
  // Once `owning` is gone and `shared` is reset, the pointer expires, so nothing the cache kept
  // holds a copy.
  EXPECT_TRUE(watch.expired());
}

TEST_F(CacheTest, ManyThreadsReadAndClearSafely) {
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  // Eight threads each ask 500 times over ten keys while thread 0 clears a key every 50 rounds;
  // every answer must still be i % 10.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string key = std::to_string(i % 10);
        const int value = cached("ns", "name", key, [&] {
          ++calls;
          return i % 10;
        });
        EXPECT_EQ(value, i % 10);
        if (t == 0 && i % 50 == 0) clear_cache("ns", "name", key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each key is computed at least once, which gives at least 10 calls; clears and concurrent
  // misses can add more, so no upper bound is checked.
  EXPECT_GE(calls.load(), 10);
}

// A backend that records what reaches it, as a shared cache would see it.
class RecordingBackend final : public CacheBackend {
 public:
  // Logs the three key parts joined by '|' and answers only for the one entry it holds.
  std::optional<Json> get(const CacheKey& key) override {
    log.push_back("get " + key.name_space + "|" + key.name + "|" + key.key);
    if (stored && stored->first == key) return stored->second;
    return std::nullopt;
  }
  void put(const CacheKey& key, Json value) override {
    log.push_back("put " + value.dump());
    stored.emplace(key, std::move(value));
  }
  void erase(const CacheKey& key) override {
    log.push_back("erase " + key.key);
    if (stored && stored->first == key) stored.reset();
  }
  // clear leaves no line in the log.
  void clear() override { stored.reset(); }

  std::vector<std::string> log;
  // Holds at most one entry; a later put replaces it.
  std::optional<std::pair<CacheKey, Json>> stored;
};

TEST_F(CacheTest, ABackendCanTakeThePlaceOfTheInProcessOne) {
  auto recording = std::make_shared<RecordingBackend>();
  set_backend(recording);
  cached("tavlen:common", "rsa:private", "global", [] {
    return Triple{"private", "salt", "public"};
  });
  cached("tavlen:common", "rsa:private", "global", [] { return Triple{"x", "y", "z"}; });
  clear_cache("tavlen:common", "rsa:private", "global");
  // The first lookup misses and puts the triple as a JSON array; the second finds it, so its x, y,
  // z never reach the backend; clear_cache ends in one erase.
  EXPECT_EQ(recording->log, (std::vector<std::string>{
                                "get tavlen:common|rsa:private|global",
                                R"(put ["private","salt","public"])",
                                "get tavlen:common|rsa:private|global",
                                "erase global",
                            }));
}

}  // namespace
}  // namespace velmo::cache

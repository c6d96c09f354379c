// Outgoing HTTP while identity providers hang: the latency of one awaited
// exchange (send_async) to a live server while 16 exchanges to a server that
// accepts and never answers are waiting, beside the same exchange with nothing
// waiting (the floor). The hung exchanges are ended after each measured one by
// closing their server.
//
//   build/bench/outgoing_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/latency_counters.hpp"
#include "tavlen_velmo/http/async_client.hpp"
#include "tests/support/stub_server.hpp"

namespace {

namespace asio = boost::asio;
using tavlen_velmo::http::Request;
using tavlen_velmo::http::send_async;
using velmo::testing::StubServer;
using Clock = std::chrono::steady_clock;

constexpr int kHung = 16;

void measure(benchmark::State& state, int hung) {
  StubServer live([](const velmo::testing::StubRequest&) {
    return velmo::testing::reply(200, R"({"ok":true})");
  });
  std::vector<double> samples_ms;
  for (auto _ : state) {
    auto silent = std::make_unique<StubServer>(
        [](const velmo::testing::StubRequest&) { return velmo::testing::silence(); });
    asio::io_context io;
    for (int i = 0; i < hung; ++i) {
      Request request;
      request.url = silent->url("/hung");
      request.timeout = std::chrono::seconds(30);
      asio::co_spawn(io, send_async(std::move(request)), asio::detached);
    }
    std::thread loop([&io] { io.run(); });
    while (silent->requests().size() < static_cast<std::size_t>(std::min(hung, 8)))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

    asio::io_context probe;
    Request request;
    request.url = live.url("/live");
    const auto start = Clock::now();
    asio::co_spawn(probe, send_async(std::move(request)), asio::detached);
    probe.run();
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    state.SetIterationTime(elapsed.count());
    samples_ms.push_back(elapsed.count() * 1000);

    silent.reset();  // the hung exchanges end with a transport error
    loop.join();
  }
  velmo::bench::report_latency(state, samples_ms);
}

void BM_LiveExchangeAlone(benchmark::State& state) { measure(state, 0); }
void BM_LiveExchangeWhileProvidersHang(benchmark::State& state) { measure(state, kHung); }

BENCHMARK(BM_LiveExchangeAlone)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveExchangeWhileProvidersHang)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

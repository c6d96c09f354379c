// Latency counters of the benchmarks that time single exchanges by hand.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace velmo::bench {

// Sets the counters median_ms and p99_ms of `state` from `samples_ms` (sorted
// in place); sets nothing when there are no samples.
inline void report_latency(benchmark::State& state, std::vector<double>& samples_ms) {
  if (samples_ms.empty()) return;
  std::sort(samples_ms.begin(), samples_ms.end());
  state.counters["median_ms"] = samples_ms[samples_ms.size() / 2];
  state.counters["p99_ms"] =
      samples_ms[std::min(samples_ms.size() - 1, samples_ms.size() * 99 / 100)];
}

}  // namespace velmo::bench

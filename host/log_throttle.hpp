// One log line per interval for a condition that may recur thousands of times
// a second (a lost database, a full connection table), with the number of
// times it happened. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace velmo {

class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Counts one occurrence. Returns how many occurred since the last line was
  // let through (this one included) when a line is due now, else 0.
  std::uint64_t note();

 private:
  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point next_line_{};
  std::uint64_t count_ = 0;
};

}  // namespace velmo

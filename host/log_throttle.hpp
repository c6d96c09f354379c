// One log line per interval for a condition that may recur thousands of times
// a second (a lost database, a full connection table, a missing override
// module), with the number of times it happened. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace velmo {

class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Counts one occurrence at `now` (the steady clock's time by default).
  // Returns how many occurred since the last line was let through (this one
  // included) when a line is due now, else 0. The first occurrence always
  // gets its line.
  std::uint64_t note(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point next_line_{};
  std::uint64_t count_ = 0;
};

}  // namespace velmo

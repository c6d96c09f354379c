/*
 * Counts occurrences under one lock, letting one line through per interval.
 */
#include "host/log_throttle.hpp"

namespace velmo {

std::uint64_t LogThrottle::note(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++count_;
  // The zero-initialised next_line_ lets the first call through.
  if (now < next_line_) return 0;
  next_line_ = now + interval_;
  const std::uint64_t count = count_;
  count_ = 0;
  return count;
}

}  // namespace velmo

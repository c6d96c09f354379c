#include "host/http/worker.hpp"

#include <algorithm>
#include <thread>

namespace velmo::http {

boost::asio::thread_pool& worker_pool() {
  // Blocking work mostly waits on the network or the database, so even a
  // small machine gets a few threads.
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace velmo::http

/*
 * Holds the directory thread pool and, under one mutex shared by all threads, the number of calls
 * in flight per server. Slot::take raises a server's count and the Slot's destructor lowers it, so
 * the count follows each slot's lifetime across the awaited call.
 */
#include "tavlen_velmo/authentication/ldap_pool.hpp"

#include <map>
#include <mutex>

#include "host/errors.hpp"

namespace tavlen_velmo::authentication::ldap_pool {
namespace {

std::mutex g_mutex;
std::map<std::string, std::size_t> g_in_flight;  // by server; no entry at zero

}  // namespace

boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool instance(kThreads);
  return instance;
}

std::unique_ptr<Slot> Slot::take(const velmo::Json& server) {
  // A text setting is its own key; any other value is keyed by its serialized form.
  std::string key = server.is_string() ? server.get<std::string>() : server.dump();
  const std::lock_guard lock(g_mutex);
  std::size_t& calls = g_in_flight[key];
  // At kCallsPerServer calls the next caller gets null and the count stays as it is.
  if (calls >= kCallsPerServer) return nullptr;
  ++calls;
  return std::unique_ptr<Slot>(new Slot(std::move(key)));
}

Slot::~Slot() {
  const std::lock_guard lock(g_mutex);
  const auto found = g_in_flight.find(key_);
  // Erasing at zero keeps the map from holding every address ever used.
  if (found != g_in_flight.end() && --found->second == 0) g_in_flight.erase(found);
}

namespace detail {

void refuse_busy() {
  throw velmo::HttpError(503, "The directory server is busy, please try again later");
}

}  // namespace detail

}  // namespace tavlen_velmo::authentication::ldap_pool

// The host cache: values kept by (namespace, name, key), the pair of helpers
// behind the `cache` and `clear_cache` decorators. `cached` answers from the
// entry when there is one and otherwise computes the value, keeps it and
// answers it; `clear_cache` drops the entry.
//
// Values are kept as Json, so that a shared cache (another process, another
// machine) can take the in-process one's place behind the CacheBackend
// interface; a cached type needs nlohmann to_json/from_json (strings,
// numbers, tuples, vectors and maps have them). Entries live until cleared.
//
// Thread-safe. Two callers that miss the same entry at once may both compute
// it; the later result is kept. A computation that throws keeps nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "host/coro_guard.hpp"
#include "host/json.hpp"

namespace velmo::cache {

struct CacheKey {
  std::string name_space;  // "tavlen:common"
  std::string name;        // "rsa:private"
  std::string key;         // the value of the key expression, e.g. the flag

  bool operator==(const CacheKey&) const = default;
};

class CacheBackend {
 public:
  virtual ~CacheBackend() = default;
  virtual std::optional<Json> get(const CacheKey& key) = 0;
  virtual void put(const CacheKey& key, Json value) = 0;
  virtual void erase(const CacheKey& key) = 0;
  virtual void clear() = 0;  // every entry of every namespace
};

// The default backend: a map in this process.
std::shared_ptr<CacheBackend> make_memory_cache();

// The process-wide backend (in-process until replaced). Replace it at start-up,
// before anything uses the cache; none puts a fresh in-process one back.
CacheBackend& backend();
void set_backend(std::shared_ptr<CacheBackend> replacement);

// The value under (ns, name, key), computed by `compute` when missing.
template <class Compute>
auto cached(std::string_view ns, std::string_view name, std::string_view key, Compute compute)
    -> std::decay_t<decltype(compute())> {
  using Value = std::decay_t<decltype(compute())>;
  const CacheKey entry{std::string(ns), std::string(name), std::string(key)};
  if (auto hit = backend().get(entry)) return hit->template get<Value>();
  Value value = compute();
  backend().put(entry, Json(value));
  return value;
}

// The same for a coroutine computation: `compute()` returns awaitable<Value>.
// A computation that owns its captures is passed by name (see
// host/coro_guard.hpp); the coroutine keeps a copy of it.
template <class Compute>
requires CoroutineCallable<Compute>
auto cached_async(std::string ns, std::string name, std::string key, Compute&& compute)
    -> std::invoke_result_t<std::decay_t<Compute>&> {
  using Value = typename std::invoke_result_t<std::decay_t<Compute>&>::value_type;
  std::decay_t<Compute> computation(std::forward<Compute>(compute));
  const CacheKey entry{std::move(ns), std::move(name), std::move(key)};
  if (auto hit = backend().get(entry)) co_return hit->template get<Value>();
  Value value = co_await computation();
  backend().put(entry, Json(value));
  co_return value;
}

// Drops the entry under (ns, name, key), if any.
void clear_cache(std::string_view ns, std::string_view name, std::string_view key);

}  // namespace velmo::cache

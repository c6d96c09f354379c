#include "host/cache.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace velmo::cache {
namespace {

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const {
    const std::hash<std::string> hash;
    std::size_t seed = hash(key.name_space);
    for (const auto* part : {&key.name, &key.key}) {
      seed ^= hash(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
  }
};

class MemoryCache final : public CacheBackend {
  static constexpr std::size_t kShrinkFloor = 1024;

 public:
  std::optional<Json> get(const CacheKey& key) override {
    std::shared_lock lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  void put(const CacheKey& key, Json value) override {
    std::unique_lock lock(mutex_);
    entries_.insert_or_assign(key, std::move(value));
  }
  void erase(const CacheKey& key) override {
    std::unique_lock lock(mutex_);
    if (entries_.erase(key) == 0) return;
    // The bucket array keeps the size of the largest load; once most
    // entries are gone it shrinks again, or a burst would hold it for good.
    if (entries_.bucket_count() > kShrinkFloor && entries_.size() < entries_.bucket_count() / 8) {
      entries_.rehash(0);
    }
  }
  void clear() override {
    std::unique_lock lock(mutex_);
    entries_.clear();
  }

 private:
  std::shared_mutex mutex_;
  std::unordered_map<CacheKey, Json, CacheKeyHash> entries_;
};

std::mutex g_backend_mutex;

std::shared_ptr<CacheBackend>& backend_slot() {
  static std::shared_ptr<CacheBackend> slot = make_memory_cache();
  return slot;
}

}  // namespace

std::shared_ptr<CacheBackend> make_memory_cache() { return std::make_shared<MemoryCache>(); }

CacheBackend& backend() {
  std::lock_guard lock(g_backend_mutex);
  return *backend_slot();
}

void set_backend(std::shared_ptr<CacheBackend> replacement) {
  std::lock_guard lock(g_backend_mutex);
  backend_slot() = replacement ? std::move(replacement) : make_memory_cache();
}

void clear_cache(std::string_view ns, std::string_view name, std::string_view key) {
  backend().erase(CacheKey{std::string(ns), std::string(name), std::string(key)});
}

}  // namespace velmo::cache

#include "tavlen_velmo/authentication/utils.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "host/cache.hpp"
#include "host/errors.hpp"
#include "host/settings.hpp"
#include "tavlen_velmo/codec/base64.hpp"

namespace tavlen_velmo::authentication::utils {
namespace {

constexpr std::string_view kNamespace = "tavlen:authentication";
constexpr std::string_view kName = "sso_state";
constexpr int kRandomBytes = 32;

using Clock = std::chrono::system_clock;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

velmo::cache::CacheKey key_of(std::string_view state) {
  return {std::string(kNamespace), std::string(kName), std::string(state)};
}

std::string random_text() {
  unsigned char bytes[kRandomBytes];
  if (RAND_bytes(bytes, kRandomBytes) != 1)
    throw velmo::RuntimeError("cannot make a random value for a login");
  return codec::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes), kRandomBytes));
}

// A kept login: {"expires": seconds, and the secrets made for it}.
bool pending(const std::optional<velmo::Json>& kept) {
  if (!kept || !kept->is_object()) return false;
  const auto expires = kept->find("expires");
  return expires != kept->end() && expires->is_number_integer() &&
         now_seconds() < expires->get<std::int64_t>();
}

std::optional<std::string> text_of(const velmo::Json& kept, const char* name) {
  const auto found = kept.find(name);
  if (found == kept.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// States that were never brought back are dropped once expired, so that
// login attempts that are never finished do not pile up in the cache; and
// beyond the cap the oldest go first, so that anyone asking for login
// addresses as fast as they can takes bounded memory. Dropping the oldest
// rather than refusing new logins lets logins work again the moment such a
// flood stops. The lock also makes "read, then drop" one step for
// consume_state.
class Ledger {
 public:
  void add(const std::string& state, std::int64_t expires) {
    const std::lock_guard lock(mutex_);
    drop_expired(now_seconds());
    const std::size_t cap = std::max<std::size_t>(velmo::settings().SSO_PENDING_LOGINS, 1);
    while (pending_.size() >= cap) drop_oldest();
    velmo::cache::backend().put(key_of(state), velmo::Json{{"expires", expires}});
    pending_.emplace_back(expires, state);
  }

  // The secret `name` of a pending login, made now when it has none yet.
  std::optional<std::string> secret(std::string_view state, const char* name) {
    const std::lock_guard lock(mutex_);
    const auto key = key_of(state);
    std::optional<velmo::Json> kept = velmo::cache::backend().get(key);
    if (!pending(kept)) return std::nullopt;
    if (auto made = text_of(*kept, name)) return made;
    std::string value = random_text();
    (*kept)[name] = value;
    velmo::cache::backend().put(key, std::move(*kept));
    return value;
  }

  std::optional<PendingLogin> take(std::string_view state) {
    const std::lock_guard lock(mutex_);
    const auto key = key_of(state);
    const auto kept = velmo::cache::backend().get(key);
    if (!kept) return std::nullopt;
    velmo::cache::backend().erase(key);
    if (!pending(kept)) return std::nullopt;
    return PendingLogin{text_of(*kept, "code_verifier"), text_of(*kept, "nonce")};
  }

 private:
  void drop_expired(std::int64_t now) {
    while (!pending_.empty() && pending_.front().first <= now) drop_oldest();
    // A deque keeps its emptied blocks; after a flood has expired they go.
    if (pending_.empty()) pending_.shrink_to_fit();
  }

  void drop_oldest() {
    velmo::cache::backend().erase(key_of(pending_.front().second));
    pending_.pop_front();
  }

  std::mutex mutex_;
  std::deque<std::pair<std::int64_t, std::string>> pending_;  // by expiry
};

Ledger& ledger() {
  static Ledger instance;
  return instance;
}

}  // namespace

std::string generate_state(std::string_view prefix) {
  std::string state = std::string(prefix) + "_" + random_text();
  ledger().add(state, now_seconds() + kStateLifetime.count());
  return state;
}

std::optional<std::string> code_verifier_for(std::string_view state) {
  return ledger().secret(state, "code_verifier");
}

std::optional<std::string> nonce_for(std::string_view state) {
  return ledger().secret(state, "nonce");
}

std::string s256_code_challenge(std::string_view code_verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(code_verifier.data()), code_verifier.size(),
         digest);
  return codec::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH));
}

std::optional<PendingLogin> consume_login(std::string_view state) { return ledger().take(state); }

bool consume_state(std::string_view state) { return consume_login(state).has_value(); }

}  // namespace tavlen_velmo::authentication::utils

// Password hashing for the host's own logins: PBKDF2-HMAC-SHA256 with a random
// 16-byte salt, stored as "pbkdf2_sha256$<iterations>$<salt>$<hash>" (salt and
// hash in base64). Thread-safe; each hash or check costs tens of milliseconds
// on purpose.
#pragma once

#include <string>
#include <string_view>

namespace velmo::security {

inline constexpr int kPasswordIterations = 260'000;

// A new stored form of `password`. Throws RuntimeError when the random source
// or the key derivation fails.
std::string hash_password(std::string_view password);

// True when `password` matches the stored form `stored`. A stored form that is
// malformed (or from another scheme) never matches. The comparison takes the
// same time wherever the first differing byte is.
bool verify_password(std::string_view password, std::string_view stored);

// Spends the time of one verify_password without a stored form, so that a
// login of an unknown account costs what a wrong password costs.
void verify_password_dummy(std::string_view password);

}  // namespace velmo::security

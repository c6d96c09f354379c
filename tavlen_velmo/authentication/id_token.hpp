// The check of an OpenID Connect ID token against the provider's key set.
//
// The key is the key set's signing key whose "kid" equals the token's (both
// absent counts as equal). A key serves only its own algorithm: RS256 with an
// RSA key ("kty" "RSA", whose exponent must be odd and at least 3), HS256 with
// a symmetric key ("kty" "oct"); every other algorithm, "none" included, is
// refused, and so is a header with "crit" (no extension is understood). After
// the signature come the audience (the token's "aud", a text or a list, must
// name `audience`; a token with an audience is refused when none is
// expected), the issuer (exact equality), and the times when present: "exp"
// must not have passed, "nbf" and "iat" must not lie ahead, each allowing
// kClockAllowance for the difference between the provider's clock and ours.
// The header's "typ" is not checked: providers write "JWT", "JOSE" or
// "at+jwt".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"

namespace tavlen_velmo::authentication {

// How far the provider's clock may be from ours for the times of a token.
inline constexpr std::chrono::seconds kClockAllowance{60};

// The verified claims of `token`. Throws velmo::InvalidValueError
// "ID令牌验证失败: " + the reason when a check fails; the reason never quotes
// the token. Pure apart from reading the clock; thread-safe.
velmo::Json verify_id_token(std::string_view token, const velmo::Json& key_set,
                            const std::optional<std::string>& audience, const std::string& issuer);

// Whether `key_set` holds the signing key that `token` names, or `token` is
// too malformed to name one (so that verify_id_token refuses it as such).
// Never throws.
bool names_a_kept_key(std::string_view token, const velmo::Json& key_set);

}  // namespace tavlen_velmo::authentication

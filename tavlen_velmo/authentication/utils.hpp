// The state value of single-sign-on logins: made when the browser is sent to
// the identity provider, checked and used up when it comes back, so that a
// login answer that this server did not start is refused.
//
// With a state go the secrets of its login that the browser never holds: the
// PKCE code verifier (RFC 7636), whose S256 challenge goes out in the login
// address and which the token request must show, so that an authorization
// code read off somebody else's return address redeems nothing for its
// finder; and the OpenID Connect nonce, which the ID token must carry back.
//
// States are kept in the host cache (namespace "tavlen:authentication", name
// "sso_state") with their expiry time and secrets; at most SSO_PENDING_LOGINS
// of the host settings are pending at once, and beyond it the oldest are
// forgotten. Thread-safe; within one process a state is used up at most once
// even when two checks race.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavlen_velmo::authentication::utils {

inline constexpr std::chrono::seconds kStateLifetime{600};

// A new state: `prefix` + "_" + 256 random bits in base64url, kept for
// kStateLifetime. Throws velmo::RuntimeError when no random bytes can be had.
std::string generate_state(std::string_view prefix = "state");

// The PKCE code verifier of the pending login `state` (256 random bits in
// base64url, 43 characters), made at the first call and kept with the
// state; std::nullopt when `state` is not pending. Throws velmo::RuntimeError
// when no random bytes can be had.
std::optional<std::string> code_verifier_for(std::string_view state);

// The same for the login's OpenID Connect nonce.
std::optional<std::string> nonce_for(std::string_view state);

// The S256 challenge of a PKCE verifier: base64url of its SHA-256, without
// padding (43 characters).
std::string s256_code_challenge(std::string_view code_verifier);

// What a login kept with its state: the secrets that went out with it.
struct PendingLogin {
  std::optional<std::string> code_verifier;
  std::optional<std::string> nonce;
};

// The login of `state` when it was made by generate_state and has not expired
// nor been consumed yet; in every case it cannot be used again afterwards.
std::optional<PendingLogin> consume_login(std::string_view state);

// consume_login(state).has_value().
bool consume_state(std::string_view state);

}  // namespace tavlen_velmo::authentication::utils

// The state value of single-sign-on logins: made when the browser is sent to
// the identity provider, checked and used up when it comes back, so that a
// login answer that this server did not start is refused.
//
// States are kept in the host cache (namespace "tavlen:authentication", name
// "sso_state") with their expiry time; at most SSO_PENDING_LOGINS of the
// host settings are pending at once, and beyond it the oldest are forgotten.
// Thread-safe; within one process a state is used up at most once even when
// two checks race.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tavlen_velmo::authentication::utils {

inline constexpr std::chrono::seconds kStateLifetime{600};

// A new state: `prefix` + "_" + 256 random bits in base64url, kept for
// kStateLifetime. Throws velmo::RuntimeError when no random bytes can be had.
std::string generate_state(std::string_view prefix = "state");

// Whether `state` was made by generate_state and has not expired nor been
// consumed yet; in every case it cannot be used again afterwards.
bool consume_state(std::string_view state);

}  // namespace tavlen_velmo::authentication::utils

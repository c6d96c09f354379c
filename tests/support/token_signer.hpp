// Signs test tokens the way an OpenID Connect provider does: RS256 with a
// fresh RSA key (published as a JWK), HS256 with a secret.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "host/json.hpp"

namespace velmo::testing {

class Signer {
 public:
  explicit Signer(std::string kid);
  // With an RSA key of this public exponent.
  Signer(std::string kid, unsigned long exponent);

  // The public key as a JWK with this signer's "kid".
  Json jwk() const;
  std::string public_pem() const;

  // The claims signed with RS256; the header gets "alg" and, unless it names
  // one, this signer's "kid".
  std::string rs256(const Json& claims, Json header = Json::object()) const;

  static std::string hs256(const std::string& secret, const Json& claims, const Json& header);

  // The encoded header and claims, joined by ".".
  static std::string signing_input(const Json& header, const Json& claims);

 private:
  std::string member(const char* name) const;

  std::string kid_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Seconds since the epoch.
std::int64_t now_seconds();

}  // namespace velmo::testing

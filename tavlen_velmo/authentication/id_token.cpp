#include "tavlen_velmo/authentication/id_token.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include <jwt.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "host/errors.hpp"
#include "tavlen_velmo/codec/base64.hpp"

namespace tavlen_velmo::authentication {
namespace {

using velmo::Json;

[[noreturn]] void refuse(const std::string& reason) {
  throw velmo::InvalidValueError("ID令牌验证失败: " + reason);
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* object) const { Free(object); }
};
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Jwt = std::unique_ptr<jwt_t, Deleter<jwt_t, jwt_free>>;

std::vector<std::string_view> split(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

Json decode_segment(std::string_view segment, const char* what) {
  try {
    Json value = Json::parse(codec::base64url_decode(segment));
    if (value.is_object()) return value;
  } catch (const velmo::InvalidValueError&) {
  } catch (const Json::parse_error&) {
  }
  refuse(std::string("Invalid ") + what);
}

std::string text_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Bignum bignum_of(const Json& jwk, const char* member) {
  std::string bytes;
  try {
    bytes = codec::base64url_decode(text_member(jwk, member));
  } catch (const velmo::InvalidValueError&) {
    refuse(std::string("Invalid RSA key member ") + member);
  }
  if (bytes.empty()) refuse(std::string("Invalid RSA key member ") + member);
  return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()), nullptr));
}

// The PEM text of the public RSA key with the JWK members "n" and "e".
std::string rsa_public_pem(const Json& jwk) {
  const Bignum n = bignum_of(jwk, "n");
  const Bignum e = bignum_of(jwk, "e");
  const ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!n || !e || !builder ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    refuse("Invalid RSA key");
  const Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    refuse("Invalid RSA key");
  const Key key(made);
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) refuse("Invalid RSA key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The signing key of the key set for the token's "kid".
const Json& signing_key(const Json& key_set, const Json& kid) {
  const Json* keys =
      key_set.is_object() && key_set.contains("keys") ? &key_set.at("keys") : nullptr;
  if (keys != nullptr && keys->is_array()) {
    for (const auto& key : *keys) {
      if (!key.is_object()) continue;
      if (key.contains("use") && key.at("use") != "sig") continue;
      const Json key_id = key.contains("kid") ? key.at("kid") : Json(nullptr);
      if (key_id == kid) return key;
    }
  }
  refuse("Unable to find a signing key that matches: " + (kid.is_null() ? "None" : kid.dump()));
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double time_claim(const Json& claims, const char* name, const char* label) {
  const Json& value = claims.at(name);
  if (!value.is_number()) refuse(std::string(label) + " claim (" + name + ") must be an integer.");
  return value.get<double>();
}

void check_claims(const Json& claims, const std::optional<std::string>& audience,
                  const std::string& issuer) {
  if (audience) {
    if (!claims.contains("aud")) refuse("Token is missing the \"aud\" claim");
    const Json& aud = claims.at("aud");
    const bool named = aud.is_array() ? std::find(aud.begin(), aud.end(), *audience) != aud.end()
                                      : aud == *audience;
    if (!named) refuse("Audience doesn't match");
  } else if (claims.contains("aud")) {
    refuse("Invalid audience");
  }
  if (!claims.contains("iss")) refuse("Token is missing the \"iss\" claim");
  if (claims.at("iss") != issuer) refuse("Invalid issuer");

  const auto now = static_cast<double>(now_seconds());
  const auto leeway = static_cast<double>(kClockLeeway.count());
  if (claims.contains("iat")) time_claim(claims, "iat", "Issued At");
  if (claims.contains("nbf") && time_claim(claims, "nbf", "Not Before") > now + leeway)
    refuse("The token is not yet valid (nbf)");
  if (claims.contains("exp") && time_claim(claims, "exp", "Expiration Time") <= now - leeway)
    refuse("Signature has expired");
}

}  // namespace

Json verify_id_token(std::string_view token, const Json& key_set,
                     const std::optional<std::string>& audience, const std::string& issuer) {
  const auto parts = split(token);
  if (parts.size() != 3) refuse("Not enough segments");
  const Json header = decode_segment(parts[0], "header");
  const std::string alg = text_member(header, "alg");
  if (alg != "RS256" && alg != "HS256") refuse("The specified alg value is not allowed");

  const Json& jwk = signing_key(key_set, header.contains("kid") ? header.at("kid") : Json(nullptr));
  const std::string kty = text_member(jwk, "kty");
  if ((alg == "RS256" && kty != "RSA") || (alg == "HS256" && kty != "oct") ||
      (jwk.contains("alg") && jwk.at("alg") != alg))
    refuse("The key of the key set does not serve " + alg);
  std::string material;
  if (kty == "RSA") {
    material = rsa_public_pem(jwk);
  } else {
    try {
      material = codec::base64url_decode(text_member(jwk, "k"));
    } catch (const velmo::InvalidValueError&) {
      refuse("Invalid symmetric key");
    }
    if (material.empty()) refuse("Invalid symmetric key");
  }

  const std::string encoded(token);
  jwt_t* decoded = nullptr;
  const int failed =
      jwt_decode(&decoded, encoded.c_str(), reinterpret_cast<const unsigned char*>(material.data()),
                 static_cast<int>(material.size()));
  const Jwt verified(decoded);
  if (failed != 0 || !verified || jwt_get_alg(verified.get()) != jwt_str_alg(alg.c_str()))
    refuse("Signature verification failed");

  Json claims = decode_segment(parts[1], "payload");
  check_claims(claims, audience, issuer);
  return claims;
}

}  // namespace tavlen_velmo::authentication

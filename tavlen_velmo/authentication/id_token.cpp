/*
 * Verifies a compact ID token in steps: split cuts it at the dots, decode_segment turns the header
 * and payload into dictionaries, signing_key picks the key set entry by "kid", and rs256_verifies
 * or hs256_verifies checks the signature over the first two segments before check_claims tests
 * audience, issuer and times. Every failure goes through refuse, so callers see one exception type
 * with one prefix. The OpenSSL objects live in unique_ptr aliases with Deleter, so a refusal
 * thrown midway still frees what was built. names_a_kept_key reuses the header decoding and key
 * lookup without throwing.
 */
#include "tavlen_velmo/authentication/id_token.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include "host/errors.hpp"
#include "tavlen_velmo/codec/base64.hpp"
#include "tavlen_velmo/http/client.hpp"

namespace tavlen_velmo::authentication {
namespace {

using velmo::Json;

// Every check of this file ends here, so all refusals share one exception type and the same
// prefix.
[[noreturn]] void refuse(const std::string& reason) {
  throw velmo::InvalidValueError("ID令牌验证失败: " + reason);
}

// Lets unique_ptr call an OpenSSL free function fixed at compile time, so the deleter carries no
// state.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* object) const { Free(object); }
};
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Splits at every dot and keeps empty segments: "a..b" gives "a", "" and "b", and a text without
// dots gives one part, so the result is never empty and parts[0] always exists.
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

// Only a base64url text that parses to a JSON object passes; a decoding or parsing failure
// reported as InvalidValueError and a non-object value such as a list or number end in the same
// "Invalid header" or "Invalid payload" refusal.
Json decode_segment(std::string_view segment, const char* what) {
  try {
    Json value = http::parse_answer_json(codec::base64url_decode(segment));
    if (value.is_object()) return value;
  } catch (const velmo::InvalidValueError&) {
  }
  refuse(std::string("Invalid ") + what);
}

// Absent and non-text members both give the empty text, which the callers then treat as an unknown
// algorithm, key type or empty key.
std::string text_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Reads a big-endian unsigned integer from a base64url member; an absent member decodes to no
// bytes and is refused like a malformed one, while a null from BN_bin2bn is left for
// rsa_public_key to refuse.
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

// The public RSA key with the JWK members "n" and "e". An exponent below 3
// or an even one makes no sound key: with 1, a "signature" that is its own
// padding verifies.
Key rsa_public_key(const Json& jwk) {
  const Bignum n = bignum_of(jwk, "n");
  const Bignum e = bignum_of(jwk, "e");
  // This runs before the null check below: with e null it is skipped and the later check refuses.
  // Example: e = 65537 passes, e = 2 is even and e = 1 is one, both refused.
  if (e && (!BN_is_odd(e.get()) || BN_is_one(e.get()))) refuse("Invalid RSA key exponent");
  const ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!n || !e || !builder ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    refuse("Invalid RSA key");
  // The key is built from the parameter list; EVP_PKEY_PUBLIC_KEY asks for a public key, which
  // needs only n and e.
  const Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    refuse("Invalid RSA key");
  return Key(made);
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// RSASSA-PKCS1-v1_5 with SHA-256 over the signing input.
bool rs256_verifies(const Json& jwk, std::string_view input, std::string_view signature) {
  const Key key = rsa_public_key(jwk);
  const DigestContext context(EVP_MD_CTX_new());
  // The result is true only when every OpenSSL step returns 1; a failed step, a wrong signature
  // included, yields false rather than a throw.
  return context &&
         EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), bytes_of(signature), signature.size(), bytes_of(input),
                          input.size()) == 1;
}

// HMAC-SHA-256 over the signing input, compared in constant time.
bool hs256_verifies(std::string_view secret, std::string_view input, std::string_view signature) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), bytes_of(input),
           input.size(), mac, &size) == nullptr)
    return false;
  // The length is compared first, so a 31-byte signature fails against the 32-byte SHA-256 MAC
  // before any byte comparison, and that comparison takes the same time wherever the bytes differ.
  return signature.size() == size && CRYPTO_memcmp(mac, signature.data(), size) == 0;
}

// The signing key of the key set for the token's "kid", or null.
const Json* find_signing_key(const Json& key_set, const Json& kid) {
  // Only a dictionary with a "keys" list counts; any other key set yields null and so a refusal
  // for a missing key.
  const Json* keys =
      key_set.is_object() && key_set.contains("keys") ? &key_set.at("keys") : nullptr;
  if (keys == nullptr || !keys->is_array()) return nullptr;
  for (const auto& key : *keys) {
    if (!key.is_object()) continue;
    // A key whose "use" is anything but "sig" is skipped; a key without "use" stays eligible.
    if (key.contains("use") && key.at("use") != "sig") continue;
    // An absent kid becomes null, so a key without kid matches a header without kid; the first
    // matching key in list order wins.
    const Json key_id = key.contains("kid") ? key.at("kid") : Json(nullptr);
    if (key_id == kid) return &key;
  }
  return nullptr;
}

const Json& signing_key(const Json& key_set, const Json& kid) {
  if (const Json* key = find_signing_key(key_set, kid)) return *key;
  // The absent kid is written None, any other kid in its JSON form, so a text kid appears in
  // double quotes.
  refuse("Unable to find a signing key that matches: " + (kid.is_null() ? "None" : kid.dump()));
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Called only after the member was found. Any JSON number, whole or fractional, is accepted and
// read as a double for the comparisons in seconds.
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
    // A list audience must contain the expected text as an element, any other value must equal it:
    // aud ["web","api"] with audience "api" passes, aud "web" does not.
    const bool named = aud.is_array() ? std::find(aud.begin(), aud.end(), *audience) != aud.end()
                                      : aud == *audience;
    if (!named) refuse("Audience doesn't match");
  } else if (claims.contains("aud")) {
    refuse("Invalid audience");
  }
  if (!claims.contains("iss")) refuse("Token is missing the \"iss\" claim");
  // Equality is exact, so case and a trailing slash matter.
  if (claims.at("iss") != issuer) refuse("Invalid issuer");

  const auto now = static_cast<double>(now_seconds());
  const auto allowance = static_cast<double>(kClockAllowance.count());
  if (claims.contains("iat") && time_claim(claims, "iat", "Issued At") > now + allowance)
    refuse("The token is not yet valid (iat)");
  if (claims.contains("nbf") && time_claim(claims, "nbf", "Not Before") > now + allowance)
    refuse("The token is not yet valid (nbf)");
  // The allowance widens each bound by 60 s: with now 1060, exp 1000 is refused (1000 <= 1000) and
  // exp 1001 passes; nbf 1120 passes and nbf 1121 is refused.
  if (claims.contains("exp") && time_claim(claims, "exp", "Expiration Time") <= now - allowance)
    refuse("Signature has expired");
}

}  // namespace

bool names_a_kept_key(std::string_view token, const Json& key_set) {
  Json header;
  try {
    // A header that fails to decode returns true, so the caller goes on to verify_id_token, which
    // refuses it with its own reason; only a well-formed header naming a kid the key set lacks
    // gives false.
    header = decode_segment(split(token)[0], "header");
  } catch (const velmo::InvalidValueError&) {
    return true;
  }
  return find_signing_key(key_set, header.contains("kid") ? header.at("kid") : Json(nullptr)) !=
         nullptr;
}

Json verify_id_token(std::string_view token, const Json& key_set,
                     const std::optional<std::string>& audience, const std::string& issuer) {
  const auto parts = split(token);
  // Exactly three segments are needed; empty segments are not refused here but fail their own
  // decoding later.
  if (parts.size() != 3) refuse("Not enough segments");
  const Json header = decode_segment(parts[0], "header");
  const std::string alg = text_member(header, "alg");
  // Only these two values pass, so "none" and every other algorithm are refused before any key is
  // looked up.
  if (alg != "RS256" && alg != "HS256") refuse("The specified alg value is not allowed");
  // No extension is understood here, so a token that makes one critical is
  // one that must not be accepted.
  if (header.contains("crit")) refuse("Unsupported critical header parameter");

  const Json& jwk = signing_key(key_set, header.contains("kid") ? header.at("kid") : Json(nullptr));
  const std::string kty = text_member(jwk, "kty");
  // Tying the algorithm to the key type keeps an RSA public key from being used as an HMAC secret;
  // a key that names its own "alg" must name this one.
  if ((alg == "RS256" && kty != "RSA") || (alg == "HS256" && kty != "oct") ||
      (jwk.contains("alg") && jwk.at("alg") != alg))
    refuse("The key of the key set does not serve " + alg);
  std::string signature;
  try {
    signature = codec::base64url_decode(parts[2]);
  } catch (const velmo::InvalidValueError&) {
    refuse("Invalid crypto padding");
  }
  // The header's other members ("typ", "cty") are the issuer's to choose.
  const std::string_view input = token.substr(0, parts[0].size() + 1 + parts[1].size());
  bool verified = false;
  // The check above makes "RSA" mean RS256, so only an "oct" key with HS256 reaches the else
  // branch.
  if (kty == "RSA") {
    verified = rs256_verifies(jwk, input, signature);
  } else {
    std::string secret;
    try {
      secret = codec::base64url_decode(text_member(jwk, "k"));
    } catch (const velmo::InvalidValueError&) {
      refuse("Invalid symmetric key");
    }
    // An empty secret is refused, so no token is accepted under a key with no bytes.
    if (secret.empty()) refuse("Invalid symmetric key");
    verified = hs256_verifies(secret, input, signature);
  }
  if (!verified) refuse("Signature verification failed");

  // The payload is decoded only after the signature holds, so an unsigned payload is never parsed
  // here.
  Json claims = decode_segment(parts[1], "payload");
  check_claims(claims, audience, issuer);
  return claims;
}

}  // namespace tavlen_velmo::authentication

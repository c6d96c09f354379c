/*
 * Signs test JSON Web Tokens. A Signer owns a 2048-bit RSA key, made with OpenSSL's default public
 * exponent or a chosen one, and gives RS256 tokens plus the matching JWK or PEM public key. hs256
 * makes HMAC-SHA256 tokens from a shared secret instead. Both forms join the base64url header and
 * claims with a dot and append the base64url signature.
 */
#include "tests/support/token_signer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>

#include "tavlen_velmo/codec/base64.hpp"

namespace velmo::testing {

using tavlen_velmo::codec::base64url_encode;

Signer::Signer(std::string kid) : kid_(std::move(kid)), key_(EVP_RSA_gen(2048), EVP_PKEY_free) {}

// Builds the key through an EVP_PKEY_CTX because the public exponent can be set there, which
// EVP_RSA_gen does not allow.
Signer::Signer(std::string kid, unsigned long exponent)
    : kid_(std::move(kid)), key_(nullptr, EVP_PKEY_free) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
  BN_set_word(e.get(), exponent);
  EVP_PKEY* made = nullptr;
  EVP_PKEY_keygen_init(context.get());
  EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048);
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), e.get());
  EVP_PKEY_generate(context.get(), &made);
  key_.reset(made);
}

// n and e are the modulus and public exponent, each as big-endian bytes in unpadded base64url, as
// a JWK carries them.
Json Signer::jwk() const {
  return {{"kty", "RSA"},   {"kid", kid_},      {"use", "sig"},
          {"alg", "RS256"}, {"n", member("n")}, {"e", member("e")}};
}

// Writes only the public half, as a PEM PUBLIC KEY block, into a memory BIO and copies it out
// before the BIO is freed.
std::string Signer::public_pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
  PEM_write_bio_PUBKEY(bio.get(), key_.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A kid already in header is kept, so a test can sign with a mismatched kid, while alg is always
// set to RS256. The first EVP_DigestSign, with a null buffer, only reports the largest signature
// size; the second writes the signature and may lower size.
std::string Signer::rs256(const Json& claims, Json header) const {
  if (!header.contains("kid")) header["kid"] = kid_;
  header["alg"] = "RS256";
  const std::string input = signing_input(header, claims);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get());
  std::size_t size = 0;
  EVP_DigestSign(context.get(), nullptr, &size,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string signature(size, '\0');
  EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  signature.resize(size);
  return input + "." + base64url_encode(signature);
}

// The header is signed exactly as given, with no alg or kid added, so the caller supplies them.
std::string Signer::hs256(const std::string& secret, const Json& claims, const Json& header) {
  const std::string input = signing_input(header, claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  return input + "." + base64url_encode(std::string_view(reinterpret_cast<char*>(mac), size));
}

// dump() gives compact JSON, and a signature covers exactly these encoded bytes.
std::string Signer::signing_input(const Json& header, const Json& claims) {
  return base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
}

// BN_bn2bin writes big-endian with no leading zero bytes, filling the BN_num_bytes length reserved
// before.
std::string Signer::member(const char* name) const {
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key_.get(), name, &value);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
  BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(value);
  return base64url_encode(bytes);
}

// Whole seconds since the Unix epoch by the system clock, the unit JWT time claims use.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velmo::testing

// The installation's RSA key pair and salt, kept in the key-pair row (sys_rsa,
// id 1) and served through the host cache.
//
// rsa_key_check creates the pair on its first run and renews the salt on
// every later one. get_private_key answers (private PEM, salt, public PEM)
// from the host cache entry ("tavlen:common", "rsa:private", flag), reading
// the row only when that entry is missing; clean_rsa_cache runs a check and
// drops the entry of its flag. A direct rsa_key_check leaves the entries alone.
//
// The private key is stored encrypted (AES-256-GCM under a key derived from
// the host's SECRET_KEY, bound to the row); callers only ever see its PEM.
// A row holding a plain PEM (written before, or by another writer) is read as
// it is. A row that cannot be decrypted (SECRET_KEY changed or lost, row
// altered) is an error, never a key: the error, and a line logged at error
// level, say what the operator can do (restore the SECRET_KEY, or delete the
// row so that the next check makes a new pair). No operation rewrites the
// keys of a row once it is stored.
//
// Every operation takes a session of its own and closes it whatever happens.
// Thread-safe: the object has no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

namespace tavlen_velmo::config::pairkeep {

inline constexpr std::string_view cache_name_space = "tavlen:common";
inline constexpr std::string_view cache_name = "rsa:private";

// (public PEM, private PEM, salt): what generate_rsa_keypair answers.
using GeneratedKeyPair = std::tuple<std::string, std::string, std::string>;
// (private PEM, salt, public PEM): what get_private_key answers and the cache holds.
using PrivateKeyTriple = std::tuple<std::string, std::string, std::string>;

class RSAKeyPair {
 public:
  // The one object of the process (what constructing RSAKeyPair gives).
  static RSAKeyPair& instance();
  RSAKeyPair(const RSAKeyPair&) = delete;
  RSAKeyPair& operator=(const RSAKeyPair&) = delete;

  // A new key of `key_size` bits: the public key as an X.509
  // SubjectPublicKeyInfo PEM, the private key as a PKCS#1 PEM without
  // passphrase, and a salt of 16 characters. Throws RuntimeError when the key
  // cannot be made.
  GeneratedKeyPair generate_rsa_keypair(int key_size = 2048);

  // `length` characters (none for 0 or less), each drawn uniformly from a-z,
  // A-Z and 0-9.
  std::string generate_salt(int length = 16);

  // Creates the key-pair row when it is missing, else gives it a new salt and
  // update time; then writes "check rsa key pair in db" to standard output.
  // Two first checks at once keep the pair of the one that stored first.
  // Throws RuntimeError "Failed to get database session" when the host has no
  // database, and RuntimeError "Database operation failed: <reason>" for any
  // failure after that; the pool's own errors pass unchanged.
  void rsa_key_check();

  // (private PEM, salt, public PEM) of the row, through the host cache entry
  // of `flag` (none is keyed as "None"). Fails like rsa_key_check; with no row
  // yet: "Database operation failed: RSA key not found in the database.".
  // The flag is taken by value: the operation may run after the caller's text
  // is gone (co_spawn).
  boost::asio::awaitable<PrivateKeyTriple> get_private_key(
      std::optional<std::string> flag = "global");

 private:
  RSAKeyPair() = default;
};

// The same object as RSAKeyPair::instance().
RSAKeyPair& get_rsa_keypair();

// Runs rsa_key_check, logs "Velmo <flag> rsa cache clean successfully." at
// info level on "tavlen_velmo.config.pairkeep", and drops the cache entry of
// `flag`. A failed check throws as rsa_key_check does, logs nothing and
// leaves the entry. The flag is taken by value, as in get_private_key.
boost::asio::awaitable<void> clean_rsa_cache(std::optional<std::string> flag = "global");

}  // namespace tavlen_velmo::config::pairkeep

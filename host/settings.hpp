// Host settings, read once from the environment (VELMO_*), with defaults that
// run out of the box. Names the pack reads by attribute keep their names.
//
// There is no built-in secret: SECRET_KEY comes from VELMO_SECRET_KEY or, when
// that is unset, from <data>/secret_key, which prepare_data_dir() generates on
// first start (mode 0600) and reuses afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

struct Settings {
  std::string LISTEN_HOST = "127.0.0.1";      // VELMO_LISTEN, "host:port" ("[::1]:8000" for IPv6)
  std::uint16_t LISTEN_PORT = 8000;           //   port 0: any free port
  std::string DATA_DIR;                       // VELMO_DATA_DIR, default "./data", made absolute
  std::string DATABASE_URL;                   // VELMO_DATABASE_URL, default sqlite:<data>/velmo.db
  std::string SECRET_KEY;                     // VELMO_SECRET_KEY, else <data>/secret_key
  std::optional<std::string> ADMIN_PASSWORD;  // VELMO_ADMIN_PASSWORD, else generated at first start
  std::string PACK_PATH;                      // VELMO_PACK_PATH, default next to the executable
  std::string SCRIPT_DIR;                     // VELMO_SCRIPT_DIR, default <data>/scripts
  std::string EXCEL_PATH;                     // VELMO_EXCEL_PATH, default <data>/excel
  std::string UPLOAD_DIR;                     // VELMO_UPLOAD_DIR, default <data>/uploads
  int ACCESS_TOKEN_EXPIRE_MINUTES = 60 * 8;   // VELMO_ACCESS_TOKEN_EXPIRE_MINUTES, > 0
  std::size_t MAX_BODY_BYTES = 32 * 1024 * 1024;  // VELMO_MAX_BODY_BYTES, > 0
  unsigned THREADS = 0;                           // VELMO_THREADS, 0: one per core
  // VELMO_BODY_BUDGET_BYTES, >= MAX_BODY_BYTES: request bodies in flight together
  std::size_t BODY_BUDGET_BYTES = 256 * 1024 * 1024;
  int STOP_GRACE_SECONDS = 10;          // VELMO_STOP_GRACE_SECONDS, >= 0
  std::size_t MAX_CONNECTIONS = 10000;  // VELMO_MAX_CONNECTIONS, > 0
  // VELMO_MAX_CONNECTIONS_PER_ADDRESS: open connections from one client
  // address; 0: none (behind a proxy, every connection comes from its address)
  std::size_t MAX_CONNECTIONS_PER_ADDRESS = 1000;
  // VELMO_MAX_ANSWER_BYTES, > 0: the largest answer body of an outgoing exchange
  std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;
  // VELMO_SSO_PENDING_LOGINS, > 0: single sign-on logins started and not yet
  // returned; beyond it the oldest are forgotten
  std::size_t SSO_PENDING_LOGINS = 10000;
  // A request body is cut off (408) unless, past BODY_RATE_GRACE_SECONDS, it
  // arrives at BODY_MIN_RATE bytes a second on average; with no minimum (0),
  // unless it is in within BODY_TIMEOUT_SECONDS.
  int BODY_TIMEOUT_SECONDS = 600;    // VELMO_BODY_TIMEOUT_SECONDS, > 0
  std::size_t BODY_MIN_RATE = 1024;  // VELMO_BODY_MIN_RATE, >= 0
  int BODY_RATE_GRACE_SECONDS = 10;  // VELMO_BODY_RATE_GRACE_SECONDS, >= 0
  // VELMO_MAX_EXCHANGES_PER_PROVIDER, > 0: outgoing exchanges in flight to one
  // address (scheme, host and port); beyond it an exchange waits for a slot
  // (see host/outgoing.hpp)
  std::size_t MAX_EXCHANGES_PER_PROVIDER = 16;
  // VELMO_PUBLIC_URL: the http or https address at which browsers reach the
  // host, when it differs from the one it listens on (behind a proxy); an
  // https address makes the single sign-on cookie Secure
  std::string PUBLIC_URL;
  // VELMO_CORS_ORIGINS: the origins ("scheme://host[:port]", comma-separated)
  // whose pages may call the host with credentials; none by default. Held as
  // browsers send them (http::cors::canonical_origin()): "HTTPS://App.Example:443"
  // is "https://app.example"
  std::vector<std::string> CORS_ORIGINS;
};

// Reads the environment. Unset and empty variables take their defaults; a
// BODY_BUDGET_BYTES below MAX_BODY_BYTES is refused.
// Throws InvalidValueError, whose text begins with the variable's name, when a
// value cannot be used; the text never repeats a secret. Creates nothing: the
// only file-system reads are the current directory and, for the default
// PACK_PATH, whether the pack exists at one of its usual places.
Settings load_settings_from_env();

// The process-wide settings: loaded from the environment on first use (and
// then throws like load_settings_from_env). Tests and the executable may
// replace them before anything reads them. Not synchronised: set them up
// before other threads start.
Settings& settings();

// Makes `path` and the missing folders above it, each with mode 0700 (for the
// host's user alone) from the moment it exists; folders that exist are left as
// they are. Throws RuntimeError naming the folder that cannot be made.
void make_private_dir(const std::string& path);

// Creates DATA_DIR (mode 0700: it holds the database and the key), SCRIPT_DIR,
// EXCEL_PATH and UPLOAD_DIR (0700: they hold uploads) when missing and,
// when SECRET_KEY is empty, fills it from <DATA_DIR>/secret_key, generating
// that file (32 random bytes as 64 hex digits, mode 0600) when it does not
// exist yet. Throws RuntimeError naming the path that cannot be made or read.
void prepare_data_dir(Settings& settings);

}  // namespace velmo

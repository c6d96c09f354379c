// Host settings, read once from the environment (VELMO_*), with defaults that
// run out of the box. Names the pack reads by attribute keep their names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmo {

struct Settings {
  std::string LISTEN_HOST = "127.0.0.1";       // VELMO_LISTEN, "host:port"
  std::uint16_t LISTEN_PORT = 8000;
  std::string DATA_DIR;                        // VELMO_DATA_DIR, default "./data"
  std::string DATABASE_URL;                    // VELMO_DATABASE_URL, default sqlite:<data>/velmo.db
  std::string SECRET_KEY;                      // VELMO_SECRET_KEY, else generated into <data>/secret_key
  std::optional<std::string> ADMIN_PASSWORD;   // VELMO_ADMIN_PASSWORD, else generated at first start
  std::string PACK_PATH;                       // VELMO_PACK_PATH, default next to the executable
  std::string SCRIPT_DIR;                      // VELMO_SCRIPT_DIR, default <data>/scripts
  std::string EXCEL_PATH;                      // VELMO_EXCEL_PATH, default <data>/excel
  std::string UPLOAD_DIR;                      // VELMO_UPLOAD_DIR, default <data>/uploads
  int ACCESS_TOKEN_EXPIRE_MINUTES = 60 * 8;    // VELMO_ACCESS_TOKEN_EXPIRE_MINUTES
  std::size_t MAX_BODY_BYTES = 32 * 1024 * 1024;  // VELMO_MAX_BODY_BYTES
  unsigned THREADS = 0;                        // VELMO_THREADS, 0: one per core
};

// Reads the environment. Throws InvalidValueError naming the variable whose
// value cannot be used. Does not touch the file system.
Settings load_settings_from_env();

// The process-wide settings: loaded from the environment on first use.
// Tests and the executable may replace them before anything reads them.
Settings& settings();

}  // namespace velmo

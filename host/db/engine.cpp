#include "host/db/engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string_view>
#include <utility>

#include <libpq-fe.h>
#include <soci/connection-pool.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "host/db/error_text.hpp"
#include "host/errors.hpp"
#include "host/log.hpp"

namespace velmo::db {
namespace {

// How one connection of the pool is opened.
struct Target {
  Dialect dialect;
  const soci::backend_factory* factory;
  std::string connect_string;
  std::string display_url;
  std::string password;  // to scrub from driver messages; empty for SQLite
  std::string file;      // the SQLite database file; empty for PostgreSQL
};

// Every byte but the unreserved ones as %XX: what libpq decodes again.
std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

bool is_keyword(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

Target sqlite_target(std::string_view path) {
  // The SQLite backend reads its connect string as key=value pairs; a quoted
  // value may hold blanks and '=', but not a quote.
  // Appended in steps: GCC 12 at -O3 warns falsely on "literal" + string.
  std::string display = "sqlite:";
  display.append(path);
  if (path.empty() || path == ":memory:" || path.find('"') != std::string_view::npos) {
    std::string message = "database URL: expected sqlite:<path of a file> without quotes, got \"";
    message.append(display).append("\"");
    throw InvalidValueError(message);
  }
  std::string connect_string = "db=\"";
  connect_string.append(path).append("\"");
  return Target{Dialect::kSqlite, &soci::sqlite3, std::move(connect_string), std::move(display), "",
                std::string(path)};
}

Target postgres_target(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    throw InvalidValueError("database URL: not a valid postgresql:// URL");
  }
  const boost::urls::url_view url = *parsed;
  std::string database = url.path();
  if (!database.empty() && database.front() == '/') database.erase(0, 1);
  if (url.host().empty() || database.empty() || database.find('/') != std::string::npos) {
    throw InvalidValueError("database URL: expected postgresql://user:password@host:port/dbname");
  }

  // libpq takes a URI as its connection string. It is rebuilt from the decoded
  // parts rather than passed on, so that every value reaches libpq encoded the
  // same way. Keyword=value strings are no option: SOCI splits them at blanks,
  // even inside quotes.
  std::string userinfo;
  std::string display = "postgresql://";
  std::string password;
  if (url.has_userinfo()) {
    const std::string user = url.user();
    userinfo = percent_encode(user);
    display += user;
    if (url.has_password()) {
      password = url.password();
      userinfo.append(":").append(percent_encode(password));
      display += ":***";
    }
    userinfo += "@";
    display += "@";
  }
  const std::string host_and_port(url.encoded_host_and_port());
  std::string conninfo =
      "postgresql://" + userinfo + host_and_port + "/" + percent_encode(database);
  display += host_and_port + "/" + database;
  // SOCI also reads the string as blank-separated key=value words, and a word
  // without "=" gets one appended, which would end up in the database name:
  // the query always holds at least one parameter.
  bool has_timeout = false;
  std::string query;
  for (const auto& param : url.params()) {
    const std::string key(param.key);
    if (!is_keyword(key)) {
      throw InvalidValueError("database URL: unknown connection parameter \"" + key + "\"");
    }
    has_timeout = has_timeout || key == "connect_timeout";
    query.append("&").append(key).append("=").append(percent_encode(param.value));
  }
  if (!has_timeout) query.insert(0, "&connect_timeout=10");
  conninfo.append("?").append(query, 1);
  return Target{Dialect::kPostgres, &soci::postgresql,   std::move(conninfo),
                std::move(display), std::move(password), ""};
}

Target parse_target(const std::string& url) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (url.rfind(kSqlite, 0) == 0)
    return sqlite_target(std::string_view(url).substr(kSqlite.size()));
  if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
    return postgres_target(url);
  }
  // Anything else may be a mistyped URL with a password in it: echo the scheme only.
  const auto colon = url.find(':');
  throw InvalidValueError("database URL: unsupported scheme \"" +
                          (colon == std::string::npos ? std::string() : url.substr(0, colon)) +
                          "\"; expected sqlite:<path> or postgresql://...");
}

std::string scrubbed(std::string message, const std::string& secret) {
  if (secret.empty()) return message;
  for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at)) {
    message.replace(at, secret.size(), "***");
  }
  return message;
}

// Each connection is used by one thread at a time (the pool hands it out),
// so SQLite's own locks per connection and its global memory statistics,
// which every allocation of every thread would wait on, are not needed. Only
// possible before SQLite is first used in the process. (SOCI declares the
// SQLite interface inside its namespace sqlite_api.)
void configure_sqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

// The database holds password hashes: a new file is created for its owner
// alone. SQLite gives its -wal and -shm files the mode of the database file.
void create_private_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A file that cannot be made here is reported by SQLite when it opens it.
  if (fd >= 0) ::close(fd);
}

void open_connection(soci::session& connection, const Target& target) {
  if (target.dialect == Dialect::kSqlite) configure_sqlite();
  connection.open(*target.factory, target.connect_string);
  if (target.dialect == Dialect::kSqlite) {
    connection << "PRAGMA foreign_keys = ON";
    connection << "PRAGMA busy_timeout = 10000";
    // Readers do not wait for a writer; the setting stays with the file.
    connection << "PRAGMA journal_mode = WAL";
    // PRAGMA optimize then samples a large table rather than reading it whole.
    connection << "PRAGMA analysis_limit = 1000";
  }
}

// Statistics for the tables that this connection's queries would plan better
// with; a failure costs only the statistics.
void optimize(soci::session& connection) {
  try {
    connection << "PRAGMA optimize";
  } catch (const soci::soci_error& e) {
    get_logger("velmo.db")->warn("PRAGMA optimize failed: {}", describe_error(e));
  }
}

constexpr auto kOptimizeInterval = std::chrono::hours(1);

std::mutex g_engine_mutex;
std::shared_ptr<Engine> g_engine;

}  // namespace

Engine::Engine(const std::string& url, std::size_t pool_size,
               std::chrono::milliseconds lease_timeout)
    : pool_size_(pool_size), lease_timeout_(lease_timeout) {
  if (pool_size == 0) throw InvalidValueError("database pool size must be at least 1");
  const Target target = parse_target(url);
  dialect_ = target.dialect;
  display_url_ = target.display_url;
  if (!target.file.empty()) create_private_file(target.file);
  pool_ = std::make_unique<soci::connection_pool>(pool_size);
  prepared_.resize(pool_size);
  optimized_.assign(pool_size, std::chrono::steady_clock::now());
  try {
    for (std::size_t i = 0; i < pool_size; ++i) open_connection(pool_->at(i), target);
  } catch (const soci::soci_error& e) {
    throw RuntimeError("cannot connect to the database " + display_url_ + ": " +
                       scrubbed(e.get_error_message(), target.password));
  }
}

Engine::~Engine() {
  if (dialect_ != Dialect::kSqlite) return;
  for (std::size_t i = 0; i < pool_size_; ++i) optimize(pool_->at(i));
}

void Engine::tend(std::size_t slot) {
  if (dialect_ != Dialect::kSqlite) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - optimized_[slot] < kOptimizeInterval) return;
  optimized_[slot] = now;
  optimize(pool_->at(slot));
}

bool Engine::connection_lost(std::size_t slot) {
  // SQLite connections cannot break. libpq knows a broken connection from the
  // last statement on it, with no round trip to the server.
  if (dialect_ != Dialect::kPostgres) return false;
  auto* backend = static_cast<soci::postgresql_session_backend*>(pool_->at(slot).get_backend());
  return backend == nullptr || PQstatus(backend->conn_) != CONNECTION_OK;
}

void Engine::reconnect(std::size_t slot) {
  prepared_[slot].clear();
  pool_->at(slot).reconnect();
}

std::shared_ptr<void>& Engine::prepared_slot(std::size_t slot, const std::type_info& type) {
  return prepared_[slot][std::type_index(type)];
}

std::shared_ptr<void> Engine::shared_object(const std::type_info& type,
                                            std::shared_ptr<void> (*make)()) {
  std::lock_guard lock(shared_mutex_);
  std::shared_ptr<void>& slot = shared_[std::type_index(type)];
  if (!slot) slot = make();
  return slot;
}

void set_engine(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(g_engine_mutex);
  g_engine = std::move(engine);
}

Engine& engine() {
  std::lock_guard lock(g_engine_mutex);
  if (!g_engine) throw RuntimeError("no database engine is open");
  return *g_engine;
}

}  // namespace velmo::db

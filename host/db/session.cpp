#include "host/db/session.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <soci/connection-pool.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include "host/db/engine.hpp"
#include "host/db/error_text.hpp"
#include "host/errors.hpp"
#include "host/log.hpp"
#include "host/log_throttle.hpp"

namespace velmo::db {

void report_outage(std::string_view cause) {
  static LogThrottle throttle(std::chrono::seconds(10));
  if (const auto failures = throttle.note()) {
    get_logger("velmo.db")
        ->error("The database is unavailable ({} failed requests): {}", failures, cause);
  }
}

Session::Session(Engine& engine) : engine_(engine) {
  // A client is told the service is busy rather than kept waiting, and a
  // request that waits on a connection its own caller holds fails.
  const auto wait_ms = std::min<std::chrono::milliseconds::rep>(engine.lease_timeout().count(),
                                                                std::numeric_limits<int>::max());
  if (!engine.pool().try_lease(slot_, static_cast<int>(wait_ms))) {
    throw HttpError(503, "The service is busy, please try again later");
  }
  // A server restart leaves the pooled PostgreSQL connection dead.
  if (engine.connection_lost(slot_)) {
    try {
      engine.reconnect(slot_);
    } catch (const soci::soci_error&) {
      engine.pool().give_back(slot_);
      report_outage("cannot reconnect to the database " + engine.display_url());
      throw HttpError(503, std::string(kUnavailableDetail));
    }
  }
}

Session::~Session() {
  if (in_transaction_) {
    try {
      sql().rollback();
    } catch (const std::exception& e) {
      // The connection goes back all the same; a broken one is reconnected at
      // its next lease.
      get_logger("velmo.db")
          ->warn("rollback of an abandoned transaction failed: {}", describe_error(e));
    }
  }
  engine_.tend(slot_);
  engine_.pool().give_back(slot_);
}

soci::session& Session::sql() { return engine_.pool().at(slot_); }

bool Session::connection_lost() { return engine_.connection_lost(slot_); }

std::shared_ptr<void>& Session::prepared_slot(const std::type_info& type) {
  return engine_.prepared_slot(slot_, type);
}

std::shared_ptr<void> Session::shared_object(const std::type_info& type,
                                             std::shared_ptr<void> (*make)()) {
  return engine_.shared_object(type, make);
}

Dialect Session::dialect() const { return engine_.dialect(); }

void Session::begin() {
  if (in_transaction_) return;
  if (dialect() == Dialect::kSqlite) {
    sql() << "BEGIN IMMEDIATE";
  } else {
    sql().begin();
  }
  in_transaction_ = true;
}

void Session::commit() {
  if (!in_transaction_) return;
  try {
    sql().commit();
  } catch (...) {
    // PostgreSQL ends the transaction on a failed COMMIT, SQLite keeps it open
    // (a busy file): end it in both cases so that the session is clean again.
    in_transaction_ = false;
    try {
      sql().rollback();
    } catch (const std::exception&) {
      // Nothing was open any more.
    }
    throw;
  }
  in_transaction_ = false;
}

void Session::rollback() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  sql().rollback();
}

bool execute_single(soci::statement& statement) {
  const bool found = statement.execute(true);
  if (found) {
    while (statement.fetch()) {
    }
  }
  return found;
}

bool is_transaction_conflict(const std::exception& error) {
  if (const auto* postgres = dynamic_cast<const soci::postgresql_soci_error*>(&error)) {
    const std::string state = postgres->sqlstate();
    if (state == "40P01" || state == "40001") return true;
  }
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    return is_transaction_conflict(cause);
  } catch (...) {
    return false;
  }
  return false;
}

std::unique_ptr<Session> open_session() { return std::make_unique<Session>(engine()); }

Transaction::~Transaction() {
  if (!session_.in_transaction()) return;
  try {
    session_.rollback();
  } catch (const std::exception&) {
    // The session rolls back once more when it goes.
  }
}

}  // namespace velmo::db

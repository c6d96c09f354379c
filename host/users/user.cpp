#include "host/users/user.hpp"

#include <chrono>
#include <set>

#include <openssl/rand.h>
#include <soci/soci.h>

#include "host/errors.hpp"
#include "host/security/passwords.hpp"

namespace velmo::users {
namespace {

constexpr const char* kAdminAccount = "admin";

constexpr const char* kSelectUser =
    "SELECT id, account, name, email, oid, status, origin, create_time, password, "
    "CASE WHEN is_admin THEN 1 ELSE 0 END FROM sys_user ";

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The columns of kSelectUser, as the variables a statement reads them into.
struct UserRow {
  long long id = 0;
  std::string account;
  std::string name;
  std::string email;
  long long oid = 0;
  soci::indicator oid_ind = soci::i_ok;
  int status = 0;
  int origin = 0;
  long long create_time = 0;
  std::string password;
  soci::indicator password_ind = soci::i_ok;
  int is_admin = 0;

  UserCredentials credentials() const {
    UserCredentials out;
    UserModel& user = out.user;
    user.id = id;
    user.account = account;
    user.name = name;
    user.email = email;
    if (oid_ind == soci::i_ok) user.oid = oid;
    user.status = status;
    user.origin = origin;
    user.create_time = create_time;
    user.is_admin = is_admin != 0;
    if (password_ind == soci::i_ok) out.password_hash = password;
    return out;
  }
};

// Adds the columns of kSelectUser to a statement being built.
template <class Query>
Query& into_row(Query& query, UserRow& row) {
  return query, soci::into(row.id), soci::into(row.account), soci::into(row.name),
         soci::into(row.email), soci::into(row.oid, row.oid_ind), soci::into(row.status),
         soci::into(row.origin), soci::into(row.create_time),
         soci::into(row.password, row.password_ind), soci::into(row.is_admin);
}

// Runs a SELECT of kSelectUser with one bound value, and reads the first row.
template <class Key>
std::optional<UserCredentials> select_user(db::Session& session, const std::string& where,
                                           const Key& key) {
  std::string query = kSelectUser;
  query += where;
  UserRow row;
  into_row((session.sql() << query, soci::use(key, "key")), row);
  if (!session.sql().got_data()) return std::nullopt;
  return row.credentials();
}

// The user read of every authenticated request: prepared once per connection.
struct UserById {
  explicit UserById(soci::session& sql)
      : statement(into_row(
            (sql.prepare << std::string(kSelectUser) + "WHERE id = :key", soci::use(key, "key")),
            row)) {}

  long long key = 0;
  UserRow row;
  soci::statement statement;
};

struct WorkspacesOfUser {
  explicit WorkspacesOfUser(soci::session& sql)
      : statement((sql.prepare << "SELECT oid FROM sys_user_ws WHERE uid = :uid ORDER BY oid",
                   soci::use(uid, "uid"), soci::into(oid))) {}

  long long uid = 0;
  long long oid = 0;
  soci::statement statement;
};

// Runs a statement kept prepared on the session's connection; one that
// failed is prepared afresh next time.
template <class Prepared, class Run>
auto run_prepared(db::Session& session, Run run) {
  Prepared& prepared = session.prepared<Prepared>();
  try {
    return run(prepared);
  } catch (...) {
    session.forget<Prepared>();
    throw;
  }
}

std::string generated_password() {
  unsigned char bytes[18];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("cannot draw a random password");
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // 18 bytes are 144 bits: 24 characters of 6 bits each.
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    const unsigned value = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(value >> shift) & 63]);
  }
  return out;
}

}  // namespace

Json UserModel::to_dict() const {
  return Json{{"id", id},
              {"account", account},
              {"name", name},
              {"email", email},
              {"oid", oid ? Json(*oid) : Json(nullptr)},
              {"status", status},
              {"origin", origin},
              {"create_time", create_time}};
}

std::optional<std::int64_t> insert_user(db::Session& session, const UserCreator& creator) {
  soci::session& sql = session.sql();
  const bool own_transaction = !session.in_transaction();
  session.begin();
  try {
    std::string password_hash;
    soci::indicator password_ind = soci::i_null;
    if (creator.password) {
      password_hash = security::hash_password(*creator.password);
      password_ind = soci::i_ok;
    }
    long long oid = creator.oid.value_or(0);
    soci::indicator oid_ind = creator.oid ? soci::i_ok : soci::i_null;
    long long id = 0;
    const long long created = now_ms();
    const int is_admin = creator.is_admin ? 1 : 0;
    // ON CONFLICT keeps a simultaneous duplicate from failing the transaction.
    sql << "INSERT INTO sys_user (account, name, email, password, oid, status, origin, "
           "create_time, is_admin) VALUES (:account, :name, :email, :password, :oid, :status, "
           ":origin, :create_time, :is_admin <> 0) ON CONFLICT (account) DO NOTHING RETURNING id",
        soci::use(creator.account, "account"), soci::use(creator.name, "name"),
        soci::use(creator.email, "email"), soci::use(password_hash, password_ind, "password"),
        soci::use(oid, oid_ind, "oid"), soci::use(creator.status, "status"),
        soci::use(creator.origin, "origin"), soci::use(created, "create_time"),
        soci::use(is_admin, "is_admin"), soci::into(id);
    if (!sql.got_data()) {
      if (own_transaction) session.rollback();
      return std::nullopt;
    }

    std::set<long long> workspaces(creator.oid_list.begin(), creator.oid_list.end());
    if (creator.oid && *creator.oid > 0) workspaces.insert(*creator.oid);
    for (long long workspace : workspaces) {
      sql << "INSERT INTO sys_user_ws (uid, oid) VALUES (:uid, :oid) ON CONFLICT DO NOTHING",
          soci::use(id, "uid"), soci::use(workspace, "oid");
    }
    session.commit();
    return id;
  } catch (...) {
    if (own_transaction) {
      try {
        session.rollback();
      } catch (const std::exception&) {
        // The first failure is the one to report.
      }
    }
    throw;
  }
}

boost::asio::awaitable<void> user_create(db::Session& session, const UserCreator& creator,
                                         const i18n::Trans& trans) {
  if (creator.account.empty()) throw HttpError(400, trans("i18n_user.account_required"));
  if (!insert_user(session, creator)) {
    throw HttpError(400, trans("i18n_user.account_exists", {{"account", creator.account}}));
  }
  co_return;
}

std::optional<UserModel> get_user_by_account(db::Session& session, std::string_view account) {
  auto found = select_user(session, "WHERE account = :key", std::string(account));
  if (!found) return std::nullopt;
  return std::move(found->user);
}

std::optional<UserModel> get_user_by_id(db::Session& session, std::int64_t id) {
  return run_prepared<UserById>(session, [id](UserById& query) -> std::optional<UserModel> {
    query.key = id;
    if (!query.statement.execute(true)) return std::nullopt;
    UserModel user = query.row.credentials().user;
    // Read to its end: a statement left on a row keeps a SQLite read
    // transaction open on the connection, and a later write on it then fails.
    while (query.statement.fetch()) {
    }
    return user;
  });
}

std::optional<UserCredentials> get_user_credentials(db::Session& session,
                                                    std::string_view account) {
  return select_user(session, "WHERE account = :key", std::string(account));
}

std::vector<std::int64_t> get_user_workspaces(db::Session& session, std::int64_t uid) {
  return run_prepared<WorkspacesOfUser>(session, [uid](WorkspacesOfUser& query) {
    query.uid = uid;
    std::vector<std::int64_t> out;
    for (bool more = query.statement.execute(true); more; more = query.statement.fetch()) {
      out.push_back(query.oid);
    }
    return out;
  });
}

std::optional<std::string> ensure_first_admin(db::Session& session,
                                              const std::optional<std::string>& password) {
  if (get_user_by_account(session, kAdminAccount)) return std::nullopt;
  const std::string chosen = password.value_or(generated_password());
  UserCreator admin;
  admin.account = kAdminAccount;
  admin.name = "Administrator";
  admin.email = "admin@localhost";
  admin.oid = 1;
  admin.oid_list = {1};
  admin.password = chosen;
  admin.is_admin = true;
  // Another process starting at the same time may have won the race.
  if (!insert_user(session, admin) || password) return std::nullopt;
  return chosen;
}

}  // namespace velmo::users

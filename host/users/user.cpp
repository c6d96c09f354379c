/*
 * Stores and reads host users and their workspace memberships through SOCI on the caller's
 * Session. Single-user reads go through select_user, an ad-hoc query built from kUserColumns, or
 * through statements prepared once per connection (UserById, WorkspacesOfUser) and run by
 * db::run_prepared. Rows become UserCredentials or UserWithWorkspaces through the type_conversion
 * specialisations at the end, which look columns up by the aliases kUserColumns gives. Users are
 * written only by write_user, which expects an open transaction: insert_user opens or joins one,
 * and user_create_linked runs it with the platform link inside db::run_transaction.
 */
#include "host/users/user.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include <openssl/rand.h>
#include <soci/soci.h>

#include "host/db/row.hpp"
#include "host/errors.hpp"
#include "host/security/passwords.hpp"

namespace velmo::users {
namespace {

constexpr const char* kAdminAccount = "admin";

// The CAST and the CASE give id and is_admin the same integer type on PostgreSQL and SQLite, and
// the aliases are the names from_base looks up; text appended after this must begin with a space
// or comma, since the list ends without one.
constexpr std::string_view kUserColumns =
    "SELECT CAST(id AS BIGINT) AS id, account, name, email, oid, status, origin, create_time, "
    "password, CASE WHEN is_admin THEN 1 ELSE 0 END AS is_admin";

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs a SELECT of kUserColumns with one bound value, and reads the first row.
template <class Key>
std::optional<UserCredentials> select_user(db::Session& session, const std::string& where,
                                           const Key& key) {
  std::string query(kUserColumns);
  query += " FROM sys_user ";
  query += where;
  UserCredentials row;
  // The value is bound under the name "key", so every `where` passed in must refer to it as :key.
  session.sql() << query, soci::use(key, "key"), soci::into(row);
  if (!session.sql().got_data()) return std::nullopt;
  return row;
}

// The workspaces of the user of a kUserColumns row, as one text "3,1" (in no
// particular order), NULL for none.
std::string workspaces_column(soci::session& sql) {
  // The aggregate is chosen by backend name at run time because the two databases name it
  // differently; neither guarantees an order, which is why parse_workspaces sorts.
  const std::string listed = sql.get_backend_name() == "postgresql"
                                 ? "string_agg(CAST(oid AS TEXT), ',')"
                                 : "group_concat(oid, ',')";
  return ", (SELECT " + listed + " FROM sys_user_ws WHERE uid = sys_user.id) AS workspaces ";
}

// The user read of every authenticated request, with its workspaces, in one
// statement prepared once per connection.
struct UserById {
  // key and row are declared before statement, so they exist when the statement binds them; the
  // prepared statement refers to these members, and each execution reads key and fills row in
  // place.
  explicit UserById(soci::session& sql)
      : statement((sql.prepare << std::string(kUserColumns) + workspaces_column(sql) +
                                      "FROM sys_user WHERE id = :key",
                   soci::use(key, "key"), soci::into(row))) {}

  long long key = 0;
  UserWithWorkspaces row;
  soci::statement statement;
};

// Splits the comma list and sorts it: "3,1" gives {1, 3}, "3," gives {3}, and an empty text gives
// no ids. Any text that is not a number where one is expected throws RuntimeError.
std::vector<std::int64_t> parse_workspaces(const std::string& listed) {
  std::vector<std::int64_t> out;
  const char* at = listed.data();
  const char* const end = at + listed.size();
  while (at < end) {
    std::int64_t oid = 0;
    const auto parsed = std::from_chars(at, end, oid);
    if (parsed.ec != std::errc()) throw RuntimeError("unreadable workspace list of a user");
    out.push_back(oid);
    // The separator is skipped only when one follows, so the loop stops exactly at the end.
    at = parsed.ptr + (parsed.ptr < end ? 1 : 0);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct WorkspacesOfUser {
  explicit WorkspacesOfUser(soci::session& sql)
      : statement((sql.prepare << "SELECT oid FROM sys_user_ws WHERE uid = :uid ORDER BY oid",
                   soci::use(uid, "uid"), soci::into(oid))) {}

  long long uid = 0;
  long long oid = 0;
  soci::statement statement;
};

std::string generated_password() {
  unsigned char bytes[18];
  // RAND_bytes reports success only with 1; any other result stops here rather than handing out a
  // weak password.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("cannot draw a random password");
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // 18 bytes are 144 bits: 24 characters of 6 bits each.
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    // Each 3 bytes form a 24-bit value cut into four 6-bit indexes: bytes 0x00 0x00 0x3F give
    // value 63 and the characters "AAA_".
    const unsigned value = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(value >> shift) & 63]);
  }
  return out;
}

// Writes the user and its memberships on the session's open transaction; the
// id of the new user, or none when the account is taken. An insert that meets
// the account written by a transaction still open waits for its end.
std::optional<long long> write_user(soci::session& sql, const UserCreator& creator) {
  // With no password given the hash stays none and is stored as NULL, which leaves the user
  // without password login.
  std::optional<std::string> password_hash;
  if (creator.password) password_hash = security::hash_password(*creator.password);
  long long id = 0;
  const long long created = now_ms();
  // Bound as 0 or 1 and compared with <> 0 in the SQL, so PostgreSQL receives a boolean and SQLite
  // a 0/1.
  const int is_admin = creator.is_admin ? 1 : 0;
  // ON CONFLICT keeps a simultaneous duplicate from failing the transaction.
  sql << "INSERT INTO sys_user (account, name, email, password, oid, status, origin, "
         "create_time, is_admin) VALUES (:account, :name, :email, :password, :oid, :status, "
         ":origin, :create_time, :is_admin <> 0) ON CONFLICT (account) DO NOTHING RETURNING id",
      soci::use(creator.account, "account"), soci::use(creator.name, "name"),
      soci::use(creator.email, "email"), soci::use(password_hash, "password"),
      soci::use(creator.oid, "oid"), soci::use(creator.status, "status"),
      soci::use(creator.origin, "origin"), soci::use(created, "create_time"),
      soci::use(is_admin, "is_admin"), soci::into(id);
  // An empty RETURNING means the account already existed; no memberships are written then.
  if (!sql.got_data()) return std::nullopt;

  // The set removes duplicates and adds the current workspace when it is positive: oid_list {3, 1,
  // 3} with oid 5 inserts 1, 3 and 5, while oid 0 or none adds nothing.
  std::set<long long> workspaces(creator.oid_list.begin(), creator.oid_list.end());
  if (creator.oid && *creator.oid > 0) workspaces.insert(*creator.oid);
  for (long long workspace : workspaces) {
    sql << "INSERT INTO sys_user_ws (uid, oid) VALUES (:uid, :oid) ON CONFLICT DO NOTHING",
        soci::use(id, "uid"), soci::use(workspace, "oid");
  }
  return id;
}

// Shared refusal of user_create and user_create_linked: status 400 with the translated text naming
// the account.
HttpError account_exists(const UserCreator& creator, const i18n::Trans& trans) {
  return HttpError(400, trans("i18n_user.account_exists", {{"account", creator.account}}));
}

}  // namespace

Json UserModel::to_dict() const {
  // is_admin and the password hash are left out, so neither appears among the token claims.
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
  // Noted before begin(), so that only a transaction this call opened is rolled back here; a taken
  // account inside a caller's transaction returns none and leaves that transaction usable, since
  // ON CONFLICT did not fail it.
  const bool own_transaction = !session.in_transaction();
  session.begin();
  try {
    const auto id = write_user(session.sql(), creator);
    if (!id) {
      if (own_transaction) session.rollback();
      return std::nullopt;
    }
    session.commit();
    return *id;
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
  // Checked before any database work, so an empty account never reaches the insert.
  if (creator.account.empty()) throw HttpError(400, trans("i18n_user.account_required"));
  if (!insert_user(session, creator)) throw account_exists(creator, trans);
  co_return;
}

boost::asio::awaitable<UserPlatformModel> user_create_linked(db::Session& session,
                                                             const UserCreator& creator,
                                                             std::string_view platform_uid,
                                                             const i18n::Trans& trans) {
  if (creator.account.empty()) throw HttpError(400, trans("i18n_user.account_required"));
  // The lambda answers none only when the account belongs to someone without a link for this
  // origin and external account.
  const auto link = db::run_transaction(session, [&]() -> std::optional<UserPlatformModel> {
    // A login of the same external account may have made both since the
    // caller looked.
    if (auto found = get_user_platform(session, creator.origin, platform_uid)) return found;
    const auto id = write_user(session.sql(), creator);
    // Taken: the transaction that took the account has ended by now, and a
    // login's user comes with its link, so the link is there if the account
    // was made for this external account.
    if (!id) return get_user_platform(session, creator.origin, platform_uid);
    UserPlatformModel made{0, creator.origin, std::string(platform_uid), *id};
    add_user_platform(session, made);
    return made;
  });
  // Both an empty link and the account_exists text mean the account was taken by another user.
  if (!link) throw account_exists(creator, trans);
  co_return *link;
}

std::optional<UserModel> get_user_by_account(db::Session& session, std::string_view account) {
  auto found = select_user(session, "WHERE account = :key", std::string(account));
  if (!found) return std::nullopt;
  return std::move(found->user);
}

std::optional<UserWithWorkspaces> get_user_with_workspaces(db::Session& session, std::int64_t id) {
  return db::run_prepared<UserById>(session,
                                    [id](UserById& query) -> std::optional<UserWithWorkspaces> {
                                      query.key = id;
                                      // No row for the id leaves the statement empty and the
                                      // caller gets none.
                                      if (!db::execute_single(query.statement)) return std::nullopt;
                                      return query.row;
                                    });
}

std::optional<UserModel> get_user_by_id(db::Session& session, std::int64_t id) {
  // Shares the prepared per-request statement and drops the workspace list it also reads.
  auto found = get_user_with_workspaces(session, id);
  if (!found) return std::nullopt;
  return std::move(found->user);
}

std::optional<UserCredentials> get_user_credentials(db::Session& session,
                                                    std::string_view account) {
  return select_user(session, "WHERE account = :key", std::string(account));
}

std::vector<std::int64_t> get_user_workspaces(db::Session& session, std::int64_t uid) {
  return db::run_prepared<WorkspacesOfUser>(session, [uid](WorkspacesOfUser& query) {
    query.uid = uid;
    std::vector<std::int64_t> out;
    // execute(true) fetches the first row and each fetch() the next, so oid is overwritten row by
    // row, in the ascending order of the ORDER BY.
    for (bool more = query.statement.execute(true); more; more = query.statement.fetch()) {
      out.push_back(query.oid);
    }
    return out;
  });
}

std::optional<std::string> ensure_first_admin(db::Session& session,
                                              const std::optional<std::string>& password) {
  // This check only avoids work; a concurrent start is still caught by the insert's ON CONFLICT.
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

namespace soci {

void type_conversion<velmo::users::UserCredentials>::from_base(const values& row, indicator,
                                                               velmo::users::UserCredentials& out) {
  velmo::db::Columns columns(row);
  velmo::users::UserModel& user = out.user;
  // NULL columns read as 0 or "", except oid, where NULL stays none.
  user.id = columns.integer("id").value_or(0);
  user.account = columns.text("account").value_or("");
  user.name = columns.text("name").value_or("");
  user.email = columns.text("email").value_or("");
  user.oid = columns.integer("oid");
  user.status = static_cast<int>(columns.integer("status").value_or(0));
  user.origin = static_cast<int>(columns.integer("origin").value_or(0));
  user.create_time = columns.integer("create_time").value_or(0);
  // Reads the 0/1 produced by the CASE in kUserColumns.
  user.is_admin = columns.integer("is_admin").value_or(0) != 0;
  out.password_hash = columns.text("password");
}

void type_conversion<velmo::users::UserWithWorkspaces>::from_base(
    const values& row, indicator ind, velmo::users::UserWithWorkspaces& out) {
  velmo::db::Columns columns(row);
  velmo::users::UserCredentials credentials;
  // The shared columns are read by the credentials conversion; the password hash it also reads is
  // dropped here.
  type_conversion<velmo::users::UserCredentials>::from_base(row, ind, credentials);
  out.user = std::move(credentials.user);
  const auto workspaces = columns.text("workspaces");
  // A user with no memberships gets NULL from the aggregate subquery, read here as an empty list.
  out.oid_list =
      workspaces ? velmo::users::parse_workspaces(*workspaces) : std::vector<std::int64_t>{};
}

}  // namespace soci

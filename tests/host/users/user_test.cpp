// The user store on both dialects: creation with memberships, refusals,
// lookups, concurrent duplicates, users made with their external account link,
// and the first administrator.
#include "host/users/user.hpp"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/errors.hpp"
#include "host/security/passwords.hpp"
#include "tests/host/support/db_fixture.hpp"
#include "tests/support/coro.hpp"

namespace velmo::users {
namespace {

using i18n::Language;
using i18n::Trans;
using velmo::testing::run;

class UserTest : public velmo::testing::DialectTest {
 protected:
  // A creator for origin 2 with workspace 1 as both the current workspace and the only membership.
  // The name and email are derived from the account.
  static UserCreator creator(const std::string& account) {
    UserCreator c;
    c.account = account;
    c.name = "Name of " + account;
    c.email = account + "@example.org";
    c.origin = 2;
    c.oid = 1;
    c.oid_list = {1};
    return c;
  }

  // Counts through a session of its own, so it sees only committed rows.
  int count_users() {
    auto session = db::open_session();
    int n = 0;
    session->sql() << "SELECT COUNT(*) FROM sys_user", soci::into(n);
    return n;
  }

  // The detail of the HttpError that `body` throws.
  template <class Body>
  static std::pair<int, std::string> http_error(Body body) {
    // Returns the status and text detail of an HttpError. It returns {0, "no error"} when the body
    // finishes, and lets any other exception through.
    try {
      body();
    } catch (const HttpError& e) {
      return {e.status(), e.detail().get<std::string>()};
    }
    return {0, "no error"};
  }
};

TEST_P(UserTest, CreatedUsersAreFoundByAccountAndId) {
  auto session = db::open_session();
  UserCreator c = creator("alice");
  // Two memberships become two workspace rows, read back as {1, 3}.
  c.oid_list = {1, 3};
  run(user_create(*session, c, Trans()));

  const auto user = get_user_by_account(*session, "alice");
  ASSERT_TRUE(user.has_value());
  EXPECT_GT(user->id, 0);
  EXPECT_EQ(user->name, "Name of alice");
  EXPECT_EQ(user->email, "alice@example.org");
  EXPECT_EQ(user->oid, 1);
  EXPECT_EQ(user->status, kStatusEnabled);
  EXPECT_EQ(user->origin, 2);
  EXPECT_GT(user->create_time, 1'600'000'000'000);
  EXPECT_EQ(get_user_by_id(*session, user->id)->account, "alice");
  EXPECT_EQ(get_user_workspaces(*session, user->id), (std::vector<std::int64_t>{1, 3}));
  // user_create leaves no transaction open when it returns.
  EXPECT_FALSE(session->in_transaction());

  const Json dict = user->to_dict();
  EXPECT_EQ(dict.at("account"), "alice");
  EXPECT_EQ(dict.at("oid"), 1);
  // to_dict leaves the password out.
  EXPECT_FALSE(dict.contains("password"));

  // Account lookup is case-sensitive, and an empty account finds nothing.
  EXPECT_FALSE(get_user_by_account(*session, "Alice").has_value());
  EXPECT_FALSE(get_user_by_account(*session, "").has_value());
  EXPECT_FALSE(get_user_by_id(*session, user->id + 100).has_value());
}

// The user reads that each request makes are kept prepared on the
// connection; they must leave no read transaction open behind them, or the
// connection could no longer write once another one has.
TEST_P(UserTest, KeptUserReadsLeaveTheConnectionFreeToWrite) {
  auto reader = db::open_session();
  run(user_create(*reader, creator("alice"), Trans()));
  const auto alice = get_user_by_account(*reader, "alice");
  ASSERT_TRUE(alice.has_value());
  ASSERT_TRUE(get_user_by_id(*reader, alice->id).has_value());
  EXPECT_EQ(get_user_workspaces(*reader, alice->id), (std::vector<std::int64_t>{1}));
  {
    auto other = db::open_session();
    run(user_create(*other, creator("bob"), Trans()));
  }
  // The reader writes after another connection has committed bob. All three rows counting proves
  // that the reader's earlier kept reads left no stale read open.
  run(user_create(*reader, creator("carol"), Trans()));
  EXPECT_EQ(count_users(), 3);
}

// The kept read of a user with its workspaces answers each user afresh,
// whatever the reads before it found: nothing, or a user with more.
TEST_P(UserTest, TheKeptUserReadAnswersEachUserAfresh) {
  auto session = db::open_session();
  UserCreator admin = creator("root");
  admin.is_admin = true;
  admin.oid_list = {3, 1};
  UserCreator plain = creator("plain");
  plain.oid.reset();
  plain.oid_list.clear();
  // insert_user writes the user directly and answers its id.
  const std::int64_t admin_id = *insert_user(*session, admin);
  const std::int64_t plain_id = *insert_user(*session, plain);

  // An unknown id is answered with nothing.
  EXPECT_FALSE(get_user_with_workspaces(*session, plain_id + 100).has_value());
  struct Case {
    std::int64_t id;
    std::string account;
    bool is_admin;
    std::vector<std::int64_t> oid_list;
  };
  // The admin is read, then the user with no workspace, then the admin again. This shows that
  // neither an empty answer nor a longer list carries over. The admin's {3, 1} comes back as {1,
  // 3}.
  for (const Case& c : {Case{admin_id, "root", true, {1, 3}}, Case{plain_id, "plain", false, {}},
                        Case{admin_id, "root", true, {1, 3}}}) {
    const auto found = get_user_with_workspaces(*session, c.id);
    ASSERT_TRUE(found.has_value()) << c.account;
    EXPECT_EQ(found->user.account, c.account);
    EXPECT_EQ(found->user.is_admin, c.is_admin) << c.account;
    EXPECT_EQ(found->oid_list, c.oid_list) << c.account;
  }
}

// Ids beyond 32 bits, as a long-lived database reaches, are read back whole
// by every read of a user.
TEST_P(UserTest, WideIdsAreReadWhole) {
  auto session = db::open_session();
  // 9,000,000,000 exceeds 2,147,483,647 and also 4,294,967,295, so any 32-bit read would cut it.
  // The rows are inserted by SQL to choose the id.
  constexpr std::int64_t kWide = 9'000'000'000;
  session->sql() << "INSERT INTO sys_user (id, account, name, create_time) "
                    "VALUES (9000000000, 'wide', 'Wide', 0)";
  session->sql() << "INSERT INTO sys_user_ws (uid, oid) VALUES (9000000000, 1)";
  EXPECT_EQ(get_user_by_account(*session, "wide")->id, kWide);
  EXPECT_EQ(get_user_by_id(*session, kWide)->id, kWide);
  const auto found = get_user_with_workspaces(*session, kWide);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->user.id, kWide);
  EXPECT_EQ(found->oid_list, std::vector<std::int64_t>{1});
}

// With no workspace, the oid is stored as NULL and shows as JSON null. The disabled status given
// is kept.
TEST_P(UserTest, AUserWithoutWorkspaceHasANullOid) {
  auto session = db::open_session();
  UserCreator c = creator("nows");
  c.oid.reset();
  c.oid_list.clear();
  c.status = kStatusDisabled;
  run(user_create(*session, c, Trans()));
  const auto user = get_user_by_account(*session, "nows");
  ASSERT_TRUE(user.has_value());
  EXPECT_FALSE(user->oid.has_value());
  EXPECT_EQ(user->status, kStatusDisabled);
  EXPECT_TRUE(user->to_dict().at("oid").is_null());
  EXPECT_TRUE(get_user_workspaces(*session, user->id).empty());
}

// The second create of "bob" fails with 400 and a text in the language asked for. The first row
// keeps its name, and no transaction is left open.
TEST_P(UserTest, ADuplicateAccountIsRefusedWithATranslatedText) {
  auto session = db::open_session();
  run(user_create(*session, creator("bob"), Trans()));
  UserCreator again = creator("bob");
  again.name = "Another Bob";
  EXPECT_EQ(http_error([&] { run(user_create(*session, again, Trans(Language::kEnglish))); }),
            std::make_pair(400, std::string("The account bob already exists")));
  EXPECT_EQ(http_error([&] { run(user_create(*session, again, Trans(Language::kChinese))); }),
            std::make_pair(400, std::string("账号 bob 已存在")));
  EXPECT_EQ(count_users(), 1);
  EXPECT_EQ(get_user_by_account(*session, "bob")->name, "Name of bob");
  EXPECT_FALSE(session->in_transaction());
}

TEST_P(UserTest, AnEmptyAccountIsRefused) {
  auto session = db::open_session();
  EXPECT_EQ(http_error([&] { run(user_create(*session, creator(""), Trans(Language::kEnglish))); }),
            std::make_pair(400, std::string("The account must not be empty")));
  EXPECT_EQ(count_users(), 0);
}

// user_create commits the caller's open transaction, so the datasource inserted earlier on the
// same session becomes visible to another session together with the user.
TEST_P(UserTest, CreationCommitsTheCallersOpenTransaction) {
  auto session = db::open_session();
  session->begin();
  session->sql() << "INSERT INTO core_datasource (name, oid) VALUES ('sales', 1)";
  run(user_create(*session, creator("carol"), Trans()));
  EXPECT_FALSE(session->in_transaction());
  auto other = db::open_session();
  int datasources = 0;
  other->sql() << "SELECT COUNT(*) FROM core_datasource", soci::into(datasources);
  EXPECT_EQ(datasources, 1);
  EXPECT_TRUE(get_user_by_account(*other, "carol").has_value());
}

// A refused create does not roll back or end the caller's transaction. The datasource row survives
// the later commit.
TEST_P(UserTest, ARefusedCreationLeavesTheCallersTransactionOpen) {
  auto session = db::open_session();
  run(user_create(*session, creator("dave"), Trans()));
  session->begin();
  session->sql() << "INSERT INTO core_datasource (name, oid) VALUES ('kept', 1)";
  EXPECT_THROW(run(user_create(*session, creator("dave"), Trans())), HttpError);
  ASSERT_TRUE(session->in_transaction());
  session->commit();
  int datasources = 0;
  session->sql() << "SELECT COUNT(*) FROM core_datasource", soci::into(datasources);
  EXPECT_EQ(datasources, 1);
}

// Eight threads create the same account at once. Exactly one succeeds, the other seven get a 400,
// and anything else counts as other.
TEST_P(UserTest, SimultaneousDuplicatesCreateOneUserAndRefuseTheRest) {
  constexpr int kThreads = 8;
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      try {
        auto session = db::open_session();
        run(user_create(*session, creator("erin"), Trans()));
        ++created;
      } catch (const HttpError& e) {
        // The conditional chooses which counter to increment.
        e.status() == 400 ? ++refused : ++other;
      } catch (const std::exception&) {
        ++other;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(count_users(), 1);
}

// Only a hash is kept, which does not contain the plain text and verifies against it. A user made
// without a password has no hash, and an unknown account has no credentials.
TEST_P(UserTest, APasswordIsStoredOnlyAsItsHash) {
  auto session = db::open_session();
  UserCreator c = creator("frank");
  c.password = "s3cret!";
  run(user_create(*session, c, Trans()));
  const auto credentials = get_user_credentials(*session, "frank");
  ASSERT_TRUE(credentials && credentials->password_hash);
  EXPECT_EQ(credentials->password_hash->find("s3cret!"), std::string::npos);
  EXPECT_TRUE(security::verify_password("s3cret!", *credentials->password_hash));

  run(user_create(*session, creator("sso-only"), Trans()));
  EXPECT_FALSE(get_user_credentials(*session, "sso-only")->password_hash.has_value());
  EXPECT_FALSE(get_user_credentials(*session, "nobody").has_value());
}

// With a password given, nothing is answered. The second call does not replace the admin, since
// "given" still verifies.
TEST_P(UserTest, TheFirstAdministratorIsCreatedOnce) {
  auto session = db::open_session();
  EXPECT_FALSE(ensure_first_admin(*session, std::string("given")).has_value());
  EXPECT_FALSE(ensure_first_admin(*session, std::string("changed")).has_value());
  const auto admin = get_user_credentials(*session, "admin");
  ASSERT_TRUE(admin && admin->password_hash);
  EXPECT_TRUE(security::verify_password("given", *admin->password_hash));
  EXPECT_EQ(admin->user.oid, 1);
  EXPECT_EQ(admin->user.status, kStatusEnabled);
  EXPECT_EQ(get_user_workspaces(*session, admin->user.id), (std::vector<std::int64_t>{1}));
}

// Without a password, one is generated and answered once with at least 20 characters. A later call
// answers nothing.
TEST_P(UserTest, AGeneratedAdministratorPasswordIsAnsweredOnce) {
  auto session = db::open_session();
  const auto generated = ensure_first_admin(*session, std::nullopt);
  ASSERT_TRUE(generated.has_value());
  EXPECT_GE(generated->size(), 20u);
  EXPECT_TRUE(security::verify_password(*generated,
                                        *get_user_credentials(*session, "admin")->password_hash));
  EXPECT_FALSE(ensure_first_admin(*session, std::nullopt).has_value());
}

TEST_P(UserTest, ALinkedUserIsMadeWithItsLinkOnce) {
  auto session = db::open_session();
  const UserCreator c = creator("gail");
  // user_create_linked makes the user and its link for the creator's origin, and answers the link.
  const UserPlatformModel made = run(user_create_linked(*session, c, "gail", Trans()));
  const auto user = get_user_by_account(*session, "gail");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(made.uid, user->id);
  EXPECT_EQ(made.origin, 2);
  EXPECT_EQ(made.platform_uid, "gail");
  EXPECT_EQ(get_user_platform(*session, 2, "gail")->id, made.id);
  EXPECT_EQ(get_user_workspaces(*session, user->id), (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(session->in_transaction());

  // Asked again, the link made is answered and nothing is written.
  const UserPlatformModel again = run(user_create_linked(*session, c, "gail", Trans()));
  EXPECT_EQ(again.id, made.id);
  EXPECT_EQ(again.uid, made.uid);
  EXPECT_EQ(count_users(), 1);
  int links = 0;
  session->sql() << "SELECT COUNT(*) FROM sys_user_platform", soci::into(links);
  EXPECT_EQ(links, 1);

  // The link is per origin: under another one the account is taken.
  UserCreator elsewhere = c;
  elsewhere.origin = 4;
  EXPECT_EQ(http_error([&] {
              run(user_create_linked(*session, elsewhere, "gail", Trans(Language::kEnglish)));
            }),
            std::make_pair(400, std::string("The account gail already exists")));
  EXPECT_EQ(http_error([&] {
              run(user_create_linked(*session, creator(""), "", Trans(Language::kEnglish)));
            }),
            std::make_pair(400, std::string("The account must not be empty")));
  EXPECT_EQ(count_users(), 1);
  EXPECT_FALSE(get_user_platform(*session, 4, "gail").has_value());

  // A link found is answered whatever it names: no second user or link is
  // made beside it.
  UserPlatformModel stale{0, 3, "kate", 999999};
  add_user_platform(*session, stale);
  UserCreator kate = creator("kate");
  kate.origin = 3;
  EXPECT_EQ(run(user_create_linked(*session, kate, "kate", Trans())).id, stale.id);
  EXPECT_FALSE(get_user_by_account(*session, "kate").has_value());
}

// A login that looks while another one of the same external account has
// written the user and not yet committed: it waits for that transaction, and
// then gets the user if the other one linked it, and a refusal if it did not.
TEST_P(UserTest, ALinkedUserRacingAnOpenTransactionThatTookTheAccount) {
  // For each case, a second session inserts the account inside an open transaction, adding the
  // link only when linked is true. A login thread then asks for the same linked user.
  const struct {
    const char* account;
    bool linked;
  } cases[] = {{"hugo", true}, {"ines", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    auto twin = db::open_session();
    twin->begin();
    long long twin_id = 0;
    const std::string account = c.account;
    twin->sql() << "INSERT INTO sys_user (account, name, create_time) VALUES (:a, :a, 0) "
                   "RETURNING id",
        soci::use(account, "a"), soci::into(twin_id);
    if (c.linked) {
      UserPlatformModel link{0, 2, account, twin_id};
      add_user_platform(*twin, link);
    }

    // Holds either the link the login got or a status and text. Status 0 marks an exception that
    // was not an HttpError.
    std::variant<UserPlatformModel, std::pair<int, std::string>> outcome;
    // Lets the PostgreSQL wait loop stop if the login finished without ever waiting.
    std::atomic<bool> done{false};
    std::thread login([&] {
      const UserCreator wanted = creator(account);
      try {
        auto session = db::open_session();
        outcome = run(user_create_linked(*session, wanted, account, Trans(Language::kEnglish)));
      } catch (const HttpError& e) {
        outcome = std::make_pair(e.status(), e.detail().get<std::string>());
      } catch (const std::exception& e) {
        outcome = std::make_pair(0, std::string(e.what()));
      }
      done = true;
    });
    if (GetParam() == db::Dialect::kPostgres) {
      // Commit only once the login waits on the twin's transaction.
      long long twin_pid = 0;
      twin->sql() << "SELECT pg_backend_pid()", soci::into(twin_pid);
      auto watcher = db::open_session();
      // Polls until some lock that has not been granted is blocked by the twin's backend, or until
      // the login is done.
      for (int waiting = 0; waiting == 0 && !done;) {
        watcher->sql() << "SELECT COUNT(*) FROM pg_locks WHERE NOT granted AND "
                          "CAST(:pid AS INTEGER) = ANY (pg_blocking_pids(pid))",
            soci::use(twin_pid, "pid"), soci::into(waiting);
      }
    } else {
      // SQLite lets no second writer in while the twin's transaction is open;
      // the pause only gives the login time to come and wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The commit releases the login, which then sees the twin's row.
    twin->commit();
    login.join();

    auto session = db::open_session();
    if (c.linked) {
      ASSERT_TRUE(std::holds_alternative<UserPlatformModel>(outcome))
          << std::get<1>(outcome).second;
      EXPECT_EQ(std::get<UserPlatformModel>(outcome).uid, twin_id);
    } else {
      using Refusal = std::pair<int, std::string>;
      ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
      EXPECT_EQ(std::get<Refusal>(outcome),
                Refusal(400, "The account " + account + " already exists"));
    }
    int links = 0;
    session->sql() << "SELECT COUNT(*) FROM sys_user_platform WHERE platform_uid = :a",
        soci::use(account, "a"), soci::into(links);
    EXPECT_EQ(links, c.linked ? 1 : 0);
    // Either way, the twin's row stays the only user with that account.
    EXPECT_EQ(get_user_by_account(*session, account)->id, twin_id);
  }
}

// Eight threads log in the same new external account at once. All must succeed and agree on one
// uid, with one user and one link in the end.
TEST_P(UserTest, SimultaneousLinkedUsersOfOneAccountAreOneUserWithOneLink) {
  constexpr int kThreads = 8;
  std::vector<std::int64_t> uids(kThreads, 0);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        auto session = db::open_session();
        const UserCreator c = creator("jack");
        uids[t] = run(user_create_linked(*session, c, "jack", Trans())).uid;
      } catch (const std::exception&) {
        ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  // The uids start at 0, so a thread that never wrote its uid would show as a second value in the
  // set.
  EXPECT_EQ(std::set<std::int64_t>(uids.begin(), uids.end()).size(), 1u);
  auto session = db::open_session();
  EXPECT_EQ(uids.front(), get_user_by_account(*session, "jack")->id);
  int links = 0;
  session->sql() << "SELECT COUNT(*) FROM sys_user_platform", soci::into(links);
  EXPECT_EQ(links, 1);
  EXPECT_EQ(count_users(), 1);
}

// Makes the Sqlite and Postgres instances of every UserTest.
VELMO_INSTANTIATE_DIALECTS(UserTest);

}  // namespace
}  // namespace velmo::users

// The rule-group routes over HTTP against a real velmo-host, on SQLite and
// PostgreSQL: saving, listing, reading and deleting groups with their
// records, the name check, workspace scoping and the answers to bad input.
#include <algorithm>
#include <barrier>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/db/engine.hpp"
#include "host/db/session.hpp"
#include "host/i18n/trans.hpp"
#include "host/json.hpp"
#include "host/users/user.hpp"
#include "tests/host/support/databases.hpp"
#include "tests/host/support/db_fixture.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/services.hpp"

namespace {

using velmo::Json;
using velmo::db::Dialect;
using velmo::testing::http_request;
using velmo::testing::HttpResult;

const velmo::i18n::Trans kEnglish(velmo::i18n::Language::kEnglish);

// A row-filter tree whose nesting, counted in objects and arrays, is `depth`.
std::string tree_nested(int depth) {
  return R"({"logic":"and","items":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

class RowguardRoutes : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::kPostgres) {
      VELMO_REQUIRE_POSTGRES(server_url);
      database_ = std::make_unique<velmo::testing::TestDatabase>(server_url);
    } else {
      database_ = std::make_unique<velmo::testing::TestDatabase>();
    }
    engine_ = database_->engine_with_tables();
    {
      velmo::db::Session session(*engine_);
      velmo::users::UserCreator other{.account = "other",
                                      .name = "Other",
                                      .email = "",
                                      .oid = 2,
                                      .oid_list = {2},
                                      .password = "other-password"};
      ASSERT_TRUE(velmo::users::insert_user(session, other));
      long long id = 0;
      session.sql() << "INSERT INTO core_datasource (name, oid) VALUES ('sales', 1) RETURNING id",
          soci::into(id);
      ds_id_ = id;
      session.sql() << "INSERT INTO core_table (ds_id, table_name) VALUES (:ds, 'orders') "
                       "RETURNING id",
          soci::use(id, "ds"), soci::into(id);
      table_id_ = id;
    }
    velmo::testing::HostProcess::Options options;
    options.database_url = database_->url();
    host_ = std::make_unique<velmo::testing::HostProcess>(options);
    admin_ = host_->admin_authorization();
    const auto login = http_request("POST", host_->url("/api/v1/login/access-token"),
                                    "username=other&password=other-password",
                                    {"Content-Type: application/x-www-form-urlencoded"});
    ASSERT_EQ(login.status, 200) << login.body;
    other_ =
        "Authorization: Bearer " + Json::parse(login.body).at("access_token").get<std::string>();
  }

  HttpResult post(const std::string& path, const std::string& authorization,
                  const Json& body = nullptr) const {
    return http_request("POST", host_->url("/api/v1/rowguard" + path),
                        body.is_null() ? std::string() : body.dump(),
                        {authorization, "Content-Type: application/json", "Accept-Language: en"});
  }

  // The JSON answer of a request that must succeed.
  Json ok(const std::string& path, const std::string& authorization,
          const Json& body = nullptr) const {
    const HttpResult answer = post(path, authorization, body);
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    return answer.status == 200 ? Json::parse(answer.body) : Json();
  }

  long long scalar(const std::string& query) const {
    velmo::db::Session session(*engine_);
    long long value = 0;
    session.sql() << query, soci::into(value);
    return value;
  }

  void execute(const std::string& statement) const {
    velmo::db::Session session(*engine_);
    session.sql() << statement;
  }

  long long record_count() const { return scalar("SELECT COUNT(*) FROM rowguard"); }

  std::unique_ptr<velmo::testing::TestDatabase> database_;
  std::shared_ptr<velmo::db::Engine> engine_;
  std::unique_ptr<velmo::testing::HostProcess> host_;
  std::string admin_;
  std::string other_;
  long long ds_id_ = 0;
  long long table_id_ = 0;
};

std::vector<long long> ids_of(const std::string& permission_list) {
  return Json::parse(permission_list).get<std::vector<long long>>();
}

TEST_P(RowguardRoutes, SavesListsReadsAndDeletesAGroupWithItsRecords) {
  EXPECT_EQ(ok("/list", admin_), Json::array());

  const Json body = {
      {"name", "sales team"},
      {"description", "only the north"},
      {"permission_list", "[77]"},  // replaced by the ids of the saved records
      {"user_list", "[78]"},
      {"oid", 99},
      {"unknown", "ignored"},
      {"users", {3, "u4", {{"id", 5}}}},
      {"permissions",
       {{{"name", "rows"},
         {"ds_id", ds_id_},
         {"table_id", table_id_},
         {"expression_tree", R"({"logic":"and","items":[{"field_id":1}],"extra":true})"},
         {"permissions", R"([{"field_id":7,"enable":false,"note":"x"}])"}},
        {{"name", "columns"}, {"type", "column"}, {"ds_id", 424242}}}}};
  const Json saved = ok("/save", admin_, body);
  ASSERT_TRUE(saved.is_object());
  EXPECT_FALSE(saved.contains("permissions"));
  EXPECT_FALSE(saved.contains("users"));
  EXPECT_TRUE(saved.at("id").is_number_integer());
  EXPECT_EQ(saved.at("oid"), 1);
  EXPECT_EQ(saved.at("user_list"), R"([3, "u4", {"id": 5}])");
  const auto record_ids = ids_of(saved.at("permission_list"));
  ASSERT_EQ(record_ids.size(), 2u);
  EXPECT_LT(record_ids[0], record_ids[1]);  // inserted in request order
  EXPECT_EQ(saved.at("permission_list").get<std::string>(),
            "[" + std::to_string(record_ids[0]) + ", " + std::to_string(record_ids[1]) + "]");

  const Json listed = ok("/list", admin_);
  ASSERT_EQ(listed.size(), 1u);
  const Json& group = listed[0];
  EXPECT_EQ(group.at("name"), "sales team");
  EXPECT_EQ(group.at("users"), body.at("users"));
  ASSERT_EQ(group.at("permissions").size(), 2u);
  const Json& newest = group.at("permissions")[0];
  const Json& oldest = group.at("permissions")[1];
  EXPECT_EQ(newest.at("id"), record_ids[1]);
  EXPECT_EQ(newest.at("type"), "column");
  EXPECT_EQ(newest.at("ds_name"), nullptr);  // no such datasource
  EXPECT_EQ(newest.at("table_name"), nullptr);
  EXPECT_EQ(newest.at("tree"), Json::object());
  EXPECT_EQ(oldest.at("type"), "row");
  EXPECT_EQ(oldest.at("auth_target_type"), "user");
  EXPECT_EQ(oldest.at("ds_name"), "sales");
  EXPECT_EQ(oldest.at("table_name"), "orders");
  // The list writes the stored JSON as parsed, unknown keys included.
  EXPECT_EQ(oldest.at("tree").at("extra"), true);
  EXPECT_EQ(oldest.at("permission_list")[0].at("note"), "x");

  // Read through its model: trees and column lists lose what their models lack.
  const Json read = ok("/get/" + std::to_string(saved.at("id").get<long long>()), admin_);
  const Json& read_oldest = read.at("permissions")[1];
  EXPECT_EQ(read_oldest.at("tree"), Json::parse(R"({"logic":"and","items":[{"field_id":1}]})"));
  EXPECT_EQ(read_oldest.at("permission_list"), Json::parse(R"([{"field_id":7,"enable":false}])"));
  EXPECT_EQ(read.at("permissions")[0].at("tree"), Json::parse(R"({"logic":"","items":[]})"));
  EXPECT_EQ(read.at("users"), body.at("users"));

  const HttpResult deleted =
      post("/delete/" + std::to_string(saved.at("id").get<long long>()), admin_);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "null");
  EXPECT_EQ(ok("/list", admin_), Json::array());
  EXPECT_EQ(record_count(), 0);
}

TEST_P(RowguardRoutes, SavingAnExistingGroupUpdatesKeptRecordsAndDeletesDroppedOnes) {
  const Json first = ok("/save", admin_,
                        {{"name", "g"}, {"permissions", {{{"name", "keep"}}, {{"name", "drop"}}}}});
  const auto ids = ids_of(first.at("permission_list"));
  // Another group of the workspace lists the dropped record too.
  const Json other = ok("/save", admin_, {{"name", "h"}, {"permissions", {{{"id", ids[1]}}}}});
  EXPECT_EQ(ids_of(other.at("permission_list")), std::vector<long long>{ids[1]});

  const Json second =
      ok("/save", admin_,
         {{"id", first.at("id")},
          {"name", "g"},  // its own name is no clash
          {"permissions",
           {{{"id", ids[0]}, {"name", "kept"}}, {{"id", 987654321}, {"name", "fresh"}}}}});
  EXPECT_EQ(second.at("id"), first.at("id"));
  const auto new_ids = ids_of(second.at("permission_list"));
  ASSERT_EQ(new_ids.size(), 2u);
  EXPECT_EQ(new_ids[0], ids[0]);
  EXPECT_NE(new_ids[1], 987654321);  // an unknown id makes a new record
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM rowguard WHERE name = 'kept'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM rowguard WHERE id = " + std::to_string(ids[1])), 0);
  EXPECT_EQ(record_count(), 2);

  // An empty list drops every record.
  const Json emptied =
      ok("/save", admin_, {{"id", first.at("id")}, {"name", "g"}, {"permissions", Json::array()}});
  EXPECT_EQ(emptied.at("permission_list"), "[]");
  EXPECT_EQ(record_count(), 0);
}

TEST_P(RowguardRoutes, GroupNamesAreUniquePerWorkspace) {
  ok("/save", admin_, {{"name", "shared"}, {"permissions", {{{"name", "r"}}}}});
  const long long records = record_count();

  const HttpResult clash =
      post("/save", admin_, {{"name", "shared"}, {"permissions", {{{"name", "r2"}}}}});
  EXPECT_EQ(clash.status, 500);
  EXPECT_EQ(Json::parse(clash.body).at("detail"), "The name already exists");
  EXPECT_EQ(record_count(), records);  // nothing written

  const Json elsewhere = ok("/save", other_, {{"name", "shared"}});
  EXPECT_EQ(elsewhere.at("oid"), 2);
  EXPECT_EQ(ok("/save", admin_, {{"name", "Shared"}}).at("name"), "Shared");  // case counts
}

TEST_P(RowguardRoutes, AnotherWorkspacesGroupsAreOutOfReach) {
  const Json mine = ok("/save", admin_, {{"name", "b"}, {"permissions", {{{"name", "secret"}}}}});
  ok("/save", admin_, {{"name", "a"}});
  ok("/save", admin_, {{"name", "c"}});
  const std::string id = std::to_string(mine.at("id").get<long long>());
  const long long record_id = ids_of(mine.at("permission_list"))[0];

  std::vector<std::string> names;
  for (const auto& group : ok("/list", admin_)) names.push_back(group.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));

  EXPECT_EQ(ok("/list", other_), Json::array());
  EXPECT_EQ(post("/get/" + id, other_).status, 404);
  EXPECT_EQ(post("/delete/" + id, other_).body, "null");
  const long long records = record_count();
  const HttpResult takeover = post("/save", other_,
                                   {{"id", mine.at("id")},
                                    {"name", "mine now"},
                                    {"permissions", Json::array({Json::object()})}});
  EXPECT_EQ(takeover.status, 404) << takeover.body;
  EXPECT_EQ(record_count(), records);
  // A record of another workspace named by id is copied, never changed.
  const Json copied = ok(
      "/save", other_, {{"name", "x"}, {"permissions", {{{"id", record_id}, {"name", "hijack"}}}}});
  EXPECT_NE(ids_of(copied.at("permission_list"))[0], record_id);
  EXPECT_EQ(ok("/get/" + id, admin_).at("permissions")[0].at("name"), "secret");
}

// Users without a workspace would otherwise share one: each route refuses
// them as the prompt routes do, and the same requests of a user with one pass.
TEST_P(RowguardRoutes, AUserWithoutAWorkspaceIsRefusedByEveryRoute) {
  const Json group = ok("/save", other_, {{"name", "theirs"}, {"permissions", {{{"name", "r"}}}}});
  const std::string id = std::to_string(group.at("id").get<long long>());
  const struct {
    std::string path;
    Json body;
  } requests[] = {
      {"/save", {{"name", "new"}, {"permissions", {{{"name", "r2"}}}}}},
      {"/save", {{"id", group.at("id")}, {"name", "renamed"}}},
      {"/list", nullptr},
      {"/get/" + id, nullptr},
      {"/delete/" + id, nullptr},
  };
  const std::string refused =
      kEnglish("i18n_login.no_associated_ws", {{"msg", kEnglish("i18n_concat_admin")}});

  execute("UPDATE sys_user SET oid = NULL WHERE account = 'other'");
  for (const auto& request : requests) {
    SCOPED_TRACE(request.path);
    const HttpResult answer = post(request.path, other_, request.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(Json::parse(answer.body).at("detail"), refused);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM guardset"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM guardset WHERE name = 'theirs'"), 1);
  EXPECT_EQ(record_count(), 1);

  execute("UPDATE sys_user SET oid = 2 WHERE account = 'other'");
  for (const auto& request : requests) {
    SCOPED_TRACE(request.path);
    EXPECT_EQ(post(request.path, other_, request.body).status, 200);
  }
}

// The read-out parses each record's tree and column list and, in "/get", reads
// them through their models: a text that would fail there is refused when it
// is saved, and one that differs from it only in that respect is stored.
TEST_P(RowguardRoutes, TextsTheReadOutParsesAreCheckedWhenSaved) {
  const struct {
    const char* field;
    std::string text;
    bool accepted;
  } cases[] = {
      {"expression_tree", R"({"x":"'"})", true},
      {"expression_tree", R"({'x':"'"})", false},
      {"expression_tree", R"({"logic":"and","items":[{"field_id":1}],"extra":true})", true},
      {"expression_tree", R"({"logic":"and","items":{"field_id":1}})", false},
      {"expression_tree", R"({"logic":null})", false},
      {"expression_tree", "{}", true},
      {"expression_tree", "[]", false},
      {"expression_tree", "null", true},
      {"expression_tree", tree_nested(256), true},
      {"expression_tree", tree_nested(257), false},
      {"expression_tree", R"({"logic":"and","items":[1e308]})", true},
      {"expression_tree", R"({"logic":"and","items":[1e309]})", false},
      {"expression_tree", "1e309", false},
      {"permissions", R"([{"field_id":7,"enable":false}])", true},
      {"permissions", R"(["field 7"])", false},
      {"permissions", R"("field 7")", false},
      {"permissions", R"([{"field_id":"7"}])", true},
      {"permissions", R"([{"field_id":"seven"}])", false},
      {"permissions", "[]", true},
      {"permissions", "null", false},
  };
  std::vector<std::string> stored;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.field) + " " + c.text.substr(0, 80));
    // Appended in steps: GCC 12 at -O3 warns falsely on "literal" + string.
    std::string name = "g";
    name += std::to_string(i);
    const HttpResult answer =
        post("/save", admin_, {{"name", name}, {"permissions", {{{c.field, c.text}}}}});
    if (c.accepted) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      if (answer.status == 200) {
        stored.push_back(std::to_string(Json::parse(answer.body).at("id").get<long long>()));
      }
    } else {
      EXPECT_EQ(answer.status, 422);
      EXPECT_NE(answer.body.find(std::string("permissions.0.") + c.field), std::string::npos)
          << answer.body;
    }
  }
  EXPECT_EQ(ok("/list", admin_).size(), stored.size());
  for (const std::string& id : stored) ok("/get/" + id, admin_);
}

TEST_P(RowguardRoutes, MissingGroupsAndStoredListsAsTheyCome) {
  EXPECT_EQ(post("/get/123456", admin_).status, 404);
  EXPECT_EQ(post("/get/99999999999", admin_).status, 404);  // beyond a group id's range
  EXPECT_EQ(post("/save", admin_, {{"id", 99999999999}, {"name", "n"}}).status, 404);
  const HttpResult missing = post("/delete/123456", admin_);
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "null");

  const Json group = ok("/save", admin_, {{"name", "g"}, {"permissions", {{{"name", "r"}}}}});
  const long long record = ids_of(group.at("permission_list"))[0];
  const std::string id = std::to_string(group.at("id").get<long long>());
  const std::string stored =
      "[" + std::to_string(record) + ", " + std::to_string(record) + ", 555555]";
  execute("UPDATE guardset SET permission_list = '" + stored + "' WHERE id = " + id);
  const Json read = ok("/get/" + id, admin_);
  EXPECT_EQ(read.at("permissions").size(), 1u);  // listed twice, read once; missing skipped
  EXPECT_EQ(read.at("permission_list"), stored);

  // A stored text nested too deeply to read, written by another writer, fails
  // the read-out, not the host.
  execute("UPDATE rowguard SET expression_tree = '" + std::string(100000, '[') +
          std::string(100000, ']') + "' WHERE id = " + std::to_string(record));
  EXPECT_EQ(post("/list", admin_).status, 500);
  EXPECT_EQ(http_request("GET", host_->url("/api/v1/health")).status, 200);
}

// Record ids run to 64 bits: one beyond 32 bits is read whole, and so found
// again among the group's records.
TEST_P(RowguardRoutes, WideRecordIdsAreReadWhole) {
  if (GetParam() == Dialect::kPostgres) {
    execute("ALTER TABLE rowguard ALTER COLUMN id RESTART WITH 9000000000");
  } else {
    execute("DELETE FROM sqlite_sequence WHERE name = 'rowguard'");
    execute("INSERT INTO sqlite_sequence (name, seq) VALUES ('rowguard', 8999999999)");
  }
  const Json group = ok("/save", admin_, {{"name", "g"}, {"permissions", {{{"name", "r"}}}}});
  ASSERT_EQ(group.at("permission_list"), "[9000000000]");
  const std::string id = std::to_string(group.at("id").get<long long>());
  for (const Json& read : {ok("/get/" + id, admin_), ok("/list", admin_).at(0)}) {
    ASSERT_EQ(read.at("permissions").size(), 1u) << read.dump();
    EXPECT_EQ(read.at("permissions").at(0).at("id"), 9000000000);
  }
}

TEST_P(RowguardRoutes, AFailedSaveOrDeleteWritesNothing) {
  const Json group = ok("/save", admin_, {{"name", "g"}, {"permissions", {{{"name", "r"}}}}});
  const std::string id = std::to_string(group.at("id").get<long long>());
  execute("UPDATE guardset SET permission_list = 'not json' WHERE id = " + id);
  const long long records = record_count();

  EXPECT_EQ(
      post("/save", admin_,
           {{"id", group.at("id")}, {"name", "g2"}, {"permissions", Json::array({Json::object()})}})
          .status,
      500);
  EXPECT_EQ(record_count(), records);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM guardset WHERE name = 'g'"), 1);
  EXPECT_EQ(post("/delete/" + id, admin_).status, 500);
  EXPECT_EQ(record_count(), records);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM guardset"), 1);
}

TEST_P(RowguardRoutes, SavesAtTheSameTimeAllSucceed) {
  constexpr int kClients = 12;
  constexpr int kSavesEach = 3;
  std::vector<long> statuses(kClients * kSavesEach);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int s = 0; s < kSavesEach; ++s) {
        const std::string name = "group " + std::to_string(c) + "." + std::to_string(s);
        statuses[c * kSavesEach + s] =
            post("/save", admin_,
                 {{"name", name}, {"permissions", {{{"name", "r"}}, Json::object()}}})
                .status;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kClients * kSavesEach);
  EXPECT_EQ(record_count(), 2 * kClients * kSavesEach);
}

// Saves of groups racing deletes of the same groups: no request fails, a save
// of a group deleted under it answers 404, and no record is left that no
// group lists.
TEST_P(RowguardRoutes, SavesRacingDeletesOfTheirGroupsLeaveNoRecordBehind) {
  constexpr int kPairs = 4;
  constexpr int kRounds = 30;
  std::vector<long> save_statuses;
  std::vector<long> delete_statuses;
  std::mutex statuses_mutex;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Json> saves;
    std::vector<std::string> deletes;
    for (int pair = 0; pair < kPairs; ++pair) {
      const Json group = ok("/save", admin_,
                            {{"name", "g " + std::to_string(round) + "." + std::to_string(pair)},
                             {"permissions", {{{"name", "a"}}, {{"name", "b"}}, {{"name", "c"}}}}});
      ASSERT_TRUE(group.is_object());
      // The kept records listed the other way round, and one more.
      Json records = Json::array({{{"name", "new"}}});
      for (const long long id : ids_of(group.at("permission_list"))) {
        records.insert(records.begin(), Json{{"id", id}, {"name", "kept"}});
      }
      saves.push_back(
          {{"id", group.at("id")}, {"name", group.at("name")}, {"permissions", records}});
      deletes.push_back("/delete/" + std::to_string(group.at("id").get<long long>()));
    }
    std::barrier start(2 * kPairs);
    std::vector<std::thread> clients;
    for (int pair = 0; pair < kPairs; ++pair) {
      clients.emplace_back([&, pair] {
        start.arrive_and_wait();
        const HttpResult answer = post("/save", admin_, saves[pair]);
        std::lock_guard lock(statuses_mutex);
        save_statuses.push_back(answer.status);
        EXPECT_TRUE(answer.status == 200 || answer.status == 404) << answer.body;
      });
      clients.emplace_back([&, pair] {
        start.arrive_and_wait();
        const HttpResult answer = post(deletes[pair], admin_);
        std::lock_guard lock(statuses_mutex);
        delete_statuses.push_back(answer.status);
        EXPECT_EQ(answer.status, 200) << answer.body;
      });
    }
    for (auto& client : clients) client.join();
  }
  EXPECT_EQ(std::count(delete_statuses.begin(), delete_statuses.end(), 200), kPairs * kRounds);

  // Every group is gone, whichever came first: a record left would be
  // listed by no group.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM guardset"), 0);
  EXPECT_EQ(record_count(), 0) << "records listed by no group";
}

TEST_P(RowguardRoutes, OneOfManySavesOfANewNameAtOnceWins) {
  if (GetParam() == Dialect::kPostgres) {
    // Widen the window between a save's name check and its commit, so that
    // saves that do not wait for each other are sure to overlap.
    execute(
        "CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_sleep(0.1); RETURN NEW; END $$");
    execute(
        "CREATE TRIGGER slow_insert BEFORE INSERT ON guardset "
        "FOR EACH ROW EXECUTE FUNCTION slow_insert()");
  }
  constexpr int kClients = 12;
  std::vector<long> statuses(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      statuses[c] =
          post("/save", admin_, {{"name", "race"}, {"permissions", {{{"name", "r"}}}}}).status;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 500), kClients - 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM guardset WHERE name = 'race'"), 1);
  EXPECT_EQ(record_count(), 1);  // the refused saves wrote no records either
}

TEST_P(RowguardRoutes, BadInputIsRefusedWithAReason) {
  const struct {
    const char* body;
    const char* reason;
  } cases[] = {
      {R"([])", "body"},
      {R"({"name": null})", "name"},
      {R"({"name": "x", "id": 1e309})", "Request body holds a number out of range"},
      {R"({"enable": "maybe"})", "enable"},
      {R"({"users": "1,2"})", "users"},
      {R"({"permissions": [{"ds_id": "seven"}]})", "permissions.0.ds_id"},
      // Read as a double, each would come back rounded to another integer.
      {R"({"permissions": [{"ds_id": -9223372036854775809}]})", "permissions.0.ds_id"},
      {R"({"permissions": [{"table_id": 9007199254740993.0}]})", "permissions.0.table_id"},
      {R"({"permissions": [{"auth_target_id": 18446744073709551615}]})",
       "permissions.0.auth_target_id"},
      {R"({"permissions": [{"tree": {"items": [], "logic": "and"}, "id": 1.5}]})",
       "permissions.0.id"},
      {R"({"permissions": [{"tree": {"items": 3}}]})", "permissions.0.tree.items"},
      {R"({"permissions": [{"create_time": "2026-12-14T10:00:00+02"}]})",
       "permissions.0.create_time"},
      {R"({"create_time": "0000-01-01T00:00:00"})", "create_time"},
      // Neither database keeps a text past a NUL character.
      {R"({"name": "a\u0000b"})", "name"},
      {R"({"name": "x", "permissions": [{"expression_tree": "{}\u0000{}"}]})",
       "permissions.0.expression_tree"},
      {R"({"name": "x", "permissions": [{"type": "a kind of record whose name is longer than the sixty-four characters of its column"}]})",
       "permissions.0.type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResult answer = http_request("POST", host_->url("/api/v1/rowguard/save"), c.body,
                                           {admin_, "Content-Type: application/json"});
    EXPECT_EQ(answer.status, 422);
    EXPECT_NE(answer.body.find(c.reason), std::string::npos) << answer.body;
  }
  EXPECT_EQ(record_count(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM guardset"), 0);
  // Bad input is refused before the name check.
  ok("/save", admin_, {{"name", "taken"}});
  EXPECT_EQ(
      post("/save", admin_, {{"name", "taken"}, {"description", std::string(513, 'd')}}).status,
      422);
  EXPECT_EQ(post("/get/abc", admin_).status, 422);
  EXPECT_EQ(post("/list", "X-No-Token: 1").status, 401);
}

VELMO_INSTANTIATE_DIALECTS(RowguardRoutes);

}  // namespace

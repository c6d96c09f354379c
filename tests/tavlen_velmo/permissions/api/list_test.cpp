// The rule-group list on both dialects, written without a JSON tree in
// between: byte for byte what the read-out of each group dumps, whatever
// form the stored texts take, and failing where that read-out fails.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/db/session.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "tavlen_velmo/permissions/api/list_writer.hpp"
#include "tavlen_velmo/permissions/api/permission.hpp"
#include "tests/host/support/db_fixture.hpp"

namespace tavlen_velmo::permissions::api::permission {
namespace {

using velmo::Json;

class RuleGroupListTest : public velmo::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    session_ = velmo::db::open_session();
    session_->sql() << "INSERT INTO core_datasource (name, oid) VALUES ('sales \"east\"', 1)";
    session_->sql() << "INSERT INTO core_table (ds_id, table_name) VALUES (1, '订单 orders')";
    user_.oid = 1;
  }
  void TearDown() override {
    session_.reset();
    DialectTest::TearDown();
  }

  long long record(const std::string& tree, const std::string& columns,
                   const std::optional<std::string>& created = "2026-03-01 10:00:00.250000",
                   const std::string& name = "r") {
    long long id = 0;
    const std::string time = created.value_or("");
    soci::indicator time_ind = created ? soci::i_ok : soci::i_null;
    session_->sql() << "INSERT INTO rowguard (name, enable, auth_target_type, type, ds_id, "
                       "table_id, expression_tree, permissions, white_list_user, create_time) "
                       "VALUES (:name, TRUE, 'user', 'row', 1, 1, :tree, :columns, '[]', "
                       ":created) RETURNING id",
        soci::use(name, "name"), soci::use(tree, "tree"), soci::use(columns, "columns"),
        soci::use(time, time_ind, "created"), soci::into(id);
    return id;
  }

  void group(const std::string& name, const std::string& record_ids,
             const std::string& users = "[1, 2]", std::int64_t oid = 1) {
    const long long workspace = oid;
    session_->sql() << "INSERT INTO guardset (oid, enable, name, description, permission_list, "
                       "user_list, white_list_user, create_time) VALUES (:oid, FALSE, :name, "
                       "'Ünïcode \\ and \"quotes\"', :ids, :users, NULL, "
                       "'2026-03-02 11:00:00')",
        soci::use(workspace, "oid"), soci::use(name, "name"), soci::use(record_ids, "ids"),
        soci::use(users, "users");
  }

  // The list as the read-out of each group, one at a time, dumps it.
  std::string list_read_out_one_by_one() {
    Json out = Json::array();
    std::vector<long long> ids;
    soci::rowset<long long> rows =
        (session_->sql().prepare << "SELECT id FROM guardset WHERE oid = 1 ORDER BY name");
    for (const long long id : rows) ids.push_back(id);
    for (const long long id : ids) out.push_back(get(*session_, user_, id).to_json());
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  std::unique_ptr<velmo::db::Session> session_;
  CurrentUser user_;
};

TEST_P(RuleGroupListTest, TheListIsTheDumpOfEachGroupsReadOut) {
  // Stored texts in the form a dump writes, and in many other forms of the same JSON.
  const std::vector<std::pair<std::string, std::string>> texts{
      {R"({"logic":"and","items":[{"field_id":1,"value":"x"}]})",
       R"([{"field_id":1,"enable":false}])"},
      {R"({ "logic" : "or", "items" : [ ] })", "[ ]"},
      {R"({"logic":"\u0041\/\u00e9","items":[]})", R"([{"field_id":-0}])"},
      {R"({"logic":"tab\tnl\ncr\r\u001f\u0007","items":[1.5,1e3,-2E-2,0.0]})",
       "[12345678901234567890]"},
      {R"({"logic":"和 emoji 😀 \\ \"","items":[true,false,null,{}]})", "[123456789012345678,-9]"},
      {R"({"logic":"a","logic":"b","items":[]})", R"([{"field_id":1,"field_id":2}])"},
      {"\xEF\xBB\xBF{}", "[]"},
      {"{}", "[]"},
  };
  std::string ids = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Every second record was made without a creation time.
    const auto created = i % 2 == 0
                             ? std::optional<std::string>("2026-03-01 10:00:0" + std::to_string(i))
                             : std::nullopt;
    ids += (i == 0 ? "" : ", ") + std::to_string(record(texts[i].first, texts[i].second, created));
  }
  group("b", ids + "]");
  group("a", "[1, 1, 999]", R"([ 3, "x", {"k": 1.25} ])");
  group("c", "[]", "[]");
  group("other workspace", "[1]", "[]", 2);

  const std::string listed = p_list(*session_, user_);
  EXPECT_EQ(listed, list_read_out_one_by_one());
  EXPECT_EQ(Json::parse(listed).size(), 3u);
}

TEST_P(RuleGroupListTest, AStoredTextThatDoesNotReadFailsTheListAsItFailsTheReadOut) {
  const std::vector<std::string> broken{R"({'x':"'"})", "{\"a\":1} x", "", "[1,]",
                                        std::string(300, '[') + std::string(300, ']')};
  for (const std::string& text : broken) {
    session_->sql() << "DELETE FROM guardset";
    group("g", "[" + std::to_string(record(text, "[]")) + "]");
    EXPECT_THROW(p_list(*session_, user_), velmo::RuntimeError) << text;
    EXPECT_THROW(list_read_out_one_by_one(), velmo::RuntimeError) << text;
    // The same group with a readable text is listed.
    session_->sql() << "DELETE FROM guardset";
    group("g", "[" + std::to_string(record("{}", "[]")) + "]");
    EXPECT_NO_THROW(p_list(*session_, user_)) << text;
  }
}

VELMO_INSTANTIATE_DIALECTS(RuleGroupListTest);

TEST(DumpedForm, TellsTextsThatADumpGivesBackUnchanged) {
  struct Case {
    std::string text;
    bool dumped;
  };
  const std::vector<Case> cases{
      {R"({"a":[1,-2,0,"x"],"b":{"c":null,"d":true,"e":false}})", true},
      {R"({"a":1,"b":1})", true},
      {R"({"a":1,"a":1})", false},
      {R"({"a": 1})", false},
      {R"("\u001f\u0000\"\\\b\f\n\r\t")", true},
      {R"("\u000a")", false},
      {R"("\u001F")", false},
      {R"("\/")", false},
      {R"("\u00e9")", false},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", true},
      {"\"\xC3\x28\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\x7F\"", true},
      {"\"a\tb\"", false},
      {"123456789012345678", true},
      {"1234567890123456789", false},
      {"-0", false},
      {"01", false},
      {"1.0", false},
      {"1e2", false},
      {"[1,]", false},
      {"", false},
      {"nul", false},
      {"[[[[]]]]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_writer::is_dumped_form(c.text, 256), c.dumped) << c.text;
    if (c.dumped) {
      EXPECT_EQ(Json::parse(c.text).dump(-1, ' ', false), c.text) << c.text;
    }
  }
  EXPECT_TRUE(list_writer::is_dumped_form("[[[]]]", 4));
  EXPECT_FALSE(list_writer::is_dumped_form("[[[[]]]]", 4));
}

}  // namespace
}  // namespace tavlen_velmo::permissions::api::permission

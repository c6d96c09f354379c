// The prompt routes over HTTP against a real velmo-host, on SQLite and on
// PostgreSQL.
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <nlohmann/json.hpp>

#include "host/db/engine.hpp"
#include "host/db/session.hpp"
#include "host/i18n/trans.hpp"
#include "host/users/user.hpp"
#include "tests/host/support/databases.hpp"
#include "tests/support/dialect_host.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/services.hpp"
#include "tests/support/workbooks.hpp"

namespace {

using nlohmann::json;
using velmo::testing::HttpResult;
using Rows = std::vector<std::vector<std::string>>;

// Path prefix of every prompt route; call() appends its path to it, so an empty path addresses the
// collection itself, which takes PUT for create or update and DELETE for a list of ids.
constexpr const char* kBase = "/api/v1/system/hintbook";
// Builds the expected detail texts; every request sends Accept-Language: en, so the host's
// refusals can be compared to these strings for equality.
const velmo::i18n::Trans kEnglish(velmo::i18n::Language::kEnglish);

// Concatenates `times` copies of `text`, giving an empty string for zero; the tests use it where
// bytes and characters differ, e.g. 32767 copies of a three-byte character make 98301 bytes but
// 32767 characters.
std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Fixture run once per database dialect; `host_` and `engine_` come from DialectHostTest, and
// every helper below defaults to the admin's authorization header kept in `auth_`.
class HintbookHttp : public velmo::testing::DialectHostTest {
 protected:
  void SetUp() override {
    DialectHostTest::SetUp();
    // Stops before touching `host_` when the base skipped the dialect or failed to start the host.
    if (IsSkipped() || HasFatalFailure()) return;
    auth_ = host_->admin_authorization();
  }

  // An empty `auth` selects the admin's header, so a call cannot go out without authorization;
  // every request claims a JSON body and English answers, even GET and DELETE.
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& auth = "") {
    return velmo::testing::http_request(
        method, host_->url(kBase + path), body,
        {auth.empty() ? auth_ : auth, "Content-Type: application/json", "Accept-Language: en"});
  }

  // Records a non-fatal failure on an unexpected status but still parses the body, so a caller
  // expecting a refusal can read its `detail`; a body that is not JSON makes json::parse throw.
  json put(const json& body, long status = 200, const std::string& auth = "") {
    const auto answer = call("PUT", "", body.dump(), auth);
    EXPECT_EQ(answer.status, status) << answer.body;
    return json::parse(answer.body);
  }

  // Always asks for page 1 of size 10; `query` is appended unchanged, so it must start with "?"
  // and already be URL-encoded, as in "?name=%25_".
  json page(const std::string& query, const std::string& kind = "GENERATE_SQL",
            const std::string& auth = "") {
    const auto answer = call("GET", "/" + kind + "/page/1/10" + query, "", auth);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body);
  }

  // Names of a page's items in the order the host returned them, which the tests use to check
  // newest-first sorting.
  static std::vector<std::string> names(const json& page_answer) {
    std::vector<std::string> out;
    for (const auto& item : page_answer["data"]) out.push_back(item["name"]);
    return out;
  }

  // Posts a multipart form to /{kind}/uploadExcel; passing a `field` other than "file" lets a test
  // send the workbook under the wrong form field.
  HttpResult upload(const std::string& filename, const std::string& bytes,
                    const std::string& kind = "GENERATE_SQL", const std::string& auth = "",
                    const std::string& field = "file") {
    return velmo::testing::http_multipart(
        host_->url(std::string(kBase) + "/" + kind + "/uploadExcel"),
        {{field, bytes, filename, "application/octet-stream"}},
        {auth.empty() ? auth_ : auth, "Accept-Language: en"});
  }

  // Inserts straight into the database, outside the HTTP routes, and reads the new id from the
  // same statement through RETURNING; the default workspace 1 is the one the admin's prompts are
  // checked to carry.
  std::int64_t add_datasource(const std::string& name, std::int64_t oid = 1) {
    velmo::db::Session session(*engine_);
    // soci::use binds these by reference, so they are named locals that outlive the statement,
    // which runs when the full expression ends.
    long long id = 0;
    long long workspace = oid;
    std::string ds_name = name;
    session.sql() << "INSERT INTO core_datasource (name, oid) VALUES (:name, :oid) RETURNING id",
        soci::use(ds_name, "name"), soci::use(workspace, "oid"), soci::into(id);
    return id;
  }

  // A user of workspace `oid`, logged in.
  std::string logged_in_user(const std::string& account, std::int64_t oid) {
    // The password is derived from the account so the login below can repeat it; the account goes
    // unencoded into the form body, so it must contain no characters special to URL forms.
    velmo::users::UserCreator creator;
    creator.account = account;
    creator.name = account;
    creator.oid = oid;
    creator.password = account + "-password";
    {
      // The session's scope ends here, before the login request is sent to the host.
      velmo::db::Session session(*engine_);
      velmo::users::insert_user(session, creator);
    }
    const auto answer =
        velmo::testing::http_request("POST", host_->url("/api/v1/login/access-token"),
                                     "username=" + account + "&password=" + account + "-password",
                                     {"Content-Type: application/x-www-form-urlencoded"});
    // Returns a complete header line, ready for the `auth` parameter of the helpers above.
    return "Authorization: Bearer " + json::parse(answer.body)["access_token"].get<std::string>();
  }

  // Account "other" in workspace 2; a second call in one test would insert the same account again.
  std::string other_workspace_user() { return logged_in_user("other", 2); }

  // Runs one raw statement on a fresh session; used for dialect-specific setup such as the
  // PostgreSQL trigger below.
  void execute(const std::string& statement) {
    velmo::db::Session session(*engine_);
    session.sql() << statement;
  }

  // Directory where the host keeps uploaded workbooks and the error workbooks it writes.
  std::string excel_path(const std::string& name) const {
    return host_->data_dir() + "/excel/" + name;
  }

  // A workbook whose sheet of 6 000 rows is named again by `copies` more
  // sheet entries.
  static std::string aliased_workbook(int copies) {
    // A header row plus 5999 data rows, so each name of the sheet yields 5999 records; with copies
    // = 1 an import sees 2 * 5999 = 11998.
    json rows = json::array({{"h", "h", "h", "h"}});
    for (int i = 1; i < 6000; ++i) rows.push_back({"row " + std::to_string(i), "p", "", "Y"});
    json aliases = json::array();
    for (int i = 0; i < copies; ++i) {
      // Every alias points at sheet index 0, so copies = 59 gives one sheet reachable under 60
      // names.
      aliases.push_back({{"name", "Copy " + std::to_string(i)}, {"of", 0}});
    }
    return velmo::testing::make_xlsx(
        {{"sheets", {{{"name", "S"}, {"rows", rows}}}}, {"aliases", aliases}});
  }

  // Admin authorization header, set in SetUp and used whenever a helper gets an empty `auth`.
  std::string auth_;
};

TEST_P(HintbookHttp, CreateUpdatePageAndDeleteWithinTheWorkspace) {
  const auto sales = add_datasource("Sales");
  const auto hr = add_datasource("HR");
  // The surrounding spaces are trimmed from the stored name, and a create carries the caller's
  // workspace 1.
  const json created = put({{"type", "GENERATE_SQL"}, {"name", " Revenue "}, {"prompt", "net"}});
  EXPECT_EQ(created["name"], "Revenue");
  EXPECT_EQ(created["oid"], 1);
  EXPECT_EQ(created["specific_ds"], false);
  EXPECT_TRUE(created["create_time"].is_string());
  // An id of 0 still creates a prompt, as the three GENERATE_SQL prompts counted later show; the
  // name's %, _ and backslash are what the name filter must match literally.
  put({{"id", 0},
       {"type", "GENERATE_SQL"},
       {"name", "100%_sure\\"},
       {"prompt", "p"},
       {"specific_ds", true},
       {"datasource_ids", {sales, hr}}});
  // A null id creates too.
  put({{"id", nullptr},
       {"type", "GENERATE_SQL"},
       {"name", "Only HR"},
       {"prompt", "p"},
       {"specific_ds", true},
       {"datasource_ids", {hr}}});
  // The same name is allowed under another kind; a create_time with a Z offset is accepted.
  put({{"type", "ANALYSIS"},
       {"name", "Revenue"},
       {"prompt", "same name, other kind"},
       {"create_time", "2024-05-01T09:30:00.000Z"}});

  // Refusals a user can fix: translated 400s; a body of the wrong shape: 422.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"type", "GENERATE_SQL"}, {"name", "Revenue"}, {"prompt", "again"}},
       kEnglish("i18n_hintbook.name_exists", {{"name", "Revenue"}})},
      {{{"type", "GENERATE_SQL"}, {"name", "  "}, {"prompt", "p"}},
       kEnglish("i18n_hintbook.name_required")},
      {{{"type", "GENERATE_SQL"}, {"name", "x"}, {"prompt", ""}},
       kEnglish("i18n_hintbook.prompt_required")},
      {{{"type", "GENERATE_SQL"}, {"name", std::string(256, 'n')}, {"prompt", "p"}},
       kEnglish("i18n_hintbook.name_too_long")},
      {{{"id", 999999}, {"name", "x"}, {"prompt", "p"}}, kEnglish("i18n_hintbook.not_found")},
  };
  // The name, prompt and length refusals answer 400 and the unknown id answers 404; all carry the
  // translated detail.
  for (const auto& [body, detail] : refused) {
    const auto answer = call("PUT", "", body.dump());
    EXPECT_TRUE(answer.status == 400 || answer.status == 404) << answer.body;
    EXPECT_EQ(json::parse(answer.body)["detail"], detail);
  }
  // Kinds are matched case-sensitively: lower case is a malformed body, not a translated refusal.
  EXPECT_EQ(call("PUT", "", R"({"type":"generate_sql"})").status, 422);
  // "+8" is not a complete UTC offset, so the timestamp is refused as malformed.
  EXPECT_EQ(call("PUT", "", R"({"type":"ANALYSIS","create_time":"2024-05-01T09:30:00+8"})").status,
            422);
  // The kind in the path is case-sensitive too; a page size of 0 and a non-integer in dslist are
  // refused the same way.
  EXPECT_EQ(call("GET", "/generate_sql/page/1/10").status, 422);
  EXPECT_EQ(call("GET", "/GENERATE_SQL/page/1/0").status, 422);
  EXPECT_EQ(call("GET", "/GENERATE_SQL/page/1/10?dslist=1,x").status, 422);

  // Newest first, counted, paged.
  json all = page("");
  // "Only HR" was created last; the ANALYSIS prompt named "Revenue" is not counted under
  // GENERATE_SQL.
  EXPECT_EQ(names(all), (std::vector<std::string>{"Only HR", "100%_sure\\", "Revenue"}));
  EXPECT_EQ(all["total_count"], 3);
  EXPECT_EQ(all["total_pages"], 1);
  // Datasource names follow the order of the ids sent, Sales then HR.
  EXPECT_EQ(all["data"][1]["datasource_names"], json({"Sales", "HR"}));
  // Three prompts in pages of 2 make two pages, and the second holds only the oldest.
  const auto second = json::parse(call("GET", "/GENERATE_SQL/page/2/2").body);
  EXPECT_EQ(second["current_page"], 2);
  EXPECT_EQ(second["total_pages"], 2);
  EXPECT_EQ(names(second), std::vector<std::string>{"Revenue"});

  // Filters: the name as a literal, case-insensitive substring; datasources.
  EXPECT_EQ(names(page("?name=REVEN")), std::vector<std::string>{"Revenue"});
  // "%25_" decodes to "%_", which only the literal name contains; read as LIKE wildcards it would
  // match every name.
  EXPECT_EQ(names(page("?name=%25_")), std::vector<std::string>{"100%_sure\\"});
  EXPECT_EQ(names(page("?name=%5C")), std::vector<std::string>{"100%_sure\\"});
  // As a LIKE pattern "e_u" would match the "enu" in "Revenue"; taken literally it matches no
  // name.
  EXPECT_TRUE(names(page("?name=e_u")).empty());
  // "Only HR" is dropped, while "Revenue", open to all datasources, appears under any datasource
  // filter.
  EXPECT_EQ(names(page("?dslist=" + std::to_string(sales))),
            (std::vector<std::string>{"100%_sure\\", "Revenue"}));
  // Listing both datasources brings back all three prompts.
  EXPECT_EQ(names(page("?dslist=" + std::to_string(sales) + "," + std::to_string(hr))).size(), 3u);

  // Update, and another workspace that sees and changes nothing of ours.
  const auto id = created["id"].get<std::int64_t>();
  // An update may omit the type, which stays GENERATE_SQL.
  const json updated = put({{"id", id}, {"name", "Revenue 2"}, {"prompt", "gross"}});
  EXPECT_EQ(updated["type"], "GENERATE_SQL");
  EXPECT_EQ(updated["prompt"], "gross");
  const std::string other = other_workspace_user();
  // The other workspace sees none of workspace 1's prompts.
  EXPECT_EQ(page("", "GENERATE_SQL", other)["total_count"], 0);
  const auto foreign =
      call("PUT", "", json{{"id", id}, {"name", "x"}, {"prompt", "y"}}.dump(), other);
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  // Deleting a foreign id answers 200 but removes nothing, as the unchanged count of 3 shows.
  EXPECT_EQ(call("DELETE", "", json::array({id}).dump(), other).status, 200);
  EXPECT_EQ(page("")["total_count"], 3);

  const auto deleted = call("DELETE", "", json::array({id}).dump());
  EXPECT_EQ(deleted.status, 200);
  // A successful delete's body is the JSON literal null.
  EXPECT_EQ(deleted.body, "null");
  EXPECT_EQ(call("DELETE", "", "[]").status, 200);
  EXPECT_EQ(call("DELETE", "", R"(["x"])").status, 422);
  EXPECT_EQ(page("")["total_count"], 2);
}

TEST_P(HintbookHttp, ExportedWorkbookReimportsToTheSamePrompts) {
  const auto sales = add_datasource("Sales");
  // Names and prompts made of digits, with leading zeros, must survive export and import as texts.
  put({{"type", "PREDICT_DATA"},
       {"name", "007"},
       {"prompt", "0123"},
       {"specific_ds", true},
       {"datasource_ids", {sales}}});
  put({{"type", "PREDICT_DATA"}, {"name", "For all"}, {"prompt", "p"}});
  put({{"type", "ANALYSIS"}, {"name", "Other kind"}, {"prompt", "p"}});

  const auto exported = call("GET", "/PREDICT_DATA/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.header("content-type"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // The export carries no content-disposition header.
  EXPECT_EQ(exported.header("content-disposition"), "");
  // A translated header row, then prompts newest first; "Y" marks a prompt for all datasources,
  // and "N" comes with the datasource names listed.
  const Rows expected = {
      {kEnglish("i18n_hintbook.prompt_word_name"), kEnglish("i18n_hintbook.prompt_word_content"),
       kEnglish("i18n_hintbook.effective_data_sources"),
       kEnglish("i18n_hintbook.all_data_sources")},
      {"For all", "p", "", "Y"},
      {"007", "0123", "Sales", "N"}};
  EXPECT_EQ(velmo::testing::sheet_texts(velmo::testing::read_xlsx(exported.body)), expected);
  // The name filter applies to the export too: only the header row remains.
  const auto filtered = call("GET", "/PREDICT_DATA/export?name=nothing");
  EXPECT_EQ(velmo::testing::sheet_texts(velmo::testing::read_xlsx(filtered.body)).size(), 1u);

  // Into another kind: the same prompts; again: all duplicates.
  const auto imported = upload("prompts.xlsx", exported.body, "ANALYSIS");
  ASSERT_EQ(imported.status, 200) << imported.body;
  // Compared as raw text, so key order and the null filename of a run without failures are part of
  // the answer checked.
  EXPECT_EQ(imported.body,
            R"({"success_count":2,"failed_count":0,"duplicate_count":0,"original_count":2,)"
            R"("error_excel_filename":null})");
  const json analysis = page("", "ANALYSIS");
  EXPECT_EQ(analysis["total_count"], 3);
  bool found = false;
  for (const auto& item : analysis["data"]) {
    if (item["name"] == "007") {
      found = true;
      EXPECT_EQ(item["prompt"], "0123");
      EXPECT_EQ(item["specific_ds"], true);
      // The datasource names in the workbook are resolved back to the same ids.
      EXPECT_EQ(item["datasource_ids"], json({sales}));
    }
  }
  EXPECT_TRUE(found);
  // Both names now exist under ANALYSIS, so the rows count as duplicates, not as failures.
  const auto again = json::parse(upload("prompts.xlsx", exported.body, "ANALYSIS").body);
  EXPECT_EQ(again["success_count"], 0);
  EXPECT_EQ(again["duplicate_count"], 2);
}

TEST_P(HintbookHttp, ImportsTheTemplateAndReportsRefusedRowsInAnErrorWorkbook) {
  add_datasource("Sales");
  add_datasource("Finance");
  // The template holds a header and two example rows, and both examples import.
  const auto template_answer = call("GET", "/template");
  ASSERT_EQ(template_answer.status, 200);
  EXPECT_EQ(velmo::testing::sheet_texts(velmo::testing::read_xlsx(template_answer.body)).size(),
            3u);
  const auto from_template = json::parse(upload("template.xlsx", template_answer.body).body);
  EXPECT_EQ(from_template["success_count"], 2) << from_template;

  // Five data rows: "Fine" imports; "Unknown ds" and "No prompt" fail; the second "Fine" and the
  // template example name already stored count as duplicates, giving 1, 2, 2 and 5.
  const json spec = {{"sheets",
                      {{{"name", "Prompts"},
                        {"rows",
                         {{"name", "prompt", "datasource", "all"},
                          {"Fine", "text", "Sales", "N"},
                          {"Unknown ds", "text", "Sales, Nowhere", "N"},
                          {"No prompt", "", "", "Y"},
                          {"Fine", "in the file twice", "", "Y"},
                          {kEnglish("i18n_hintbook.prompt_word_name_template_example2"),
                           "stored already", "", "Y"}}}}}}};
  const auto answer = upload("a.b.xlsx", velmo::testing::make_xlsx(spec));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json counts = json::parse(answer.body);
  EXPECT_EQ(counts["success_count"], 1);
  EXPECT_EQ(counts["failed_count"], 2);
  EXPECT_EQ(counts["duplicate_count"], 2);
  EXPECT_EQ(counts["original_count"], 5);
  // The error workbook is named from the upload's name before its first dot, a 10-hex-digit tag
  // and "_error.xlsx".
  const std::string error_name = counts["error_excel_filename"];
  std::smatch tag;
  ASSERT_TRUE(std::regex_match(error_name, tag, std::regex("a_([0-9a-f]{10})_error\\.xlsx")))
      << error_name;
  // The upload itself is kept under its stem, the same tag and the rest of its name, here
  // "a_<tag>.b".
  EXPECT_TRUE(std::filesystem::exists(excel_path("a_" + tag[1].str() + ".b")));

  // Read straight from the host's data directory; the answer gives only its name.
  std::ifstream file(excel_path(error_name), std::ios::binary);
  const std::string error_bytes{std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>()};
  // Only failed rows are listed, duplicates not, each with a fifth column holding the reason,
  // which names just the missing datasource.
  const Rows expected = {
      {kEnglish("i18n_hintbook.prompt_word_name"), kEnglish("i18n_hintbook.prompt_word_content"),
       kEnglish("i18n_hintbook.effective_data_sources"), kEnglish("i18n_hintbook.all_data_sources"),
       kEnglish("i18n_data_training.error_info")},
      {"Unknown ds", "text", "Sales, Nowhere", "N",
       kEnglish("i18n_hintbook.datasource_not_found", {{"names", "Nowhere"}})},
      {"No prompt", "", "", "Y", kEnglish("i18n_hintbook.prompt_required")}};
  EXPECT_EQ(velmo::testing::sheet_texts(velmo::testing::read_xlsx(error_bytes)), expected);

  // The error workbook, uploaded as it is, imports its first four columns.
  add_datasource("Nowhere");
  const auto retried = json::parse(upload("fixed.xlsx", error_bytes).body);
  EXPECT_EQ(retried["success_count"], 1) << retried;
  EXPECT_EQ(retried["failed_count"], 1);
}

// Whatever a prompt holds comes back as it was through an export and an
// import; a text longer than a workbook cell is refused wherever it enters.
TEST_P(HintbookHttp, TextsComeBackUnchangedThroughExportAndImport) {
  // `fits` tells whether the host must accept the prompt; a case that does not fit must be refused
  // with prompt_too_long.
  struct Case {
    std::string prompt;
    bool fits;
  };
  // Line breaks, tabs, control characters, the literal text of xlsx escape sequences and
  // characters outside the BMP must come back unchanged; 32767 characters is the largest text that
  // fits, whatever its byte length.
  const std::vector<Case> cases = {
      {"a\r\nb", true},
      {"line\nbreak", true},
      {"tab\there", true},
      {std::string("controls \x01 \x08 \x1F \x7F"), true},
      {"literal _x0041_ and _x005F_", true},
      {"emoji \U0001F600 \u9500\u552E", true},
      {std::string(32767, 'x'), true},
      {std::string(32768, 'x'), false},
      // Counted in characters: three bytes each.
      {repeated("\u9500", 32767), true},
      {repeated("\u9500", 32768), false},
  };
  const std::string too_long = kEnglish("i18n_hintbook.prompt_too_long");
  std::vector<std::int64_t> ids;
  // Names are "t" plus the index, so each prompt can be matched back to its case after the
  // reimport.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json body = {
        {"type", "GENERATE_SQL"}, {"name", "t" + std::to_string(i)}, {"prompt", cases[i].prompt}};
    const json answer = put(body, cases[i].fits ? 200 : 400);
    if (cases[i].fits) {
      ids.push_back(answer["id"]);
    } else {
      EXPECT_EQ(answer["detail"], too_long);
    }
  }
  // An update to a text too long is refused as a new one is.
  const json update = {{"id", ids.front()},
                       {"type", "GENERATE_SQL"},
                       {"name", "t0"},
                       {"prompt", std::string(32768, 'x')}};
  EXPECT_EQ(put(update, 400)["detail"], too_long);

  const auto exported = call("GET", "/GENERATE_SQL/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  // Deleted before the reimport so the rows are stored again instead of counting as duplicates.
  ASSERT_EQ(call("DELETE", "", json(ids).dump()).status, 200);
  const json imported = json::parse(upload("again.xlsx", exported.body).body);
  // Every accepted case, eight of them, comes back from the workbook.
  EXPECT_EQ(imported["success_count"], ids.size()) << imported;
  const json listed = page("");
  std::map<std::string, std::string> prompts;
  for (const auto& item : listed["data"]) prompts[item["name"]] = item["prompt"];
  // Refused cases must be absent; every other prompt must equal the sent text byte for byte.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto found = prompts.find("t" + std::to_string(i));
    if (!cases[i].fits) {
      EXPECT_EQ(found, prompts.end());
    } else if (found == prompts.end()) {
      ADD_FAILURE() << "t" << i << " did not come back";
    } else {
      EXPECT_EQ(found->second, cases[i].prompt) << "t" << i;
    }
  }

  // In a workbook, the record is refused with the reason; the others are stored.
  const json sheet = {{"name", "S"},
                      {"rows",
                       {{"name", "prompt", "datasource", "all"},
                        {"long", std::string(32768, 'x'), "", "Y"},
                        {"short", "fits", "", "Y"}}}};
  const json counts =
      json::parse(upload("long.xlsx", velmo::testing::make_xlsx({{"sheets", {sheet}}})).body);
  EXPECT_EQ(counts["success_count"], 1) << counts;
  EXPECT_EQ(counts["failed_count"], 1);
  std::ifstream file(excel_path(counts["error_excel_filename"]), std::ios::binary);
  const Rows refused = velmo::testing::sheet_texts(velmo::testing::read_xlsx(
      std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())));
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1][0], "long");
  // In the error workbook the text is cut to 32766 characters plus an ellipsis, 32767 in all, so
  // it still fits a cell.
  EXPECT_EQ(refused[1][1], std::string(32766, 'x') + "\u2026");
  EXPECT_EQ(refused[1][4], too_long);
}

// A NUL in a name or prompt text is refused before anything is written, on
// both databases: PostgreSQL would store the text cut at it. Other control
// characters are texts like any.
TEST_P(HintbookHttp, ANulInAPromptTextIsRefusedNamingItsField) {
  // The stored prompt that the update cases try to change.
  const json stored = put({{"type", "GENERATE_SQL"}, {"name", "kept"}, {"prompt", "kept text"}});
  const auto id = stored["id"].get<std::int64_t>();
  struct Case {
    std::string what;
    json body;
    std::string field;  // refused naming it; empty: accepted
  };
  // Built with an explicit length; the literal alone would give an empty string.
  const std::string nul("\0", 1);
  // An empty `field` marks a case that must be accepted: U+0001 is stored like any other
  // character, while a NUL is refused in either field, on create and on update.
  const std::vector<Case> cases = {
      {"new, NUL in the name",
       {{"type", "GENERATE_SQL"}, {"name", "x" + nul + "y"}, {"prompt", "p"}},
       "name"},
      {"new, U+0001 in the name",
       {{"type", "GENERATE_SQL"}, {"name", "x\u0001y"}, {"prompt", "p"}},
       ""},
      {"new, NUL in the prompt",
       {{"type", "ANALYSIS"}, {"name", "z"}, {"prompt", "p" + nul + "q"}},
       "prompt"},
      {"new, U+0001 in the prompt",
       {{"type", "ANALYSIS"}, {"name", "z"}, {"prompt", "p\u0001q"}},
       ""},
      {"update, NUL in the name", {{"id", id}, {"name", "kept" + nul}, {"prompt", "p"}}, "name"},
      {"update, NUL at the end of the prompt",
       {{"id", id}, {"name", "kept"}, {"prompt", "kept text" + nul}},
       "prompt"},
  };
  // A refusal is 422 with a detail that starts with the field's name and a colon.
  for (const auto& c : cases) {
    const auto answer = call("PUT", "", c.body.dump());
    if (c.field.empty()) {
      EXPECT_EQ(answer.status, 200) << c.what << ": " << answer.body;
      continue;
    }
    EXPECT_EQ(answer.status, 422) << c.what << ": " << answer.body;
    const std::string detail = json::parse(answer.body)["detail"];
    EXPECT_TRUE(detail.starts_with(c.field + ":")) << c.what << ": " << detail;
  }
  // Only the two accepted prompts were added; the stored one is unchanged.
  EXPECT_EQ(names(page("")), (std::vector<std::string>{"x\u0001y", "kept"}));
  EXPECT_EQ(page("")["data"][1]["prompt"], "kept text");
  EXPECT_EQ(names(page("", "ANALYSIS")), std::vector<std::string>{"z"});
  EXPECT_EQ(page("", "ANALYSIS")["data"][0]["prompt"], "p\u0001q");
}

// Every integer of the prompt routes' bodies is read whole or refused naming
// its field: none wraps past 64 bits or loses a fraction.
TEST_P(HintbookHttp, IntegersBeyond64BitsOrWithAFractionAreRefusedNamingTheirField) {
  // Gives the DELETE case a real id to place before the bad number.
  const json stored = put({{"type", "GENERATE_SQL"}, {"name", "kept"}, {"prompt", "kept text"}});
  const std::string id = std::to_string(stored["id"].get<std::int64_t>());
  // Prefix of a valid create body; each case appends the field that carries the number.
  const std::string body_start = R"({"type": "ANALYSIS", "name": "n", "prompt": "p", )";
  struct Field {
    std::string method;
    std::string what;
    std::string body_before;  // the number goes between these two
    std::string body_after;
    std::string field;
  };
  // Each number is put into a plain field, into position 1 of a list, and into position 1 of the
  // DELETE body, whose refusal names "id_list.1".
  const std::vector<Field> fields = {
      {"PUT", "id", R"({"name": "kept", "prompt": "p", "id": )", "}", "id"},
      {"PUT", "oid", body_start + R"("oid": )", "}", "oid"},
      {"PUT", "a datasource id", body_start + R"("datasource_ids": [1, )", "]}",
       "datasource_ids.1"},
      {"DELETE", "an id of the list", "[" + id + ", ", "]", "id_list.1"},
  };
  // One past the largest signed 64-bit value, the largest unsigned one, one below the smallest
  // signed one, a fraction, an exponent past the range, and 2^53 + 1, which a double cannot hold
  // exactly.
  const std::vector<std::string> refused = {
      "9223372036854775808", "18446744073709551615", "-9223372036854775809", "1.5", "1e19",
      "9007199254740993.0"};
  for (const auto& field : fields) {
    for (const auto& number : refused) {
      const auto answer = call(field.method, "", field.body_before + number + field.body_after);
      EXPECT_EQ(answer.status, 422) << field.what << " " << number << ": " << answer.body;
      // `detail` is dumped as JSON text, so the search works whether the host sends a string or a
      // structure.
      const std::string detail = json::parse(answer.body)["detail"].dump();
      EXPECT_NE(detail.find(field.field + ":"), std::string::npos)
          << field.what << " " << number << ": " << detail;
    }
  }
  // None of the refused bodies created, changed or deleted anything.
  EXPECT_EQ(page("")["total_count"], 1) << "nothing was written or deleted";

  // The same places take the widest integers that fit, and whole numbers
  // written with a zero fraction.
  const auto accepted = [&](const std::string& method, const std::string& body, long status) {
    const auto answer = call(method, "", body);
    EXPECT_EQ(answer.status, status) << body << ": " << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json();
  };
  // The extreme ids parse and then miss: 404 rather than 422 shows they got past the body's
  // parsing.
  accepted("PUT", R"({"name": "kept", "prompt": "p", "id": 9223372036854775807})", 404);
  accepted("PUT", R"({"name": "kept", "prompt": "p", "id": -9223372036854775808})", 404);
  // 2.0 and 7.0 are read as the integers 2 and 7.
  const json wide = accepted("PUT",
                             body_start + R"("oid": 2.0, "datasource_ids": [9223372036854775807, )"
                                          R"(-9223372036854775808, 7.0]})",
                             200);
  EXPECT_EQ(wide["datasource_ids"], json::parse("[9223372036854775807, -9223372036854775808, 7]"));
  // The body's oid of 2 is replaced by the caller's workspace.
  EXPECT_EQ(wide["oid"], 1) << "the caller's workspace, whatever the body says";
  // The extremes and 3.0 are taken; with the stored id also in the list, no GENERATE_SQL prompt
  // remains.
  accepted("DELETE", "[" + id + ", 9223372036854775807, -9223372036854775808, 3.0]", 200);
  EXPECT_EQ(page("")["total_count"], 0);
}

// Uploads and error workbooks are for the host's own user alone.
TEST_P(HintbookHttp, StoredWorkbooksAreTheHostUsersAlone) {
  // The only data row has no name and fails, so the host writes an error workbook beside the
  // upload.
  const json sheet = {{"name", "S"}, {"rows", {{"h", "h", "h", "h"}, {"", "no name", "", "Y"}}}};
  const json counts =
      json::parse(upload("mine.xlsx", velmo::testing::make_xlsx({{"sheets", {sheet}}})).body);
  ASSERT_EQ(counts["failed_count"], 1) << counts;
  // Masks the status down to the nine permission bits, ignoring setuid, setgid and sticky.
  const auto mode = [](const std::string& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
  };
  using std::filesystem::perms;
  // The directory is owner-only (rwx) and each file owner read-write only; the two files are the
  // upload and its error workbook.
  EXPECT_EQ(mode(host_->data_dir() + "/excel"), perms::owner_all);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(host_->data_dir() + "/excel")) {
    ++files;
    EXPECT_EQ(mode(entry.path().string()), perms::owner_read | perms::owner_write) << entry.path();
  }
  EXPECT_EQ(files, 2u);
}

TEST_P(HintbookHttp, UploadNamesAndUnreadableFiles) {
  add_datasource("Sales");
  add_datasource("HR");
  const std::string good =
      velmo::testing::make_xlsx({{"sheets", {{{"name", "S"}, {"rows", {{"a", "b", "c", "d"}}}}}}});
  // Anything not ending in .xlsx or .xls is refused with the same untranslated message, including
  // .xlsm and a name without a dot.
  for (const std::string name : {"prompts.csv", "prompts.xlsm", "promptsxlsx"}) {
    const auto answer = upload(name, good);
    EXPECT_EQ(answer.status, 400) << name;
    EXPECT_EQ(json::parse(answer.body)["detail"], "Only support .xlsx/.xls") << name;
  }
  // The extension's case is kept, any directory part is dropped whether written with / or with \,
  // and an empty stem still gets its tag.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"Prompts.XLSX", "Prompts_[0-9a-f]{10}\\.XLSX"},
      {"dir/sub/p.xlsx", "p_[0-9a-f]{10}\\.xlsx"},
      {"C:\\fake\\q.xlsx", "q_[0-9a-f]{10}\\.xlsx"},
      {".xlsx", "_[0-9a-f]{10}\\.xlsx"}};
  for (const auto& [name, pattern] : stored) {
    const auto answer = upload(name, good);
    EXPECT_EQ(answer.status, 200) << name << ": " << answer.body;
    std::size_t matches = 0;
    // Each stored name must match exactly one file, so a second file would show that one name was
    // stored twice.
    for (const auto& entry : std::filesystem::directory_iterator(host_->data_dir() + "/excel")) {
      matches += std::regex_match(entry.path().filename().string(), std::regex(pattern));
    }
    EXPECT_EQ(matches, 1u) << name;
  }

  // .xls is read too, told from the content whatever the name says.
  std::ifstream xls(VELMO_SOURCE_DIR "/tests/host/excel/fixtures/prompts.xls", std::ios::binary);
  const std::string xls_bytes{std::istreambuf_iterator<char>(xls),
                              std::istreambuf_iterator<char>()};
  const json from_xls = json::parse(upload("legacy.xlsx", xls_bytes).body);
  EXPECT_EQ(from_xls["success_count"], 4) << from_xls;
  EXPECT_EQ(names(page("?name=0042")), std::vector<std::string>{"0042"});
  // The same workbook saved as .xlsx and as .xls imports every row from both,
  // texts continued over several records of the .xls included.
  for (const std::string name : {"cells.xlsx", "cells.xls"}) {
    std::ifstream in(VELMO_SOURCE_DIR "/tests/host/excel/fixtures/" + name, std::ios::binary);
    const json counts = json::parse(upload(name, std::string(std::istreambuf_iterator<char>(in),
                                                             std::istreambuf_iterator<char>()))
                                        .body);
    EXPECT_EQ(counts["original_count"], 9) << name << ": " << counts;
  }

  // A second sheet of only three columns refuses the whole upload: the first sheet's row "x1" is
  // never stored either.
  const json narrow = {{"sheets",
                        {{{"name", "Wide"}, {"rows", {{"h", "h", "h", "h"}, {"x1", "y", "", "Y"}}}},
                         {{"name", "Narrow"}, {"rows", {{"h", "h", "h"}}}}}}};
  // Each is refused as unreadable or too large: plain text, half an .xls, a narrow sheet, a 40 <<
  // 20 byte payload (41943040), one sheet named 60 times, and 1 100 000 shared strings.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"not a workbook", "name,prompt\n"},
      {"truncated .xls", xls_bytes.substr(0, xls_bytes.size() / 2)},
      {"three columns", velmo::testing::make_xlsx(narrow)},
      {"zip bomb", velmo::testing::make_xlsx(
                       {{"bomb", 40 << 20}, {"sheets", {{{"name", "S"}, {"rows", {{"a"}}}}}}})},
      {"one sheet named 60 times", aliased_workbook(59)},
      {"1 100 000 shared strings",
       velmo::testing::make_xlsx(
           {{"extra_strings", 1'100'000},
            {"sheets", {{{"name", "S"}, {"rows", {{"a", "b", "c", "d"}}}}}}})}};
  // With an empty reason the translated text is just the prefix that every unreadable refusal must
  // start with.
  const std::string unreadable = kEnglish("i18n_excel_import.unreadable", {{"msg", ""}});
  for (const auto& [what, bytes] : refused) {
    const auto answer = upload("bad.xlsx", bytes);
    EXPECT_EQ(answer.status, 400) << what << ": " << answer.body;
  }
  for (const auto& [what, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"one sheet named 60 times", aliased_workbook(59)},
           {"truncated .xls", refused[1].second},
           {"1 100 000 shared strings", refused.back().second}}) {
    const std::string detail = json::parse(upload("bad.xlsx", bytes).body)["detail"];
    // Longer than the prefix, so some reason follows it.
    EXPECT_TRUE(detail.starts_with(unreadable) && detail.size() > unreadable.size())
        << what << ": " << detail;
  }
  // Named twice, the same sheet imports (its rows are duplicates the second time).
  const json twice = json::parse(upload("twice.xlsx", aliased_workbook(1)).body);
  EXPECT_EQ(twice["original_count"], 2 * 5999) << twice;
  EXPECT_EQ(json::parse(upload("bad.xlsx", velmo::testing::make_xlsx(narrow)).body)["detail"],
            kEnglish("i18n_excel_import.col_num_not_match"));
  EXPECT_TRUE(names(page("?name=x1")).empty());
}

// Malformed parameters are refused before anything is asked of the caller's
// workspace; a name that is not a workbook's before the workspace too.
TEST_P(HintbookHttp, RefusalsComeInOrderForACallerWithoutAWorkspace) {
  // Logged in while it had one; the token stays valid once it has none.
  const std::string nowhere = logged_in_user("nowhere", 3);
  {
    // Removes the workspace after login, so the token stays usable for a caller that has none.
    velmo::db::Session session(*engine_);
    session.sql() << "UPDATE sys_user SET oid = NULL WHERE account = 'nowhere'";
  }
  // The expected refusal embeds another translated text as its msg.
  const std::string no_workspace =
      kEnglish("i18n_login.no_associated_ws", {{"msg", kEnglish("i18n_concat_admin")}});
  const std::string good =
      velmo::testing::make_xlsx({{"sheets", {{{"name", "S"}, {"rows", {{"a", "b", "c", "d"}}}}}}});
  struct Case {
    std::string what;
    HttpResult answer;
    long status;
    std::string detail;  // checked when not empty
  };
  // The requests run while the vector is built, in the order listed: malformed kinds, bodies and
  // form fields give 422 and a non-workbook name 400 before any workspace lookup; only well-formed
  // requests reach the workspace refusal.
  const std::vector<Case> cases = {
      {"PUT, a kind in lower case", call("PUT", "", R"({"type":"generate_sql"})", nowhere), 422,
       ""},
      {"DELETE, no integers", call("DELETE", "", R"(["x"])", nowhere), 422, ""},
      {"upload, a kind in lower case", upload("p.xlsx", good, "generate_sql", nowhere), 422, ""},
      {"upload, no file field", upload("p.xlsx", good, "GENERATE_SQL", nowhere, "other"), 422, ""},
      {"upload, not a workbook's name", upload("p.csv", good, "GENERATE_SQL", nowhere), 400,
       "Only support .xlsx/.xls"},
      {"upload, a good one", upload("p.xlsx", good, "GENERATE_SQL", nowhere), 400, no_workspace},
      {"PUT, a good body",
       call("PUT", "", R"({"type":"ANALYSIS","name":"n","prompt":"p"})", nowhere), 400,
       no_workspace},
  };
  // An empty detail means only the status is checked.
  for (const auto& test : cases) {
    EXPECT_EQ(test.answer.status, test.status) << test.what << ": " << test.answer.body;
    if (!test.detail.empty()) {
      EXPECT_EQ(json::parse(test.answer.body)["detail"], test.detail) << test.what;
    }
  }
}

// An update racing a delete of its prompt: the update answers the prompt as
// it wrote it, or 404 when the delete came first; a committed update never
// answers 500.
TEST_P(HintbookHttp, AnUpdateRacingADeleteAnswersWhatItWroteOr404) {
  // Only on PostgreSQL: an AFTER UPDATE trigger sleeps 20 ms on each updated row, widening the
  // window in which the delete can arrive.
  if (GetParam() == velmo::db::Dialect::kPostgres) {
    // An update holds its row a moment before it commits: a delete that
    // arrives meanwhile waits for the commit and runs at once after it, while
    // the update is still writing its answer.
    execute(
        "CREATE FUNCTION slow_update() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_sleep(0.02); RETURN NULL; END $$");
    execute(
        "CREATE TRIGGER slow_update AFTER UPDATE ON hintbook "
        "FOR EACH ROW EXECUTE FUNCTION slow_update()");
  }
  // Enough rounds, across four delays, to land the delete before, during and after the update.
  constexpr int kRounds = 150;
  std::map<long, int> statuses;
  for (int round = 0; round < kRounds; ++round) {
    const json created = put({{"type", "ANALYSIS"}, {"name", "p"}, {"prompt", "before"}});
    const json change = {{"id", created["id"]},
                         {"name", "renamed " + std::to_string(round)},
                         {"prompt", "after " + std::to_string(round)}};
    HttpResult updated;
    HttpResult deleted;
    // Releases both threads together, so the delay below is measured from a common start.
    std::barrier start(2);
    std::thread updater([&] {
      start.arrive_and_wait();
      updated = call("PUT", "", change.dump());
    });
    std::thread deleter([&] {
      start.arrive_and_wait();
      // Now with the update, now a little after it: the delete lands before
      // it, during it and after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 5));
      deleted = call("DELETE", "", json::array({created["id"]}).dump());
    });
    updater.join();
    deleter.join();
    ++statuses[updated.status];
    // A delete answers 200 whether or not it found the prompt.
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    if (updated.status == 200) {
      // A 200 must echo the created prompt with only the name and prompt changed, create_time
      // included.
      json expected = created;
      expected["name"] = change["name"];
      expected["prompt"] = change["prompt"];
      EXPECT_EQ(json::parse(updated.body), expected) << "round " << round;
    } else {
      EXPECT_EQ(updated.status, 404) << "round " << round << ": " << updated.body;
      if (updated.status == 404) {
        EXPECT_EQ(json::parse(updated.body)["detail"], kEnglish("i18n_hintbook.not_found"));
      }
    }
  }
  // Every answer was 200 or 404, so no round answered 500 or anything else.
  EXPECT_EQ(statuses[200] + statuses[404], kRounds)
      << "answers: 200 x " << statuses[200] << ", 404 x " << statuses[404] << ", 500 x "
      << statuses[500];
  // Each round's prompt is gone after its delete.
  EXPECT_EQ(page("", "ANALYSIS")["total_count"], 0);
}

// Prompts created while another client keeps deleting the ids they are about
// to get: each create answers the prompt as it wrote it, though the delete
// may remove it as soon as it is committed.
TEST_P(HintbookHttp, ACreateRacingADeleteOfItsNewIdAnswersWhatItWrote) {
  constexpr int kCreates = 250;
  // Ids after this one are the ones the deleter keeps asking to delete.
  const json first = put({{"type", "GENERATE_SQL"}, {"name", "first"}, {"prompt", "p"}});
  json upcoming = json::array();
  // Covers the next 2 * kCreates ids, 500 of them, for the 250 creates.
  for (int i = 1; i <= 2 * kCreates; ++i) upcoming.push_back(first["id"].get<std::int64_t>() + i);
  std::atomic<bool> creating{true};
  std::atomic<int> delete_failures{0};
  // Deletes the whole list over and over until the creates end, counting any answer that is not
  // 200.
  std::thread deleter([&] {
    while (creating) {
      if (call("DELETE", "", upcoming.dump()).status != 200) ++delete_failures;
    }
  });
  std::map<long, int> statuses;
  for (int i = 0; i < kCreates; ++i) {
    const json sent = {{"type", "GENERATE_SQL"},
                       {"name", "new " + std::to_string(i)},
                       {"prompt", "text " + std::to_string(i)}};
    // Each create must still answer what it wrote, even when the delete removes the row right
    // after the commit.
    const auto answer = call("PUT", "", sent.dump());
    ++statuses[answer.status];
    if (answer.status != 200) {
      ADD_FAILURE() << "create " << i << ": " << answer.status << " " << answer.body;
      continue;
    }
    const json created = json::parse(answer.body);
    EXPECT_EQ(created["name"], sent["name"]);
    EXPECT_EQ(created["prompt"], sent["prompt"]);
    EXPECT_EQ(created["type"], "GENERATE_SQL");
    EXPECT_EQ(created["oid"], 1);
    EXPECT_TRUE(created["id"].is_number_integer() && created["create_time"].is_string()) << created;
  }
  // Stops the deleter's loop, then waits for its last request.
  creating = false;
  deleter.join();
  EXPECT_EQ(statuses[200], kCreates) << "500 x " << statuses[500];
  EXPECT_EQ(delete_failures, 0);
}

// Runs every HintbookHttp test once per database dialect.
VELMO_INSTANTIATE_DIALECTS(HintbookHttp);

// A flood of refused page requests, with only errors logged: the pager's
// trace reaches the log at that level, but as a few lines that count the
// failures, not one line per request.
TEST(HintbookPagerLog, RefusedPagesWriteAFewCountedLinesAtErrorLevel) {
  // Its own host, outside the fixture, so that its log level can be set to error from the
  // environment.
  velmo::testing::HostProcess::Options options;
  options.environment["VELMO_LOG_LEVEL"] = "error";
  velmo::testing::HostProcess host(options);
  const std::string auth = host.admin_authorization();
  // Only what is written after this point, by these requests, is counted.
  const std::size_t before = host.output().size();
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    const auto answer = velmo::testing::http_request(
        "GET", host.url(std::string(kBase) + "/GENERATE_SQL/page/1/10?dslist=x"), "", {auth});
    ASSERT_EQ(answer.status, 422) << answer.body;
  }
  const std::string written = host.output().substr(before);
  // Captures the count of failed requests each pager line reports.
  const std::regex line("Traceback \\(pager\\), ([0-9]+) failed page request");
  int lines = 0;
  std::int64_t counted = 0;
  for (auto it = std::sregex_iterator(written.begin(), written.end(), line);
       it != std::sregex_iterator(); ++it) {
    ++lines;
    counted += std::stoll((*it)[1].str());
  }
  // At least one line, at most three, counting no more than the requests sent, and under 4000
  // bytes, which rules out one line per request; the rejected parameter is named in the log.
  EXPECT_GE(lines, 1) << "the first failure is logged";
  EXPECT_LE(lines, 3) << written;
  EXPECT_LE(counted, kRequests);
  EXPECT_LT(written.size(), 4000u) << "bytes logged for " << kRequests << " refused requests";
  EXPECT_NE(written.find("dslist"), std::string::npos) << written;
}

}  // namespace

// The appearance routes over HTTP against a real velmo-host, on SQLite and
// PostgreSQL: saving rows with pictures, reading them back without a token,
// picture answers, refusals, and who may save.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/db/engine.hpp"
#include "host/users/user.hpp"
#include "tests/support/dialect_host.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/services.hpp"

namespace {

using nlohmann::json;
using velmo::testing::FormPart;
using velmo::testing::http_multipart;
using velmo::testing::http_request;
using velmo::testing::HttpResult;

constexpr const char* kSave = "/api/v1/system/appearance";
constexpr const char* kUi = "/api/v1/system/appearance/ui";

// Bytes that a text-minded reader would spoil: NULs, CR LF pairs, high bytes.
std::string picture_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 256);
  return bytes;
}

FormPart data_part(const json& rows) { return {"data", rows.dump(), "", ""}; }
FormPart file_part(std::string filename, std::string content) {
  return {"files", std::move(content), std::move(filename), "application/octet-stream"};
}

class SkinrouteTest : public velmo::testing::DialectHostTest {
 protected:
  void SetUp() override {
    DialectHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = host_->admin_authorization();
  }

  HttpResult save(const std::vector<FormPart>& parts, const std::string& authorization) {
    return http_multipart(host_->url(kSave), parts, {authorization});
  }
  HttpResult save(const std::vector<FormPart>& parts) { return save(parts, admin_); }

  json ui() {
    const HttpResult answer = http_request("GET", host_->url(kUi));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body);
  }

  HttpResult picture(const std::string& id) {
    return http_request("GET", host_->url("/api/v1/system/appearance/picture/" + id));
  }

  std::size_t stored_files() const {
    const std::filesystem::path folder = host_->data_dir() + "/uploads";
    if (!std::filesystem::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                  std::filesystem::directory_iterator()));
  }

  // The form as read after saving a logo with picture "P" and a title "Old":
  // [web_logo, title].
  json saved_logo_and_title() {
    const json rows =
        json::array({{{"pkey", "web_logo"}, {"pval", ""}, {"ptype", "file"}, {"sort_no", 1}},
                     {{"pkey", "title"}, {"pval", "Old"}, {"ptype", "str"}, {"sort_no", 2}}});
    const HttpResult saved = save({data_part(rows), file_part("p.png,web_logo", "P")});
    EXPECT_EQ(saved.status, 200) << saved.body;
    return ui();
  }

  // A bearer header for a new user without administrator rights.
  std::string non_admin_authorization() {
    velmo::db::Engine engine(database_->url(), 1);
    velmo::db::Session session(engine);
    velmo::users::UserCreator user;
    user.account = "viewer";
    user.name = "Viewer";
    user.oid = 1;
    user.oid_list = {1};
    user.password = "viewer-password";
    EXPECT_TRUE(velmo::users::insert_user(session, user).has_value());
    const HttpResult login = http_request("POST", host_->url("/api/v1/login/access-token"),
                                          "username=viewer&password=viewer-password",
                                          {"Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(login.status, 200) << login.body;
    return "Authorization: Bearer " + json::parse(login.body).at("access_token").get<std::string>();
  }

  std::string admin_;
};

TEST_P(SkinrouteTest, SavedSettingsAndPicturesAreReadBackWithoutAToken) {
  const std::string logo = picture_bytes(300 * 1024 + 17, 1);
  const std::string background = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";
  const json rows = json::array({
      {{"pkey", "web_logo"}, {"pval", ""}, {"ptype", "file"}, {"sort_no", 2}},
      {{"pkey", "login_bg"}, {"pval", "stale"}, {"ptype", "file"}, {"sort_no", 1}},
      {{"pkey", "title"}, {"pval", "Velmo"}, {"ptype", "str"}, {"sort_no", 3}},
      {{"pkey", 5}, {"pval", "five"}, {"ptype", "str"}, {"sort_no", 4}},
      {{"pkey", 2.5}, {"pval", "two and a half"}, {"ptype", "str"}, {"sort_no", 5}},
      {{"no_key", "skipped"}},
  });
  const HttpResult saved = save({data_part(rows), file_part("logo.png,web_logo", logo),
                                 file_part("Dark.SVG,login_bg", background),
                                 file_part("notes.txt,unchecked", "any content")});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "null");
  EXPECT_EQ(stored_files(), 3u) << "a file of any other setting is stored all the same";

  const json read = ui();
  ASSERT_EQ(read.size(), 5u) << read.dump();
  std::vector<std::string> keys;
  for (const auto& row : read) keys.push_back(row.at("pkey").get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"login_bg", "web_logo", "title", "5", "2.5"}));
  EXPECT_EQ(read[2].at("pval"), "Velmo");
  const std::string background_id = read[0].at("pval").get<std::string>();
  const std::string logo_id = read[1].at("pval").get<std::string>();

  const HttpResult logo_answer = picture(logo_id);
  EXPECT_EQ(logo_answer.status, 200);
  EXPECT_EQ(logo_answer.header("content-type"), "image/jpeg");
  EXPECT_TRUE(logo_answer.body == logo) << "the picture's bytes change on the way";
  const HttpResult background_answer = picture(background_id);
  EXPECT_EQ(background_answer.header("content-type"), "image/svg+xml");
  EXPECT_EQ(background_answer.body, background);
  EXPECT_NE(background_answer.header("content-security-policy").find("sandbox"), std::string::npos);
  for (const HttpResult* answer : {&logo_answer, &background_answer}) {
    EXPECT_EQ(answer->header("x-content-type-options"), "nosniff");
  }

  // The rows sent back as read keep their pictures...
  ASSERT_EQ(save({data_part(read)}).status, 200);
  EXPECT_EQ(picture(logo_id).status, 200);
  EXPECT_EQ(picture(background_id).status, 200);
  // ...and a new picture for a key drops the old one.
  const json new_logo = json::array({{{"pkey", "web_logo"}, {"ptype", "file"}, {"sort_no", 2}}});
  ASSERT_EQ(save({data_part(new_logo), file_part("new.png,web_logo", "new")}).status, 200);
  EXPECT_EQ(picture(logo_id).status, 404);
  EXPECT_EQ(picture(ui()[1].at("pval").get<std::string>()).body, "new");
}

// Two tabs on the appearance page: the first replaces the logo, the second
// still holds the form as it was read before and saves from it.
TEST_P(SkinrouteTest, AFormThatNamesAPictureNoLongerStoredIsRefused) {
  json stale = saved_logo_and_title();
  ASSERT_EQ(stale.size(), 2u);
  const std::string p_id = stale[0].at("pval").get<std::string>();
  const json replace =
      json::array({{{"pkey", "web_logo"}, {"pval", p_id}, {"ptype", "file"}, {"sort_no", 1}}});
  ASSERT_EQ(save({data_part(replace), file_part("q.png,web_logo", "Q")}).status, 200);
  ASSERT_EQ(picture(p_id).status, 404);
  const json current = ui();
  const std::string q_id = current[0].at("pval").get<std::string>();
  stale[1]["pval"] = "New";

  struct Case {
    std::string what;
    std::vector<FormPart> files;
    long status;
  };
  // The refusals first: the last case saves.
  const std::vector<Case> cases{
      {"no file", {}, 409},
      {"a file for another setting", {file_part("bg.png,login_bg", "BG")}, 409},
      {"a new file for the logo", {file_part("r.png,web_logo", "R")}, 200},
  };
  for (const Case& c : cases) {
    const std::size_t files_before = stored_files();
    std::vector<FormPart> parts{data_part(stale)};
    parts.insert(parts.end(), c.files.begin(), c.files.end());
    const HttpResult answer = save(parts);
    ASSERT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(json::parse(answer.body).at("detail"),
                "The picture of \"web_logo\" is no longer stored: the form is out of date, "
                "reload it")
          << c.what;
      EXPECT_EQ(stored_files(), files_before) << c.what << ": a file of the refused form stayed";
      EXPECT_EQ(ui(), current) << c.what;
      EXPECT_EQ(picture(q_id).body, "Q") << c.what;
    }
  }
  const json saved = ui();
  EXPECT_EQ(saved[1].at("pval"), "New");
  EXPECT_EQ(picture(saved[0].at("pval").get<std::string>()).body, "R");
  EXPECT_EQ(picture(q_id).status, 404);
}

// The database outlived the upload folder (a redeploy, a restore, a file
// removed by hand): the form as read still names the lost picture, and must
// stay savable.
TEST_P(SkinrouteTest, AFormAsReadIsSavedWhenAStoredPictureFileIsGone) {
  json form = saved_logo_and_title();
  ASSERT_EQ(form.size(), 2u);
  const std::string p_id = form[0].at("pval").get<std::string>();
  std::filesystem::remove_all(host_->data_dir() + "/uploads");
  ASSERT_EQ(picture(p_id).status, 404);

  form[1]["pval"] = "New";
  const HttpResult answer = save({data_part(form)});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json saved = ui();
  EXPECT_EQ(saved[0].at("pval"), p_id);
  EXPECT_EQ(saved[1].at("pval"), "New");
}

TEST_P(SkinrouteTest, OnlyIdsOfStoredPicturesAreAnswered) {
  std::filesystem::create_directories(host_->data_dir() + "/uploads");
  // A file in the folder whose name is not an id of ours is not served.
  { std::ofstream(host_->data_dir() + "/uploads/notes.png") << "private"; }
  for (const std::string id : {"0123456789abcdef0123456789abcdef.png", "notes.png", "...",
                               "secret_key", "%2E%2E", "velmo.db"}) {
    const HttpResult answer = picture(id);
    EXPECT_EQ(answer.status, 404) << id;
    EXPECT_EQ(json::parse(answer.body).at("detail"), "File not found") << id;
  }
  // Dot segments and encoded slashes never reach the handler as one id.
  for (const std::string id :
       {"..", "..%2Fsecret_key", "..%2F..%2Fetc%2Fpasswd", "%2Fetc%2Fpasswd"}) {
    EXPECT_EQ(picture(id).status, 404) << id;
  }
}

TEST_P(SkinrouteTest, LoginBackgroundsAreCheckedBeforeAnythingIsStored) {
  const json rows = json::array({{{"pkey", "login_bg"}, {"pval", ""}, {"ptype", "file"}}});
  struct Case {
    std::string filename;
    std::size_t size;
    long status;
  };
  const std::vector<Case> cases{
      {"bg.gif,login_bg", 10, 400},
      {"bg.png,login_bg", 5242881, 400},
      {"bg,login_bg", 10, 400},
      {"bg.png", 10, 400},
      {"bg.JPEG,login_bg", 5242880, 200},
      {"bg.gif,web_logo", 10, 400},
      {"bg.gif,another_setting", 10, 200},
  };
  for (const Case& c : cases) {
    const std::size_t files_before = stored_files();
    const json rows_before = ui();
    // A good part ahead of the refused one must not be stored either.
    const HttpResult answer = save({data_part(rows), file_part("ok.png,login_logo", "ok"),
                                    file_part(c.filename, std::string(c.size, 'x'))});
    EXPECT_EQ(answer.status, c.status) << c.filename << ": " << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(stored_files(), files_before) << c.filename;
      EXPECT_EQ(ui(), rows_before) << c.filename;
    }
  }
}

TEST_P(SkinrouteTest, OnlyAdministratorsSave) {
  const std::vector<FormPart> parts{
      data_part(json::array({{{"pkey", "title"}, {"pval", "x"}, {"ptype", "str"}}}))};
  EXPECT_EQ(save(parts, "X-No-Token: 1").status, 401);
  const HttpResult refused = save(parts, non_admin_authorization());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_TRUE(ui().empty());
  EXPECT_EQ(save(parts).status, 200);
  EXPECT_EQ(ui().size(), 1u);
}

TEST_P(SkinrouteTest, UnusableDataIsRefusedWithAReason) {
  const auto picture_part = file_part("logo.png,web_logo", "png");
  for (const std::string data :
       {"not json", "{\"pkey\": \"a\"}", "[1]", "[{\"pkey\": true}]",
        "[{\"pkey\": \"a\", \"sort_no\": \"one\"}]", "[{\"pkey\": \"a\", \"pval\": 7}]",
        "[[[[[[[[[[]]]]]]]]]]", "[{\"pkey\": \"a\", \"sort_no\": 1e309}]",
        "[{\"pkey\": \"a\", \"sort_no\": 18446744073709551615}]"}) {
    const HttpResult answer = save({{"data", data, "", ""}, picture_part});
    EXPECT_EQ(answer.status, 422) << data;
    EXPECT_TRUE(json::parse(answer.body).at("detail").is_string()) << answer.body;
  }
  EXPECT_EQ(save({picture_part}).status, 422) << "no data part";
  json too_many = json::array();
  for (int i = 0; i <= 1000; ++i) too_many.push_back({{"pkey", i}, {"pval", "x"}});
  EXPECT_EQ(save({data_part(too_many)}).status, 422) << "more rows than any save needs";
  // Nothing to save: the files are not even looked at.
  for (const std::string data : {"[]", "[{\"pval\": \"no key\"}]"}) {
    const HttpResult answer = save({{"data", data, "", ""}, file_part("bad.exe", "x")});
    EXPECT_EQ(answer.status, 200) << data;
    EXPECT_EQ(answer.body, "null");
  }
  EXPECT_EQ(stored_files(), 0u);
  EXPECT_TRUE(ui().empty());
}

VELMO_INSTANTIATE_DIALECTS(SkinrouteTest);

}  // namespace

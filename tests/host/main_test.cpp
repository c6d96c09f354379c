// The velmo-host executable: a real process on SQLite and PostgreSQL, its
// first start and restart on one data folder, and start-up failures that end
// it with exit code 1 and a message, without a secret in it.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/support/databases.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/services.hpp"

namespace {

namespace fs = std::filesystem;
using velmo::testing::http_request;

using velmo::testing::HostProcess;

// One run of velmo-host with exactly the VELMO_* variables given, which may
// end during start-up.
std::unique_ptr<HostProcess> host_run(const fs::path& data_dir,
                                      std::map<std::string, std::string> velmo_env) {
  HostProcess::Options options;
  options.environment = std::move(velmo_env);
  options.data_dir = data_dir.string();
  options.without_defaults = true;
  options.start_may_fail = true;
  return std::make_unique<HostProcess>(std::move(options));
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/velmo-main-test.XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

velmo::testing::HttpResult login(const std::string& url, const std::string& password) {
  return http_request("POST", url, "username=admin&password=" + password,
                      {"Content-Type: application/x-www-form-urlencoded"});
}

std::string access_token(const velmo::testing::HttpResult& answer) {
  return nlohmann::json::parse(answer.body).at("access_token").get<std::string>();
}

TEST(VelmoHost, ServesOnSqliteWithThePackMounted) {
  velmo::testing::HostProcess host;
  EXPECT_EQ(http_request("GET", host.url("/api/v1/health")).status, 200);
  const auto info =
      http_request("GET", host.url("/api/v1/user/info"), {}, {host.admin_authorization()});
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(nlohmann::json::parse(info.body).at("account"), "admin");
  EXPECT_EQ(http_request("GET", host.url("/api/v1/user/info")).status, 401);
  // The pack's appearance read is public: it is not refused for want of a token.
  EXPECT_NE(http_request("GET", host.url("/api/v1/system/appearance/ui")).status, 401);
  EXPECT_NE(host.output().find("log in: POST"), std::string::npos);
}

TEST(VelmoHost, ServesOnPostgres) {
  VELMO_REQUIRE_POSTGRES(server_url);
  velmo::testing::TestDatabase database(server_url);
  HostProcess::Options options;
  options.database_url = database.url();
  HostProcess host(options);
  const auto info =
      http_request("GET", host.url("/api/v1/user/info"), {}, {host.admin_authorization()});
  ASSERT_EQ(info.status, 200) << info.body;
  // The password from the URL never reaches the output.
  const auto user_start = server_url.find("://") + 3;
  const auto colon = server_url.find(':', user_start);
  const std::string password = server_url.substr(colon + 1, server_url.rfind('@') - colon - 1);
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(host.output().find(password), std::string::npos);
}

TEST(VelmoHost, AFirstStartGeneratesAndShowsTheAdminPasswordOnceAndRestartsKeepTokens) {
  TempDir dir;
  const std::map<std::string, std::string> env{{"VELMO_DATA_DIR", (dir.path() / "data").string()},
                                               {"VELMO_LISTEN", "127.0.0.1:0"},
                                               {"VELMO_PACK_PATH", VELMO_PACK_FILE},
                                               {"VELMO_THREADS", "2"}};
  std::string password;
  std::string token;
  {
    const auto first = host_run(dir.path() / "data", env);
    ASSERT_FALSE(first->exit_code()) << first->output();
    std::smatch match;
    const std::string output = first->output();
    ASSERT_TRUE(std::regex_search(output, match,
                                  std::regex(R"(administrator "admin" with the password (\S+) )")))
        << output;
    password = match[1];
    const auto answer = login(first->url("/api/v1/login/access-token"), password);
    ASSERT_EQ(answer.status, 200) << answer.body;
    token = access_token(answer);
  }
  const auto second = host_run(dir.path() / "data", env);
  ASSERT_FALSE(second->exit_code()) << second->output();
  EXPECT_EQ(second->output().find(password), std::string::npos) << "shown twice";
  EXPECT_EQ(login(second->url("/api/v1/login/access-token"), password).status, 200);
  // The key file kept the signing key: the first run's token still opens routes.
  EXPECT_EQ(
      http_request("GET", second->url("/api/v1/user/info"), {}, {"Authorization: Bearer " + token})
          .status,
      200);
}

TEST(VelmoHost, StartUpFailuresExitWithOneAndSayWhy) {
  TempDir dir;
  std::ofstream(dir.path() / "not-a-folder") << "x";
  const std::map<std::string, std::string> base{{"VELMO_DATA_DIR", (dir.path() / "data").string()},
                                                {"VELMO_LISTEN", "127.0.0.1:0"},
                                                {"VELMO_PACK_PATH", VELMO_PACK_FILE},
                                                {"VELMO_ADMIN_PASSWORD", "x"}};
  const struct {
    std::string variable;
    std::string value;
    std::string message;
  } cases[] = {
      {"VELMO_LISTEN", "nowhere", "VELMO_LISTEN: expected host:port"},
      {"VELMO_THREADS", "lots", "VELMO_THREADS: expected an integer"},
      {"VELMO_DATA_DIR", (dir.path() / "not-a-folder" / "data").string(),
       "cannot create the folder"},
      {"VELMO_DATABASE_URL", "postgresql://velmo:TopS3cret@127.0.0.1:1/none",
       "cannot connect to the database postgresql://velmo:***@127.0.0.1:1/none"},
      {"VELMO_DATABASE_URL", "mysql://velmo:TopS3cret@localhost/db",
       "database URL: unsupported scheme"},
      {"VELMO_PACK_PATH", (dir.path() / "missing.so").string(), "cannot load the pack"},
      {"VELMO_PACK_PATH", (dir.path() / "not-a-folder").string(), "cannot load the pack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    auto env = base;
    env[c.variable] = c.value;
    const auto run = host_run(dir.path() / "data", env);
    ASSERT_EQ(run->exit_code(), 1) << run->output();
    EXPECT_NE(run->output().find("velmo-host: " + c.message), std::string::npos) << run->output();
    EXPECT_EQ(run->output().find("TopS3cret"), std::string::npos) << run->output();
  }
}

TEST(VelmoHost, AnUnknownLogLevelLogsAtInfoAndSaysSo) {
  const struct {
    std::string level;
    bool warned;
    bool info_shown;
  } cases[] = {
      {"verbose", true, true},
      {"warn", false, false},
      {"debug", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    HostProcess::Options options;
    options.environment["VELMO_LOG_LEVEL"] = c.level;
    const HostProcess host(options);
    EXPECT_EQ(http_request("GET", host.url("/api/v1/health")).status, 200);
    const std::string output = host.output();
    EXPECT_EQ(output.find("VELMO_LOG_LEVEL: unknown level \"verbose\"") != std::string::npos,
              c.warned)
        << output;
    EXPECT_EQ(output.find("loaded the pack") != std::string::npos, c.info_shown) << output;
  }
}

TEST(VelmoHost, APackWithoutTheEntryIsAStartUpFailure) {
  // The host library itself is a loadable library without the entry.
  TempDir dir;
  const fs::path host_library = fs::path(VELMO_HOST_EXE).parent_path() / "libvelmo_host.so";
  ASSERT_TRUE(fs::exists(host_library));
  const auto run =
      host_run(dir.path() / "data", {{"VELMO_DATA_DIR", (dir.path() / "data").string()},
                                     {"VELMO_LISTEN", "127.0.0.1:0"},
                                     {"VELMO_ADMIN_PASSWORD", "x"},
                                     {"VELMO_PACK_PATH", host_library.string()}});
  ASSERT_EQ(run->exit_code(), 1) << run->output();
  EXPECT_NE(run->output().find("has no entry dynamic_fix_router"), std::string::npos)
      << run->output();
}

}  // namespace

// Settings from the environment: defaults, parsing, refusals that name the
// variable, and the data folder with its generated secret key.
#include "host/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Clears every VELMO_* variable for the test and puts the old values back.
class SettingsTest : public ::testing::Test {
 protected:
  // Saves the value of each VELMO_ variable into saved_ by name, then unsets them all so that
  // every test starts from the defaults, then makes a fresh folder under /tmp. The names are
  // collected first and unset afterwards so that the walk over environ is not disturbed by
  // removals.
  void SetUp() override {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      // rfind with a start position of 0 can only match at the front, so this is a prefix test. An
      // entry without '=' is skipped.
      if (entry.rfind("VELMO_", 0) == 0 && eq != std::string::npos) {
        // The entry is split at its first '=', so a value that itself holds '=' is kept whole. For
        // example, "VELMO_THREADS=3" is stored as "VELMO_THREADS" → "3".
        saved_[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    }
    for (const auto& [name, value] : saved_) unsetenv(name.c_str());
    // mkdtemp writes the six X's over in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/velmo-settings-test.XXXXXX";
    // An ASSERT in SetUp stops the test before its body runs when no folder could be made.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }

  // Removes every VELMO_ variable the test set, then puts back the saved values and deletes the
  // test folder.
  void TearDown() override {
    // The cursor moves on only when nothing was removed. After an unsetenv the same slot is read
    // again, because the removal can move the next entry into it.
    for (char** e = environ; *e != nullptr;) {
      const std::string entry(*e);
      if (entry.rfind("VELMO_", 0) == 0) {
        unsetenv(entry.substr(0, entry.find('=')).c_str());
      } else {
        ++e;
      }
    }
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(folder_);
  }

  // Overwrites any value already set, since the third argument is 1.
  static void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

  // The VELMO_ values found before the test, by name, for TearDown to restore.
  std::map<std::string, std::string> saved_;
  // A fresh folder per test, removed with all it holds in TearDown.
  fs::path folder_;
};

// With no VELMO_ variable at all, every path hangs off a "data" folder in the current directory,
// and no secret key or admin password is set.
TEST_F(SettingsTest, DefaultsRunOutOfTheBox) {
  const Settings s = load_settings_from_env();
  const fs::path data = fs::current_path() / "data";
  EXPECT_EQ(s.LISTEN_HOST, "127.0.0.1");
  EXPECT_EQ(s.LISTEN_PORT, 8000);
  EXPECT_EQ(s.DATA_DIR, data.string());
  EXPECT_EQ(s.DATABASE_URL, "sqlite:" + (data / "velmo.db").string());
  EXPECT_EQ(s.SCRIPT_DIR, (data / "scripts").string());
  EXPECT_EQ(s.EXCEL_PATH, (data / "excel").string());
  EXPECT_EQ(s.UPLOAD_DIR, (data / "uploads").string());
  EXPECT_EQ(s.SECRET_KEY, "");
  EXPECT_FALSE(s.ADMIN_PASSWORD.has_value());
  // Only the file name of the default pack path is fixed here, not its folder.
  EXPECT_EQ(fs::path(s.PACK_PATH).filename(), "libtavlen_velmo.so");
  EXPECT_GT(s.ACCESS_TOKEN_EXPIRE_MINUTES, 0);
  EXPECT_GT(s.MAX_BODY_BYTES, 1024u * 1024u);
  EXPECT_EQ(s.THREADS, 0u);
  // A body of the largest size takes its time on a slow line; a trickle does not.
  EXPECT_GE(static_cast<std::size_t>(s.BODY_TIMEOUT_SECONDS) * 64 * 1024, s.MAX_BODY_BYTES);
  EXPECT_GT(s.BODY_MIN_RATE, 0u);
  EXPECT_GT(s.BODY_RATE_GRACE_SECONDS, 0);
  // A busy office behind one NAT address: a few hundred people, each browser
  // holding several connections.
  EXPECT_GE(s.MAX_CONNECTIONS_PER_ADDRESS, 1000u);
  // The per-address cap must stay below the total, so that one address alone cannot take every
  // connection slot.
  EXPECT_LT(s.MAX_CONNECTIONS_PER_ADDRESS, s.MAX_CONNECTIONS);
}

// Sets each variable to a value unlike its default and checks that each one is read through.
TEST_F(SettingsTest, ReadsEveryVariable) {
  set("VELMO_LISTEN", "[::1]:0");
  set("VELMO_DATA_DIR", (folder_ / "d").string());
  set("VELMO_DATABASE_URL", "postgresql://u:p@db:5432/x");
  set("VELMO_SECRET_KEY", "k");
  set("VELMO_ADMIN_PASSWORD", "a");
  set("VELMO_PACK_PATH", "/opt/pack.so");
  set("VELMO_SCRIPT_DIR", "relative/scripts");
  set("VELMO_EXCEL_PATH", "/x/excel");
  set("VELMO_UPLOAD_DIR", "/x/up");
  set("VELMO_ACCESS_TOKEN_EXPIRE_MINUTES", "15");
  set("VELMO_MAX_BODY_BYTES", "1024");
  set("VELMO_THREADS", "3");
  set("VELMO_BODY_BUDGET_BYTES", "4096");
  set("VELMO_STOP_GRACE_SECONDS", "0");
  set("VELMO_MAX_CONNECTIONS", "50");
  set("VELMO_MAX_CONNECTIONS_PER_ADDRESS", "0");
  set("VELMO_BODY_TIMEOUT_SECONDS", "30");
  set("VELMO_BODY_MIN_RATE", "0");
  set("VELMO_BODY_RATE_GRACE_SECONDS", "0");
  set("VELMO_MAX_EXCHANGES_PER_PROVIDER", "4");
  set("VELMO_PUBLIC_URL", "https://sso.example.test/velmo");
  set("VELMO_CORS_ORIGINS", "https://app.example.test, http://127.0.0.1:5173,");
  const Settings s = load_settings_from_env();
  // Brackets around an IPv6 host are stripped, and port 0 is accepted for listening.
  EXPECT_EQ(s.LISTEN_HOST, "::1");
  EXPECT_EQ(s.LISTEN_PORT, 0);
  EXPECT_EQ(s.DATA_DIR, (folder_ / "d").string());
  EXPECT_EQ(s.DATABASE_URL, "postgresql://u:p@db:5432/x");
  EXPECT_EQ(s.SECRET_KEY, "k");
  EXPECT_EQ(s.ADMIN_PASSWORD, "a");
  EXPECT_EQ(s.PACK_PATH, "/opt/pack.so");
  // A relative folder is resolved against the current directory.
  EXPECT_EQ(s.SCRIPT_DIR, (fs::current_path() / "relative/scripts").string());
  EXPECT_EQ(s.EXCEL_PATH, "/x/excel");
  EXPECT_EQ(s.UPLOAD_DIR, "/x/up");
  EXPECT_EQ(s.ACCESS_TOKEN_EXPIRE_MINUTES, 15);
  EXPECT_EQ(s.MAX_BODY_BYTES, 1024u);
  EXPECT_EQ(s.THREADS, 3u);
  EXPECT_EQ(s.BODY_BUDGET_BYTES, 4096u);
  // Zero is accepted here for STOP_GRACE_SECONDS, MAX_CONNECTIONS_PER_ADDRESS, BODY_MIN_RATE and
  // BODY_RATE_GRACE_SECONDS. The refusal cases show that MAX_CONNECTIONS, BODY_TIMEOUT_SECONDS and
  // MAX_EXCHANGES_PER_PROVIDER may not be 0.
  EXPECT_EQ(s.STOP_GRACE_SECONDS, 0);
  EXPECT_EQ(s.MAX_CONNECTIONS, 50u);
  EXPECT_EQ(s.MAX_CONNECTIONS_PER_ADDRESS, 0u);
  EXPECT_EQ(s.BODY_TIMEOUT_SECONDS, 30);
  EXPECT_EQ(s.BODY_MIN_RATE, 0u);
  EXPECT_EQ(s.BODY_RATE_GRACE_SECONDS, 0);
  EXPECT_EQ(s.MAX_EXCHANGES_PER_PROVIDER, 4u);
  EXPECT_EQ(s.PUBLIC_URL, "https://sso.example.test/velmo");
  // The list is split on commas and the spaces are trimmed, and the empty entry after the trailing
  // comma is dropped: "a, b," gives two origins.
  EXPECT_EQ(s.CORS_ORIGINS,
            (std::vector<std::string>{"https://app.example.test", "http://127.0.0.1:5173"}));
}

// Only the data folder is given, and the database URL and script folder move with it.
TEST_F(SettingsTest, DerivedDefaultsFollowTheDataFolder) {
  set("VELMO_DATA_DIR", (folder_ / "d").string());
  const Settings s = load_settings_from_env();
  EXPECT_EQ(s.DATABASE_URL, "sqlite:" + (folder_ / "d" / "velmo.db").string());
  EXPECT_EQ(s.SCRIPT_DIR, (folder_ / "d" / "scripts").string());
}

// Every refusal is an InvalidValueError whose text begins with the variable's name and ": ". Any
// other exception type escapes the loop and fails the test.
TEST_F(SettingsTest, UnusableValuesAreRefusedNamingTheVariable) {
  const struct {
    const char* variable;
    const char* value;
  } cases[] = {
      {"VELMO_LISTEN", "8000"},
      {"VELMO_LISTEN", ":8000"},
      {"VELMO_LISTEN", "localhost:"},
      {"VELMO_LISTEN", "localhost:65536"},
      {"VELMO_LISTEN", "localhost:-1"},
      {"VELMO_LISTEN", "localhost:80x"},
      {"VELMO_LISTEN", "[::1:80"},
      {"VELMO_LISTEN", "[]:80"},
      {"VELMO_ACCESS_TOKEN_EXPIRE_MINUTES", "0"},
      {"VELMO_ACCESS_TOKEN_EXPIRE_MINUTES", "-5"},
      {"VELMO_ACCESS_TOKEN_EXPIRE_MINUTES", "1.5"},
      {"VELMO_ACCESS_TOKEN_EXPIRE_MINUTES", "999999999999"},
      {"VELMO_MAX_BODY_BYTES", "0"},
      {"VELMO_MAX_BODY_BYTES", "1k"},
      {"VELMO_THREADS", "-1"},
      {"VELMO_THREADS", "many"},
      // Below the default body limit: one large upload could never be taken.
      {"VELMO_BODY_BUDGET_BYTES", "1024"},
      {"VELMO_STOP_GRACE_SECONDS", "-1"},
      {"VELMO_MAX_CONNECTIONS", "0"},
      {"VELMO_MAX_CONNECTIONS_PER_ADDRESS", "-1"},
      {"VELMO_BODY_TIMEOUT_SECONDS", "0"},
      {"VELMO_BODY_MIN_RATE", "-1"},
      {"VELMO_BODY_RATE_GRACE_SECONDS", "-1"},
      {"VELMO_MAX_EXCHANGES_PER_PROVIDER", "0"},
      {"VELMO_PUBLIC_URL", "sso.example.test"},
      // Credentials are never allowed to any origin at all.
      {"VELMO_CORS_ORIGINS", "*"},
      {"VELMO_CORS_ORIGINS", "https://app.example.test/"},
      {"VELMO_CORS_ORIGINS", "app.example.test"},
  };
  // Each case sets one variable and unsets it at the end of the pass, so the next case sees only
  // its own bad value.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    set(c.variable, c.value);
    try {
      load_settings_from_env();
      // Reached only when loading returned normally, which means the bad value was taken.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      // rfind at position 0 returns 0 only when the message starts with the expected prefix.
      EXPECT_EQ(std::string(e.what()).rfind(std::string(c.variable) + ": ", 0), 0u) << e.what();
    }
    unsetenv(c.variable);
  }
}

// Browsers send an origin with its scheme and host in lower case and without
// the scheme's default port, and it is compared byte for byte: the setting is
// held in that form, and what could never match stops the start.
TEST_F(SettingsTest, CorsOriginsAreHeldAsBrowsersSendThem) {
  // Each value is paired with the exact list it must load as. The default port is dropped only
  // when it matches the scheme: https with 443 loses it, and http with 443 keeps it. "08443" loses
  // its leading zero, and an IPv6 host is compressed and lower-cased.
  const struct {
    const char* value;
    std::vector<std::string> origins;
  } accepted[] = {
      {"https://app.example", {"https://app.example"}},
      {"https://app.example:443", {"https://app.example"}},
      {"http://app.example:80", {"http://app.example"}},
      {"http://app.example:443", {"http://app.example:443"}},
      {"https://app.example:80", {"https://app.example:80"}},
      {"https://app.example:08443", {"https://app.example:8443"}},
      {"HTTPS://Admin.Example.ORG", {"https://admin.example.org"}},
      {"http://127.0.0.1:5173, https://[::1]:8443", {"http://127.0.0.1:5173", "https://[::1]:8443"}},
      {"https://[0:0::1]", {"https://[::1]"}},
      {"https://[FE80::1]:443", {"https://[fe80::1]"}},
      {"https://xn--bcher-kva.example", {"https://xn--bcher-kva.example"}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.value);
    set("VELMO_CORS_ORIGINS", c.value);
    EXPECT_EQ(load_settings_from_env().CORS_ORIGINS, c.origins);
  }
  // Each refused value must fail with a text that names the variable and contains the fragment
  // given as its reason.
  const struct {
    const char* value;
    const char* reason;
  } refused[] = {
      {"*", "expected scheme://host"},
      {"null", "expected scheme://host"},
      {"https://*.example", "wildcard"},
      {"https://app.example, https://*", "wildcard"},
      {"ftp://app.example", "http or https"},
      {"https://app.example/", "path"},
      {"https://app.example/app", "path"},
      {"https://app.example?x=1", "path, query"},
      {"https://user@app.example", "user name"},
      {"https://app.example:", "port"},
      {"https://app.example:0", "port"},
      {"https://app.example:65536", "port"},
      {"https://app.example:+443", "port"},
      {"https://app.example:44x", "port"},
      {"https://", "host is missing"},
      {"https://:443", "host is missing"},
      {"https://app%2Eexample", "only letters"},
      {"https://b\xC3\xBC" "cher.example", "xn--"},
      {"https://[::1", "IPv6"},
      {"https://[nonsense]", "IPv6"},
      {"http://127.1", "IPv4"},
      {"http://0x7f.0.0.1", "IPv4"},
      {"http://127.000.0.1", "IPv4"},
  };
  // No unsetenv is needed between cases, because each case overwrites the same variable and
  // TearDown clears it.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.value);
    set("VELMO_CORS_ORIGINS", c.value);
    try {
      load_settings_from_env();
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("VELMO_CORS_ORIGINS: ", 0), 0u) << text;
      // Only a fragment of the text is fixed, so the wording around it may change.
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
  }
}

// The first prepare makes the four folders and a new key file, and a second start on the same
// folder reads the same key back.
TEST_F(SettingsTest, PrepareMakesTheFoldersAndAPrivateSecretOnce) {
  set("VELMO_DATA_DIR", (folder_ / "data").string());
  Settings first = load_settings_from_env();
  prepare_data_dir(first);
  for (const auto& dir : {first.DATA_DIR, first.SCRIPT_DIR, first.EXCEL_PATH, first.UPLOAD_DIR}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  const fs::path key_file = folder_ / "data" / "secret_key";
  // Zero-initialised, so a failed stat leaves no stray bits to compare.
  struct stat info {};
  ASSERT_EQ(stat(key_file.c_str(), &info), 0);
  // The mask 0777 keeps only the permission bits and drops the file-type bits of st_mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The folder holds the database too: no other local user may look inside.
  ASSERT_EQ(stat(first.DATA_DIR.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // 64 hex digits make 32 bytes. find_first_not_of returning npos proves every character is a
  // lower-case hex digit.
  EXPECT_EQ(first.SECRET_KEY.size(), 64u);
  EXPECT_EQ(first.SECRET_KEY.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The environment still holds no key, so the second Settings starts without one and can only get
  // it from the file.
  Settings second = load_settings_from_env();
  prepare_data_dir(second);
  EXPECT_EQ(second.SECRET_KEY, first.SECRET_KEY) << "a restart must keep the tokens valid";
}

TEST_F(SettingsTest, ProcessesStartingTogetherAgreeOnOneSecret) {
  // Each round is a first start of several processes on one data folder: none
  // may read a key file before its key is in it, and all end with one key.
  constexpr int kRounds = 50;
  // 50 rounds of 4 threads. Each round uses its own folder, so each round is a first start with no
  // key file yet.
  constexpr int kStarters = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    set("VELMO_DATA_DIR", (folder_ / std::to_string(round)).string());
    const Settings loaded = load_settings_from_env();
    // One copy of the loaded settings per thread, so each prepare_data_dir fills in its own
    // object.
    std::vector<Settings> started(kStarters, loaded);
    // Errors are caught inside each thread and checked after join, because an exception leaving a
    // std::thread ends the process through std::terminate.
    std::vector<std::string> failures(kStarters);
    std::latch start(kStarters);
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; ++i) {
      starters.emplace_back([&, i] {
        // The latch holds every thread until all four have arrived, so the prepare calls start as
        // close together as possible.
        start.arrive_and_wait();
        try {
          prepare_data_dir(started[i]);
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
    }
    for (auto& starter : starters) starter.join();
    for (int i = 0; i < kStarters; ++i) {
      // An empty text means that thread's prepare did not throw.
      ASSERT_EQ(failures[i], "");
      EXPECT_EQ(started[i].SECRET_KEY, started[0].SECRET_KEY);
    }
    EXPECT_EQ(started[0].SECRET_KEY.size(), 64u);
    // Nothing but the key file is left beside the folders.
    std::vector<std::string> names;
    // Only entries that are not directories are gathered, so any leftover temporary file beside
    // the key would show here.
    for (const auto& entry : fs::directory_iterator(folder_ / std::to_string(round))) {
      if (!entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"secret_key"});
  }
}

// A key given in the environment is kept as it is, and no key file is written.
TEST_F(SettingsTest, AGivenSecretWritesNoFile) {
  set("VELMO_DATA_DIR", folder_.string());
  set("VELMO_SECRET_KEY", "from-the-environment");
  Settings s = load_settings_from_env();
  prepare_data_dir(s);
  EXPECT_EQ(s.SECRET_KEY, "from-the-environment");
  EXPECT_FALSE(fs::exists(folder_ / "secret_key"));
}

TEST_F(SettingsTest, AnEmptySecretFileIsAnError) {
  set("VELMO_DATA_DIR", folder_.string());
  // The temporary stream is closed at the end of the full expression, so the newline is on disk
  // before loading. A file holding only a newline counts as empty.
  std::ofstream(folder_ / "secret_key") << "\n";
  Settings s = load_settings_from_env();
  EXPECT_THROW(prepare_data_dir(s), RuntimeError);
}

// The data folder lies under a regular file, so it cannot be made. The error must name the full
// path.
TEST_F(SettingsTest, AFolderThatCannotBeMadeIsAnError) {
  std::ofstream(folder_ / "file") << "x";
  set("VELMO_DATA_DIR", (folder_ / "file" / "data").string());
  Settings s = load_settings_from_env();
  try {
    prepare_data_dir(s);
    // FAIL returns from the test at once.
    FAIL() << "made a folder inside a file";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find((folder_ / "file" / "data").string()), std::string::npos);
  }
}

}  // namespace
}  // namespace velmo

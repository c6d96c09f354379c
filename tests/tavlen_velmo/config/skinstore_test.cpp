// The settings store on both dialects, with real picture files: what a save
// replaces and keeps, which pictures go, and that a failed save loses nothing.
#include "tavlen_velmo/config/skinstore.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/db/engine.hpp"
#include "host/errors.hpp"
#include "host/settings.hpp"
#include "tavlen_velmo/file_utils.hpp"
#include "tests/host/support/db_fixture.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/temp_folder.hpp"

namespace tavlen_velmo::config::skinstore {
namespace {

using file_utils::TavlenFileUtils;
using model::SysArgModel;
using velmo::testing::run;

SysArgModel arg(std::string pkey, std::optional<std::string> pval, std::string ptype,
                std::optional<int> sort_no = std::nullopt) {
  SysArgModel row;
  row.pkey = std::move(pkey);
  row.pval = std::move(pval);
  row.ptype = std::move(ptype);
  row.sort_no = sort_no;
  return row;
}

class SkinstoreTest : public velmo::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // Without a PostgreSQL server the base skipped (or failed) the test: no engine to open.
    if (IsSkipped() || HasFatalFailure()) return;
    velmo::settings().UPLOAD_DIR = upload_dir_.path();
    session_ = velmo::db::open_session();
  }
  void TearDown() override {
    session_.reset();
    DialectTest::TearDown();
  }

  static std::string stored_picture(const std::string& name) {
    velmo::http::UploadFile file{name, "image/png", "picture " + name};
    return run(TavlenFileUtils::upload(file));
  }
  static bool picture_exists(const std::string& id) {
    return std::filesystem::exists(TavlenFileUtils::get_file_path(id));
  }

  void store(const std::vector<SysArgModel>& rows) {
    for (const auto& row : rows) {
      session_->sql() << "INSERT INTO sys_arg (pkey, pval, ptype, sort_no) "
                         "VALUES (:pkey, :pval, :ptype, :sort_no)",
          soci::use(row.pkey), soci::use(*row.pval), soci::use(*row.ptype),
          soci::use(row.sort_no.value_or(0));
    }
  }

  // key -> values, for every stored row.
  std::multimap<std::string, std::string> rows() {
    std::multimap<std::string, std::string> out;
    for (const auto& row : run(get_group_args(*session_, ""))) {
      out.emplace(row.pkey, row.pval.value_or("<none>"));
    }
    return out;
  }

  void save(const std::vector<SysArgModel>& sys_args,
            const std::optional<FileMapping>& file_mapping) {
    run(save_group_args(*session_, sys_args, file_mapping));
  }

  // The HTTP error that refused a save; none when the save went through.
  static std::optional<velmo::HttpError> refusal(velmo::db::Session& session,
                                                 const std::vector<SysArgModel>& sys_args,
                                                 const std::optional<FileMapping>& file_mapping) {
    try {
      run(save_group_args(session, sys_args, file_mapping));
    } catch (const velmo::HttpError& error) {
      return error;
    }
    return std::nullopt;
  }

  // Advisory locks that the fixture's connection holds: a save, refused or
  // failed too, must leave none behind on a pooled connection.
  long long advisory_locks_held() {
    if (GetParam() != velmo::db::Dialect::kPostgres) return 0;
    long long count = 0;
    session_->sql() << "SELECT COUNT(*) FROM pg_locks "
                       "WHERE locktype = 'advisory' AND pid = pg_backend_pid()",
        soci::into(count);
    return count;
  }

  velmo::testing::TempFolder upload_dir_;
  std::unique_ptr<velmo::db::Session> session_;
};

TEST_P(SkinstoreTest, ASaveReplacesExactlyTheSentKeys) {
  const std::string old_logo = stored_picture("old-logo.png");
  const std::string old_bg = stored_picture("old-bg.png");
  const std::string kept_icon = stored_picture("icon.png");
  const std::string untouched = stored_picture("untouched.png");
  const std::string new_logo = stored_picture("new-logo.png");
  store({arg("appearance.web_logo", old_logo, "file"), arg("appearance.login_bg", old_bg, "file"),
         arg("appearance.login_logo", kept_icon, "file"), arg("appearance.name", "Old", "str"),
         arg("appearance.title", old_logo, "str"), arg("appearance.foot", "", "file"),
         arg("appearance.other_logo", untouched, "file")});

  save(
      {// a new file came: the sent value does not count, the old picture goes
       arg("appearance.web_logo", "anything", "file"),
       // no file and no value: the setting and its picture go
       arg("appearance.login_bg", "", "file"),
       // the value names the picture already stored: it stays
       arg("appearance.login_logo", kept_icon, "file"),
       // not a picture row: its mapping entry is ignored, and its old value
       // (though it looks like a file id) is never deleted as one
       arg("appearance.title", "New title", "str"),
       // an empty picture row: nothing to delete
       arg("appearance.foot", std::nullopt, "file"),
       // the same key twice: both rows stay
       arg("appearance.name", "A", "str"), arg("appearance.name", "B", "str")},
      FileMapping{{"appearance.web_logo", new_logo}, {"appearance.title", "ignored"}});

  const std::multimap<std::string, std::string> expected{
      {"appearance.web_logo", new_logo}, {"appearance.login_logo", kept_icon},
      {"appearance.title", "New title"}, {"appearance.name", "A"},
      {"appearance.name", "B"},          {"appearance.other_logo", untouched}};
  EXPECT_EQ(rows(), expected);
  EXPECT_FALSE(picture_exists(old_logo));
  EXPECT_FALSE(picture_exists(old_bg));
  EXPECT_TRUE(picture_exists(kept_icon));
  EXPECT_TRUE(picture_exists(untouched));
  EXPECT_TRUE(picture_exists(new_logo));
  EXPECT_FALSE(session_->in_transaction());
}

TEST_P(SkinstoreTest, APictureThatAnotherSentKeyNowNamesStays) {
  const std::string logo = stored_picture("logo.png");
  const std::string new_logo = stored_picture("new-logo.png");
  store({arg("appearance.web_logo", logo, "file")});
  // The login page takes over the old web logo while the web pages get a new one.
  save({arg("appearance.web_logo", "", "file"), arg("appearance.login_logo", logo, "file")},
       FileMapping{{"appearance.web_logo", new_logo}});
  const std::multimap<std::string, std::string> expected{{"appearance.web_logo", new_logo},
                                                         {"appearance.login_logo", logo}};
  EXPECT_EQ(rows(), expected);
  EXPECT_TRUE(picture_exists(logo));
  EXPECT_TRUE(picture_exists(new_logo));
}

TEST_P(SkinstoreTest, APictureThatAStoredRowOutsideTheSaveNamesStays) {
  const std::string logo = stored_picture("logo.png");
  const std::string new_logo = stored_picture("new-logo.png");
  store({arg("appearance.web_logo", logo, "file"), arg("appearance.login_logo", logo, "file")});
  save({arg("appearance.web_logo", "", "file")}, FileMapping{{"appearance.web_logo", new_logo}});
  const std::multimap<std::string, std::string> expected{{"appearance.web_logo", new_logo},
                                                         {"appearance.login_logo", logo}};
  EXPECT_EQ(rows(), expected);
  EXPECT_TRUE(picture_exists(logo));

  // Once no row names it, the next replacement removes it.
  save({arg("appearance.login_logo", "", "file")}, FileMapping{{"appearance.login_logo", ""}});
  EXPECT_FALSE(picture_exists(logo));
}

TEST_P(SkinstoreTest, AnEmptyMappingIsNoMappingAndAnEmptySaveChangesNothing) {
  const std::string logo = stored_picture("logo.png");
  store({arg("appearance.web_logo", logo, "file")});
  save({}, FileMapping{});
  save({arg("appearance.web_logo", "", "file")}, FileMapping{});
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(picture_exists(logo));
}

TEST_P(SkinstoreTest, AFailedSaveChangesNoRowAndKeepsEveryPicture) {
  if (GetParam() == velmo::db::Dialect::kPostgres) {
    session_->sql() << "CREATE FUNCTION refuse_arg() RETURNS trigger LANGUAGE plpgsql AS $$ "
                       "BEGIN IF NEW.pval = 'refused' THEN RAISE EXCEPTION 'refused'; END IF; "
                       "RETURN NEW; END $$";
    session_->sql() << "CREATE TRIGGER refuse_arg BEFORE INSERT ON sys_arg FOR EACH ROW "
                       "EXECUTE FUNCTION refuse_arg()";
  } else {
    session_->sql() << "CREATE TRIGGER refuse_arg BEFORE INSERT ON sys_arg "
                       "WHEN NEW.pval = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END";
  }
  const std::string logo = stored_picture("logo.png");
  store({arg("appearance.web_logo", logo, "file"), arg("appearance.name", "Old", "str")});
  const auto before = rows();

  EXPECT_ANY_THROW(
      save({arg("appearance.web_logo", "", "file"), arg("appearance.name", "refused", "str")},
           std::nullopt));
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(picture_exists(logo));
  EXPECT_FALSE(session_->in_transaction());
  EXPECT_EQ(advisory_locks_held(), 0);
}

constexpr const char* kStaleWebLogo =
    "The picture of \"web_logo\" is no longer stored: the form is out of date, reload it";

TEST_P(SkinstoreTest, APictureRowNamingNoStoredFileIsRefusedUnlessAFileCameForIt) {
  const std::string gone = stored_picture("gone.png");
  TavlenFileUtils::delete_file(gone);
  struct Case {
    std::string what;
    SysArgModel logo;  // sent with a changed title
    std::optional<std::string> uploaded_for;
    bool refused;
    // The logo stored before the save; a picture that is there by default.
    std::optional<std::string> stored_logo = std::nullopt;
  };
  const std::vector<Case> cases{
      {"its file is gone", arg("appearance.web_logo", gone, "file"), std::nullopt, true},
      {"it is no file id", arg("appearance.web_logo", "p.png", "file"), std::nullopt, true},
      {"a file came for another key", arg("appearance.web_logo", gone, "file"),
       "appearance.login_logo", true},
      {"a file came for it", arg("appearance.web_logo", gone, "file"), "appearance.web_logo",
       false},
      {"it is no picture row", arg("appearance.web_logo", gone, "str"), std::nullopt, false},
      {"it is the stored value, whose file is gone", arg("appearance.web_logo", gone, "file"),
       std::nullopt, false, gone},
  };
  for (const Case& c : cases) {
    session_->sql() << "DELETE FROM sys_arg";
    const std::string current = c.stored_logo ? *c.stored_logo : stored_picture("current.png");
    store({arg("appearance.web_logo", current, "file"), arg("appearance.title", "Old", "str")});
    const auto before = rows();
    std::optional<FileMapping> mapping;
    if (c.uploaded_for) mapping = FileMapping{{*c.uploaded_for, stored_picture("new.png")}};

    const std::optional<velmo::HttpError> refused =
        refusal(*session_, {c.logo, arg("appearance.title", "New", "str")}, mapping);
    ASSERT_EQ(refused.has_value(), c.refused) << c.what;
    if (refused) {
      EXPECT_EQ(refused->status(), 409) << c.what;
      EXPECT_EQ(refused->detail(), kStaleWebLogo) << c.what;
      EXPECT_EQ(rows(), before) << c.what;
      EXPECT_TRUE(picture_exists(current)) << c.what;
    } else {
      EXPECT_EQ(rows().find("appearance.title")->second, "New") << c.what;
      if (!c.uploaded_for) {
        EXPECT_EQ(rows().find("appearance.web_logo")->second, *c.logo.pval) << c.what;
      }
    }
    EXPECT_FALSE(session_->in_transaction()) << c.what;
    EXPECT_EQ(advisory_locks_held(), 0) << c.what;
  }
}

TEST_P(SkinstoreTest, AGroupIsEveryKeyWithTheFlagInFrontInSortOrder) {
  store({arg("appearance.b", "2", "str", 2), arg("appearanceX", "3", "str", 3),
         arg("appearance.a", "1", "str", 1), arg("other.a", "0", "str", 0),
         arg("APPEARANCE.upper", "4", "str", 4), arg("Appearance.title", "5", "str", 5),
         arg("a*pearance.glob", "6", "str", 6), arg("ap[p]earance.glob", "7", "str", 7)});
  struct Case {
    std::string flag;
    std::vector<std::string> keys;
  };
  // The flag is a LIKE pattern, matched with letter case on both databases.
  const std::vector<Case> cases{
      {"appearance", {"appearance.a", "appearance.b", "appearanceX"}},
      {"APPEARANCE", {"APPEARANCE.upper"}},
      {"Appearance.", {"Appearance.title"}},
      {"appearance.", {"appearance.a", "appearance.b"}},
      {"appearance_", {"appearance.a", "appearance.b", "appearanceX"}},
      {"app%.a", {"appearance.a"}},
      {"a*", {"a*pearance.glob"}},
      {"ap[p]", {"ap[p]earance.glob"}},
      {"APPEARANCE.UPPER", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (const auto& row : run(get_group_args(*session_, c.flag))) keys.push_back(row.pkey);
    EXPECT_EQ(keys, c.keys) << c.flag;
  }
}

// Ids beyond 32 bits are read whole, by a flag read as a range of keys and by
// one read as a pattern alike.
TEST_P(SkinstoreTest, WideIdsAreReadWhole) {
  session_->sql() << "INSERT INTO sys_arg (id, pkey, pval, ptype) "
                     "VALUES (9000000000, 'appearance.wide', 'w', 'str')";
  for (const std::string flag : {"appearance.", "app%.wide"}) {
    const auto group = run(get_group_args(*session_, flag));
    ASSERT_EQ(group.size(), 1u) << flag;
    EXPECT_EQ(group.front().id, 9'000'000'000) << flag;
  }
}

VELMO_INSTANTIATE_DIALECTS(SkinstoreTest);

// Another connection holds the save lock, as a save does until it has
// removed the pictures it replaced; only PostgreSQL's lock can be taken from outside.
using SkinstoreLockTest = SkinstoreTest;

// Tab 1 replaces the logo P by Q while tab 2's save waits for it: once tab 2
// runs, P is gone, and its form, which still names P, is refused.
TEST_P(SkinstoreLockTest, ASaveThatWaitedForAnotherSeesThePictureThatOneRemoved) {
  const std::string p = stored_picture("p.png");
  const std::string q = stored_picture("q.png");
  store({arg("appearance.web_logo", p, "file"), arg("appearance.title", "Old", "str")});
  velmo::db::Session other(engine());
  other.sql() << "SELECT pg_advisory_lock(:key)", soci::use(kSaveLockKey);

  velmo::db::Session tab(engine());
  int tab_pid = 0;
  tab.sql() << "SELECT pg_backend_pid()", soci::into(tab_pid);
  std::atomic<bool> done{false};
  std::optional<velmo::HttpError> refused;
  std::exception_ptr failure;
  std::thread stale_save([&] {
    try {
      refused = refusal(
          tab, {arg("appearance.web_logo", p, "file"), arg("appearance.title", "New", "str")},
          std::nullopt);
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  });
  long long waiting = 0;
  while (!done && waiting == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    session_->sql() << "SELECT COUNT(*) FROM pg_locks "
                       "WHERE locktype = 'advisory' AND NOT granted AND pid = :pid",
        soci::use(tab_pid), soci::into(waiting);
  }
  other.sql() << "UPDATE sys_arg SET pval = :q WHERE pkey = 'appearance.web_logo'", soci::use(q);
  TavlenFileUtils::delete_file(p);
  other.sql() << "SELECT pg_advisory_unlock(:key)", soci::use(kSaveLockKey);
  stale_save.join();

  EXPECT_NE(waiting, 0) << "the save did not wait for the lock";
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(refused.has_value()) << "the stale save went through";
  EXPECT_EQ(refused->status(), 409);
  EXPECT_EQ(refused->detail(), kStaleWebLogo);
  const std::multimap<std::string, std::string> expected{{"appearance.web_logo", q},
                                                         {"appearance.title", "Old"}};
  EXPECT_EQ(rows(), expected);
  EXPECT_TRUE(picture_exists(q));
}

INSTANTIATE_TEST_SUITE_P(Dialects, SkinstoreLockTest,
                         ::testing::Values(::velmo::db::Dialect::kPostgres),
                         ::velmo::testing::dialect_name);

}  // namespace
}  // namespace tavlen_velmo::config::skinstore

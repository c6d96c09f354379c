// Stored-file utilities: how a part's file name carries its setting, which
// files the checks let through, and that only our own ids name a path.
#include "tavlen_velmo/file_utils.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "host/settings.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/temp_folder.hpp"

namespace tavlen_velmo::file_utils {
namespace {

// Runs body and turns its outcome into a status: the HttpError's status if one is thrown, 0 if it
// returns normally; any other exception escapes and fails the test.
int status_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const velmo::HttpError& e) {
    return e.status();
  }
  return 0;
}

TEST(TavlenFileUtils, TheFlagFollowsTheLastComma) {
  using Split = std::pair<std::string, std::string>;
  // The name may itself contain commas; only the text after the last one is the flag.
  EXPECT_EQ(TavlenFileUtils::split_filename_and_flag("bg.png,login_bg"),
            Split("bg.png", "login_bg"));
  EXPECT_EQ(TavlenFileUtils::split_filename_and_flag("a,b.png,web_logo"),
            Split("a,b.png", "web_logo"));
  // Each name here lacks a comma, has an empty side or is empty, and each is refused with 400.
  for (const std::string name : {"bg.png", ",login_bg", "bg.png,", ""}) {
    EXPECT_EQ(status_of([&] { TavlenFileUtils::split_filename_and_flag(name); }), 400) << name;
  }
}

TEST(TavlenFileUtils, ChecksTypeWithoutRegardToCaseAndSizeUpToTheLimit) {
  const std::vector<std::string> types{".jpg", ".png"};
  struct Case {
    std::string name;
    std::size_t size;
    int status;
  };
  // The limit is 100 bytes, so 100 passes and 101 is refused; the extension check ignores case,
  // and "a.png.exe" is refused even though it contains ".png".
  for (const Case& c : std::vector<Case>{{"a.PNG", 100, 0},
                                         {"a.jpg", 100, 0},
                                         {"a.png", 101, 400},
                                         {"a.gif", 1, 400},
                                         {"png", 1, 400},
                                         {"a.png.exe", 1, 400}}) {
    // The size checked comes from the content, which is c.size bytes of 'x'.
    const velmo::http::UploadFile file{c.name, "", std::string(c.size, 'x')};
    EXPECT_EQ(status_of([&] { TavlenFileUtils::check_file(file, types, 100); }), c.status)
        << c.name << " " << c.size;
  }
  // Given only the file: pictures of the usual kinds up to the default limit.
  EXPECT_EQ(status_of([] { TavlenFileUtils::check_file({"logo.svg", "", "<svg/>"}); }), 0);
  EXPECT_EQ(status_of([] { TavlenFileUtils::check_file({"logo.html", "", "<p>"}); }), 400);
  // One byte over the default limit.
  const std::string too_big(TavlenFileUtils::DEFAULT_LIMIT_FILE_SIZE + 1, 'x');
  EXPECT_EQ(status_of([&] { TavlenFileUtils::check_file({"logo.png", "", too_big}); }), 400);
}

TEST(TavlenFileUtils, UploadedFilesLiveUnderTheirIdUntilDeleted) {
  const velmo::testing::TempFolder folder;
  // A fresh folder per test keeps stored ids from earlier runs out of the way.
  velmo::settings().UPLOAD_DIR = folder.file("uploads");  // made on first upload

  // The explicit length keeps the NUL in the content, so reading the file back shows that binary
  // bytes are stored unchanged.
  const velmo::http::UploadFile file{"Sunset.JPEG", "image/jpeg", std::string("a\0b\n", 4)};
  const std::string id = velmo::testing::run(TavlenFileUtils::upload(file));
  // A 32-character id plus the extension, lower-cased from ".JPEG".
  EXPECT_EQ(id.size(), 32u + 5u) << id;
  EXPECT_TRUE(id.ends_with(".jpeg")) << id;
  const std::string path = TavlenFileUtils::get_file_path(id);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), file.content);
  // Uploading the same file again yields a different id.
  EXPECT_NE(velmo::testing::run(TavlenFileUtils::upload(file)), id);

  // Each of these is a traversal, an absolute path, an id with text added or removed, an id whose
  // extension case is changed, or empty; none maps to a path, and deleting one must leave the
  // stored file in place.
  for (const std::string& foreign :
       std::vector<std::string>{"..", "../uploads", "/etc/passwd", id + "/..", "ABCDEF" + id,
                                id.substr(0, 32) + ".JPEG", id.substr(1), ""}) {
    EXPECT_EQ(TavlenFileUtils::get_file_path(foreign), "") << foreign;
    TavlenFileUtils::delete_file(foreign);
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  TavlenFileUtils::delete_file(id);
  EXPECT_FALSE(std::filesystem::exists(path));
  TavlenFileUtils::delete_file(id);  // gone already: nothing to do
}

// Stored pictures, and the folders made for them, are the host user's alone.
TEST(TavlenFileUtils, StoredFilesAndTheirFoldersAreTheOwnersAlone) {
  const velmo::testing::TempFolder folder;
  // Both missing levels are created by the upload, and both are checked below.
  velmo::settings().UPLOAD_DIR = folder.file("data/uploads");
  const std::string id =
      velmo::testing::run(TavlenFileUtils::upload({"logo.png", "image/png", "png bytes"}));
  const auto mode = [](const std::string& path) {
    // Masking with perms::all compares only the permission bits.
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
  };
  using std::filesystem::perms;
  // 0600 for the file, 0700 for each folder made.
  EXPECT_EQ(mode(TavlenFileUtils::get_file_path(id)), perms::owner_read | perms::owner_write);
  EXPECT_EQ(mode(folder.file("data/uploads")), perms::owner_all);
  EXPECT_EQ(mode(folder.file("data")), perms::owner_all);
}

}  // namespace
}  // namespace tavlen_velmo::file_utils

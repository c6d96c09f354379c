/*
 * Exercises the functions that build a Response, and its set_header method, by checking the public
 * fields each one leaves behind. The stream test counts calls to show that the source runs only
 * when stream() is called.
 */
#include "host/http/response.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmo::http {
namespace {

using Header = std::pair<std::string, std::string>;
using ::testing::Contains;

TEST(ResponseTest, DownloadNameIsSafeAndExact) {
  // Each é is two bytes, and each byte becomes one underscore in the quoted name, as do the
  // quotes, CR, LF and backslash. The space stays in the quoted name, and filename*
  // percent-encodes it as %20.
  const Response response = file_response("/tmp/x", "application/octet-stream",
                                          "r\xC3\xA9sum\xC3\xA9 \"final\"\r\n\\.xlsx");
  EXPECT_EQ(response.file_path, "/tmp/x");
  // The plain name cannot end the quoted string or the header; filename* keeps every byte.
  EXPECT_THAT(response.headers,
              Contains(Header("Content-Disposition",
                              "attachment; filename=\"r__sum__ _final____.xlsx\"; "
                              "filename*=UTF-8''r%C3%A9sum%C3%A9%20%22final%22%0D%0A%5C.xlsx")));
  // With no download name, Content-Type is the only header.
  EXPECT_EQ(file_response("/tmp/x", "text/plain").headers,
            (std::vector<Header>{{"Content-Type", "text/plain"}}));
}

TEST(ResponseTest, JsonReplacesBrokenUtf8) {
  const Response response = json_response(Json{{"name", "ok\xFF"}}, 201);
  EXPECT_EQ(response.status, 201);
  // The lone 0xFF byte is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(response.body, "{\"name\":\"ok\xEF\xBF\xBD\"}");
  EXPECT_THAT(response.headers, Contains(Header("Content-Type", "application/json")));
}

TEST(ResponseTest, SetHeaderReplacesRegardlessOfCase) {
  Response response = text_response("hi", "text/plain");
  response.set_header("content-type", "text/html");
  response.set_header("X-New", "1");
  // The replaced header keeps its original spelling and position, and a new name is appended at
  // the end.
  EXPECT_EQ(response.headers, (std::vector<Header>{{"Content-Type", "text/html"}, {"X-New", "1"}}));
}

TEST(ResponseTest, RedirectAndStream) {
  const Response redirect = redirect_response("/login?next=%2F");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_THAT(redirect.headers, Contains(Header("Location", "/login?next=%2F")));
  int calls = 0;
  Response stream = streaming_response(
      [&calls]() -> std::optional<std::string> {
        if (calls++ == 0) return "piece";
        return std::nullopt;
      },
      "image/jpeg");
  EXPECT_EQ(calls, 0);  // nothing is pulled before sending
  EXPECT_EQ(stream.stream(), "piece");
  EXPECT_EQ(stream.stream(), std::nullopt);
}

}  // namespace
}  // namespace velmo::http

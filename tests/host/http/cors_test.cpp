// Reading the Origin from the raw bytes of a header that could not be parsed
// whole, and naming it on an answer.
#include "host/http/cors.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmo::http::cors {
namespace {

TEST(RawOrigin, OnlyOneCompleteCleanOriginLineCounts) {
  const struct {
    std::string unparsed;
    std::string origin;
  } cases[] = {
      {"Host: x\r\nOrigin: https://app.example\r\nX-Filler: aaa", "https://app.example"},
      {"GET / HTTP/1.1\r\norigin:\t https://app.example \r\n\r\n", "https://app.example"},
      // Cut short by the header limit: it may be a longer origin.
      {"Host: x\r\nOrigin: https://app.example", ""},
      {"Origin: https://a.example\r\nOrigin: https://b.example\r\n", ""},
      // After the header's end comes a body.
      {"Host: x\r\n\r\nOrigin: https://app.example\r\n", ""},
      {"Origin: https://app.example\n\r\n", ""},
      {"Origin: https://app\x7F.example\r\n", ""},
      {"X-Origin: https://app.example\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unparsed);
    EXPECT_EQ(raw_origin(c.unparsed), c.origin);
  }
}

TEST(Allow, NamesAListedOriginOnceHoweverOftenApplied) {
  const std::vector<std::string> listed{"https://app.example"};
  Response response;
  response.set_header("Vary", "Accept-Language");
  allow("https://app.example", response, listed);
  allow("https://app.example", response, listed);
  EXPECT_EQ(*response.find_header("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(*response.find_header("Vary"), "Accept-Language, Origin");
  EXPECT_EQ(response.headers.size(), 3u);

  Response other;
  allow("https://other.example", other, listed);
  EXPECT_EQ(other.find_header("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(*other.find_header("Vary"), "Origin");
}

}  // namespace
}  // namespace velmo::http::cors

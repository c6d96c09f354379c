// The form in which a listed origin is held, reading the Origin from the raw
// bytes of a header that could not be parsed whole, and naming it on an answer.
#include "host/http/cors.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace velmo::http::cors {
namespace {

// A browser writes an IPv6 host in one form: lower-case hexadecimal pieces
// without leading zeros, the first longest run of two or more zero pieces as
// "::", never a dotted IPv4 tail. A listed origin is held in that form, so
// the Origin a browser sends names it.
TEST(CanonicalOrigin, AnIPv6HostIsHeldAsABrowserSendsIt) {
  const struct {
    const char* setting;
    const char* sent;
  } cases[] = {
      {"http://[::ffff:7f00:1]:8080", "http://[::ffff:7f00:1]:8080"},
      {"http://[::102:304]:8080", "http://[::102:304]:8080"},
      {"http://[::FFFF:127.0.0.1]", "http://[::ffff:7f00:1]"},
      {"http://[::1.2.3.4]", "http://[::102:304]"},
      {"http://[64:ff9b::192.0.2.33]", "http://[64:ff9b::c000:221]"},
      {"http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:102:304]"},
      {"http://[2001:DB8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]"},
      {"http://[2001:db8:0:1:1:1:1:1]", "http://[2001:db8:0:1:1:1:1:1]"},
      {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]"},
      {"http://[1:0:0:0:2:0:0:3]", "http://[1::2:0:0:3]"},
      {"http://[1:2:3:4:5:6:7::]", "http://[1:2:3:4:5:6:7:0]"},
      {"http://[::2:3:4:5:6:7:8]", "http://[0:2:3:4:5:6:7:8]"},
      {"http://[1:2:3:4:5:6::]", "http://[1:2:3:4:5:6::]"},
      {"http://[0001:0A0B:00C0::0]", "http://[1:a0b:c0::]"},
      {"http://[0:0:0:0:0:0:0:1]:80", "http://[::1]"},
      {"https://[::1]:443", "https://[::1]"},
      {"http://[::]", "http://[::]"},
      {"http://[0:0:0:0:0:0:0:0]:8080", "http://[::]:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::vector<std::string> listed{canonical_origin(c.setting)};
    EXPECT_EQ(listed.front(), c.sent);
    EXPECT_EQ(canonical_origin(c.sent), c.sent);
    Response response;
    allow(c.sent, response, listed);
    const std::string* allowed = response.find_header("Access-Control-Allow-Origin");
    EXPECT_EQ(allowed ? *allowed : "", c.sent);
  }
}

// Each refused literal differs from an accepted one only in what makes it no
// IPv6 address.
TEST(CanonicalOrigin, AnIPv6HostThatIsNoAddressIsRefusedWithTheReason) {
  const struct {
    const char* accepted;
    const char* refused;
  } cases[] = {
      {"http://[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8:9]"},
      {"http://[1::3:4:5:6:7:8]", "http://[1::2:3:4:5:6:7:8]"},
      {"http://[1234::]", "http://[12345::]"},
      {"http://[1::2]", "http://[1::2::3]"},
      {"http://[1::2]", "http://[1:::2]"},
      {"http://[::1]", "http://[:1]"},
      {"http://[1::]", "http://[1:]"},
      {"http://[::f]", "http://[::g]"},
      {"http://[::1.2.3.4]", "http://[::1.2.3.04]"},
      {"http://[::1.2.3.4]", "http://[::1.2.3.256]"},
      {"http://[::1.2.3.4]", "http://[::1.2.3]"},
      {"http://[::1.2.3.4]", "http://[::1.2.3.4.5]"},
      {"http://[::1.2.3.4]", "http://[::1.2.3.4:5]"},
      {"http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:7:1.2.3.4]"},
      {"http://[fe80::1]", "http://[fe80::1%25eth0]"},
      {"http://[::1]", "http://[]"},
      {"http://[::1]:8080", "http://[::1:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    EXPECT_NO_THROW(canonical_origin(c.accepted));
    try {
      canonical_origin(c.refused);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_NE(std::string(e.what()).find("the IPv6 address is not valid"), std::string::npos)
          << e.what();
    }
  }
}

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

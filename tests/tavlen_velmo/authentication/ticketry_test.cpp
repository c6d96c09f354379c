// The CAS client: its addresses, and ticket validation against a small CAS
// server of the test's own (tests/support/stub_server) over real sockets.
#include "tavlen_velmo/authentication/ticketry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/log.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/stub_server.hpp"

namespace {

using tavlen_velmo::authentication::Ticketry;
using velmo::Json;
using velmo::testing::reply;
using velmo::testing::StubAnswer;
using velmo::testing::StubRequest;
using velmo::testing::StubServer;

// The Ticketry's logger; logged() keeps only records from it, so output from other loggers in the
// same capture never changes the counts the tests check.
constexpr const char* kLogger = "tavlen_velmo.authentication.ticketry";

// Wraps `inside` in a serviceResponse and authenticationSuccess pair whose cas prefix is bound to
// the CAS namespace, the shape the parser searches for.
std::string success_answer(const std::string& inside) {
  return "<cas:serviceResponse xmlns:cas='http://www.yale.edu/tp/cas'>"
         "<cas:authenticationSuccess>" +
         inside + "</cas:authenticationSuccess></cas:serviceResponse>";
}

// Reduces a capture to this logger's (level, text) pairs in the order they were written, so tests
// can check counts, levels and message prefixes.
std::vector<std::pair<spdlog::level::level_enum, std::string>> logged(
    const velmo::LogCapture& capture) {
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records;
  for (const auto& record : capture.records(kLogger))
    records.emplace_back(record.level, record.text);
  return records;
}

// Given address mapped to the stored service address. state=cas is appended with ? or &. A
// non-empty state already present stops the append, and that address also loses its trailing
// slash. An encoded %73tate is not read as state. An empty or valueless state still gets the
// append. A fragment moves after the new query, "#/" becoming a bare "#".
TEST(TicketryAddresses, ServiceAddressGetsTheCasState) {
  const std::map<std::string, std::string> cases = {
      {"https://app/cb", "https://app/cb?state=cas"},
      {"https://app/cb/", "https://app/cb/?state=cas"},
      {"https://app/cb?lang=en", "https://app/cb?lang=en&state=cas"},
      {"https://app/cb?state=x/", "https://app/cb?state=x"},
      {"https://app/cb?%73tate=x", "https://app/cb?%73tate=x"},
      {"https://app/cb?state=", "https://app/cb?state=&state=cas"},
      {"https://app/cb?state", "https://app/cb?state&state=cas"},
      {"https://app/#/login", "https://app/?state=cas#/login"},
      {"https://app/#/login?state=x", "https://app/?state=cas#/login?state=x"},
      {"https://app/#/", "https://app/?state=cas#"},
      {"", "?state=cas"},
  };
  // Streaming `given` names the failing case, since the map loop would otherwise give no hint
  // which address broke.
  for (const auto& [given, kept] : cases) {
    EXPECT_EQ(Ticketry("https://idp/cas", given).service_url, kept) << given;
  }
  // Trailing slashes of the server address are stripped, here both of "//"; a null for either
  // argument throws TypeError.
  EXPECT_EQ(Ticketry("https://idp/cas//", "x").cas_server, "https://idp/cas");
  EXPECT_THROW(Ticketry(nullptr, "https://app/cb"), velmo::TypeError);
  EXPECT_THROW(Ticketry("https://idp/cas", nullptr), velmo::TypeError);
}

TEST(TicketryAddresses, AServiceAddressTheUrlParserRefusesFailsTheConstruction) {
  const struct {
    std::string service_url;
    bool accepted;
  } cases[] = {
      {"https://[::1]/cb", true},
      {"https://[app/cb", false},
      {"https://app]/cb", false},
  };
  // Only a well-formed bracketed IPv6 host is accepted; the unbalanced brackets must throw
  // InvalidValueError with exactly that message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service_url);
    if (c.accepted) {
      EXPECT_NO_THROW(Ticketry("https://idp/cas", c.service_url));
      continue;
    }
    // A try/catch instead of EXPECT_THROW lets the message be compared; ADD_FAILURE records a
    // construction that should have thrown but did not.
    try {
      Ticketry("https://idp/cas", c.service_url);
      ADD_FAILURE() << "built";
    } catch (const velmo::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid IPv6 URL");
    }
  }
  // A non-string service address is a TypeError, not the InvalidValueError of a bad URL.
  EXPECT_THROW(Ticketry("https://idp/cas", 3), velmo::TypeError);
}

TEST(TicketryAddresses, LoginAndLogoutAddresses) {
  const Ticketry cas("https://idp/cas", "https://app/cb");
  EXPECT_EQ(cas.get_login_url(nullptr),
            "https://idp/cas/login?service=https%3A%2F%2Fapp%2Fcb%3Fstate%3Dcas");
  EXPECT_EQ(cas.get_logout_url(nullptr), "https://idp/cas/logout?service=https%3A%2F%2Fapp%2Fcb");
  EXPECT_EQ(cas.get_logout_url(nullptr, ""), cas.get_logout_url(nullptr));
  EXPECT_EQ(cas.get_logout_url(nullptr, "https://app/home/?x=1#y"),
            "https://idp/cas/logout?service=https%3A%2F%2Fapp%2Fhome");

  // With an empty server address both addresses are relative, starting at "/login" and "/logout".
  const Ticketry no_server("", "https://app/cb");
  EXPECT_EQ(no_server.get_login_url(nullptr).rfind("/login?service=", 0), 0u);
  EXPECT_EQ(no_server.get_logout_url(nullptr).rfind("/logout?service=", 0), 0u);
}

// A null record means the parser must find no user. Whitespace inside user is kept and an empty
// user yields a null username. Attributes are keyed by local name in any namespace, and a repeated
// name keeps its first position with the later value.
TEST(TicketryAnswers, ReadsTheUserAndAttributesWhateverThePrefix) {
  const Ticketry cas("https://idp/cas", "https://app/cb");
  const struct {
    std::string name;
    std::string xml;
    Json record;  // null: no user
  } cases[] = {
      {"user alone", success_answer("<cas:user>alice</cas:user>"), {{"username", "alice"}}},
      {"blanks kept", success_answer("<cas:user> alice\n</cas:user>"), {{"username", " alice\n"}}},
      {"empty user", success_answer("<cas:user/>"), {{"username", nullptr}}},
      {"no attribute children",
       success_answer("<cas:user>alice</cas:user><cas:attributes/>"),
       {{"username", "alice"}, {"attributes", Json::object()}}},
      {"attributes in any namespace, a repeated name keeps its place with the later value",
       success_answer("<cas:user>alice</cas:user><cas:attributes xmlns:x='urn:x'>"
                      "<cas:mail>a@x</cas:mail><x:name>Alice</x:name><plain/>"
                      "<x:mail>b@x</x:mail></cas:attributes>"),
       {{"username", "alice"},
        {"attributes", {{"mail", "b@x"}, {"name", "Alice"}, {"plain", nullptr}}}}},
      {"default namespace and a deeper success",
       "<r xmlns='http://www.yale.edu/tp/cas'><w><authenticationSuccess>"
       "<user>bob</user></authenticationSuccess></w></r>",
       {{"username", "bob"}}},
      {"other prefix, entities and CDATA",
       "<c:serviceResponse xmlns:c='http://www.yale.edu/tp/cas'><c:authenticationSuccess>"
       "<c:user>a&amp;b&#x41;&#66;<![CDATA[<c>]]></c:user></c:authenticationSuccess>"
       "</c:serviceResponse>",
       {{"username", "a&bAB<c>"}}},
      {"failure answer",
       "<cas:serviceResponse xmlns:cas='http://www.yale.edu/tp/cas'>"
       "<cas:authenticationFailure code='INVALID_TICKET'>no</cas:authenticationFailure>"
       "</cas:serviceResponse>",
       nullptr},
      {"success without user", success_answer("<cas:attributes/>"), nullptr},
      {"success in another namespace",
       "<r xmlns:cas='urn:other'><cas:authenticationSuccess><cas:user>eve</cas:user>"
       "</cas:authenticationSuccess></r>",
       nullptr},
      {"elements without the CAS namespace",
       "<serviceResponse><authenticationSuccess><user>x</user></authenticationSuccess>"
       "</serviceResponse>",
       nullptr},
      {"XML declaration, byte-order mark and comments",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?><!-- CAS 2.0 -->" +
           success_answer("<!-- who --><cas:user>alice</cas:user>"),
       {{"username", "alice"}}},
      {"declared ISO-8859-1, read by it",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
           success_answer("<cas:user>j\xF6rg</cas:user>"),
       {{"username", "j\u00f6rg"}}},
      {"characters named by references that XML allows",
       success_answer("<cas:user>a&#9;&#xA;&#x10FFFF;&#xE000;</cas:user>"),
       {{"username", "a\t\n\U0010FFFF\uE000"}}},
      {"the root itself is not looked at",
       "<cas:authenticationSuccess xmlns:cas='http://www.yale.edu/tp/cas'>"
       "<cas:user>eve</cas:user></cas:authenticationSuccess>",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The underscore member is called directly so parsing is tested without a server.
    const auto record = cas._parse_cas_response(c.xml);
    if (c.record.is_null()) {
      // The streamed dereference runs only when the expectation fails, which is exactly when a
      // record exists.
      EXPECT_FALSE(record.has_value()) << record->dump();
    } else {
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->dump(), c.record.dump());
    }
  }
}

// Every input here must throw InvalidValueError and log exactly one error record starting with the
// parse-error prefix and containing the reason.
TEST(TicketryAnswers, RefusesMalformedXmlAndDocumentTypes) {
  const Ticketry cas("https://idp/cas", "https://app/cb");
  // Three levels of entities each multiplying by ten; the parser refuses any document type
  // declaration, so neither this nor the external file entity below is expanded.
  const std::string laughs =
      "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'>"
      "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'><!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]>" +
      success_answer("<cas:user>&c;</cas:user>");
  const std::string external = "<!DOCTYPE r [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>" +
                               success_answer("<cas:user>&x;</cas:user>");
  // The character references name NUL, a control, the noncharacter FFFE, a surrogate, a value past
  // 10FFFF, an overflowing decimal and NUL inside an attribute. The raw \xF6 without a declaration
  // is invalid UTF-8, unlike the ISO-8859-1 case above.
  const std::pair<std::string, std::string> cases[] = {
      {"", "malformed XML"},
      {"not xml", "malformed XML"},
      {success_answer("<cas:user>alice</cas:usr>"), "malformed XML"},
      {success_answer("<cas:user>alice</cas:user>") + "<second/>", "junk after the document"},
      {success_answer("<cas:user>alice</cas:user>") + "junk", "text outside the document"},
      {"<cas:serviceResponse><cas:authenticationSuccess><cas:user>alice</cas:user>"
       "</cas:authenticationSuccess></cas:serviceResponse>",
       "unbound prefix"},
      {success_answer("<cas:user>&nbsp;alice</cas:user>"), "undefined entity"},
      {success_answer("<cas:user>alice & bob</cas:user>"), "undefined entity"},
      {success_answer("<cas:user x='1' x='2'>alice</cas:user>"), "duplicate attribute"},
      {success_answer("<cas:user>admin&#0;evil</cas:user>"), "character reference"},
      {success_answer("<cas:user>admin&#x1;evil</cas:user>"), "character reference"},
      {success_answer("<cas:user>a&#xFFFE;</cas:user>"), "character reference"},
      {success_answer("<cas:user>a&#xD800;</cas:user>"), "character reference"},
      {success_answer("<cas:user>a&#x110000;</cas:user>"), "character reference"},
      {success_answer("<cas:user>a&#99999999999999999999;</cas:user>"), "character reference"},
      {success_answer("<cas:user x='&#0;'>a</cas:user>"), "character reference"},
      {"<?xml version='1.0' encoding='Shift_JIS'?>" + success_answer("<cas:user>a</cas:user>"),
       "encoding"},
      {success_answer("<cas:user>j\xF6rg</cas:user>"), "UTF-8"},
      {laughs, "document type declaration"},
      {external, "document type declaration"},
  };
  for (const auto& [xml, reason] : cases) {
    SCOPED_TRACE(xml);
    // A fresh capture per case keeps the expected single record from mixing with earlier cases.
    velmo::LogCapture capture;
    EXPECT_THROW(cas._parse_cas_response(xml), velmo::InvalidValueError);
    const auto records = logged(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, spdlog::level::err);
    EXPECT_EQ(records[0].second.rfind("解析CAS响应错误: ", 0), 0u) << records[0].second;
    EXPECT_NE(records[0].second.find(reason), std::string::npos) << records[0].second;
  }
}

// A CAS server whose answer depends on the ticket.
StubAnswer cas_server(const StubRequest& request) {
  // The ticket is matched at the start of the query with its trailing &, so "ST-ok" cannot also
  // match a longer ticket such as "ST-okay". Unknown tickets fall through to an INVALID_TICKET
  // failure answer.
  const std::string query = request.query();
  if (request.path() != "/cas/serviceValidate") return reply(404, "no such endpoint", "text/plain");
  if (query.find("ticket=ST-ok&") == 0) {
    return reply(200, success_answer("<cas:user>alice</cas:user>"), "text/xml");
  }
  // A success body under status 500, so the tests can show that the status alone decides the
  // result.
  if (query.find("ticket=ST-500&") == 0) {
    return reply(500, success_answer("<cas:user>alice</cas:user>"), "text/xml");
  }
  if (query.find("ticket=ST-bad&") == 0) return reply(200, "<oops", "text/xml");
  // A second proxyGrantingTicket sits in a comment after the document. The parser accepts trailing
  // comments, and the test below expects "PGTIOU" nowhere in the log, so masking reaches that copy
  // too.
  if (query.find("ticket=ST-pgt&") == 0) {
    return reply(200,
                 success_answer("<cas:user>alice</cas:user><cas:proxyGrantingTicket>"
                                "PGTIOU-84678-8a9d2sfa23casd</cas:proxyGrantingTicket>") +
                     "<!-- <cas:proxyGrantingTicket>PGTIOU-in-a-comment"
                     "</cas:proxyGrantingTicket> -->",
                 "text/xml");
  }
  return reply(200,
               "<cas:serviceResponse xmlns:cas='http://www.yale.edu/tp/cas'>"
               "<cas:authenticationFailure code='INVALID_TICKET'/></cas:serviceResponse>",
               "text/xml");
}

TEST(TicketryValidation, RedeemsTicketsWithTheEncodedServiceAddress) {
  StubServer server(cas_server);
  // The trailing slash of "/cas/" is dropped, giving the /cas/serviceValidate path seen in the
  // first request.
  const Ticketry cas(server.url("/cas/"), "https://app/cb");
  velmo::LogCapture capture;

  EXPECT_EQ(velmo::testing::run(cas.validate_ticket("ST-ok", nullptr)),
            (Json{{"username", "alice"}}));
  // The ticket is percent-encoded, space as +, so its & and # add no parameters; the stub then
  // answers the INVALID_TICKET failure, read as no user.
  EXPECT_EQ(velmo::testing::run(cas.validate_ticket("ST-1&service=evil#x y", nullptr)),
            std::nullopt);
  // Status 500 gives no user even though the body is a success.
  EXPECT_EQ(velmo::testing::run(cas.validate_ticket("ST-500", nullptr)), std::nullopt);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target,
            "/cas/serviceValidate?ticket=ST-ok&service=https%3A%2F%2Fapp%2Fcb%3Fstate%3Dcas");
  EXPECT_EQ(requests[1].query(),
            "ticket=ST-1%26service%3Devil%23x+y&service=https%3A%2F%2Fapp%2Fcb%3Fstate%3Dcas");
  const auto records = logged(capture);
  // Each answer, including the failure and the 500, logs one info record with its raw body, and
  // none logs an error.
  ASSERT_EQ(records.size(), 3u);  // one info per answer, no error
  for (const auto& [level, text] : records) {
    EXPECT_EQ(level, spdlog::level::info);
    EXPECT_EQ(text.rfind("CAS验证响应: <cas:serviceResponse", 0), 0u) << text;
  }
}

TEST(TicketryValidation, TheProxyGrantingTicketIouIsMaskedInTheLoggedAnswer) {
  StubServer server(cas_server);
  const Ticketry cas(server.url("/cas"), "https://app/cb");
  velmo::LogCapture capture;
  // The returned record holds only the user; the proxy-granting ticket is not part of it.
  EXPECT_EQ(velmo::testing::run(cas.validate_ticket("ST-pgt", nullptr)),
            (Json{{"username", "alice"}}));
  const auto records = logged(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second.rfind("CAS验证响应: <cas:serviceResponse", 0), 0u);
  EXPECT_EQ(records[0].second.find("PGTIOU"), std::string::npos) << records[0].second;
  EXPECT_NE(records[0].second.find("<cas:proxyGrantingTicket>******</cas:proxyGrantingTicket>"),
            std::string::npos)
      << records[0].second;
}

TEST(TicketryValidation, TheQueryFollowsServiceValidateWhateverTheServerAddressHolds) {
  StubServer server(cas_server);
  // The server address is joined as text, so its query lands before /serviceValidate; the stub
  // sees path /cas, answers 404, and validation yields no user.
  const Ticketry cas(server.url("/cas?tenant=1"), "https://app/cb");
  EXPECT_EQ(velmo::testing::run(cas.validate_ticket("ST-ok", nullptr)), std::nullopt);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].target,
      "/cas?tenant=1/serviceValidate?ticket=ST-ok&service=https%3A%2F%2Fapp%2Fcb%3Fstate%3Dcas");
}

TEST(TicketryValidation, FailuresAreLoggedAndPassedOn) {
  StubServer server(cas_server);
  {
    velmo::LogCapture capture;
    const Ticketry cas(server.url("/cas"), "https://app/cb");
    // A malformed answer logs three records in order, the raw answer, the parse error and the
    // validation failure, and the InvalidValueError is passed on.
    EXPECT_THROW(velmo::testing::run(cas.validate_ticket("ST-bad", nullptr)),
                 velmo::InvalidValueError);
    const auto records = logged(capture);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].second, "CAS验证响应: <oops");
    EXPECT_EQ(records[1].second.rfind("解析CAS响应错误: ", 0), 0u);
    EXPECT_EQ(records[2].second.rfind("CAS验证失败: ", 0), 0u);
  }
  velmo::LogCapture capture;
  // An unreachable server passes on HttpTransportError and logs only the failure, with no answer
  // record.
  const Ticketry unreachable(velmo::testing::closed_port_url(), "https://app/cb");
  EXPECT_THROW(velmo::testing::run(unreachable.validate_ticket("ST-ok", nullptr)),
               velmo::HttpTransportError);
  const auto records = logged(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, spdlog::level::err);
  EXPECT_EQ(records[0].second.rfind("CAS验证失败: ", 0), 0u);
}

TEST(TicketryValidation, ValidateCasChecksTheServerAddress) {
  StubServer server(cas_server);
  // A reachable server gives true; an unreachable one turns the transport failure into
  // InvalidValueError carrying the server-address prefix.
  EXPECT_TRUE(velmo::testing::run(Ticketry(server.url("/cas"), "x").validate_cas(nullptr)));
  const Ticketry unreachable(velmo::testing::closed_port_url(), "x");
  try {
    velmo::testing::run(unreachable.validate_cas(nullptr));
    ADD_FAILURE() << "no error";
  } catch (const velmo::InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("CAS 服务器地址验证失败: ", 0), 0u) << e.what();
  }
}

}  // namespace

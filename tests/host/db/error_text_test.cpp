// Database failures logged and printed without the values bound to the failed
// statement, on both dialects: a request whose insert fails is answered 500
// and its log line says what failed but holds no secret.
#include "host/db/error_text.hpp"

#include <exception>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/db/session.hpp"
#include "host/errors.hpp"
#include "host/http/application.hpp"
#include "host/log.hpp"
#include "tests/host/support/db_fixture.hpp"
#include "tests/support/coro.hpp"

namespace velmo::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "-----BEGIN PRIVATE KEY-----MIIEvQ-top-secret";

class ErrorTextTest : public velmo::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Session session(engine());
    session.sql() << "CREATE TABLE vault (name TEXT NOT NULL, secret TEXT NOT NULL)";
  }

  // The row is refused for its missing name; PostgreSQL quotes the whole row
  // back, SOCI appends every bound value.
  static void insert_secret(Session& session) {
    std::string name;
    soci::indicator no_name = soci::i_null;
    const std::string secret = kSecret;
    session.sql() << "INSERT INTO vault (name, secret) VALUES (:name, :secret)",
        soci::use(name, no_name), soci::use(secret);
  }
};

TEST_P(ErrorTextTest, AFailedInsertIsLoggedWithoutItsBoundValues) {
  http::Application app;
  app.router.post("/vault", "store",
                  [](http::Request& request) -> boost::asio::awaitable<http::Response> {
                    insert_secret(request.session());
                    co_return http::json_response(Json::object());
                  });
  LogCapture capture;
  http::Request request("POST", "/vault", {}, "");
  const http::Response response = velmo::testing::run(app.handle(request));
  EXPECT_EQ(response.status, 500);

  const auto records = capture.records("velmo.http");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].text, HasSubstr("POST /vault failed: "));
  EXPECT_THAT(records[0].text,
              HasSubstr(GetParam() == Dialect::kSqlite ? "NOT NULL" : "null value"));
  EXPECT_THAT(records[0].text, Not(HasSubstr("top-secret")));
}

TEST_P(ErrorTextTest, NestedCausesAreDescribedWithoutTheirBoundValues) {
  Session session(engine());
  try {
    try {
      insert_secret(session);
    } catch (const soci::soci_error& e) {
      ASSERT_THAT(e.what(), HasSubstr("top-secret")) << "the library no longer leaks: simplify";
      std::throw_with_nested(RuntimeError("cannot store the key"));
    }
    FAIL() << "the insert was accepted";
  } catch (const std::exception& e) {
    const std::string text = describe_error(e);
    EXPECT_THAT(text, HasSubstr("cannot store the key (caused by: "));
    EXPECT_THAT(text, Not(HasSubstr("top-secret")));
    EXPECT_THAT(text, Not(HasSubstr("\n")));
  }
}

VELMO_INSTANTIATE_DIALECTS(ErrorTextTest);

}  // namespace
}  // namespace velmo::db

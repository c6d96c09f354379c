// What a slow or hung provider can hold of velmo-host: at most the cap of
// exchanges in flight to its address; beyond it requests wait a little for a
// slot, so that a burst against a healthy provider is served, and a bounded
// number of them, after which they are refused. The discovery document is not
// fetched again for every login address, and a stop does not wait for
// exchanges past its grace: the requests it cuts off are answered, also those
// that wait on another request's exchange.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/outgoing.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/support/token_signer.hpp"
#include "tests/tavlen_velmo/authentication/sso_host.hpp"

namespace velmo::testing {
namespace {

constexpr int kOidc = 2;
constexpr std::size_t kCap = 3;
constexpr const char* kBusy =
    "\"The identity provider is answering too many requests already, please try again later\"";
constexpr const char* kStopping =
    "\"The server is stopping and ended the exchange with the identity provider, please log in "
    "again in a moment\"";

class HungProvider : public SsoHostTest {
 protected:
  void SetUp() override {
    SsoHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host_.reset();
    HostProcess::Options options;
    options.database_url = database_->url();
    options.environment["VELMO_MAX_EXCHANGES_PER_PROVIDER"] = std::to_string(kCap);
    options.environment["VELMO_STOP_GRACE_SECONDS"] = "1";
    host_ = std::make_unique<HostProcess>(options);
  }

  void TearDown() override {
    // The exchanges still held end with the provider, before the waiting
    // callers are joined.
    provider_.reset();
    join_waiting();
    SsoHostTest::TearDown();
  }

  Json settings(const std::string& metadata_path) const {
    return {{"metadata_url", provider_->url(metadata_path)}, {"client_id", "velmo-own"}};
  }

  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : provider_->requests()) n += request.path() == path ? 1 : 0;
    return n;
  }

  // Makes the request on a thread of its own, which may wait as long as the
  // host keeps it; its answer, or none when the connection closed without
  // one, is among answers() once join_waiting() has returned.
  void start_waiting(const std::string& path, std::vector<std::string> headers = {}) {
    headers.push_back("Accept-Language: en");
    waiting_.emplace_back([this, path, headers] {
      std::optional<HttpResult> answer;
      try {
        answer = call("GET", path, nullptr, headers);
      } catch (const std::exception&) {
      }
      const std::lock_guard lock(answers_mutex_);
      answers_.push_back(std::move(answer));
    });
  }

  // Starts `count` OpenID Connect logins and sends their returns, each
  // waiting on a thread of its own for its answer.
  void start_oidc_returns(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto address = call("GET", "/login/2");
      ASSERT_EQ(address.status, 200) << address.body;
      const std::string state = query_parameter(body_of(address).at("url"), "state");
      start_waiting("/callback/oidc?code=a-code&state=" + state, {login_cookie_of(address)});
    }
  }

  // After a stop: each of the `count` waiting requests was answered that the
  // host is stopping.
  void expect_each_answered_stopping(std::size_t count) {
    join_waiting();
    ASSERT_EQ(answers().size(), count);
    for (const auto& answer : answers()) {
      ASSERT_TRUE(answer.has_value()) << "the connection closed without an answer";
      EXPECT_EQ(answer->status, 503) << answer->body;
      EXPECT_EQ(detail_of(*answer), kStopping);
    }
  }

  void join_waiting() {
    for (auto& waiting : waiting_) waiting.join();
    waiting_.clear();
  }

  const std::vector<std::optional<HttpResult>>& answers() const { return answers_; }

  // Waits until the provider has seen `count` requests for `path`.
  void await_requests(const std::string& path, std::size_t count) {
    for (int i = 0; i < 3000 && requests_for(path) < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(requests_for(path), count);
  }

  // How often the host's log says `text`.
  std::size_t logged(const std::string& text) const {
    const std::string log = host_->output();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // The ID token that /rotating/token answers.
  void answer_id_token(std::string id_token) {
    const std::lock_guard lock(id_token_mutex_);
    id_token_ = std::move(id_token);
  }

  // The answers of a provider whose key set answers once, to be kept, and
  // then hangs; none for the paths of other providers.
  std::optional<StubAnswer> rotating_answer(const std::string& path) {
    if (path == "/rotating/meta") {
      return reply(200, Json{{"issuer", "https://idp.example"},
                             {"authorization_endpoint", provider_->url("/authorize")},
                             {"token_endpoint", provider_->url("/rotating/token")},
                             {"jwks_uri", provider_->url("/rotating/jwks")}}
                            .dump());
    }
    if (path == "/rotating/jwks") {
      if (requests_for(path) > 1) return silence();
      StubAnswer keys = reply(200, Json{{"keys", {Signer("published").jwk()}}}.dump());
      keys.headers.emplace_back("Cache-Control", "max-age=300");
      return keys;
    }
    if (path == "/rotating/token") {
      const std::lock_guard lock(id_token_mutex_);
      return reply(200, Json{{"access_token", "an-access-token"}, {"id_token", id_token_}}.dump());
    }
    return std::nullopt;
  }

  std::mutex id_token_mutex_;
  std::string id_token_;
  std::unique_ptr<StubServer> provider_ =
      std::make_unique<StubServer>([this](const StubRequest& request) {
        const std::string path = request.path();
        if (path == "/hung/meta" || path == "/token") return silence();
        if (auto rotating = rotating_answer(path)) return *rotating;
        const Json document = {{"issuer", "https://idp.example"},
                               {"authorization_endpoint", provider_->url("/authorize")},
                               {"token_endpoint", provider_->url("/token")}};
        StubAnswer answer = reply(200, document.dump());
        if (path == "/uncached/meta" || path == "/slow/meta") {
          answer.headers.emplace_back("Cache-Control", "no-store");
        }
        if (path == "/huge/meta") {
          answer.headers.emplace_back("Cache-Control", "max-age=10000000000");
        }
        // Healthy, but not instant: this server answers one request at a time.
        if (path == "/slow/meta") std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return answer;
      });

 private:
  std::vector<std::thread> waiting_;
  std::mutex answers_mutex_;
  std::vector<std::optional<HttpResult>> answers_;
};

TEST_P(HungProvider, ABurstBeyondTheCapAgainstAHealthyProviderIsServed) {
  configure(kOidc, settings("/slow/meta"));
  constexpr std::size_t kBurst = 4 * kCap;
  for (std::size_t i = 0; i < kBurst; ++i) start_waiting("/login/2");
  join_waiting();
  ASSERT_EQ(answers().size(), kBurst);
  for (const auto& answer : answers()) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
  EXPECT_EQ(requests_for("/slow/meta"), kBurst);
}

TEST_P(HungProvider, AHungProviderHoldsTheCapAndABoundedNumberOfWaitingRequests) {
  configure(kOidc, settings("/hung/meta"));
  for (std::size_t i = 0; i < kCap; ++i) start_waiting("/login/2");
  await_requests("/hung/meta", kCap);
  const std::size_t waiters = velmo::outgoing::kWaitersPerSlot * kCap;
  for (std::size_t i = 0; i < waiters; ++i) start_waiting("/login/2");

  // The health and administrator routes answer meanwhile.
  EXPECT_EQ(http_request("GET", host_->url("/api/v1/health")).status, 200);
  EXPECT_EQ(as_admin("GET", "/config/2").status, 200);
  // One request more than may wait is refused without waiting.
  for (int i = 0; i < 3000 && logged("as many requests wait already") == 0; ++i) {
    const auto beyond = call("GET", "/login/2", nullptr, {"Accept-Language: en"});
    EXPECT_EQ(beyond.status, 503) << beyond.body;
    EXPECT_EQ(detail_of(beyond), kBusy);
  }
  EXPECT_GE(logged("as many requests wait already"), 1u);

  // Those that waited are refused when their wait ends, and never reached
  // the provider.
  for (int i = 0; i < 3000 && logged("for as long as a request waits") < waiters; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(logged("for as long as a request waits"), waiters);
  EXPECT_EQ(requests_for("/hung/meta"), kCap);
}

TEST_P(HungProvider, TheDiscoveryDocumentIsKeptUnlessItsAnswerForbidsIt) {
  // However long an answer allows, an hour is the most; a time beyond any
  // clock's range is kept that hour too.
  for (const auto& [path, fetches] :
       {std::pair{"/meta", 1u}, std::pair{"/uncached/meta", 4u}, std::pair{"/huge/meta", 1u}}) {
    SCOPED_TRACE(path);
    configure(kOidc, settings(path));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(call("GET", "/login/2").status, 200);
    EXPECT_EQ(requests_for(path), fetches);
  }
}

TEST_P(HungProvider, AStopAnswersTheRequestsWhoseExchangesItEnds) {
  configure(kOidc, settings("/meta"));
  constexpr std::size_t kLogins = kCap;
  ASSERT_NO_FATAL_FAILURE(start_oidc_returns(kLogins));
  await_requests("/token", kCap);
  // The token exchanges would wait 30 s for their time-out; the grace is 1 s.
  EXPECT_TRUE(host_->stop_within(std::chrono::seconds(15)));
  expect_each_answered_stopping(kLogins);
}

TEST_P(HungProvider, AStopAnswersTheLoginsThatWaitOnAKeySetFetch) {
  configure(kOidc, settings("/rotating/meta"));
  const Json claims = {{"iss", "https://idp.example"}, {"aud", "velmo-own"}, {"sub", "ann"}};
  // A login that the host refuses (its signature is made up) leaves the key
  // set kept.
  answer_id_token(Signer::signing_input({{"alg", "RS256"}, {"kid", "published"}}, claims) +
                  ".c2ln");
  const auto first = call("GET", "/login/2");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto refused =
      call("GET",
           "/callback/oidc?code=a-code&state=" + query_parameter(body_of(first).at("url"), "state"),
           nullptr, {login_cookie_of(first)});
  EXPECT_EQ(refused.status, 502) << refused.body;
  ASSERT_EQ(requests_for("/rotating/jwks"), 1u);

  // Then the provider signs with a key that the kept set lacks, and its key
  // set hangs: the first check fetches it again, the others wait on that.
  answer_id_token(Signer::signing_input({{"alg", "RS256"}, {"kid", "rotated"}}, claims) + ".c2ln");
  constexpr std::size_t kLogins = 2 * kCap;
  ASSERT_NO_FATAL_FAILURE(start_oidc_returns(kLogins));
  await_requests("/rotating/token", 1 + kLogins);
  await_requests("/rotating/jwks", 2);
  EXPECT_TRUE(host_->stop_within(std::chrono::seconds(15)));
  expect_each_answered_stopping(kLogins);
  EXPECT_EQ(requests_for("/rotating/jwks"), 2u);
}

VELMO_INSTANTIATE_DIALECTS(HungProvider);

}  // namespace
}  // namespace velmo::testing

// What a provider that never answers can hold of velmo-host: at most the
// cap of exchanges in flight to its address, beyond which requests are
// refused at once; the discovery document is not fetched again for every
// login address; and a stop does not wait for exchanges past its grace.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/oidc_provider.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/tavlen_velmo/authentication/sso_host.hpp"

namespace velmo::testing {
namespace {

constexpr int kOidc = 2;
constexpr std::size_t kCap = 3;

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
    for (auto& waiting : waiting_) waiting.join();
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
  // host keeps it.
  void start_waiting(const std::string& path, std::vector<std::string> headers = {}) {
    waiting_.emplace_back([this, path, headers] {
      try {
        call("GET", path, nullptr, headers);
      } catch (const std::exception&) {
        // The host closed the connection: what a stop does.
      }
    });
  }

  // Waits until the provider has seen `count` requests for `path`.
  void await_requests(const std::string& path, std::size_t count) {
    for (int i = 0; i < 3000 && requests_for(path) < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(requests_for(path), count);
  }

  std::unique_ptr<StubServer> provider_ =
      std::make_unique<StubServer>([this](const StubRequest& request) {
        const std::string path = request.path();
        if (path == "/hung/meta" || path == "/token") return silence();
        const Json document = {{"issuer", "https://idp.example"},
                               {"authorization_endpoint", provider_->url("/authorize")},
                               {"token_endpoint", provider_->url("/token")}};
        StubAnswer answer = reply(200, document.dump());
        if (path == "/uncached/meta") answer.headers.emplace_back("Cache-Control", "no-store");
        return answer;
      });
  std::vector<std::thread> waiting_;
};

TEST_P(HungProvider, RequestsBeyondTheCapAreRefusedAtOnceAndTheHostStaysAnswering) {
  configure(kOidc, settings("/hung/meta"));
  for (std::size_t i = 0; i < kCap; ++i) start_waiting("/login/2");
  await_requests("/hung/meta", kCap);

  const auto beyond = call("GET", "/login/2", nullptr, {"Accept-Language: en"});
  EXPECT_EQ(beyond.status, 503) << beyond.body;
  EXPECT_EQ(detail_of(beyond),
            "\"The identity provider is answering too many requests already, please try again "
            "later\"");
  EXPECT_EQ(requests_for("/hung/meta"), kCap);
  EXPECT_EQ(http_request("GET", host_->url("/api/v1/health")).status, 200);
  EXPECT_EQ(as_admin("GET", "/config/2").status, 200);
}

TEST_P(HungProvider, TheDiscoveryDocumentIsKeptUnlessItsAnswerForbidsIt) {
  for (const auto& [path, fetches] : {std::pair{"/meta", 1u}, std::pair{"/uncached/meta", 4u}}) {
    SCOPED_TRACE(path);
    configure(kOidc, settings(path));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(call("GET", "/login/2").status, 200);
    EXPECT_EQ(requests_for(path), fetches);
  }
}

TEST_P(HungProvider, AStopEndsTheExchangesInFlightWhenItsGraceEnds) {
  configure(kOidc, settings("/meta"));
  for (std::size_t i = 0; i < kCap; ++i) {
    const auto address = call("GET", "/login/2");
    ASSERT_EQ(address.status, 200) << address.body;
    const std::string state = query_parameter(body_of(address).at("url"), "state");
    start_waiting("/callback/oidc?code=a-code&state=" + state, {login_cookie_of(address)});
  }
  await_requests("/token", kCap);
  // The token exchanges would wait 30 s for their time-out; the grace is 1 s.
  EXPECT_TRUE(host_->stop_within(std::chrono::seconds(15)));
}

VELMO_INSTANTIATE_DIALECTS(HungProvider);

}  // namespace
}  // namespace velmo::testing

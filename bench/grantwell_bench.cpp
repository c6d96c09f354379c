// One OAuth 2.0 login redemption, sso_login (the token request and the
// userinfo request), against the npm OpenID Connect provider of the tests,
// and its floor: the same two requests made with bare libcurl. Every
// iteration first logs in at the provider's pages for a fresh code; only the
// redemption is timed, after a few untimed logins. Reported per benchmark: the mean (Time), and the
// counters median_ms and p99_ms over the iterations.
//
//   scripts/test-services build/bench/grantwell_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "bench/latency_counters.hpp"
#include "host/json.hpp"
#include "tavlen_velmo/authentication/grantwell.hpp"
#include "tavlen_velmo/http/client.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/oidc_provider.hpp"

namespace {

using tavlen_velmo::authentication::Grantwell;
using velmo::Json;
using Clock = std::chrono::steady_clock;

constexpr int kLogins = 200;
constexpr int kWarmUpLogins = 20;  // untimed: the provider warms up first
const auto& kClient = velmo::testing::kOidcBasicClient;

Json settings(const std::string& issuer) {
  return {
      {"authorize_url", issuer + "/auth"},       {"token_url", issuer + "/token"},
      {"userinfo_url", issuer + "/me"},          {"redirect_url", velmo::testing::kOidcRedirectUri},
      {"default_scope", "openid profile email"}, {"client_id", kClient.client_id},
      {"client_secret", kClient.client_secret}};
}

// A state of the bench's own: the address then carries no PKCE challenge, and
// the code redeems without a verifier.
std::string fresh_code(Grantwell& client) {
  return velmo::testing::query_parameter(
      velmo::testing::log_in_at_provider(client.build_authorize_url(Json{{"state", "bench"}})),
      "code");
}

size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One exchange on its own handle, as the client makes it.
std::string bare_exchange(const std::string& url, const std::string* form, const char* userpwd,
                          const std::string& header) {
  const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::string body;
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, header.c_str()));
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (form != nullptr) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form->c_str());
  if (userpwd != nullptr) {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl.get(), CURLOPT_USERPWD, userpwd);
  }
  curl_easy_perform(curl.get());
  return body;
}

Json bare_login(const std::string& issuer, const std::string& code) {
  const std::string form =
      tavlen_velmo::http::urlencode({{"grant_type", "authorization_code"},
                                     {"code", code},
                                     {"redirect_uri", velmo::testing::kOidcRedirectUri}});
  const std::string userpwd = kClient.client_id + ":" + kClient.client_secret;
  const Json tokens = Json::parse(
      bare_exchange(issuer + "/token", &form, userpwd.c_str(), "Accept: application/json"));
  Json user = Json::parse(
      bare_exchange(issuer + "/me", nullptr, nullptr,
                    "Authorization: Bearer " + tokens.at("access_token").get<std::string>()));
  user["token_data"] = tokens;
  return user;
}

template <class Redeem>
void measure(benchmark::State& state, Redeem redeem) {
  const auto issuer = velmo::testing::oidc_issuer();
  if (!issuer) {
    state.SkipWithError("VELMO_TEST_OIDC_ISSUER is not set: run under scripts/test-services");
    return;
  }
  Grantwell client(settings(*issuer));
  for (int i = 0; i < kWarmUpLogins; ++i) redeem(client, *issuer, fresh_code(client));
  std::vector<double> samples_ms;
  for (auto _ : state) {
    const std::string code = fresh_code(client);
    const auto start = Clock::now();
    Json user = redeem(client, *issuer, code);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    benchmark::DoNotOptimize(user);
    if (!user.contains("token_data")) {
      state.SkipWithError("the login did not return a user record");
      return;
    }
    state.SetIterationTime(elapsed.count());
    samples_ms.push_back(elapsed.count() * 1000);
  }
  velmo::bench::report_latency(state, samples_ms);
}

void BM_SsoLogin(benchmark::State& state) {
  measure(state, [](Grantwell& client, const std::string&, const std::string& code) {
    return velmo::testing::run(client.sso_login(Json{{"code", code}}));
  });
}

void BM_BareCurlFloor(benchmark::State& state) {
  measure(state, [](Grantwell&, const std::string& issuer, const std::string& code) {
    return bare_login(issuer, code);
  });
}

BENCHMARK(BM_BareCurlFloor)->UseManualTime()->Iterations(kLogins)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SsoLogin)->UseManualTime()->Iterations(kLogins)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

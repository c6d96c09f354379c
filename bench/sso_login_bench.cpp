// Whole single sign-on logins through velmo-host's authentication API, beside
// the bare client calls of the same logins (the floor), in one run:
//   - LDAP: POST /ldap/login (account and password) against
//     Dirbind::authenticate_user on the same directory;
//   - OpenID Connect: GET /callback/oidc (state check, code redemption,
//     userinfo, mapping, host token) against Claimgate::get_tokens and
//     get_userinfo with a code of the same kind. The provider's login pages,
//     which make each code, run with the timer paused.
// Each case runs 200 logins of one already linked user; the report gives the
// median and the 99th percentile of one login.
//
// Needs the test services: scripts/test-services build/bench/sso_login_bench
// (slapd and the npm OpenID Connect provider); velmo-host runs on SQLite.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "tavlen_velmo/authentication/claimgate.hpp"
#include "tavlen_velmo/authentication/dirbind.hpp"
#include "tavlen_velmo/authentication/utils.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/services.hpp"

namespace {

using velmo::Json;
using velmo::testing::http_request;
using velmo::testing::HttpResult;

constexpr int kLogins = 200;
constexpr const char* kBase = "/api/v1/system/authentication";

Json ldap_settings(const velmo::testing::LdapService& ldap) {
  return {{"server_address", ldap.url},
          {"bind_dn", ldap.bind_dn},
          {"bind_pwd", ldap.bind_pwd},
          {"ou", ldap.base_dns},
          {"mapping", R"({"account": "uid", "name": "cn"})"}};
}

Json oidc_settings(const std::string& issuer) {
  return {{"metadata_url", velmo::testing::oidc_discovery_url(issuer)},
          {"client_id", velmo::testing::kOidcPostClient.client_id},
          {"client_secret", velmo::testing::kOidcPostClient.client_secret},
          {"redirect_uri", velmo::testing::kOidcRedirectUri},
          {"mapping", R"({"account": "sub"})"}};
}

// One velmo-host for the whole run, with LDAP and OpenID Connect enabled.
class Host {
 public:
  static Host& get() {
    static Host host;
    return host;
  }

  HttpResult call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    std::vector<std::string> headers;
    if (!body.is_null()) headers.push_back("Content-Type: application/json");
    return http_request(method, process_.url(kBase + path), body.is_null() ? "" : body.dump(),
                        headers);
  }

  const velmo::testing::LdapService& ldap() const { return ldap_; }
  const std::string& issuer() const { return issuer_; }

 private:
  Host()
      : ldap_(required(velmo::testing::ldap_service())),
        issuer_(required(velmo::testing::oidc_issuer())) {
    configure(3, ldap_settings(ldap_));
    configure(2, oidc_settings(issuer_));
  }

  static velmo::testing::HostProcess::Options quiet_host() {
    velmo::testing::HostProcess::Options options;
    options.environment["VELMO_LOG_LEVEL"] = "error";
    return options;
  }

  template <class T>
  static T required(const std::optional<T>& value) {
    if (!value) throw std::runtime_error("run under scripts/test-services: a service is missing");
    return *value;
  }

  void configure(int origin, const Json& config) {
    const auto saved =
        http_request("PUT", process_.url(std::string(kBase) + "/config/" + std::to_string(origin)),
                     Json{{"enable", true}, {"config", config}}.dump(),
                     {process_.admin_authorization(), "Content-Type: application/json"});
    if (saved.status != 200) throw std::runtime_error("configure: " + saved.body);
  }

  velmo::testing::LdapService ldap_;
  std::string issuer_;
  velmo::testing::HostProcess process_{quiet_host()};
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

void expect(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

void LdapLoginThroughTheHost(benchmark::State& state) {
  Host& host = Host::get();
  const Json credentials = {{"username", "alice"}, {"password", host.ldap().user_pwd}};
  for (auto _ : state) {
    const HttpResult login = host.call("POST", "/ldap/login", credentials);
    expect(login.status == 200, "ldap login: " + login.body);
  }
}

void LdapLoginBareClient(benchmark::State& state) {
  const Json settings = ldap_settings(Host::get().ldap());
  const std::string password = Host::get().ldap().user_pwd;
  for (auto _ : state) {
    const auto client = tavlen_velmo::authentication::get_ldap_instance(settings);
    benchmark::DoNotOptimize(client->authenticate_user("alice", password));
  }
}

// A fresh code and its state, from the provider's login pages (not timed).
std::pair<std::string, std::string> fresh_code(const std::string& authorization_url) {
  const std::string back = velmo::testing::log_in_at_provider(authorization_url, "grace");
  return {velmo::testing::query_parameter(back, "code"),
          velmo::testing::query_parameter(back, "state")};
}

void OidcRedemptionThroughTheHost(benchmark::State& state) {
  Host& host = Host::get();
  for (auto _ : state) {
    state.PauseTiming();
    const HttpResult address = host.call("GET", "/login/2");
    expect(address.status == 200, "login address: " + address.body);
    const auto [code, login_state] = fresh_code(Json::parse(address.body).at("url"));
    state.ResumeTiming();
    const HttpResult login =
        host.call("GET", "/callback/oidc?code=" + code + "&state=" + login_state);
    expect(login.status == 200, "oidc login: " + login.body);
  }
}

void OidcRedemptionBareClient(benchmark::State& state) {
  const Json settings = oidc_settings(Host::get().issuer());
  for (auto _ : state) {
    state.PauseTiming();
    const auto client = tavlen_velmo::authentication::get_oidc_instance(settings);
    Json no_params = Json::object();
    const std::string url = velmo::testing::run(client->get_authorization_url(no_params));
    const auto [code, login_state] = fresh_code(url);
    const auto login = tavlen_velmo::authentication::utils::consume_login(login_state);
    expect(login && login->code_verifier, "the login's state is not kept");
    // A fresh client for the timed part, as the host builds one per return.
    const auto timed = tavlen_velmo::authentication::get_oidc_instance(settings);
    state.ResumeTiming();
    Json params = {{"code", code}, {"code_verifier", *login->code_verifier}};
    const Json tokens = velmo::testing::run(timed->get_tokens(params));
    const std::string access_token = tokens.at("access_token");
    benchmark::DoNotOptimize(velmo::testing::run(timed->get_userinfo(access_token)));
  }
}

void register_login(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, fn)
      ->Iterations(1)
      ->Repetitions(kLogins)
      ->ReportAggregatesOnly(true)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return percentile(v, 0.0); });
}

}  // namespace

int main(int argc, char** argv) {
  // Before the first logger: the clients' info records are not what is measured.
  setenv("VELMO_LOG_LEVEL", "error", 0);
  benchmark::Initialize(&argc, argv);
  register_login("LdapLogin/BareClient", LdapLoginBareClient);
  register_login("LdapLogin/ThroughTheHost", LdapLoginThroughTheHost);
  register_login("OidcRedemption/BareClient", OidcRedemptionBareClient);
  register_login("OidcRedemption/ThroughTheHost", OidcRedemptionThroughTheHost);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

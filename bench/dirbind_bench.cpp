// LDAP logins against the directory of scripts/services/slapd:
//   scripts/test-services build/bench/dirbind_bench
// Each benchmark runs 500 single logins and reports their mean, median and p99.
//
// - LoginOnConnectedClient: authenticate_user on a client whose service
//   connection is open: one search and one password bind on its own connection.
// - RawSearchAndBind (its floor): the same on the bare library, over an open
//   service connection: one search, then one bind and unbind as the user.
// - LoginWithNewClient: what a login request costs: a new client, its service
//   connection (bind and server information read), the login, the close.
// - RawConnectSearchAndBind (its floor): a service bind, one search, one user
//   bind, both unbound, on the bare library.
#include <benchmark/benchmark.h>
#include <ldap.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/log.hpp"
#include "tavlen_velmo/authentication/dirbind.hpp"
#include "tests/support/services.hpp"

namespace {

using tavlen_velmo::authentication::Dirbind;

constexpr int kLogins = 500;

const std::optional<velmo::testing::LdapService>& directory() {
  static const auto service = velmo::testing::ldap_service();
  return service;
}

velmo::Json settings() {
  return {{"server_address", directory()->url},
          {"bind_dn", directory()->bind_dn},
          {"bind_pwd", directory()->bind_pwd},
          {"ou", directory()->base_dns}};
}

bool skip_without_directory(benchmark::State& state) {
  if (directory()) return false;
  state.SkipWithError("VELMO_TEST_LDAP_URL is not set: run under scripts/test-services");
  return true;
}

void quiet_logs() {
  velmo::get_logger("tavlen_velmo.authentication.dirbind")->set_level(spdlog::level::err);
}

double p99(const std::vector<double>& values) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  return sorted[static_cast<std::size_t>(0.99 * static_cast<double>(sorted.size() - 1))];
}

// A raw handle bound as `dn`, or null.
LDAP* raw_bind(const std::string& dn, const std::string& password) {
  LDAP* handle = nullptr;
  if (ldap_initialize(&handle, directory()->url.c_str()) != LDAP_SUCCESS) return nullptr;
  const int version = LDAP_VERSION3;
  ldap_set_option(handle, LDAP_OPT_PROTOCOL_VERSION, &version);
  berval credentials{password.size(), const_cast<char*>(password.data())};
  if (ldap_sasl_bind_s(handle, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                       nullptr) != LDAP_SUCCESS) {
    ldap_unbind_ext_s(handle, nullptr, nullptr);
    return nullptr;
  }
  return handle;
}

// One search for alice and one bind as her: the least a login needs.
bool raw_login(LDAP* service) {
  char all[] = "*";
  char* attributes[] = {all, nullptr};
  LDAPMessage* result = nullptr;
  const int code = ldap_search_ext_s(service, "ou=people,dc=velmo,dc=test", LDAP_SCOPE_SUBTREE,
                                     "(|(uid=alice)(cn=alice)(sAMAccountName=alice))", attributes,
                                     0, nullptr, nullptr, nullptr, 1, &result);
  LDAPMessage* entry = code == LDAP_SUCCESS ? ldap_first_entry(service, result) : nullptr;
  char* dn = entry != nullptr ? ldap_get_dn(service, entry) : nullptr;
  ldap_msgfree(result);
  if (dn == nullptr) return false;
  LDAP* user = raw_bind(dn, directory()->user_pwd);
  ldap_memfree(dn);
  if (user == nullptr) return false;
  ldap_unbind_ext_s(user, nullptr, nullptr);
  return true;
}

void BM_LoginOnConnectedClient(benchmark::State& state) {
  if (skip_without_directory(state)) return;
  quiet_logs();
  Dirbind client(settings());
  if (!client.connect()) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.authenticate_user("alice", directory()->user_pwd));
  }
}

void BM_RawSearchAndBind(benchmark::State& state) {
  if (skip_without_directory(state)) return;
  LDAP* service = raw_bind(directory()->bind_dn, directory()->bind_pwd);
  if (service == nullptr) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    if (!raw_login(service)) state.SkipWithError("login failed");
  }
  ldap_unbind_ext_s(service, nullptr, nullptr);
}

void BM_LoginWithNewClient(benchmark::State& state) {
  if (skip_without_directory(state)) return;
  quiet_logs();
  const velmo::Json config = settings();
  for (auto _ : state) {
    Dirbind client(config);
    benchmark::DoNotOptimize(client.authenticate_user("alice", directory()->user_pwd));
  }
}

void BM_RawConnectSearchAndBind(benchmark::State& state) {
  if (skip_without_directory(state)) return;
  for (auto _ : state) {
    LDAP* service = raw_bind(directory()->bind_dn, directory()->bind_pwd);
    if (service == nullptr || !raw_login(service)) state.SkipWithError("login failed");
    if (service != nullptr) ldap_unbind_ext_s(service, nullptr, nullptr);
  }
}

// One login per repetition, so that the aggregates are over single logins.
void per_login(benchmark::internal::Benchmark* benchmark) {
  benchmark->Iterations(1)
      ->Repetitions(kLogins)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("p99", p99)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
}

BENCHMARK(BM_LoginOnConnectedClient)->Apply(per_login);
BENCHMARK(BM_RawSearchAndBind)->Apply(per_login);
BENCHMARK(BM_LoginWithNewClient)->Apply(per_login);
BENCHMARK(BM_RawConnectSearchAndBind)->Apply(per_login);

}  // namespace

BENCHMARK_MAIN();

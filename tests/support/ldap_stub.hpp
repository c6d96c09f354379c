// A directory server of the tests' own on 127.0.0.1, for behaviours that the
// test directory (slapd) does not show on demand: one that accepts the TCP
// connection and never answers, and one that accepts every bind, the
// unauthenticated ones (a DN with an empty password) included, and answers
// every search with one entry. What it was sent is recorded.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velmo::testing {

struct StubBind {
  std::string dn;
  std::string password;
};

class LdapStub {
 public:
  enum class Mode {
    kSilent,      // reads whatever comes and never answers
    kAcceptsAll,  // every bind succeeds; every search finds `entry_dn`
    kBindsOnly,   // every bind succeeds; searches are never answered
  };

  explicit LdapStub(Mode mode, std::string entry_dn = "uid=stub,ou=people,dc=stub,dc=test");
  ~LdapStub();
  LdapStub(const LdapStub&) = delete;
  LdapStub& operator=(const LdapStub&) = delete;

  // "ldap://127.0.0.1:PORT".
  std::string url() const;
  // The connections accepted so far.
  int connections() const;
  // The bind requests received so far, in order.
  std::vector<StubBind> binds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::testing

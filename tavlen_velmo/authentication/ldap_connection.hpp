// A small layer over the OpenLDAP client library (libldap) for the LDAP
// client: a server descriptor, a connection that is opened and bound in one
// step, and the entries a search finds, as plain values.
//
// Every call is synchronous. Failures are thrown as velmo::LdapError or one of
// its two special kinds: velmo::LdapBindError when the server refuses the bind,
// velmo::LdapSocketOpenError when no connection to the server could be opened
// (unreachable server, failed name look-up, connect time-out). Error texts are
// the library's texts and the server's diagnostic message; they never contain
// a password.
//
// A connection is read-only: it offers bind, search and unbind and nothing
// else, so no add, delete, modify or rename request can be sent on it.
//
// Thread safety: an object is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ldap;

namespace tavlen_velmo::authentication {

// One directory entry: its distinguished name and its attributes with their
// values, in the order in which the server sent them.
struct LdapEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

class LdapConnection;

// Where a directory server is and how to reach it.
class LdapServer {
 public:
  // `address` is "ldap://host[:port]", "ldaps://host[:port]" (TLS from the
  // start) or a bare "host[:port]" (plain LDAP). Throws velmo::LdapError when
  // the address cannot be read.
  LdapServer(std::string_view address, std::chrono::seconds connect_timeout);

  const std::string& uri() const { return uri_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  bool ssl() const { return ssl_; }
  std::chrono::seconds connect_timeout() const { return connect_timeout_; }

  // What the server tells of itself: its root entry and its schema entry,
  // absent until read_info has read them.
  const std::optional<LdapEntry>& dsa_info() const { return dsa_info_; }
  const std::optional<LdapEntry>& schema_info() const { return schema_info_; }

  // Reads the root entry and the schema entry over `connection`. The server
  // may refuse either; what it refuses stays absent. Never throws for a
  // failed read.
  void read_info(LdapConnection& connection);

 private:
  std::string uri_;
  std::string host_;
  int port_ = 0;
  bool ssl_ = false;
  std::chrono::seconds connect_timeout_;
  std::optional<LdapEntry> dsa_info_;
  std::optional<LdapEntry> schema_info_;
};

enum class LdapScope { base, subtree };

struct LdapSearchResult {
  // True for a completed search and for one the server ended at a size limit
  // (with the entries received up to it); false for any other result code.
  bool success = false;
  std::vector<LdapEntry> entries;
};

class LdapConnection {
 public:
  // Opens a connection to `server` (with its connect time-out) and binds as
  // `user` with `password` (a simple bind; an empty `user` and `password` bind
  // anonymously). No StartTLS; referrals are not chased. Every request on the
  // connection, the bind included, waits at most the connect time-out for its
  // answer: a bind that times out is a velmo::LdapSocketOpenError, a search
  // that times out a velmo::LdapError after which the connection counts as
  // not bound.
  // REQUIRES: `server` is not null.
  LdapConnection(std::shared_ptr<const LdapServer> server, std::string_view user,
                 std::string_view password);
  // A connection still open is released without an unbind request.
  ~LdapConnection();
  LdapConnection(const LdapConnection&) = delete;
  LdapConnection& operator=(const LdapConnection&) = delete;

  // True from the bind until unbind, or until a search finds the server gone.
  bool bound() const { return bound_; }

  // Searches `base` with `filter` (RFC 4515 text) for `attributes` ("*": all
  // user attributes), at most `size_limit` entries (0: only the server's
  // limits). Throws velmo::LdapError when the request cannot be made: a base
  // that is not a DN, a filter that is not one, a closed or lost connection.
  LdapSearchResult search(const std::string& base, LdapScope scope, const std::string& filter,
                          const std::vector<std::string>& attributes, int size_limit = 0);

  // Sends the unbind request and closes the connection. Throws velmo::LdapError
  // when the request fails; the connection is closed all the same.
  void unbind();

 private:
  std::shared_ptr<const LdapServer> server_;
  ::ldap* handle_ = nullptr;
  bool bound_ = false;
};

}  // namespace tavlen_velmo::authentication

// The LDAP v3 client: checks a user's login against a directory server and
// lists directory users, over a read-only service connection bound as the
// service account of the identity provider's settings.
//
//   auto client = get_ldap_instance(settings);  // or an operator's override class
//   velmo::Json user = client->authenticate_user(login, password);
//
// Settings keys: "server_address" ("ldap://host:port", "ldaps://host:port" or
// a bare "host[:port]"), "bind_dn" and "bind_pwd" (the service account),
// "ou" (base DNs of user searches, joined by "|"), "user_filter" (attributes a
// login name is matched against, joined by "|"; uid, cn and sAMAccountName by
// default) and "mapping" (kept for the login manager).
//
// Every operation is synchronous: connecting waits at most 10 s, and so does
// each request (bind, search) for its answer. Callers on a request loop run
// the client on the directory pool (ldap_pool.hpp).
//
// Operations are virtual and reach each other through the object, so an
// operator's override class (built by get_ldap_instance from
// SCRIPT_DIR/custom_dirbind.so) changes them for every caller.
//
// Neither the service password nor a user's password ever reaches a log, an
// error text or an answer; user records leave out the userPassword attribute.
//
// Thread safety: a client is used by one caller at a time; clients share only
// the module's logger.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "host/json.hpp"
#include "tavlen_velmo/authentication/ldap_connection.hpp"

namespace tavlen_velmo::authentication {

class Dirbind {
 public:
  static std::string_view class_name() { return "Dirbind"; }

  static constexpr std::chrono::seconds kConnectTimeout{10};

  // Keeps the six settings values unchanged (null for a missing key). Throws
  // velmo::TypeError when `config` is not a dictionary. No network, no log.
  explicit Dirbind(const velmo::Json& config);
  // Closes the connection with Dirbind::close; an error of the unbind request
  // is dropped. An override class whose close must run on destruction calls
  // it from its own destructor.
  virtual ~Dirbind();
  Dirbind(const Dirbind&) = delete;
  Dirbind& operator=(const Dirbind&) = delete;

  // Makes a new server descriptor and a new connection bound as the service
  // account. False after an error log when that fails: "LDAP绑定失败: " (bind
  // refused, or a bind DN with an empty password, which is never sent),
  // "无法连接到LDAP服务器: " (unreachable, time-out), "LDAP连接错误: "
  // (other LDAP errors) or "未知错误: ". A connection held before is replaced
  // on success, without an unbind request, and kept on failure.
  virtual bool connect();

  // A connection and a server descriptor are held, and the connection is bound.
  virtual bool is_connected() const;

  // Finds the user `username` under the base DNs and checks `password` with a
  // bind as that user, on a connection of its own. Returns the user record:
  // "dn", then the entry's attributes (a text for one value, a list of texts
  // for several). Connects first when not connected. Throws velmo::Error
  // "无法建立LDAP连接！", "未找到用户: {username}" or "LDAP 密码错误！" (also
  // for an empty password, which is never sent); passes velmo::LdapError and
  // other errors of its steps on after logging them.
  virtual velmo::Json authenticate_user(const std::string& username, const std::string& password);

  // The search filter for a login name, with the name escaped as RFC 4515 asks
  // of assertion values, so that it can only match itself.
  virtual std::string _build_search_filter(const std::string& username) const;

  // The base DNs named in "ou", trimmed, in order; [""] when it names none.
  virtual std::vector<std::string> _get_base_dns() const;

  // The first entry that `search_filter` finds, base DN by base DN (at most one
  // per search), or none. A base DN whose search fails with velmo::LdapError is
  // logged and passed over. Throws velmo::AttributeError without a connection.
  virtual std::optional<LdapEntry> _search_user(const std::string& search_filter,
                                                const std::vector<std::string>& base_dns);

  // Whether a bind as `user_dn` with `password` succeeds, on a new connection
  // to the same server, unbound at once. False for an empty password, without
  // any request. Never throws.
  virtual bool _verify_password(const std::string& user_dn, const std::string& password);

  // The user record of an entry (see authenticate_user).
  virtual velmo::Json _get_user_attributes(const LdapEntry& user_entry) const;

  // The user records that `custom_filter` (default "(objectClass=person)",
  // used as given) finds under every base DN, with `attributes` (default all
  // user attributes). An empty list when the connection cannot be made or a
  // search fails with velmo::LdapError.
  virtual velmo::Json search_users(
      const std::optional<std::string>& custom_filter = std::nullopt,
      const std::optional<std::vector<std::string>>& attributes = std::nullopt);

  // Connects and answers {"success", "server", "message"} and, once
  // connected, "server_info" {"host", "port", "ssl"}. Leaves the connection
  // open. Never throws for a failed connection.
  virtual velmo::Json test_connection();

  // Sends the unbind request on the connection, when one is held, and drops it.
  // The server descriptor stays. Throws velmo::LdapError when the request fails.
  virtual void close();

  // Scoped use (see DirbindScope): `enter` connects, whatever the outcome,
  // and returns the client; `exit` closes.
  virtual Dirbind& enter();
  virtual void exit();

  // The settings, unchanged.
  velmo::Json server_address;
  velmo::Json bind_dn;
  velmo::Json bind_pwd;
  velmo::Json ou;
  velmo::Json user_filter;
  velmo::Json mapping;

  std::shared_ptr<LdapServer> server;          // made by connect, kept by close
  std::unique_ptr<LdapConnection> connection;  // the service connection
  std::shared_ptr<spdlog::logger> logger;      // "tavlen_velmo.authentication.dirbind"

 private:
  LdapConnection& service_connection() const;
};

// A client connected for the life of the scope:
//   DirbindScope scope(client);  // client.enter()
//   scope->search_users();
// Leaving the scope calls exit(). An error of exit() is thrown when the scope
// ends normally, and dropped while another error leaves the scope.
class DirbindScope {
 public:
  explicit DirbindScope(Dirbind& client);
  ~DirbindScope() noexcept(false);
  DirbindScope(const DirbindScope&) = delete;
  DirbindScope& operator=(const DirbindScope&) = delete;

  Dirbind& operator*() const { return client_; }
  Dirbind* operator->() const { return &client_; }

 private:
  Dirbind& client_;
  int uncaught_at_entry_;
};

// A new client for the LDAP settings `config` (a dictionary, or null): of the
// operator's class in SCRIPT_DIR/custom_dirbind.so when there is one, else a
// Dirbind. SCRIPT_DIR is read at the first call. Throws velmo::TypeError when
// `config` is neither a dictionary nor null, and, for the stock class, when it
// is null.
std::unique_ptr<Dirbind> get_ldap_instance(const velmo::Json& config = nullptr);

}  // namespace tavlen_velmo::authentication

/*
 * An LDAP login client. connect opens a service bind with bind_dn and bind_pwd and keeps `server`
 * and `connection`, which close clears. authenticate_user finds the user through that service
 * connection, searching each base DN from "ou" with a filter built from "user_filter". It then
 * checks the password by binding as the found DN on a separate connection and returns the entry's
 * attributes as a JSON record. Searches need an open connection: authenticate_user and
 * search_users call connect when there is none, and DirbindScope ties connect and close to a C++
 * scope.
 */
#include "tavlen_velmo/authentication/dirbind.hpp"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "host/errors.hpp"
#include "host/log.hpp"
#include "tavlen_velmo/authentication/json_values.hpp"
#include "tavlen_velmo/authentication/override_path.hpp"
#include "tavlen_velmo/codec/base64.hpp"
#include "tavlen_velmo/codec/utf8.hpp"
#include "tavlen_velmo/factory/swapforge.hpp"

namespace tavlen_velmo::authentication {

namespace {

constexpr const char* kLoggerName = "tavlen_velmo.authentication.dirbind";
// Used by search_users when no custom filter, or an empty one, is given.
constexpr const char* kDefaultSearchFilter = "(objectClass=person)";

// A text setting handed to the library; absent reads as the empty text (an
// anonymous service bind).
std::string text_setting(const velmo::Json& value, const char* name) {
  if (value.is_null()) return {};
  if (!value.is_string()) throw velmo::TypeError(std::string(name) + " must be a text");
  return value.get<std::string>();
}

// The non-empty, trimmed parts of a "|"-separated setting.
std::vector<std::string> split_setting(const velmo::Json& value, const char* name) {
  std::vector<std::string> parts;
  const std::string text = text_setting(value, name);
  std::size_t start = 0;
  // The bound is `<=` so the part after the last "|" is read too: "ou=a| |ou=b" gives ["ou=a",
  // "ou=b"]. An empty text gives one empty part, which is dropped, so the result is an empty
  // vector.
  while (start <= text.size()) {
    const auto end = std::min(text.find('|', start), text.size());
    const std::string_view part =
        codec::trim_white_space(std::string_view(text).substr(start, end - start));
    if (!part.empty()) {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// RFC 4515: NUL, "(", ")", "*" and "\" in an assertion value are written as
// "\" and two hexadecimal digits.
std::string escape_filter_value(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    if (c == '\0' || c == '(' || c == ')' || c == '*' || c == '\\') {
      char code[4];
      // Four bytes hold the backslash, two hex digits and the terminating NUL; "a*b" becomes
      // "a\2ab".
      std::snprintf(code, sizeof code, "\\%02x", static_cast<unsigned char>(c));
      escaped += code;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// A value as text: binary values (photos, certificates) as base64.
std::string value_text(const std::string& value) {
  return codec::is_utf8(value) ? value : codec::base64_encode(value);
}

}  // namespace

// The settings are read once, here; connect and the filter and base-DN builders read these fields
// later.
Dirbind::Dirbind(const velmo::Json& config) {
  require_dict(config, "config");
  server_address = member(config, "server_address");
  bind_dn = member(config, "bind_dn");
  bind_pwd = member(config, "bind_pwd");
  ou = member(config, "ou");
  user_filter = member(config, "user_filter");
  mapping = member(config, "mapping");
  logger = velmo::get_logger(kLoggerName);
}

Dirbind::~Dirbind() {
  try {
    // The qualified call runs this class's close. Any exception is swallowed because a destructor
    // must not throw.
    Dirbind::close();
  } catch (const std::exception&) {
    // The connection is released by the failed unbind all the same.
  }
}

bool Dirbind::connect() {
  try {
    logger->info("正在连接LDAP服务器: " + text_form(server_address));
    if (!server_address.is_string()) throw velmo::TypeError("server_address must be a text");
    // Each connect builds a new server descriptor; _verify_password reuses it for the user's bind.
    server = std::make_shared<LdapServer>(server_address.get<std::string>(), kConnectTimeout);
    const std::string service_dn = text_setting(bind_dn, "bind_dn");
    const std::string service_pwd = text_setting(bind_pwd, "bind_pwd");
    // A DN with an empty password binds unauthenticated (RFC 4513 5.1.2),
    // which many servers accept without checking anything.
    if (!service_dn.empty() && service_pwd.empty()) {
      throw velmo::LdapBindError("a bind DN without a password is an unauthenticated bind");
    }
    // `connection` is assigned only after the bind and read_info both succeed, so a failure leaves
    // it as it was.
    auto bound = std::make_unique<LdapConnection>(server, service_dn, service_pwd);
    server->read_info(*bound);
    connection = std::move(bound);
    logger->info("LDAP连接成功");
    return true;
  } catch (const velmo::LdapBindError& e) {
    logger->error(std::string("LDAP绑定失败: ") + e.what());
  } catch (const velmo::LdapSocketOpenError& e) {
    logger->error(std::string("无法连接到LDAP服务器: ") + e.what());
  } catch (const velmo::LdapError& e) {
    logger->error(std::string("LDAP连接错误: ") + e.what());
  } catch (const std::exception& e) {
    logger->error(std::string("未知错误: ") + e.what());
  }
  return false;
}

// All three must hold: a server, a connection, and a connection still bound.
bool Dirbind::is_connected() const { return connection && server && connection->bound(); }

velmo::Json Dirbind::authenticate_user(const std::string& username, const std::string& password) {
  // One reconnect attempt; if it fails, the login is refused with velmo::Error rather than a
  // search being tried.
  if (!is_connected()) {
    logger->warn("连接未建立，尝试重新连接...");
    if (!connect()) {
      logger->error("无法建立LDAP连接");
      throw velmo::Error("无法建立LDAP连接！");
    }
  }
  try {
    const std::string search_filter = _build_search_filter(username);
    const std::vector<std::string> base_dns = _get_base_dns();
    const std::optional<LdapEntry> user_entry = _search_user(search_filter, base_dns);
    if (!user_entry) {
      const std::string not_found = "未找到用户: " + username;
      logger->warn(not_found);
      throw velmo::Error(not_found);
    }
    const std::string& user_dn = user_entry->dn;
    logger->info("找到用户DN: " + user_dn);
    // A missing user and a wrong password both end as velmo::Error, with different messages.
    if (!_verify_password(user_dn, password)) throw velmo::Error("LDAP 密码错误！");
    velmo::Json user_info = _get_user_attributes(*user_entry);
    // Only an object or null is accepted, and only its keys are logged, so attribute values stay
    // out of the log.
    if (!user_info.is_object() && !user_info.is_null()) {
      throw velmo::TypeError("the user record must be a dictionary");
    }
    velmo::Json keys = velmo::Json::array();
    if (user_info.is_object()) {
      for (const auto& [key, value] : user_info.items()) keys.push_back(key);
    }
    logger->info("用户认证成功: " + username);
    logger->info("用户信息: " + keys.dump());
    return user_info;
  } catch (const velmo::LdapError& e) {
    logger->error(std::string("用户认证过程中发生LDAP错误: ") + e.what());
    throw;
  } catch (const std::exception& e) {
    logger->error(std::string("用户认证过程中发生未知错误: ") + e.what());
    throw;
  }
}

std::string Dirbind::_build_search_filter(const std::string& username) const {
  const std::string value = escape_filter_value(username);
  // With no user_filter, any of uid, cn or sAMAccountName may match. For "bob" this gives
  // "(|(uid=bob)(cn=bob)(sAMAccountName=bob))".
  if (user_filter.is_null() || user_filter == "") {
    return "(|(uid=" + value + ")(cn=" + value + ")(sAMAccountName=" + value + "))";
  }
  const std::vector<std::string> names = split_setting(user_filter, "user_filter");
  // A filter with only separators or blanks, such as " | ", falls back to uid. "uid" gives
  // "(uid=bob)", and "uid|mail" gives "(|(uid=bob)(mail=bob))".
  if (names.empty()) return "(uid=" + value + ")";
  if (names.size() == 1) return "(" + names.front() + "=" + value + ")";
  std::string parts;
  for (const auto& name : names) parts += "(" + name + "=" + value + ")";
  return "(|" + parts + ")";
}

std::vector<std::string> Dirbind::_get_base_dns() const {
  std::vector<std::string> base_dns = split_setting(ou, "ou");
  // With no "ou", a single search runs from the empty base DN.
  if (base_dns.empty()) base_dns.emplace_back();
  return base_dns;
}

std::optional<LdapEntry> Dirbind::_search_user(const std::string& search_filter,
                                               const std::vector<std::string>& base_dns) {
  for (const auto& base_dn : base_dns) {
    // This throws velmo::AttributeError when no connection is open; that error is not an
    // LdapError, so it leaves the loop.
    LdapConnection& service = service_connection();
    try {
      // The first base DN with a match wins, and the size limit of 1 keeps only one entry. An LDAP
      // error in one base DN is logged and the next one is tried.
      auto result = service.search(base_dn, LdapScope::subtree, search_filter, {"*"}, 1);
      if (result.success && !result.entries.empty()) return std::move(result.entries.front());
    } catch (const velmo::LdapError& e) {
      logger->warn("在基础DN " + base_dn + " 中搜索时出错: " + e.what());
    }
  }
  return std::nullopt;
}

bool Dirbind::_verify_password(const std::string& user_dn, const std::string& password) {
  // An empty password would make a simple bind unauthenticated, which many
  // servers answer with success: it must never count as a login.
  if (password.empty()) return false;
  try {
    if (!server) throw velmo::AttributeError("no LDAP server descriptor");
    // The bind as the user runs on its own connection, so the service connection stays bound as
    // the service account. A bind error means a wrong password; any other error is logged and also
    // gives false.
    LdapConnection user_connection(server, user_dn, password);
    user_connection.unbind();
    return true;
  } catch (const velmo::LdapBindError&) {
    return false;
  } catch (const std::exception& e) {
    logger->error(std::string("密码验证过程中发生错误: ") + e.what());
    return false;
  }
}

velmo::Json Dirbind::_get_user_attributes(const LdapEntry& user_entry) const {
  velmo::Json record = velmo::Json::object();
  record["dn"] = user_entry.dn;
  // An attribute with one value becomes a text, and one with several becomes an array of texts.
  // Attributes with no values are skipped, as is userPassword in any letter case.
  for (const auto& [name, values] : user_entry.attributes) {
    // Password hashes stay in the directory.
    if (values.empty() || strcasecmp(name.c_str(), "userPassword") == 0) continue;
    if (values.size() == 1) {
      record[name] = value_text(values.front());
      continue;
    }
    velmo::Json texts = velmo::Json::array();
    for (const auto& value : values) texts.push_back(value_text(value));
    record[name] = std::move(texts);
  }
  return record;
}

velmo::Json Dirbind::search_users(const std::optional<std::string>& custom_filter,
                                  const std::optional<std::vector<std::string>>& attributes) {
  // Both a failed connect and an LDAP error give an empty array, so callers cannot tell them from
  // an empty result.
  if (!is_connected() && !connect()) return velmo::Json::array();
  try {
    const std::string search_filter =
        custom_filter && !custom_filter->empty() ? *custom_filter : kDefaultSearchFilter;
    const std::vector<std::string> attribute_names =
        attributes && !attributes->empty() ? *attributes : std::vector<std::string>{"*"};
    velmo::Json users = velmo::Json::array();
    // Results from every base DN are joined with no size limit. A base DN whose search reports
    // failure is skipped.
    for (const auto& base_dn : _get_base_dns()) {
      auto result =
          service_connection().search(base_dn, LdapScope::subtree, search_filter, attribute_names);
      if (!result.success) continue;
      for (const auto& entry : result.entries) users.push_back(_get_user_attributes(entry));
    }
    logger->info("搜索到 " + std::to_string(users.size()) + " 个用户");
    return users;
  } catch (const velmo::LdapError& e) {
    logger->error(std::string("搜索用户时发生错误: ") + e.what());
    return velmo::Json::array();
  }
}

velmo::Json Dirbind::test_connection() {
  // The keys "success", "server" and "message" are always present; "server_info" is added only
  // after a successful connect.
  velmo::Json result = {{"success", false}, {"server", server_address}, {"message", ""}};
  try {
    if (connect()) {
      result["success"] = true;
      result["message"] = "连接成功";
      if (server) {
        result["server_info"] = {
            {"host", server->host()}, {"port", server->port()}, {"ssl", server->ssl()}};
      }
    } else {
      result["message"] = "连接失败";
    }
  } catch (const std::exception& e) {
    result["message"] = std::string("连接测试异常: ") + e.what();
  }
  return result;
}

void Dirbind::close() {
  if (!connection) return;
  // The unbind comes before the reset; if it throws, the reset is not reached.
  connection->unbind();
  connection.reset();
  logger->info("LDAP连接已关闭");
}

Dirbind& Dirbind::enter() {
  connect();
  return *this;
}

void Dirbind::exit() { close(); }

LdapConnection& Dirbind::service_connection() const {
  if (!connection) throw velmo::AttributeError("the LDAP service connection is not open");
  return *connection;
}

DirbindScope::DirbindScope(Dirbind& client)
    : client_(client.enter()), uncaught_at_entry_(std::uncaught_exceptions()) {}

DirbindScope::~DirbindScope() noexcept(false) {
  // On a normal exit, an error from close propagates to the caller.
  if (std::uncaught_exceptions() == uncaught_at_entry_) {
    client_.exit();
    return;
  }
  // During unwinding, a second exception would call std::terminate, so close's error is swallowed.
  try {
    client_.exit();
  } catch (const std::exception&) {
    // The error that leaves the scope is the one to report.
  }
}

std::unique_ptr<Dirbind> get_ldap_instance(const velmo::Json& config) {
  // Unlike the constructor, this accepts a null config before choosing either the override class
  // from "custom_dirbind" or Dirbind.
  require_dict(config, "config", /*null_allowed=*/true);
  return factory::create_factory<Dirbind>().create_instance(config,
                                                            override_module_path("custom_dirbind"));
}

}  // namespace tavlen_velmo::authentication

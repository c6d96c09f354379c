/*
 * Wraps libldap in two types: LdapServer reads an address into a URI, host, port and TLS flag
 * once, and LdapConnection opens a handle to that URI, sets the protocol version, time-outs and no
 * referrals, and binds before its constructor returns, so a constructed connection starts bound.
 * search turns the library's result chain into LdapEntry values by copying every name and value,
 * so no library memory outlives the call. read_info uses such a connection to fill the server's
 * root and schema entries. A handle ends either through unbind, which sends the request, or
 * through the destructor, which first points the socket at /dev/null so that no unbind is written.
 */
#include "tavlen_velmo/authentication/ldap_connection.hpp"

#include <fcntl.h>
#include <ldap.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "host/errors.hpp"

namespace tavlen_velmo::authentication {

namespace {

constexpr int kLdapPort = 389;
constexpr int kLdapsPort = 636;

// The library's text for `code`, with the server's diagnostic message when
// there is one.
std::string error_text(LDAP* handle, int code) {
  std::string text = ldap_err2string(code);
  char* diagnostic = nullptr;
  // The diagnostic message is a library allocation and is freed here; an empty one is freed but
  // not appended, so the text reads "Invalid credentials" rather than "Invalid credentials ()".
  if (handle != nullptr &&
      ldap_get_option(handle, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS &&
      diagnostic != nullptr) {
    if (*diagnostic != '\0') text += std::string(" (") + diagnostic + ")";
    ldap_memfree(diagnostic);
  }
  return text;
}

// These codes mean that no connection could be opened or that no answer came in time; the
// constructor turns them into LdapSocketOpenError instead of a bind refusal.
bool is_connect_failure(int code) {
  return code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR || code == LDAP_TIMEOUT;
}

// Releases a handle without an unbind request. The library's release always
// writes one, so the socket is first swapped for /dev/null under the same
// descriptor number: the request goes nowhere, and no other file can take the
// number before the library closes it.
void release(LDAP* handle) {
  int socket = -1;
  // A handle without a readable descriptor is destroyed directly.
  if (ldap_get_option(handle, LDAP_OPT_DESC, &socket) == LDAP_OPT_SUCCESS && socket >= 0) {
    const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_device >= 0) {
      ::dup3(null_device, socket, O_CLOEXEC);
      ::close(null_device);
    }
  }
  ldap_destroy(handle);
}

// One deleter per kind of library allocation, so the unique_ptrs below free each of them on every
// path, exceptions included; ber_free with 0 leaves alone the buffer that the message still owns.
struct MessageDeleter {
  void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};
struct BerDeleter {
  void operator()(BerElement* element) const { ber_free(element, 0); }
};
struct ValuesDeleter {
  void operator()(berval** values) const { ldap_value_free_len(values); }
};
struct TextDeleter {
  void operator()(char* text) const { ldap_memfree(text); }
};

// Copies one entry out of a result: the DN, then each attribute name with its values taken as
// bv_len bytes, so a value with zero bytes inside keeps them all. Each reset to the next name
// frees the previous one, and the loop ends when the library returns null.
LdapEntry read_entry(LDAP* handle, LDAPMessage* message) {
  LdapEntry entry;
  if (const std::unique_ptr<char, TextDeleter> dn{ldap_get_dn(handle, message)})
    entry.dn = dn.get();
  BerElement* position = nullptr;
  std::unique_ptr<char, TextDeleter> name{ldap_first_attribute(handle, message, &position)};
  // The iteration state is owned before the loop starts, so it is freed after the last attribute
  // even when a copy throws.
  const std::unique_ptr<BerElement, BerDeleter> position_owner{position};
  for (; name; name.reset(ldap_next_attribute(handle, message, position))) {
    std::vector<std::string> values;
    // An attribute whose values cannot be read is still kept, with an empty list.
    if (const std::unique_ptr<berval*, ValuesDeleter> raw{
            ldap_get_values_len(handle, message, name.get())}) {
      for (berval** value = raw.get(); *value != nullptr; ++value) {
        values.emplace_back((*value)->bv_val, (*value)->bv_len);
      }
    }
    entry.attributes.emplace_back(name.get(), std::move(values));
  }
  return entry;
}

void refuse_non_dn(const std::string& base) {
  LDAPDN parsed = nullptr;
  // The parsed form is needed only to reject a base that is not a DN before any request goes out,
  // so it is freed at once.
  const int code = ldap_str2dn(base.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3);
  ldap_dnfree(parsed);
  if (code != LDAP_SUCCESS)
    throw velmo::LdapError("invalid base DN \"" + base + "\": " + ldap_err2string(code));
}

}  // namespace

LdapServer::LdapServer(std::string_view address, std::chrono::seconds connect_timeout)
    : connect_timeout_(connect_timeout) {
  uri_ = address.find("://") == std::string_view::npos ? "ldap://" + std::string(address)
                                                       : std::string(address);
  LDAPURLDesc* description = nullptr;
  const int code = ldap_url_parse(uri_.c_str(), &description);
  if (code != LDAP_URL_SUCCESS) {
    throw velmo::LdapError("invalid LDAP server address: " + std::string(address));
  }
  const std::string scheme = description->lud_scheme != nullptr ? description->lud_scheme : "";
  host_ = description->lud_host != nullptr ? description->lud_host : "";
  ssl_ = scheme == "ldaps";
  // A parsed port of 0 means that none was given, so ldaps gets 636 and any other scheme 389.
  port_ = description->lud_port != 0 ? description->lud_port : (ssl_ ? kLdapsPort : kLdapPort);
  ldap_free_urldesc(description);
  // The scheme was copied before the description was freed, so it can still be checked here.
  if (scheme != "ldap" && scheme != "ldaps") {
    throw velmo::LdapError("unsupported LDAP server address scheme: " + scheme);
  }
}

void LdapServer::read_info(LdapConnection& connection) {
  try {
    // Reads the root entry with all user ("*") and operational ("+") attributes, then follows its
    // subschemaSubentry value, matched without regard to case, to the schema entry.
    auto root = connection.search("", LdapScope::base, "(objectClass=*)", {"*", "+"});
    if (!root.success || root.entries.empty()) return;
    dsa_info_ = std::move(root.entries.front());
    for (const auto& [name, values] : dsa_info_->attributes) {
      if (!values.empty() && strcasecmp(name.c_str(), "subschemaSubentry") == 0) {
        auto schema = connection.search(values.front(), LdapScope::base, "(objectClass=subschema)",
                                        {"*", "+"});
        if (schema.success && !schema.entries.empty())
          schema_info_ = std::move(schema.entries.front());
      }
    }
  } catch (const velmo::LdapError&) {
    // The information is a courtesy of the server; a connection without it works all the same.
  }
}

LdapConnection::LdapConnection(std::shared_ptr<const LdapServer> server, std::string_view user,
                               std::string_view password)
    : server_(std::move(server)) {
  LDAP* handle = nullptr;
  // ldap_initialize only parses the URI; the network connection is opened by the bind below, which
  // is why connect failures show up there.
  int code = ldap_initialize(&handle, server_->uri().c_str());
  if (code != LDAP_SUCCESS) throw velmo::LdapError(error_text(nullptr, code));
  // From here on, any throw releases the handle without an unbind request, until the handle is
  // handed to handle_.
  std::unique_ptr<LDAP, void (*)(LDAP*)> owner{handle, &release};

  const int version = LDAP_VERSION3;
  // The connect time-out bounds the wait for every answer as well: a server
  // that takes the connection and then says nothing must not hold a thread
  // for good.
  timeval timeout{static_cast<time_t>(server_->connect_timeout().count()), 0};
  if (ldap_set_option(handle, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(handle, LDAP_OPT_NETWORK_TIMEOUT, &timeout) != LDAP_OPT_SUCCESS ||
      ldap_set_option(handle, LDAP_OPT_TIMEOUT, &timeout) != LDAP_OPT_SUCCESS ||
      ldap_set_option(handle, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS) {
    throw velmo::LdapError("cannot set the LDAP connection options");
  }

  const std::string user_dn(user);
  // The berval points at the caller's password bytes with no terminating zero; an empty user DN
  // and password make the simple bind anonymous.
  berval credentials{password.size(), const_cast<char*>(password.data())};
  code = ldap_sasl_bind_s(handle, user_dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                          nullptr);
  if (code != LDAP_SUCCESS) {
    const std::string text = error_text(handle, code);
    if (is_connect_failure(code)) throw velmo::LdapSocketOpenError(text);
    // Positive codes are results sent by the server, such as refused credentials; negative codes
    // are the library's own failures other than the connect ones above.
    if (code > 0) throw velmo::LdapBindError(text);
    throw velmo::LdapError(text);
  }
  // Only a successful bind hands the handle to the object.
  handle_ = owner.release();
  bound_ = true;
}

LdapConnection::~LdapConnection() {
  if (handle_ != nullptr) release(handle_);
}

LdapSearchResult LdapConnection::search(const std::string& base, LdapScope scope,
                                        const std::string& filter,
                                        const std::vector<std::string>& attributes,
                                        int size_limit) {
  // unbind leaves handle_ null, so a search after it fails here instead of touching a released
  // handle.
  if (handle_ == nullptr) throw velmo::LdapError("the LDAP connection is closed");
  refuse_non_dn(base);
  std::vector<char*> attribute_names;
  // The library takes a null-terminated char* array; these pointers stay valid for the whole call
  // because `attributes` does not change during it.
  for (const auto& name : attributes) attribute_names.push_back(const_cast<char*>(name.c_str()));
  attribute_names.push_back(nullptr);

  LDAPMessage* raw = nullptr;
  timeval timeout{static_cast<time_t>(server_->connect_timeout().count()), 0};
  const int code = ldap_search_ext_s(
      handle_, base.c_str(), scope == LdapScope::base ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE,
      filter.c_str(), attribute_names.data(), 0, nullptr, nullptr, &timeout, size_limit, &raw);
  // The message is owned before the code is checked, since the library may return a result even
  // when the code is a failure.
  const std::unique_ptr<LDAPMessage, MessageDeleter> message{raw};
  if (code < 0) {
    // A connection the server has dropped, or that stopped answering, is no
    // longer bound: the next login connects anew.
    if (code == LDAP_SERVER_DOWN || code == LDAP_TIMEOUT) bound_ = false;
    throw velmo::LdapError(error_text(handle_, code));
  }

  LdapSearchResult result;
  // A size-limit stop still counts as a success with the entries that arrived: with size_limit 2
  // and 5 matches, the result holds 2.
  result.success = code == LDAP_SUCCESS || code == LDAP_SIZELIMIT_EXCEEDED;
  // Other server results, such as a base that does not exist, give an empty unsuccessful result
  // rather than an exception.
  if (!result.success) return result;
  for (LDAPMessage* entry = ldap_first_entry(handle_, message.get()); entry != nullptr;
       entry = ldap_next_entry(handle_, entry)) {
    result.entries.push_back(read_entry(handle_, entry));
  }
  return result;
}

void LdapConnection::unbind() {
  if (handle_ == nullptr) return;
  // handle_ is cleared before the request, so the object counts as closed even when unbind throws,
  // and the destructor does not release the handle a second time.
  LDAP* handle = std::exchange(handle_, nullptr);
  bound_ = false;
  const int code = ldap_unbind_ext_s(handle, nullptr, nullptr);
  if (code != LDAP_SUCCESS) throw velmo::LdapError(ldap_err2string(code));
}

}  // namespace tavlen_velmo::authentication

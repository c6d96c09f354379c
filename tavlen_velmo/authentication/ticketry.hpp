// The CAS client: the browser's login and logout addresses on a CAS server,
// the server address check, and the redemption of a service ticket at the
// server's serviceValidate endpoint (CAS 2.0 XML answer).
//
//   Ticketry cas(settings["idpUri"], settings["casCallbackDomain"]);
//   redirect_to(cas.get_login_url(&request));
//   std::optional<velmo::Json> user = co_await cas.validate_ticket(ticket, &request);
//
// Every query value is form-encoded, so a ticket or an address cannot add
// parameters to a request. The XML answer is read without a document type
// declaration (refused) and without fetching or expanding any entity of its
// own.
//
// A client keeps its two addresses and nothing else: it may be used for any
// number of calls, by one caller at a time. The `request` arguments are the
// incoming web request; they are not read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/json.hpp"

namespace velmo::http {
class Request;
}

namespace tavlen_velmo::authentication {

class Ticketry {
 public:
  // `cas_server`: the CAS server's base address (trailing "/" dropped).
  // `service_url`: the callback address; "state=cas" is added to its query
  // (before any "#" fragment) unless the query has a non-empty "state", and
  // trailing "/" are dropped. Both must be texts: anything else (a missing
  // setting's null included) throws velmo::TypeError. A service address that
  // the URL parser refuses ("https://[app/cb") throws velmo::InvalidValueError.
  Ticketry(const velmo::Json& cas_server, const velmo::Json& service_url);

  // True when the host's address check finds `cas_server` usable; otherwise
  // throws velmo::InvalidValueError "CAS 服务器地址验证失败: {error_msg}".
  // The check holds no thread while it waits.
  boost::asio::awaitable<bool> validate_cas(const velmo::http::Request* request) const;

  // cas_server + "/login?service=" + the encoded service address.
  std::string get_login_url(const velmo::http::Request* request) const;

  // cas_server + "/logout?service=" + the encoded `redirect_url` (the service
  // address when none or empty), cut down to scheme, host and path.
  std::string get_logout_url(const velmo::http::Request* request,
                             const std::optional<std::string>& redirect_url = std::nullopt) const;

  // Redeems `ticket` at serviceValidate, on the worker pool. Returns the user
  // record {"username", and "attributes" when the answer has them}, or none
  // for an answer without success or with a status other than 200. Throws
  // velmo::HttpTransportError when no answer came and velmo::InvalidValueError
  // for an unreadable answer, after logging them. The answer is logged with
  // the text of its proxyGrantingTicket elements masked.
  boost::asio::awaitable<std::optional<velmo::Json>> validate_ticket(
      const std::string& ticket, const velmo::http::Request* request) const;

  // The user record of a serviceValidate answer, or none when it reports no
  // success. The answer is read as UTF-8, or as ISO-8859-1 when its XML
  // declaration names that. Throws velmo::InvalidValueError, after logging
  // it, when the answer is not well-formed XML (a reference to a character
  // that XML does not allow included), has a document type declaration, or
  // is in another encoding.
  std::optional<velmo::Json> _parse_cas_response(const std::string& xml_response) const;

  const std::string cas_server;
  const std::string service_url;
};

}  // namespace tavlen_velmo::authentication

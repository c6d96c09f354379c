// Cookies kept as a browser keeps them for one site: each with its Path (by
// default the folder of the address that set it), sent back only to the
// addresses within that path. Expiry, Domain and Secure are not modelled.
#pragma once

#include <map>
#include <string>

#include "tests/support/http_client.hpp"

namespace velmo::testing {

class CookieJar {
 public:
  // Keeps the cookies that `result`, the answer to a request for `path`, sets.
  void take(const HttpResult& result, const std::string& path);

  // The "Cookie:" header a browser sends with a request for `path`; empty
  // when no kept cookie goes there.
  std::string header_for(const std::string& path) const;

 private:
  struct Cookie {
    std::string value;
    std::string path;
  };
  std::map<std::pair<std::string, std::string>, Cookie> cookies_;  // by name and path
};

}  // namespace velmo::testing

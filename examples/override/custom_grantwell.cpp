// A sample override of the OAuth 2.0 client: logins ask for the site's scope
// unless the identity provider's settings name one.
#include <string>

#include "host/json.hpp"
#include "tavlen_velmo/authentication/grantwell.hpp"
#include "tavlen_velmo/factory/override_module.hpp"

namespace {

constexpr const char* kSiteScope = "openid profile email";

class CustomGrantwell : public tavlen_velmo::authentication::Grantwell {
 public:
  explicit CustomGrantwell(const velmo::Json& config) : Grantwell(with_site_scope(config)) {}

 private:
  // Settings of the wrong kind pass unchanged, for the stock constructor to refuse.
  static velmo::Json with_site_scope(velmo::Json config) {
    if (config.is_null()) config = velmo::Json::object();
    if (config.is_object() && !config.contains("default_scope")) {
      config["default_scope"] = kSiteScope;
    }
    return config;
  }
};

}  // namespace

TAVLEN_VELMO_OVERRIDE_MODULE(module) { module.add_class<CustomGrantwell>("CustomGrantwell"); }

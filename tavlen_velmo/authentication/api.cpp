#include "tavlen_velmo/authentication/api.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "host/errors.hpp"
#include "host/users/authentication.hpp"
#include "tavlen_velmo/authentication/manage.hpp"

namespace tavlen_velmo::authentication::api {
namespace {

using boost::asio::awaitable;
using velmo::Json;
using velmo::http::Request;
using velmo::http::Response;

constexpr std::array<std::string_view, 2> kSecretKeys = {"client_secret", "bind_pwd"};

// The routes that a browser calls before it holds an access token.
struct PublicRoute {
  std::string_view method;
  std::string_view path;
};
constexpr std::array<PublicRoute, 6> kPublicRoutes = {{
    {"GET", "/login/{origin}"},
    {"GET", "/callback/oauth2"},
    {"GET", "/callback/oidc"},
    {"GET", "/callback/cas"},
    {"POST", "/ldap/login"},
    {"POST", "/logout"},
}};

// The origin of the path, 404 when it names no identity-provider kind.
std::int64_t path_origin(const Request& request) {
  const std::int64_t origin = request.path_int("origin");
  if (!manage::get_origin_name(origin)) {
    throw velmo::HttpError(
        404, request.trans()("i18n_sso.unknown_origin", {{"origin", std::to_string(origin)}}));
  }
  return origin;
}

// The stored settings dictionary, or an empty one when none is stored or the
// stored text is not a JSON object.
Json stored_config(const velmo::users::AuthenticationModel& row) {
  if (!row.config) return Json::object();
  Json parsed = Json::parse(*row.config, nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

Json masked(Json config) {
  for (const std::string_view key : kSecretKeys) {
    const auto found = config.find(key);
    if (found != config.end() && found->is_string() &&
        !found->get_ref<const std::string&>().empty()) {
      *found = kSecretMask;
    }
  }
  return config;
}

// Secrets sent back as the mask take the stored values again.
Json with_stored_secrets(Json config, const Json& stored) {
  for (const std::string_view key : kSecretKeys) {
    const auto found = config.find(key);
    if (found == config.end() || *found != kSecretMask) continue;
    const auto kept = stored.find(key);
    if (kept != stored.end()) {
      *found = *kept;
    } else {
      config.erase(found);
    }
  }
  return config;
}

Json settings_answer(std::int64_t origin,
                     const std::optional<velmo::users::AuthenticationModel>& row) {
  return Json{{"origin", origin},
              {"name", *manage::get_origin_name(origin)},
              {"enable", row ? row->enable : false},
              {"config", row && row->config ? masked(stored_config(*row)) : Json(nullptr)}};
}

awaitable<Response> read_config(Request& request) {
  request.current_admin();
  const std::int64_t origin = path_origin(request);
  const auto row = velmo::users::get_authentication(request.session(), origin);
  co_return velmo::http::json_response(settings_answer(origin, row));
}

awaitable<Response> save_config(Request& request) {
  request.current_admin();
  const std::int64_t origin = path_origin(request);
  const Json body = request.json();
  if (!body.is_object()) throw velmo::ValidationError("the body must be a JSON object");
  const auto config = body.find("config");
  if (config == body.end() || !config->is_object()) {
    throw velmo::ValidationError("config: a dictionary is required");
  }
  const auto enable = body.find("enable");
  if (enable != body.end() && !enable->is_boolean()) {
    throw velmo::ValidationError("enable: a boolean is required");
  }

  velmo::db::Session& session = request.session();
  const auto stored = velmo::users::get_authentication(session, origin);
  velmo::users::AuthenticationModel row = stored.value_or(velmo::users::AuthenticationModel{});
  row.id = origin;
  row.name = *manage::get_origin_name(origin);
  row.config =
      with_stored_secrets(*config, stored ? stored_config(*stored) : Json::object()).dump();
  row.enable = enable != body.end() && enable->get<bool>();
  velmo::users::save_authentication(session, row);
  co_return velmo::http::json_response(settings_answer(origin, row));
}

}  // namespace

velmo::http::Router& router() {
  static velmo::http::Router instance = [] {
    velmo::http::Router r("/system/authentication", {"system/authentication"});
    r.get("/config/{origin}", "read_config", read_config);
    r.put("/config/{origin}", "save_config", save_config);
    return r;
  }();
  return instance;
}

void add_public_paths(velmo::http::Application& app, std::string_view prefix) {
  const std::string base = std::string(prefix) + router().prefix;
  for (const PublicRoute& route : kPublicRoutes) {
    app.add_public_path(route.method, base + std::string(route.path));
  }
}

}  // namespace tavlen_velmo::authentication::api

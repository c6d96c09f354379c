#include "host/routes.hpp"

#include <chrono>
#include <string>

#include "host/errors.hpp"
#include "host/http/application.hpp"
#include "host/http/worker.hpp"
#include "host/security/passwords.hpp"
#include "host/security/tokens.hpp"
#include "host/settings.hpp"
#include "host/users/user.hpp"

namespace velmo {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

awaitable<Response> health(Request&) { co_return http::json_response(Json{{"status", "ok"}}); }

// The unknown-account path hashes too, so that its answer takes as long as a
// wrong password's and tells nothing about which accounts exist.
awaitable<Response> login_access_token(Request& request) {
  const http::Form& form = request.form();
  const auto username = form.field("username");
  const auto password = form.field("password");
  if (!username || !password) throw ValidationError("username and password are required");
  const i18n::Trans& trans = request.trans();

  const auto credentials = users::get_user_credentials(request.session(), *username);
  const auto stored = credentials ? credentials->password_hash : std::nullopt;
  // Nothing below reads the database: the connection goes back before the
  // slow hash, so that logins waiting on workers cannot starve the pool.
  request.close_session();
  const bool matches = co_await http::to_thread([&] {
    if (stored) return security::verify_password(*password, *stored);
    security::verify_password_dummy(*password);
    return false;
  });
  if (!matches) throw HttpError(400, trans("i18n_login.account_pwd_error"));

  const users::UserModel& user = credentials->user;
  if (!user.oid || *user.oid == 0) {
    throw HttpError(400,
                    trans("i18n_login.no_associated_ws", {{"msg", trans("i18n_concat_admin")}}));
  }
  if (user.status != users::kStatusEnabled) {
    throw HttpError(400, trans("i18n_login.user_disable", {{"msg", trans("i18n_concat_admin")}}));
  }
  security::Token token;
  token.access_token = security::create_access_token(
      user.to_dict(), std::chrono::minutes(settings().ACCESS_TOKEN_EXPIRE_MINUTES));
  co_return http::json_response(token.to_json());
}

awaitable<Response> user_info(Request& request) {
  // The bearer check has just read the user and its workspaces: no second read.
  const auto& current = request.current_user();
  users::UserModel user;
  user.id = current.id;
  user.account = current.account;
  user.name = current.name;
  user.email = current.email;
  user.oid = current.oid;
  user.status = current.status;
  user.origin = current.origin;
  user.create_time = current.create_time;
  Json body = user.to_dict();
  body["oid_list"] = current.oid_list;
  co_return http::json_response(body);
}

awaitable<Response> root(Request&) {
  co_return http::json_response(
      Json{{"service", "velmo-host"}, {"docs", "/docs"}, {"health", "/api/v1/health"}});
}

// Read at request time: the pack's routes arrive after this one is added.
awaitable<Response> docs(const http::Application& app, Request&) {
  Json routes = Json::array();
  for (const auto& route : app.router.routes) {
    for (const auto& method : route->methods) {
      routes.push_back(Json{{"method", method}, {"path", route->path}});
    }
  }
  co_return http::json_response(routes);
}

awaitable<Response> not_found(Request&) {
  co_return http::json_response(Json{{"detail", "Not Found"}}, 404);
}

}  // namespace

void register_host_routes(http::Application& app) {
  http::Router& router = app.router;
  router.get("/api/v1/health", "health", health);
  router.post("/api/v1/login/access-token", "login_access_token", login_access_token,
              {.max_body_bytes = http::kCredentialsBodyBytes});
  router.get("/api/v1/user/info", "user_info", user_info);
  router.get("/", "root", root);
  // A plain lambda around a coroutine function: the coroutine must not live in
  // a lambda's captures, which go when the route is copied.
  router.get("/docs", "docs", [&app](Request& request) { return docs(app, request); });
  // Every method: a path no route knows is a 404, whatever is asked of it,
  // and whatever body comes with it is not read.
  router.add_api_route("/{path:path}", {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"},
                       "not_found", not_found, {.max_body_bytes = 0});

  app.add_public_path("GET", "/api/v1/health");
  app.add_public_path("POST", "/api/v1/login/access-token");
  app.add_public_path("GET", "/api/v1/system/appearance/ui");
  app.add_public_path("GET", "/api/v1/system/appearance/picture/{file_id}");
}

}  // namespace velmo

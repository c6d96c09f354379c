// The web application object: one ordered route list (`router.routes`) that
// may be read, measured, sliced and replaced, and the dispatch over it.
//
// Dispatch: the first route whose template and method fit wins (405 with an
// Allow header when only a template fits, 404 {"detail":"Not Found"} when none
// does). Routes under "/api/v1" need a valid bearer token unless their
// template is on the public list; the user it stands for becomes the request's
// current user before the handler runs. A route marked administrators-only
// (RouteOptions) needs the token of an administrator wherever it lies: 401
// without a valid one, 403 for anyone else. An HttpError is answered as
// {"detail": ...} with its status (a 401 also with "WWW-Authenticate: Bearer");
// any other exception as a 500 {"detail":"Internal Server Error"} that says
// nothing of the cause, which is logged at error level on "velmo.http"; a
// lost database is a 503 whose cause is logged at most once per minute.
//
// The preflight of an origin in cors_origins is answered by admit(), and
// every answer to such an origin names it (cors.hpp).
//
// The server dispatches in two steps: admit() on the request's headers alone,
// so that a request that will be refused is refused before its body is read,
// then respond() once the body is in.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/http/router.hpp"

namespace velmo::http {

class Application {
 public:
  Router router;  // router.routes is the application's route list
  // The origins whose pages may call with credentials (cors.hpp); none by default.
  std::vector<std::string> cors_origins;

  // Appends a copy of every route of `other`, in its order, each path with
  // `prefix` in front. Adds and removes nothing else.
  void include_router(const Router& other, std::string_view prefix = "");

  // A route under "/api/v1" that needs no access token: one method (HEAD goes
  // with GET) on one route template, so another method on it stays protected.
  void add_public_path(std::string_view method, std::string_view route_path);
  bool is_public(std::string_view method, std::string_view route_path) const;

  // The route that will answer a request, or the answer that refuses it.
  struct Admission {
    std::shared_ptr<const Route> route;
    std::optional<Response> refusal;
  };

  // Matches the route and checks the caller's token; needs only the headers.
  // Never throws. The request's session stays open for the handler.
  Admission admit(Request& request) const;
  // Runs the admitted route's handler, or answers the refusal. Never throws.
  boost::asio::awaitable<Response> respond(Request& request, Admission admission) const;
  // Both steps at once, for a request whose body is already in. Never throws.
  boost::asio::awaitable<Response> handle(Request& request) const;

 private:
  Admission match(Request& request) const;
  boost::asio::awaitable<Response> answer(Request& request, Admission admission) const;

  std::set<std::string, std::less<>> public_paths_;
};

}  // namespace velmo::http

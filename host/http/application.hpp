// The web application object: one ordered route list (`router.routes`) that
// may be read, measured, sliced and replaced, and the dispatch over it.
//
// Dispatch: the first route whose template and method fit wins (405 when only
// the template fits, 404 when none does). Routes under "/api/v1" need a valid
// bearer token unless their template is on the public list. An HttpError is
// answered as {"detail": ...} with its status; any other exception as a 500
// whose body says nothing of the cause (the cause is logged).
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "host/http/router.hpp"

namespace velmo::http {

class Application {
 public:
  Router router;  // router.routes is the application's route list

  // Appends a copy of every route of `other`, in its order, each path with
  // `prefix` in front. Adds and removes nothing else.
  void include_router(const Router& other, std::string_view prefix = "");

  // Route templates under "/api/v1" that need no access token.
  void add_public_path(std::string route_path);
  bool is_public(std::string_view route_path) const;

  // Answers one request. Never throws.
  boost::asio::awaitable<Response> handle(Request& request) const;

 private:
  std::set<std::string, std::less<>> public_paths_;
};

}  // namespace velmo::http

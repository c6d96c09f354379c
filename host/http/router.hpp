// Routes and routers. A route is a path template ("/picture/{file_id}"), its
// methods and a coroutine handler. A router groups routes under a prefix and
// tags; an application includes routers into its own ordered route list.
//
// A "{name}" segment matches one non-empty path segment; its type (integer,
// choice) is checked by the handler through Request, answering 422. A last
// segment "{name:path}" takes the rest of the path, slashes included, or
// nothing (a fallback route, say). Matching
// works on the percent-decoded path and is exact: no trailing-slash folding.
//
// A route may narrow what the server reads for it (RouteOptions): a body
// limit below the server's, or none at all, and a mark that lets only
// administrators reach it. The server applies both on the request's header,
// before any byte of the body is read.
//
// Routes are immutable once built and shared between route lists; a route
// list must not change while a server dispatches over it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/http/request.hpp"
#include "host/http/response.hpp"

namespace velmo::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// The suffix of a parameter that takes the rest of the path.
inline constexpr std::string_view kRestOfPath = ":path";

// Enough for a login form or a logout's token data, far below an upload.
inline constexpr std::size_t kCredentialsBodyBytes = 16 * 1024;

struct RouteOptions {
  // The largest body the route takes; none: the server's limit. Zero: the
  // route takes no body, and a request to it is answered without reading one
  // (the connection then closes, as the unread body still follows).
  std::optional<std::size_t> max_body_bytes = std::nullopt;
  // Only an administrator's request reaches the handler: anyone else is
  // answered 401 or 403 on the header. Implies a token check, public or not.
  bool administrators_only = false;
};

class Route {
 public:
  // Methods are stored in upper case. Throws InvalidValueError for a template
  // with an unnamed parameter ("{}").
  Route(std::string path, std::vector<std::string> methods, std::string name,
        std::vector<std::string> tags, Handler handler, RouteOptions options = {});

  const std::string path;                  // the full path, mount prefixes included
  const std::vector<std::string> methods;  // upper case
  const std::string name;                  // the handler's name
  const std::vector<std::string> tags;
  const Handler handler;
  const RouteOptions options;

  // True when `request_path` fits the template; replaces the content of
  // `params` then (and leaves it alone otherwise).
  bool matches(std::string_view request_path,
               std::map<std::string, std::string, std::less<>>& params) const;
  // True for the route's methods, and for HEAD where GET is one of them.
  bool allows(std::string_view method) const;

 private:
  struct Segment {
    std::string text;  // the literal text, or the parameter name
    bool parameter;
    bool rest_of_path;  // "{name:path}": the rest of the path, slashes included
  };
  template <class OnParameter>
  bool walk(std::string_view request_path, OnParameter&& on_parameter) const;

  std::vector<Segment> segments_;
  std::string literal_prefix_;  // the template up to its first parameter
  bool has_parameters_ = false;
};

using RouteList = std::vector<std::shared_ptr<const Route>>;

class Router {
 public:
  explicit Router(std::string prefix = "", std::vector<std::string> tags = {});

  std::string prefix;
  std::vector<std::string> tags;
  RouteList routes;

  // Registers a route at prefix + path with the router's tags. Each call adds
  // one route at the end of `routes`.
  void add_api_route(std::string_view path, std::vector<std::string> methods, std::string name,
                     Handler handler, RouteOptions options = {});
  void get(std::string_view path, std::string name, Handler handler, RouteOptions options = {});
  void post(std::string_view path, std::string name, Handler handler, RouteOptions options = {});
  void put(std::string_view path, std::string name, Handler handler, RouteOptions options = {});
  void del(std::string_view path, std::string name, Handler handler, RouteOptions options = {});
};

}  // namespace velmo::http

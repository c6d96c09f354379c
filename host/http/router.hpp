// Routes and routers. A route is a path template ("/picture/{file_id}"), its
// methods and a coroutine handler. A router groups routes under a prefix and
// tags; an application includes routers into its own ordered route list.
//
// A "{name}" segment matches one non-empty path segment; its type (integer,
// choice) is checked by the handler through Request, answering 422.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/http/request.hpp"
#include "host/http/response.hpp"

namespace velmo::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Route {
 public:
  Route(std::string path, std::vector<std::string> methods, std::string name,
        std::vector<std::string> tags, Handler handler);

  const std::string path;                  // the full path, mount prefixes included
  const std::vector<std::string> methods;  // upper case
  const std::string name;                  // the handler's name
  const std::vector<std::string> tags;
  const Handler handler;

  // True when `request_path` fits the template; fills `params` then.
  bool matches(std::string_view request_path,
               std::map<std::string, std::string, std::less<>>& params) const;
  bool allows(std::string_view method) const;

 private:
  std::vector<std::string> segments_;  // "{name}" segments are parameters
};

using RouteList = std::vector<std::shared_ptr<const Route>>;

class Router {
 public:
  explicit Router(std::string prefix = "", std::vector<std::string> tags = {});

  std::string prefix;
  std::vector<std::string> tags;
  RouteList routes;

  // Registers a route at prefix + path with the router's tags.
  void add_api_route(std::string_view path, std::vector<std::string> methods, std::string name,
                     Handler handler);
  void get(std::string_view path, std::string name, Handler handler);
  void post(std::string_view path, std::string name, Handler handler);
  void put(std::string_view path, std::string name, Handler handler);
  void del(std::string_view path, std::string name, Handler handler);
};

}  // namespace velmo::http

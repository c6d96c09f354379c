/*
 * Builds routes from path templates and matches request paths against them. The constructor
 * upper-cases the methods, splits the template at '/' into literal and parameter segments, and
 * records the text before the first '{'. matches() compares a template without parameters to the
 * path directly; otherwise it checks the literal prefix, then walks the segments twice: once to
 * test the fit, once to fill the parameters. Router builds each route at its prefix plus the given
 * path, with its own tags.
 */
#include "host/http/router.hpp"

#include <algorithm>
#include <cctype>

#include "host/errors.hpp"

namespace velmo::http {
namespace {

// Takes the list by value and upper-cases each byte through unsigned char, because std::toupper is
// undefined for negative char values.
std::vector<std::string> upper_case(std::vector<std::string> methods) {
  for (auto& method : methods) {
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return methods;
}

}  // namespace

Route::Route(std::string path_template, std::vector<std::string> methods_allowed,
             std::string handler_name, std::vector<std::string> route_tags, Handler route_handler,
             RouteOptions route_options)
    : path(std::move(path_template)),
      methods(upper_case(std::move(methods_allowed))),
      name(std::move(handler_name)),
      tags(std::move(route_tags)),
      handler(std::move(route_handler)),
      options(route_options) {
  // With no '{', first_brace is npos, so substr takes the whole path as the literal prefix.
  const auto first_brace = path.find('{');
  has_parameters_ = first_brace != std::string::npos;
  literal_prefix_ = path.substr(0, first_brace);
  // One leading '/' is skipped, so "/picture/{file_id}" gives the segments "picture" and
  // "{file_id}"; "/" alone gives a single empty literal segment.
  std::string_view rest = std::string_view(path).substr(path.starts_with('/') ? 1 : 0);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (piece.size() >= 2 && piece.front() == '{' && piece.back() == '}') {
      std::string_view name = piece.substr(1, piece.size() - 2);
      const bool rest_of_path = name.ends_with(kRestOfPath);
      if (rest_of_path) name.remove_suffix(kRestOfPath.size());
      if (name.empty()) throw InvalidValueError("Route path has an unnamed parameter: " + path);
      // A "{name:path}" segment is accepted only as the last piece, since it swallows everything
      // after it.
      if (rest_of_path && slash != std::string_view::npos) {
        throw InvalidValueError("Route path has a rest-of-path parameter before its end: " + path);
      }
      segments_.push_back(Segment{std::string(name), true, rest_of_path});
    } else {
      segments_.push_back(Segment{std::string(piece), false, false});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

template <class OnParameter>
bool Route::walk(std::string_view request_path, OnParameter&& on_parameter) const {
  if (!request_path.starts_with('/')) return false;
  // Each segment moves pos to one past its end, so a path that fits exactly ends at size + 1. For
  // template "/a/b" and "/a/b" (size 4), pos goes 1, 3, 5 == done; for "/a/" against "/a", pos
  // stops at 3 != 4, so trailing slashes do not match.
  const std::size_t done = request_path.size() + 1;  // past the last segment
  std::size_t pos = 1;
  for (const Segment& segment : segments_) {
    if (segment.rest_of_path) {
      // An exhausted path still fits: "/files" against "/files/{p:path}" reaches pos 7 == done and
      // yields p as empty.
      on_parameter(segment.text, pos >= done ? std::string_view() : request_path.substr(pos));
      return true;
    }
    if (pos == done) return false;
    const auto slash = request_path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? request_path.size() : slash;
    const std::string_view piece = request_path.substr(pos, end - pos);
    if (segment.parameter) {
      // An empty piece, as in "/a//b", never fills a "{name}" segment.
      if (piece.empty()) return false;
      on_parameter(segment.text, piece);
    } else if (piece != segment.text) {
      return false;
    }
    pos = end + 1;
  }
  return pos == done;
}

bool Route::matches(std::string_view request_path,
                    std::map<std::string, std::string, std::less<>>& params) const {
  if (!has_parameters_) {
    if (request_path != path) return false;
    params.clear();
    return true;
  }
  // Most routes fail on their literal prefix; only the rest need the walk, and
  // the parameters are copied out only once the whole path has fitted.
  if (!request_path.starts_with(literal_prefix_)) return false;
  // The first walk discards values, so params stays untouched when the path does not fit.
  if (!walk(request_path, [](std::string_view, std::string_view) {})) return false;
  params.clear();
  walk(request_path, [&](std::string_view key, std::string_view value) {
    params.emplace(std::string(key), std::string(value));
  });
  return true;
}

bool Route::allows(std::string_view method) const {
  const auto has = [&](std::string_view wanted) {
    return std::find(methods.begin(), methods.end(), wanted) != methods.end();
  };
  // HEAD is accepted wherever GET is listed.
  return has(method) || (method == "HEAD" && has("GET"));
}

Router::Router(std::string router_prefix, std::vector<std::string> router_tags)
    : prefix(std::move(router_prefix)), tags(std::move(router_tags)) {}

void Router::add_api_route(std::string_view path, std::vector<std::string> methods,
                           std::string name, Handler handler, RouteOptions options) {
  // Each route gets a copy of the router's tags, so later changes to Router::tags do not reach
  // routes already added.
  routes.push_back(std::make_shared<const Route>(prefix + std::string(path), std::move(methods),
                                                 std::move(name), tags, std::move(handler),
                                                 options));
}

void Router::get(std::string_view path, std::string name, Handler handler, RouteOptions options) {
  add_api_route(path, {"GET"}, std::move(name), std::move(handler), options);
}

void Router::post(std::string_view path, std::string name, Handler handler, RouteOptions options) {
  add_api_route(path, {"POST"}, std::move(name), std::move(handler), options);
}

void Router::put(std::string_view path, std::string name, Handler handler, RouteOptions options) {
  add_api_route(path, {"PUT"}, std::move(name), std::move(handler), options);
}

void Router::del(std::string_view path, std::string name, Handler handler, RouteOptions options) {
  add_api_route(path, {"DELETE"}, std::move(name), std::move(handler), options);
}

}  // namespace velmo::http

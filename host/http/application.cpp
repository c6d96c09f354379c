/*
 * Dispatches each request in two steps over the route list. admit() calls match(), which answers a
 * listed origin's preflight, picks the first route whose template and method fit, and checks the
 * bearer token on protected or administrators-only routes. A refusal gets its CORS headers there.
 * respond() calls answer(), which runs the handler under a SessionRelease and then adds CORS
 * headers to whatever comes back. Every exception, whether from matching or from a handler,
 * becomes an answer through failure_response() while the request's session is still open.
 */
#include "host/http/application.hpp"

#include <exception>

#include "host/db/error_text.hpp"
#include "host/db/session.hpp"
#include "host/errors.hpp"
#include "host/http/cors.hpp"
#include "host/log.hpp"
#include "host/security/tokens.hpp"

namespace velmo::http {
namespace {

constexpr std::string_view kProtectedPrefix = "/api/v1";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("velmo.http");
  return instance;
}

// True for "/api/v1" itself and for anything below it, such as "/api/v1/items". False for
// "/api/v10", because the character after the prefix is not '/'.
bool is_protected(std::string_view route_path) {
  return route_path.starts_with(kProtectedPrefix) &&
         (route_path.size() == kProtectedPrefix.size() ||
          route_path[kProtectedPrefix.size()] == '/');
}

Response error_response(int status, const Json& detail) {
  Response response = json_response(Json{{"detail", detail}}, status);
  // A client is told how to authenticate whenever it is refused for lack of it.
  if (status == 401) response.headers.emplace_back("WWW-Authenticate", "Bearer");
  return response;
}

Response internal_error(const Request& request, std::string_view cause) {
  logger()->error("{} {} failed: {}", request.method(), request.path(), cause);
  return error_response(500, "Internal Server Error");
}

// The answer to what a route or the token check threw. Called while the
// request's session is still open, so that a lost connection can be told
// from a fault of the handler.
Response failure_response(Request& request, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& error) {
    return error_response(error.status(), error.detail());
  } catch (const std::exception& error) {
    // A failure while the database connection is lost is reported as an outage and answered 503
    // with a fixed detail. Any other failure is a 500.
    if (request.database_lost()) {
      db::report_outage(db::describe_error(error));
      return error_response(503, db::kUnavailableDetail);
    }
    return internal_error(request, db::describe_error(error));
  } catch (...) {
    return internal_error(request, "a non-standard exception");
  }
}

}  // namespace

// Each route is rebuilt with prefix + path: "/api/v1" and "/items" give "/api/v1/items". Routes
// already in the list stay earlier, so they still win when templates overlap.
void Application::include_router(const Router& other, std::string_view prefix) {
  router.routes.reserve(router.routes.size() + other.routes.size());
  for (const auto& route : other.routes) {
    router.routes.push_back(std::make_shared<const Route>(std::string(prefix) + route->path,
                                                          route->methods, route->name, route->tags,
                                                          route->handler, route->options));
  }
}

namespace {

// HEAD is stored and looked up as GET, so ("HEAD", "/api/v1/health") and ("GET", "/api/v1/health")
// share the key "GET /api/v1/health".
std::string public_key(std::string_view method, std::string_view route_path) {
  return std::string(method == "HEAD" ? "GET" : method) + " " + std::string(route_path);
}

// The request's database connection goes back to the pool as soon as the
// handler is done, not after the answer has been written to a slow client.
class SessionRelease {
 public:
  explicit SessionRelease(Request& request) : request_(request) {}
  // Runs on every exit from answer(), normal or by exception. Copying is deleted so that one guard
  // closes one request's session.
  ~SessionRelease() { request_.close_session(); }
  SessionRelease(const SessionRelease&) = delete;
  SessionRelease& operator=(const SessionRelease&) = delete;

 private:
  Request& request_;
};

}  // namespace

void Application::add_public_path(std::string_view method, std::string_view route_path) {
  public_paths_.insert(public_key(method, route_path));
}

bool Application::is_public(std::string_view method, std::string_view route_path) const {
  return public_paths_.contains(public_key(method, route_path));
}

// A refusal already carries its CORS headers when admit() returns, so it can be sent on its own;
// respond() adding them again changes nothing.
Application::Admission Application::admit(Request& request) const {
  Admission admission = match(request);
  if (admission.refusal) cors::allow(request, *admission.refusal, cors_origins);
  return admission;
}

Application::Admission Application::match(Request& request) const {
  if (auto preflight = cors::preflight(request, cors_origins)) {
    return {nullptr, std::move(preflight)};
  }
  try {
    // Held, not pointed at: the handler (and what its lambda captured) must
    // outlive the request even if the route list is replaced meanwhile.
    std::shared_ptr<const Route> found;
    // The first route whose template fits but whose method does not, kept so the 405 can list that
    // route's methods in Allow.
    const Route* path_only = nullptr;
    std::map<std::string, std::string, std::less<>> params;
    for (const auto& route : router.routes) {
      if (!route->matches(request.path(), params)) continue;
      if (route->allows(request.method())) {
        found = route;
        break;
      }
      if (path_only == nullptr) path_only = route.get();
    }
    if (!found) {
      if (path_only == nullptr) return {nullptr, error_response(404, "Not Found")};
      Response refused = error_response(405, "Method Not Allowed");
      std::string allow;
      // The methods are joined with ", ", so {"GET", "POST"} gives "GET, POST".
      for (const auto& method : path_only->methods) allow += (allow.empty() ? "" : ", ") + method;
      refused.headers.emplace_back("Allow", std::move(allow));
      return {nullptr, std::move(refused)};
    }
    request.set_path_params(std::move(params));
    // Administrators-only routes are authenticated wherever they lie. Other routes are
    // authenticated only when they are under /api/v1 and not public for this method. The session
    // is handed over as a callback rather than opened here.
    const bool administrators_only = found->options.administrators_only;
    if (administrators_only ||
        (is_protected(found->path) && !is_public(request.method(), found->path))) {
      request.set_current_user(security::authenticate_bearer(
          request.header("authorization"),
          [&request]() -> db::Session& { return request.session(); }));
    }
    // Called only for its check; its result is not used.
    if (administrators_only) request.current_admin();
    return {std::move(found), std::nullopt};
  } catch (...) {
    // failure_response() runs before close_session() so it can still tell a lost database apart.
    // The session is closed because no handler will run.
    Response refusal = failure_response(request, std::current_exception());
    request.close_session();
    return {nullptr, std::move(refusal)};
  }
}

boost::asio::awaitable<Response> Application::respond(Request& request, Admission admission) const {
  Response response = co_await answer(request, std::move(admission));
  cors::allow(request, response, cors_origins);
  co_return response;
}

boost::asio::awaitable<Response> Application::answer(Request& request, Admission admission) const {
  // Declared first, so the session closes after the handler's response exists but before respond()
  // adds headers and the answer is written.
  const SessionRelease release(request);
  if (!admission.route) {
    // An Admission with neither a route nor a refusal has nothing to answer with, so it gets a
    // 500.
    co_return admission.refusal ? std::move(*admission.refusal)
                                : error_response(500, "Internal Server Error");
  }
  std::exception_ptr failure;
  try {
    co_return co_await admission.route->handler(request);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_response(request, failure);
}

boost::asio::awaitable<Response> Application::handle(Request& request) const {
  Admission admission = admit(request);
  co_return co_await respond(request, std::move(admission));
}

}  // namespace velmo::http

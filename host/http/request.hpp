// An HTTP request as a route handler sees it, with the dependencies a handler
// may ask for: the request-scoped database session (SessionDep), the current
// user (CurrentUser) and the translator (Trans). Networking types stay out.
//
// Accessors that parse input throw ValidationError (HTTP 422) with a reason
// when the input does not fit, so handlers can take values as they need them.
// A request belongs to one coroutine at a time and is not thread-safe; a
// handler may hand it to a worker thread while it awaits that worker.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/i18n/trans.hpp"
#include "host/json.hpp"
#include "host/security/tokens.hpp"

namespace velmo::db {
class Session;
}

namespace velmo::http {

// An uploaded file of a multipart form. Handlers may rename it.
struct UploadFile {
  std::string filename;      // as sent (filename* decoded to UTF-8); may hold directory parts
  std::string content_type;  // the part's Content-Type; empty when the part had none
  std::string content;       // the bytes
};

// A url-encoded or multipart form: fields and files in the order sent.
struct Form {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::pair<std::string, UploadFile>> files;  // (part name, file)

  std::optional<std::string> field(std::string_view name) const;  // the first of that name
  std::vector<UploadFile*> files_named(std::string_view name);    // every file of that part name
};

// Case-insensitive header names.
struct HeaderLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

class Request {
 public:
  // Throws HttpError 400 when the percent-decoded path holds a control
  // character (0x00-0x1F, 0x7F), so no path parameter ever carries one.
  Request(std::string method, std::string target, Headers headers, std::string body);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }  // path and query, as sent
  const std::string& path() const { return path_; }      // percent-decoded path
  const Headers& headers() const { return headers_; }
  std::string_view header(std::string_view name) const;  // empty when absent
  // Empty once form() has parsed a multipart body with a file: its largest
  // file took the bytes over.
  const std::string& body() const { return body_; }
  // The server reads a body only once the route and the caller are known.
  void set_body(std::string body) { body_ = std::move(body); }
  // The body, or the file of the form that took its bytes over, left empty:
  // for the server to reuse its storage once the handler is done.
  std::string take_body_storage();

  // Path parameters of the matched route. Asking for a name that the route
  // template does not have is a programming error: LookupError.
  const std::string& path_param(std::string_view name) const;
  std::int64_t path_int(std::string_view name) const;  // 422 when not an integer
  // 422 unless the value is one of `allowed`.
  const std::string& path_choice(std::string_view name,
                                 std::span<const std::string_view> allowed) const;

  // Query parameters (form-decoded). The first value of that name, if any.
  std::optional<std::string> query(std::string_view name) const;

  // The body as JSON; 422 when it is not JSON, holds a number beyond the
  // range of a double, or nests arrays and objects more than 256 levels deep.
  Json json() const;
  // The url-encoded or multipart body, parsed on first use. An empty body
  // without a Content-Type is an empty form; a body of any other type, or a
  // malformed one, is a 422; one of more than 1000 fields or 1000 files is a
  // 413. A multipart body's largest file takes the body's bytes over (body()
  // is then empty) instead of a copy.
  Form& form();

  // SessionDep: opened on first use and kept until the handler is done.
  // Throws what db::open_session throws.
  db::Session& session();
  // Gives the connection back to the pool; a later session() opens another.
  void close_session();
  // True when the open session's connection to the database was lost.
  bool database_lost() const;
  const security::CurrentUser& current_user() const;  // CurrentUser; 401 when unauthenticated
  // The current user when it is an administrator; 401 when unauthenticated,
  // 403 with a translated detail for anyone else.
  const security::CurrentUser& current_admin() const;
  // The current user when it belongs to a workspace (its `oid` is set); 401
  // when unauthenticated, 400 "i18n_login.no_associated_ws" otherwise, since
  // users without one would all share the data of none.
  const security::CurrentUser& current_user_in_workspace() const;
  const i18n::Trans& trans() const { return trans_; }  // Trans

  // Set by the application while dispatching.
  void set_path_params(std::map<std::string, std::string, std::less<>> params);
  void set_current_user(security::CurrentUser user) { user_ = std::move(user); }

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  Headers headers_;
  std::string body_;
  std::map<std::string, std::string, std::less<>> path_params_;
  std::multimap<std::string, std::string, std::less<>> query_;
  std::optional<Form> form_;
  std::unique_ptr<db::Session> session_;
  std::optional<security::CurrentUser> user_;
  i18n::Trans trans_;
};

}  // namespace velmo::http

/*
 * Builds the handler's view of a request and serves its parsed inputs. The constructor splits the
 * target at the first "?", decodes the path, rejects control bytes and fills the query multimap.
 * Path parameters and the current user are filled in later by set_path_params and
 * set_current_user. The form and the database session are made on first use and cached in form_
 * and session_. The user checks chain through current_user, so a missing user is a 401 before any
 * role or workspace check.
 */
#include "host/http/request.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <utility>

#include "host/db/session.hpp"
#include "host/errors.hpp"
#include "host/http/forms.hpp"

namespace velmo::http {
namespace {

// Deep enough for any document a client means to send; shallow enough that
// the recursive walks of a parsed value (dump, copy, destruction) stay far
// from the end of the stack.
constexpr int kMaxJsonDepth = 256;

// Casting to unsigned char keeps bytes of 0x80 and above, such as UTF-8, from reading as negative
// and counting as control.
bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

// Compares with tolower on both sides, so "Content-Type" and "content-type" are equivalent and
// headers_.find matches either spelling.
bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string> Form::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The pointers point into `files` and stay valid only while that vector is not resized.
std::vector<UploadFile*> Form::files_named(std::string_view name) {
  std::vector<UploadFile*> out;
  for (auto& [key, file] : files) {
    if (key == name) out.push_back(&file);
  }
  return out;
}

// trans_ reads headers_ through header(); this works because trans_ is declared after headers_, so
// headers_ is already moved in.
Request::Request(std::string method, std::string target, Headers headers, std::string body)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      trans_(i18n::Trans::for_accept_language(header("accept-language"))) {
  const auto question = target_.find('?');
  // With no "?" the npos from find makes substr take the whole target; "/a%2Fb?x=1" gives the raw
  // path "/a%2Fb" and the path "/a/b".
  const std::string_view raw_path = std::string_view(target_).substr(0, question);
  // A "+" in a path is a plus; only query strings use it for a blank.
  path_ = forms::percent_decode(raw_path, false);
  // Beast refuses these bytes in a raw target; their escapes must not sneak
  // them into path parameters (file names, ids, log lines) either.
  if (std::any_of(path_.begin(), path_.end(), is_control)) {
    throw HttpError(400, "Request path holds a control character");
  }
  if (question != std::string::npos) {
    for (auto& [name, value] :
         forms::parse_urlencoded(std::string_view(target_).substr(question + 1))) {
      // emplace puts an equal name after the earlier ones, so repeated query names keep the order
      // sent.
      query_.emplace(std::move(name), std::move(value));
    }
  }
}

Request::~Request() = default;

std::string_view Request::header(std::string_view name) const {
  const auto found = headers_.find(name);
  return found == headers_.end() ? std::string_view{} : std::string_view(found->second);
}

const std::string& Request::path_param(std::string_view name) const {
  const auto found = path_params_.find(name);
  if (found == path_params_.end()) {
    throw LookupError("No path parameter named '" + std::string(name) + "'");
  }
  return found->second;
}

std::int64_t Request::path_int(std::string_view name) const {
  const std::string& text = path_param(name);
  std::int64_t value = 0;
  // from_chars takes no "+"; a leading plus is as good an integer as any.
  const char* first = text.data() + (text.starts_with('+') && text.size() > 1 ? 1 : 0);
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  // Rejects "+-5", since the minus after a skipped plus would parse. "12a" fails because end stops
  // short of last, and an overflowing value fails with result_out_of_range.
  if (error != std::errc() || end != last || (first != text.data() && *first == '-')) {
    throw ValidationError("Path parameter '" + std::string(name) + "' must be an integer");
  }
  return value;
}

const std::string& Request::path_choice(std::string_view name,
                                        std::span<const std::string_view> allowed) const {
  const std::string& value = path_param(name);
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return value;
  // For allowed {"a", "b"} the reason ends "must be one of: a, b".
  std::string reason = "Path parameter '" + std::string(name) + "' must be one of: ";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) reason += ", ";
    reason += allowed[i];
  }
  throw ValidationError(reason);
}

std::optional<std::string> Request::query(std::string_view name) const {
  const auto found = query_.find(name);
  if (found == query_.end()) return std::nullopt;
  return found->second;
}

Json Request::json() const {
  try {
    return parse_json_text(body_, kMaxJsonDepth);
  } catch (const UnreadableJsonError& error) {
    throw ValidationError(std::string("Request body ") + error.what());
  }
}

Form& Request::form() {
  // Once parsed, the cached form is returned on every later call.
  if (form_) return *form_;
  const std::string_view content_type = header("content-type");
  const forms::HeaderValue type = forms::parse_header_value(content_type);
  Form parsed;
  if (type.value == "application/x-www-form-urlencoded") {
    parsed.fields = forms::parse_urlencoded_form(body_);
  } else if (type.value == "multipart/form-data") {
    const auto boundary = type.param("boundary");
    // A multipart boundary must be 1 to 70 characters, as RFC 2046 requires.
    if (!boundary || boundary->empty() || boundary->size() > 70) {
      throw ValidationError("Malformed multipart body: missing or invalid boundary");
    }
    parsed = forms::parse_multipart(body_, *boundary);
  } else if (!content_type.empty() || !body_.empty()) {
    throw ValidationError("Request body is not a form");
  }
  // form_ is set only after parsing succeeds, so a throw caches nothing and the next call parses
  // again.
  form_ = std::move(parsed);
  return *form_;
}

std::string Request::take_body_storage() {
  // Picks the buffer with the largest capacity: after a file took the body over, that file's
  // string is the one returned and left empty.
  std::string* largest = &body_;
  if (form_) {
    for (auto& [name, file] : form_->files) {
      if (file.content.capacity() > largest->capacity()) largest = &file.content;
    }
  }
  return std::exchange(*largest, std::string());
}

db::Session& Request::session() {
  if (!session_) session_ = db::open_session();
  return *session_;
}

void Request::close_session() { session_.reset(); }

// False when no session has been opened.
bool Request::database_lost() const { return session_ && session_->connection_lost(); }

const security::CurrentUser& Request::current_user() const {
  if (!user_) throw HttpError(401, "Not authenticated");
  return *user_;
}

const security::CurrentUser& Request::current_admin() const {
  const security::CurrentUser& user = current_user();
  if (!user.is_admin) throw HttpError(403, trans_("i18n_permission.admin_required"));
  return user;
}

const security::CurrentUser& Request::current_user_in_workspace() const {
  const security::CurrentUser& user = current_user();
  // Only a user whose oid is set gets past this check.
  if (!user.oid) {
    throw HttpError(400,
                    trans_("i18n_login.no_associated_ws", {{"msg", trans_("i18n_concat_admin")}}));
  }
  return user;
}

void Request::set_path_params(std::map<std::string, std::string, std::less<>> params) {
  path_params_ = std::move(params);
}

}  // namespace velmo::http

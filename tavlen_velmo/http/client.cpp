/*
 * Turns a Request into a configured libcurl easy handle, runs it on velmo::outgoing and maps the
 * outcome to a Response or an error. prepare checks the address and headers, then builds an
 * Exchange whose URL, body, header list, error buffer and response libcurl points into, and
 * installs collect_body and collect_header as its callbacks. finish reads the flag and result code
 * those callbacks and the engine leave behind. send and send_async differ only in whether
 * perform_blocking or the awaitable perform drives the exchange. request_from_options, pairs_of,
 * quote_plus and urlencode turn JSON options into a Request and encode its pairs.
 */
#include "tavlen_velmo/http/client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

#include "host/errors.hpp"
#include "host/outgoing.hpp"
#include "tavlen_velmo/http/async_client.hpp"

namespace tavlen_velmo::http {
namespace {

// Frees the whole curl_slist chain when the HeaderList owning its head goes away.
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The four-iterator std::equal makes texts of different lengths unequal. The cast to unsigned char
// keeps bytes above 0x7F from reaching tolower as negative values.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Strips blanks, tabs, CR and LF at both ends; an empty or all-blank text gives "", and "  a
// b\r\n" gives "a b".
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// One exchange and everything its handle points to, kept alive by the engine
// until the exchange ends.
struct Exchange final : velmo::outgoing::Transfer {
  // The base is built before the members, so Transfer receives the intact URL before url takes the
  // moved string that CURLOPT_URL later points at.
  explicit Exchange(std::string full_url) : Transfer(full_url), url(std::move(full_url)) {}
  std::string url;
  // libcurl does not copy CURLOPT_POSTFIELDS, so the body must live here as long as the transfer
  // does.
  std::optional<std::string> body;
  // CURLOPT_HTTPHEADER keeps pointing at this list, so it is owned by the exchange rather than by
  // prepare.
  HeaderList headers;
  // Zero-filled so that finish can tell whether libcurl wrote a message into it.
  char error[CURL_ERROR_SIZE] = {};
  Response response;
  std::size_t answer_limit = velmo::outgoing::max_answer_bytes();
  // Set by collect_body, so finish can report the size limit instead of libcurl's generic write
  // failure.
  bool answer_too_large = false;
  std::chrono::milliseconds timeout{};
};

size_t collect_body(char* data, size_t size, size_t count, void* target) {
  auto& exchange = *static_cast<Exchange*>(target);
  const size_t bytes = size * count;
  // The test subtracts from the room left instead of adding to the body size, so it cannot
  // overflow; the body never exceeds the limit, so the subtraction cannot wrap. With a limit of
  // 1000, a body of 900 and a chunk of 200, 200 > 100 refuses the chunk.
  if (bytes > exchange.answer_limit - exchange.response.body.size()) {
    exchange.answer_too_large = true;
    return 0;  // ends the transfer
  }
  exchange.response.body.append(data, bytes);
  return bytes;
}

// Every status line starts a new answer (after a 100 Continue or a followed
// redirect): only the headers of the last one are kept.
size_t collect_header(char* data, size_t size, size_t count, void* target) {
  // HEADERDATA points at response.headers, so this callback fills the answer's pairs directly.
  auto& headers = *static_cast<Pairs*>(target);
  // The line still holds its CRLF; trim removes it from both the name and the value.
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Lines without a colon, such as the blank line that ends the headers, are skipped.
    std::string name = trim(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
  }
  // Any count other than the full one would make libcurl abort the transfer.
  return size * count;
}

// Matches without case, so a caller's "content-type" or "EXPECT" suppresses the default that
// header_list would add.
bool has_header(const Pairs& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return iequals(header.first, name); });
}

// A line break would end the header and start another one of the caller's
// making on the wire; a NUL would cut it short.
bool breaks_a_header(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end the set at the NUL.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Runs before any handle exists. Only header names are quoted in errors, never values. Query and
// form pairs need no check because quote_plus percent-encodes CR, LF and NUL.
void refuse_broken_headers(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (breaks_a_header(name))
      throw velmo::HttpTransportError(
          "a header name holds CR, LF or NUL: the request was not sent");
    if (breaks_a_header(value))
      throw velmo::HttpTransportError("the value of the header \"" + name +
                                      "\" holds CR, LF or NUL: the request was not sent");
  }
  if (breaks_a_header(request.content_type))
    throw velmo::HttpTransportError(
        "the content type holds CR, LF or NUL: the request was not sent");
}

HeaderList header_list(const Request& request, bool with_body) {
  HeaderList list;
  // On success the grown list has the same head whenever the list was non-empty, so release comes
  // first: resetting to an equal pointer would otherwise free the list. On failure the old list
  // stays owned and is freed.
  const auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw velmo::HttpTransportError("cannot build the request headers");
    list.release();
    list.reset(grown);
  };
  for (const auto& [name, value] : request.headers) {
    // "Name:" would drop the header; "Name;" sends it with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // A Content-Type is added only when there is a body and the caller named none; a form forces the
  // urlencoded type, and an empty content_type sends none.
  if (with_body && !has_header(request.headers, "Content-Type")) {
    const std::string type =
        request.form ? "application/x-www-form-urlencoded" : request.content_type;
    if (!type.empty()) append("Content-Type: " + type);
  }
  // Answers come in one round trip: no waiting for a 100 Continue.
  if (!has_header(request.headers, "Expect")) append("Expect:");
  return list;
}

std::string full_url(const Request& request) {
  if (request.query.empty()) return request.url;
  const char joiner = request.url.find('?') == std::string::npos ? '?' : '&';
  return request.url + joiner + urlencode(request.query);
}

// The scheme test ignores case and comes before anything is built. PROTOCOLS_STR and
// REDIR_PROTOCOLS_STR below enforce the same limit inside libcurl, including on redirects.
std::shared_ptr<Exchange> prepare(const Request& request) {
  if (!starts_with_nocase(request.url, "http://") && !starts_with_nocase(request.url, "https://"))
    throw velmo::HttpTransportError("only http and https addresses can be requested");
  refuse_broken_headers(request);

  auto exchange = std::make_shared<Exchange>(full_url(request));
  CURL* handle = exchange->handle();
  // A form wins over a body and is sent form-encoded.
  exchange->body =
      request.form ? std::optional<std::string>(urlencode(*request.form)) : request.body;
  exchange->headers = header_list(request, exchange->body.has_value());
  // libcurl reads a time-out of 0 as no limit at all, so 0 and negative values become 1 ms to keep
  // every exchange bounded.
  exchange->timeout = std::max(std::chrono::milliseconds(1), request.timeout);
  // The same bound serves the whole exchange and the connection phase alone.
  const long timeout_ms = static_cast<long>(exchange->timeout.count());

  curl_easy_setopt(handle, CURLOPT_URL, exchange->url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for its DNS time-outs, which would clash with other threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Closes the connection after this exchange, so no connection is kept between calls.
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, exchange->error);
  // Lets libcurl refuse an answer whose announced length exceeds the limit
  // (CURLE_FILESIZE_EXCEEDED); collect_body still bounds answers sent without a length.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(exchange->answer_limit));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, exchange.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange->response.headers);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, exchange->headers.get());

  // A body would turn a plain GET into a POST: a GET with a body names its
  // method instead.
  const std::optional<std::string>& body = exchange->body;
  // "GET" without a body uses libcurl's plain GET, and "HEAD" asks for no body. Every other case
  // names its method, so "POST" with a body sends POST and POSTFIELDS, and "GET" with a body stays
  // a GET.
  if (request.method == "GET" && !body) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (body) {
    // The size is set explicitly, so a body holding NUL bytes is sent in full rather than measured
    // up to its first NUL.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->c_str());
  }
  if (request.basic_auth) {
    // Restricting the scheme to Basic sends the credentials without first probing the server for
    // its supported methods.
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(handle, CURLOPT_USERNAME, request.basic_auth->username.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
  }
  return exchange;
}

Response finish(Exchange& exchange, CURLcode code) {
  // The size test comes first because a body refused by collect_body surfaces from libcurl as a
  // write error.
  if (exchange.answer_too_large || code == CURLE_FILESIZE_EXCEEDED)
    throw velmo::HttpTransportError("the answer is larger than " +
                                    std::to_string(exchange.answer_limit) + " bytes");
  if (code == CURLE_ABORTED_BY_CALLBACK)
    throw velmo::HttpTransportError("the exchange was cancelled: the host is stopping");
  if (code == CURLE_OPERATION_TIMEDOUT)
    throw velmo::HttpTransportError("no answer within " + std::to_string(exchange.timeout.count()) +
                                    " ms");
  if (code != CURLE_OK)
    throw velmo::HttpTransportError(exchange.error[0] != '\0' ? trim(exchange.error)
                                                              : curl_easy_strerror(code));
  // The status is read only after a successful transfer. The response is moved out, which leaves
  // the exchange's copy empty.
  curl_easy_getinfo(exchange.handle(), CURLINFO_RESPONSE_CODE, &exchange.response.status);
  return std::move(exchange.response);
}

// Longer waits are cut to a day, which also keeps the milliseconds in range.
constexpr double kLongestTimeoutSeconds = 24 * 60 * 60;

double seconds_of(const velmo::Json& value) {
  if (!value.is_number())
    throw velmo::TypeError(std::string("the request option \"timeout\" must be a number, not ") +
                           value.type_name());
  const double seconds = value.get<double>();
  // The negated test also refuses NaN, which compares false with everything.
  if (!(seconds > 0))
    throw velmo::InvalidValueError("the request option \"timeout\" must be positive");
  // 1e9 seconds becomes 86400, and 86400 * 1000 ms still fits in a long.
  return std::min(seconds, kLongestTimeoutSeconds);
}

const velmo::Json& dictionary_option(const velmo::Json& value, const std::string& option) {
  if (!value.is_object())
    throw velmo::TypeError("the request option \"" + option + "\" must be a dictionary, not " +
                           value.type_name());
  // Returns the same value, so callers can validate and iterate in one expression.
  return value;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Stored names are already lower case, but the comparison ignores case so callers may ask for
    // "Content-Type".
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// When redirects are not followed, a 3xx answer also counts as unsuccessful.
bool Response::is_success() const { return status >= 200 && status < 300; }

void Response::raise_for_status() const {
  if (is_success()) return;
  throw velmo::HttpStatusError("HTTP status " + std::to_string(status), status, headers, body);
}

velmo::Json Response::json() const { return parse_answer_json(body); }

velmo::Json parse_answer_json(std::string_view text) {
  try {
    return velmo::parse_json_text(text, kMaxAnswerDepth);
  } catch (const velmo::UnreadableJsonError& error) {
    const std::string where =
        error.byte() != 0 ? " (error at byte " + std::to_string(error.byte()) + ")" : "";
    throw velmo::UnreadableAnswerError("the answer " + std::string(error.what()) + where);
  }
}

Response send(const Request& request) {
  // prepare throws before anything reaches the network; this call then waits for the engine's
  // result code.
  const std::shared_ptr<Exchange> exchange = prepare(request);
  return finish(*exchange, velmo::outgoing::perform_blocking(exchange));
}

boost::asio::awaitable<Response> send_async(Request request) {
  // The request is taken by value. The exchange keeps its own copies of the URL and body, and
  // libcurl copies its string options.
  const std::shared_ptr<Exchange> exchange = prepare(request);
  const CURLcode code = co_await velmo::outgoing::perform(exchange);
  co_return finish(*exchange, code);
}

Pairs pairs_of(const velmo::Json& members) {
  Pairs pairs;
  for (const auto& [key, value] : members.items()) {
    if (value.is_string()) {
      pairs.emplace_back(key, value.get<std::string>());
    } else if (value.is_null()) {
      // Null becomes the empty text; any other non-text value is dumped as JSON, so true gives
      // "true" and 3 gives "3".
      pairs.emplace_back(key, "");
    } else {
      pairs.emplace_back(key, value.dump());
    }
  }
  return pairs;
}

Request request_from_options(std::string method, std::string url, const velmo::Json& headers,
                             const velmo::Json& options) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = pairs_of(dictionary_option(headers, "headers"));
  // "json" and "content" both write the body: whichever comes later wins, and a content_type set
  // by "json" stays even if "content" later replaces its body.
  for (const auto& [option, value] : dictionary_option(options, "options").items()) {
    if (option == "params") {
      request.query = pairs_of(dictionary_option(value, option));
    } else if (option == "data") {
      request.form = pairs_of(dictionary_option(value, option));
    } else if (option == "json") {
      request.body = value.dump();
      request.content_type = "application/json";
    } else if (option == "content") {
      if (!value.is_string())
        throw velmo::TypeError(std::string("the request option \"content\" must be a text, not ") +
                               value.type_name());
      request.body = value.get<std::string>();
    } else if (option == "auth") {
      if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string())
        throw velmo::TypeError(
            "the request option \"auth\" must be a list of a user name and a password");
      request.basic_auth = BasicAuth{value[0].get<std::string>(), value[1].get<std::string>()};
    } else if (option == "timeout") {
      if (!value.is_null())
        request.timeout =
            std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds_of(value) * 1000)));
    } else if (option == "follow_redirects") {
      if (!value.is_boolean())
        throw velmo::TypeError(
            std::string("the request option \"follow_redirects\" must be a boolean, not ") +
            value.type_name());
      request.follow_redirects = value.get<bool>();
    } else {
      throw velmo::TypeError("the HTTP client has no request option \"" + option + "\"");
    }
  }
  return request;
}

std::string quote_plus(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The byte < 0x80 test keeps letters that a locale's isalnum accepts beyond ASCII encoded.
    if (std::isalnum(byte) != 0 && byte < 0x80) {
      out += c;
    } else if (c == '_' || c == '.' || c == '-' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble, then low: "/" (0x2F) becomes "%2F", and "a bé" in UTF-8 becomes "a+b%C3%A9".
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string urlencode(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // "&" goes only between pairs, so no pairs give "", and {q: "a&b", n: ""} gives "q=a%26b&n=".
    if (!out.empty()) out += '&';
    out += quote_plus(name);
    out += '=';
    out += quote_plus(value);
  }
  return out;
}

}  // namespace tavlen_velmo::http

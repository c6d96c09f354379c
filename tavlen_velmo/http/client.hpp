// The pack's outgoing HTTP client: one request, one connection, one answer.
//
// Every call opens its own connection and closes it when the exchange ends;
// nothing is pooled or kept between calls. Only http and https addresses are
// accepted, TLS certificates and host names are verified, and every exchange
// is bounded by a time-out (30 s unless the request sets its own). Redirects
// are not followed unless the request asks for it, and then only to http and
// https addresses.
//
// Exchanges run on the host's outgoing engine (host/outgoing.hpp), which
// holds no thread while a peer is slow: `send` blocks only its caller until
// the exchange ends, and the awaitable form in async_client.hpp blocks
// nothing.
//
// What a peer sends is bounded: an answer body larger than
// velmo::outgoing::max_answer_bytes() ends the exchange, and JSON nested deeper
// than kMaxAnswerDepth is unreadable like malformed JSON.
//
// Failures:
//  - no answer could be had (a bad address, a refused connection, a time-out,
//    a broken transfer, an answer over the size limit), or the request cannot
//    be sent as given (a header name or value holding CR, LF or NUL):
//    velmo::HttpTransportError, whose text says why and never quotes the
//    query, the body or the header values that were given;
//  - the address already has as many exchanges in flight as the host allows
//    (velmo::outgoing), or the host is stopping: velmo::OutgoingBusyError, at
//    once; an exchange still running when a stop's grace ends is cancelled
//    (velmo::HttpTransportError);
//  - an answer with an unsuccessful status is a normal result of `send`;
//    Response::raise_for_status turns it into velmo::HttpStatusError, which
//    carries the answer and its status.
//
// Thread safety: all functions are pure or work on their own objects; they may
// be called from any thread at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/json.hpp"

namespace tavlen_velmo::http {

// Ordered name-value pairs: headers, query parameters, form fields.
using Pairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

// The deepest nesting of arrays and objects that an answer's JSON may have.
inline constexpr int kMaxAnswerDepth = 100;

struct BasicAuth {
  std::string username;
  std::string password;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http or https address
  Pairs query;      // appended to `url` form-encoded, after "?" or "&"
  Pairs headers;    // sent in order; a header with an empty value is sent empty
  // The body, sent with its Content-Type unless `headers` names one. `form`
  // wins over `body` and is sent as application/x-www-form-urlencoded.
  std::optional<std::string> body;
  std::string content_type;
  std::optional<Pairs> form;
  std::optional<BasicAuth> basic_auth;
  std::chrono::milliseconds timeout = kDefaultTimeout;  // the whole exchange
  bool follow_redirects = false;
};

struct Response {
  long status = 0;
  Pairs headers;  // of the final answer, names in lower case
  std::string body;

  // The first header of that name (compared without case), or std::nullopt.
  std::optional<std::string> header(std::string_view name) const;

  // Whether the status is 2xx.
  bool is_success() const;

  // Throws velmo::HttpStatusError carrying this answer unless is_success().
  void raise_for_status() const;

  // The body parsed as JSON (parse_answer_json).
  velmo::Json json() const;
};

// `text`, a peer's answer, parsed as JSON. Throws velmo::UnreadableAnswerError
// (an invalid-value error) when it is not JSON, holds a number beyond the
// range of a double or is nested deeper than kMaxAnswerDepth; the error's text
// does not quote the answer.
velmo::Json parse_answer_json(std::string_view text);

// Runs one exchange and returns the answer, whatever its status. Throws
// velmo::HttpTransportError when no answer could be had or the request cannot
// be sent as given.
Response send(const Request& request);

// The members of a dictionary as request pairs (query, form or headers): a
// text as it is, null the empty text, booleans "true" and "false", other
// values in JSON.
Pairs pairs_of(const velmo::Json& members);

// A request to `url` built from the options that callers pass on to the
// client: "params" (the query, a dictionary), "data" (a form, a dictionary),
// "json" (any value, sent as a JSON body), "content" (a raw body, a text),
// "auth" (HTTP Basic, a list [user name, password] of texts), "timeout"
// (seconds, a positive number; null keeps kDefaultTimeout) and
// "follow_redirects" (a boolean). `headers` (a dictionary) are sent as given.
// Throws velmo::TypeError naming an option that the client does not know, or
// one whose value is of the wrong kind; velmo::InvalidValueError for a time-out
// that is not positive.
Request request_from_options(std::string method, std::string url, const velmo::Json& headers,
                             const velmo::Json& options);

// application/x-www-form-urlencoded over UTF-8: ASCII letters, digits and
// "_.-~" stay, a blank becomes "+", every other byte "%XX" (upper-case hex).
std::string quote_plus(std::string_view text);

// "name=value" pairs, each side quote_plus-encoded, joined by "&".
std::string urlencode(const Pairs& pairs);

}  // namespace tavlen_velmo::http

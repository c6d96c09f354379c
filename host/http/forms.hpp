// Parsers for what clients put into URLs and form bodies: percent-decoding,
// url-encoded pairs (query strings and application/x-www-form-urlencoded),
// header values with parameters, and multipart/form-data bodies (RFC 7578).
// Private to the HTTP layer; handlers see the results through Request.
//
// The decoders are lenient where browsers and the common frameworks are (a
// stray "%" stays as written); the multipart parser is strict about structure
// and throws ValidationError (HTTP 422) with a reason for a malformed body.
//
// A form body holds at most kMaxFormFields fields and kMaxFormFiles files;
// the parsers throw HttpError 413 ("The form has more than 1000 fields", or
// "... 1000 files") at the first part beyond either, before adding it to the
// form. A part costs a fixed 64 bytes (a field) or 128 (a file) however small
// it is: without the limits a body of empty parts would cost many times its
// size. Within them a parsed form holds its body, copies of at most its
// parts' contents, and at most 256 KiB for the parts themselves.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/http/request.hpp"

namespace velmo::http::forms {

// As many as the common web frameworks allow by default.
inline constexpr std::size_t kMaxFormFields = 1000;
inline constexpr std::size_t kMaxFormFiles = 1000;

// Decodes %XX escapes; with `plus_as_space` also "+" as a blank. A "%" not
// followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view text, bool plus_as_space);

// ISO-8859-1 bytes as UTF-8 text: every byte is the code point of its value.
std::string latin1_to_utf8(std::string_view bytes);

// Splits "a=1&b=&c" into decoded (name, value) pairs in order. A piece without
// "=" has the empty value; empty pieces are skipped. Unbounded in count: for
// texts whose length is bounded, such as query strings.
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view text);

// An application/x-www-form-urlencoded body's fields, split as by
// parse_urlencoded. Throws HttpError 413 on meeting field kMaxFormFields + 1.
std::vector<std::pair<std::string, std::string>> parse_urlencoded_form(std::string_view body);

// A header value of the form `type; name=value; name="quoted value"`.
struct HeaderValue {
  std::string value;                                        // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case, values unquoted

  std::optional<std::string> param(std::string_view name) const;
};

// Throws ValidationError when a parameter is malformed (an unterminated
// quoted string, a parameter without a name).
HeaderValue parse_header_value(std::string_view text);

// Parses a multipart/form-data body whose parts are separated by `boundary`.
// A part with a filename (or filename*) parameter is a file, every other part a
// field. The largest file takes over the storage of `body`, which is left
// empty, rather than a copy of its bytes. Throws ValidationError with the
// reason when the body is malformed, HttpError 413 when it has more parts than
// a form may hold, and leaves `body` as it was either way.
Form parse_multipart(std::string& body, std::string_view boundary);

}  // namespace velmo::http::forms

// The error kinds that the host and the pack raise. Each kind is its own type
// so that callers can catch exactly the kinds they are told to expect; every
// kind carries only its message text, except HttpError (status and detail).
//
// Error is the plain kind and the base of all others, so `catch (const Error&)`
// catches every failure the system raises on purpose. A runtime error that
// carries a caught failure as its cause is thrown with std::throw_with_nested.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"

namespace velmo {

// The plain error: a message text and nothing else.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

#define VELMO_ERROR_KIND(Name) \
  class Name : public Error {  \
   public:                     \
    using Error::Error;        \
  }

VELMO_ERROR_KIND(InvalidValueError);  // a value of the right kind that cannot be used
VELMO_ERROR_KIND(TypeError);          // a value of the wrong kind
VELMO_ERROR_KIND(RuntimeError);       // a failed transport, an unreadable answer
VELMO_ERROR_KIND(LookupError);        // a missing key or index
VELMO_ERROR_KIND(AttributeError);     // a missing member or setting

// Failures of the outgoing HTTP client: the server answered with an error
// status (the error carries that answer), or no answer could be had at all.
class HttpStatusError : public Error {
 public:
  using Header = std::pair<std::string, std::string>;

  using Error::Error;
  HttpStatusError(const std::string& message, long status, std::vector<Header> headers,
                  std::string body)
      : Error(message), status_(status), headers_(std::move(headers)), body_(std::move(body)) {}

  long status() const { return status_; }                          // 0 when not known
  const std::vector<Header>& headers() const { return headers_; }  // names in lower case
  const std::string& body() const { return body_; }

 private:
  long status_ = 0;
  std::vector<Header> headers_;
  std::string body_;
};
VELMO_ERROR_KIND(HttpTransportError);
// An outgoing exchange refused before it started: its address already has as
// many exchanges in flight as it may (a peer that is slow or hung), or the
// host is stopping.
VELMO_ERROR_KIND(OutgoingBusyError);

// A peer's answer that cannot be used: not JSON, or JSON nested too deep (an
// invalid-value error), or JSON of the wrong kind where an object is needed
// (a type error). Kinds of their own, so that a caller can tell a provider's
// faulty answer from faulty settings.
class UnreadableAnswerError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};
class AnswerKindError : public TypeError {
 public:
  using TypeError::TypeError;
};

// A JSON text from outside (a request, a stored text, a peer's answer) that
// cannot be read. The message goes on from a subject that names the text
// ("is not valid JSON", "holds a number out of range", "is nested deeper than
// 256 levels") and quotes none of the text, which may hold secrets.
class UnreadableJsonError : public InvalidValueError {
 public:
  UnreadableJsonError(const std::string& reason, std::size_t byte)
      : InvalidValueError(reason), byte_(byte) {}

  std::size_t byte() const { return byte_; }  // where the parser stopped; 0 when not known

 private:
  std::size_t byte_;
};

// Failures of the LDAP library.
VELMO_ERROR_KIND(LdapError);
class LdapBindError : public LdapError {
 public:
  using LdapError::LdapError;
};
class LdapSocketOpenError : public LdapError {
 public:
  using LdapError::LdapError;
};

#undef VELMO_ERROR_KIND

// An HTTP error answered to the client as {"detail": detail} with `status`.
// The detail is shown to the user: never put internals or secrets into it.
class HttpError : public Error {
 public:
  HttpError(int status, Json detail)
      : Error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status_(status),
        detail_(std::move(detail)) {}

  int status() const { return status_; }
  const Json& detail() const { return detail_; }

 private:
  int status_;
  Json detail_;
};

// A request whose input fails validation; answered as HTTP 422 with the reason.
class ValidationError : public HttpError {
 public:
  explicit ValidationError(const std::string& reason) : HttpError(422, reason) {}
};

}  // namespace velmo

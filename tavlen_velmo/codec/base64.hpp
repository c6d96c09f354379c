// Base64 codec (RFC 4648): the standard alphabet with "=" padding, and the
// URL-safe alphabet without padding.
//
// Encoding never fails and never breaks lines. Decoding throws
// velmo::InvalidValueError with a short reason; the reason never quotes the
// input, which often is secret. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavlen_velmo::codec {

// The standard alphabet ("+", "/"), padded with "=" to a multiple of 4.
std::string base64_encode(std::string_view bytes);

// Lenient decoding of the standard alphabet, for texts that went through mail,
// forms or hand editing:
//  - ASCII characters outside the alphabet (line breaks, blanks, ...) are skipped;
//  - an "=" before the second data character of a quantum is skipped as well;
//  - the first complete padding ends the data; whatever follows it is ignored.
// Throws InvalidValueError when the text holds a character outside ASCII, or
// when the data characters do not end on a whole quantum ("incorrect padding").
std::string base64_decode(std::string_view text);

// The URL-safe alphabet ("-", "_"), no padding (JWT segments, PKCE challenges).
std::string base64url_encode(std::string_view bytes);

// Strict decoding of the URL-safe alphabet. Accepts the text with or without
// its trailing "=" padding; throws InvalidValueError for any other character,
// for a length that no encoding produces, and for wrong padding.
std::string base64url_decode(std::string_view text);

}  // namespace tavlen_velmo::codec

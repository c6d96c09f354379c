// URL trimming: two small, pure text functions for web addresses.
//
// Both work on the characters as given: no percent-decoding, no trimming of
// blanks, and no case folding except for the scheme in remove_url_params.
// They keep no state, touch no file or network and write no log, so they are
// safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavlen_velmo::linktrim {

// Gives a bare domain the scheme "http://" and drops one trailing "/".
// The scheme test is exact and case-sensitive: "HTTPS://idp" becomes
// "http://HTTPS://idp". Only one "/" is dropped: "http://idp//" -> "http://idp/".
std::string format_domain(std::string_view url);

// Cuts an address down to scheme, network location and path: path parameters
// (";..." in the last segment, for http, https, ftp and scheme-less addresses),
// query and fragment are dropped, the scheme is lower-cased, the network location
// (user, password, host, port) stays exactly as written, and every trailing "/"
// is removed. A text without scheme and "//" is taken as a bare path.
// Throws velmo::InvalidValueError for a network location with "[" but no "]",
// or "]" but no "[" (a malformed IPv6 literal).
std::string remove_url_params(std::string_view url);

}  // namespace tavlen_velmo::linktrim

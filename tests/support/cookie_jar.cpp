/*
 * Parses Set-Cookie headers from test responses into a map keyed by cookie name and path, and
 * builds the Cookie request header from the entries whose path covers a request path. take() must
 * see a response before header_for() can send anything back. A later cookie with the same name and
 * path replaces the earlier one, while the same name under another path is kept alongside it.
 */
#include "tests/support/cookie_jar.hpp"

#include <algorithm>
#include <cctype>

namespace velmo::testing {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // Both ends are searched with the same blank set: for "  a=b " the first non-blank is at 2 and
  // the last at 4, giving length 3 and "a=b".
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The path a cookie gets when it names none: the request path up to its last "/".
std::string default_path(const std::string& request_path) {
  const auto slash = request_path.rfind('/');
  // A path that is empty, does not start with "/", or whose only slash is the leading one falls
  // back to the root. So "/a" gives "/", while "/a/b" gives "/a".
  if (request_path.empty() || request_path[0] != '/' || slash == 0) return "/";
  return request_path.substr(0, slash);
}

// Whether a request for `path` is within the cookie path `cookie_path`.
bool path_matches(const std::string& path, const std::string& cookie_path) {
  if (path == cookie_path) return true;
  if (!path.starts_with(cookie_path)) return false;
  // The prefix must end at a segment boundary: cookie path "/a" matches "/a/b" but not "/ab", and
  // "/a/" matches "/a/b" through its own trailing slash. Indexing at cookie_path.size() stays in
  // range because equality was ruled out above and the prefix check makes path the longer string.
  return cookie_path.ends_with('/') || path[cookie_path.size()] == '/';
}

}  // namespace

void CookieJar::take(const HttpResult& result, const std::string& path) {
  for (const auto& [name, line] : result.headers) {
    if (name != "set-cookie") continue;
    std::string rest = line;
    const auto first_semicolon = rest.find(';');
    const std::string pair = trimmed(rest.substr(0, first_semicolon));
    const auto equals = pair.find('=');
    // A header without "=" or with an empty name is skipped whole.
    if (equals == std::string::npos || equals == 0) continue;
    Cookie cookie{pair.substr(equals + 1), default_path(path)};
    rest = first_semicolon == std::string::npos ? "" : rest.substr(first_semicolon + 1);
    while (!rest.empty()) {
      const auto semicolon = rest.find(';');
      const std::string attribute = trimmed(rest.substr(0, semicolon));
      rest = semicolon == std::string::npos ? "" : rest.substr(semicolon + 1);
      const auto attribute_equals = attribute.find('=');
      // Only a Path attribute whose value starts with "/" replaces the default, so "Path=" and
      // "Path=x" leave it unchanged. The name is compared case-insensitively, so "PATH=/x" counts,
      // and when several valid Path attributes appear the last one wins.
      if (lower(attribute.substr(0, attribute_equals)) == "path" &&
          attribute_equals != std::string::npos && attribute.size() > attribute_equals + 1 &&
          attribute[attribute_equals + 1] == '/') {
        cookie.path = attribute.substr(attribute_equals + 1);
      }
    }
    cookies_[{pair.substr(0, equals), cookie.path}] = cookie;
  }
}

std::string CookieJar::header_for(const std::string& path) const {
  std::string pairs;
  for (const auto& [key, cookie] : cookies_) {
    if (!path_matches(path, cookie.path)) continue;
    pairs += (pairs.empty() ? "" : "; ") + key.first + "=" + cookie.value;
  }
  return pairs.empty() ? std::string() : "Cookie: " + pairs;
}

}  // namespace velmo::testing

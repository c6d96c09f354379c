#include "tavlen_velmo/linktrim.hpp"

#include <algorithm>

#include "host/errors.hpp"

namespace tavlen_velmo::linktrim {
namespace {

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool is_scheme_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The address cut into the parts of the generic syntax that the result keeps.
struct SplitAddress {
  std::string scheme;  // lower case; empty when the address has none
  std::string_view netloc;
  std::string_view path;  // without query, fragment and path parameters
};

// Splits off a scheme when the text before the first ":" is a valid one.
std::string take_scheme(std::string_view& rest) {
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view candidate = rest.substr(0, colon);
  if (!is_ascii_letter(candidate.front()) ||
      !std::all_of(candidate.begin(), candidate.end(), is_scheme_char)) {
    return {};
  }
  std::string scheme(candidate);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  rest.remove_prefix(colon + 1);
  return scheme;
}

// Path parameters are a feature of the schemes that define them; for any other
// scheme a ";" is an ordinary path character.
bool uses_path_parameters(std::string_view scheme) {
  return scheme.empty() || scheme == "http" || scheme == "https" || scheme == "ftp";
}

std::string_view cut_path_parameters(std::string_view path) {
  const std::size_t last_slash = path.rfind('/');
  const std::size_t from = last_slash == std::string_view::npos ? 0 : last_slash;
  return path.substr(0, path.find(';', from));
}

SplitAddress split(std::string_view url) {
  SplitAddress parts;
  std::string_view rest = url;
  parts.scheme = take_scheme(rest);
  if (rest.starts_with("//")) {
    const std::size_t end = rest.find_first_of("/?#", 2);
    parts.netloc = rest.substr(2, end == std::string_view::npos ? rest.npos : end - 2);
    rest.remove_prefix(2 + parts.netloc.size());
    const bool opens = parts.netloc.find('[') != std::string_view::npos;
    const bool closes = parts.netloc.find(']') != std::string_view::npos;
    if (opens != closes) throw velmo::InvalidValueError("Invalid IPv6 URL");
  }
  // The query ends at the fragment, so cutting at the first "?" or "#" leaves
  // exactly the path.
  parts.path = rest.substr(0, rest.find_first_of("?#"));
  if (uses_path_parameters(parts.scheme)) parts.path = cut_path_parameters(parts.path);
  return parts;
}

}  // namespace

std::string format_domain(std::string_view url) {
  std::string result;
  if (!url.starts_with("http://") && !url.starts_with("https://")) result = "http://";
  result += url;
  if (result.ends_with('/')) result.pop_back();
  return result;
}

std::string remove_url_params(std::string_view url) {
  if (url.empty()) return {};
  const SplitAddress parts = split(url);

  std::string joined;
  if (!parts.scheme.empty()) joined = parts.scheme + ":";
  if (!parts.netloc.empty()) {
    joined += "//";
    joined += parts.netloc;
    if (!parts.path.empty() && !parts.path.starts_with('/')) joined += '/';
  }
  joined += parts.path;

  const std::size_t kept = joined.find_last_not_of('/');
  joined.resize(kept == std::string::npos ? 0 : kept + 1);
  return joined;
}

}  // namespace tavlen_velmo::linktrim

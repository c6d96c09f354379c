#include "host/http/cors.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "host/http/ascii.hpp"

namespace velmo::http::cors {
namespace {

// A preflight is answered from the browser's cache for this long.
constexpr std::string_view kPreflightMaxAgeSeconds = "600";

bool listed(std::string_view origin, const std::vector<std::string>& origins) {
  return !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// Header names separated by commas and blanks, as a browser asks for them;
// anything else is not repeated back.
bool is_header_list(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == ',' || c == ' ';
  });
}

void allow_origin(std::string_view origin, Response& response) {
  response.set_header("Access-Control-Allow-Origin", std::string(origin));
  response.set_header("Access-Control-Allow-Credentials", "true");
}

[[noreturn]] void not_an_origin(std::string_view text, std::string_view why) {
  std::string message = "\"";
  message.append(text).append("\" is not an origin: ").append(why);
  throw InvalidValueError(message);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An IPv4 address as four decimal numbers, as browsers write it; none when
// `text` is not one.
std::optional<std::string> canonical_ipv4(const std::string& text) {
  in_addr address{};
  std::array<char, INET_ADDRSTRLEN> written{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1 ||
      ::inet_ntop(AF_INET, &address, written.data(), written.size()) == nullptr) {
    return std::nullopt;
  }
  return std::string(written.data());
}

// An IPv6 address as browsers write it, which is not inet_ntop's form: the
// pieces in lower-case hexadecimal without leading zeros, the first longest
// run of two or more zero pieces as "::", and never a dotted IPv4 tail. None
// when `text` is not an IPv6 address.
std::optional<std::string> canonical_ipv6(const std::string& text) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < pieces.size(); ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  std::size_t run_start = pieces.size();
  std::size_t run_length = 1;
  for (std::size_t start = 0; start < pieces.size(); ++start) {
    std::size_t length = 0;
    while (start + length < pieces.size() && pieces[start + length] == 0) ++length;
    if (length > run_length) {
      run_start = start;
      run_length = length;
    }
  }
  std::string written;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i == run_start) {
      written.append(i == 0 ? "::" : ":");
      i += run_length - 1;
      continue;
    }
    std::array<char, 4> hex{};
    const auto end = std::to_chars(hex.data(), hex.data() + hex.size(), pieces[i], 16).ptr;
    written.append(hex.data(), end);
    if (i + 1 < pieces.size()) written.push_back(':');
  }
  return written;
}

// The host of an origin as a browser writes it, or why it cannot be one.
std::string canonical_host(std::string_view origin, std::string_view host) {
  if (host.empty()) not_an_origin(origin, "the host is missing");
  if (host.front() == '[') {
    const auto address = canonical_ipv6(std::string(host.substr(1, host.size() - 2)));
    if (host.back() != ']' || !address) not_an_origin(origin, "the IPv6 address is not valid");
    return std::string("[").append(*address).append("]");
  }
  if (host.find('*') != std::string_view::npos) {
    not_an_origin(origin, "a wildcard matches no origin; list each origin");
  }
  for (const char c : host) {
    if (!(is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') || c == '-' || c == '.' ||
          c == '_')) {
      not_an_origin(origin,
                    "the host may hold only letters, digits, '-', '_' and '.' (an international "
                    "name in its xn-- form)");
    }
  }
  std::string name = ascii_lower(host);
  // A browser reads a host whose last label is a number as an IPv4 address,
  // and writes it as four decimal numbers.
  const std::string_view labels = std::string_view(name).substr(0, name.find_last_not_of('.') + 1);
  const std::string_view last = labels.substr(labels.rfind('.') + 1);
  if (!last.empty() &&
      (std::all_of(last.begin(), last.end(), is_digit) || last.starts_with("0x"))) {
    if (canonical_ipv4(name) != name) {
      not_an_origin(origin, "write an IPv4 address as four decimal numbers, such as 10.0.0.1");
    }
  }
  return name;
}

}  // namespace

std::string canonical_origin(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) {
    not_an_origin(text,
                  "expected scheme://host or scheme://host:port, such as "
                  "https://app.example.org");
  }
  const std::string scheme = ascii_lower(text.substr(0, separator));
  if (scheme != "http" && scheme != "https") {
    not_an_origin(text, "the scheme must be http or https");
  }
  const std::string_view rest = text.substr(separator + 3);
  if (const auto extra = rest.find_first_of("/?#@\\ \t"); extra != std::string_view::npos) {
    not_an_origin(text, rest[extra] == '@'
                            ? "an origin holds no user name or password"
                            : "an origin holds no path, query or fragment, not even a final '/'");
  }
  // The port follows the last ':', outside the brackets of an IPv6 address.
  const auto bracket = rest.rfind(']');
  auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && bracket != std::string_view::npos && colon < bracket) {
    colon = std::string_view::npos;
  }
  std::string origin = scheme + "://" + canonical_host(text, rest.substr(0, colon));
  if (colon != std::string_view::npos) {
    const std::string_view digits = rest.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        port == 0 || port > 65535 || !std::all_of(digits.begin(), digits.end(), is_digit)) {
      not_an_origin(text, "the port must be a number from 1 to 65535");
    }
    const unsigned default_port = scheme == "https" ? 443 : 80;
    if (port != default_port) origin.append(":").append(std::to_string(port));
  }
  return origin;
}

std::optional<Response> preflight(const Request& request, const std::vector<std::string>& origins) {
  const std::string_view origin = request.header("Origin");
  if (request.method() != "OPTIONS" || request.header("Access-Control-Request-Method").empty() ||
      !listed(origin, origins)) {
    return std::nullopt;
  }
  Response answer;
  answer.status = 204;
  allow_origin(origin, answer);
  answer.set_header("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE");
  const std::string_view asked = request.header("Access-Control-Request-Headers");
  if (!asked.empty() && is_header_list(asked)) {
    answer.set_header("Access-Control-Allow-Headers", std::string(asked));
  }
  answer.set_header("Access-Control-Max-Age", std::string(kPreflightMaxAgeSeconds));
  answer.set_header("Vary",
                    "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  return answer;
}

void allow(std::string_view origin, Response& response, const std::vector<std::string>& origins) {
  if (origins.empty()) return;
  // Caches must not hand one origin's answer to another.
  if (std::string* vary = response.find_header("Vary")) {
    if (vary->find("Origin") == std::string::npos) *vary += ", Origin";
  } else {
    response.set_header("Vary", "Origin");
  }
  if (listed(origin, origins)) allow_origin(origin, response);
}

void allow(const Request& request, Response& response, const std::vector<std::string>& origins) {
  allow(request.header("Origin"), response, origins);
}

std::string_view raw_origin(std::string_view unparsed) {
  constexpr std::string_view kLineEnd = "\r\n";
  std::string_view found;
  int count = 0;
  // The header ends at an empty line. A line without its end may have been
  // cut short, and is not read.
  for (auto end = unparsed.find(kLineEnd); end != 0 && end != std::string_view::npos;
       end = unparsed.find(kLineEnd)) {
    const std::string_view line = unparsed.substr(0, end);
    unparsed.remove_prefix(end + kLineEnd.size());
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(line.substr(0, colon), "origin")) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    found = value;
    ++count;
  }
  // A value with a control character in it is no origin a browser sent.
  const bool plain = std::none_of(found.begin(), found.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
  return count == 1 && plain ? found : std::string_view{};
}

}  // namespace velmo::http::cors

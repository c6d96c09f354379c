// The CORS layer's readers of outside input, on any bytes: the Origin read
// from the raw bytes of a header that could not be parsed, and the answer that
// names it, never with a line break in a header value; and an origin the
// operator lists, which is refused with velmo::InvalidValueError or held in a
// form that reads back as itself. The input read as the address between an
// IPv6 host's brackets is accepted exactly when it is an IPv6 address, and
// held as that address, written as browsers write it. Anything else escaping,
// or a crash, is a fault.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "host/http/cors.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void read_raw_origin(std::string_view head) {
  const std::string_view origin = velmo::http::cors::raw_origin(head);
  check(origin.find_first_of("\r\n") == std::string_view::npos);
  const std::vector<std::string> listed{std::string(origin), "https://app.example.org"};
  velmo::http::Response response;
  velmo::http::cors::allow(origin, response, listed);
}

void read_listed_origin(std::string_view text) {
  try {
    const std::string held = velmo::http::cors::canonical_origin(text);
    check(velmo::http::cors::canonical_origin(held) == held);
  } catch (const velmo::InvalidValueError&) {
  }
}

// Hexadecimal pieces separated by ':', each lower-case and without leading
// zeros; none when one is not.
std::optional<std::vector<unsigned>> pieces_of(std::string_view text) {
  std::vector<unsigned> pieces;
  if (text.empty()) return pieces;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(':', at), text.size());
    const std::string_view piece = text.substr(at, end - at);
    if (piece.empty() || piece.size() > 4 || (piece.size() > 1 && piece.front() == '0') ||
        piece.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      return std::nullopt;
    }
    pieces.push_back(static_cast<unsigned>(std::stoul(std::string(piece), nullptr, 16)));
    at = end + 1;
  }
  return pieces;
}

// Eight pieces, or fewer with "::" in place of the first longest run of two
// or more zero pieces; no dotted tail.
bool written_as_browsers_write(std::string_view address) {
  const auto compressed = address.find("::");
  const auto before = pieces_of(address.substr(0, compressed));
  const auto after = compressed == std::string_view::npos
                         ? std::optional<std::vector<unsigned>>(std::vector<unsigned>())
                         : pieces_of(address.substr(compressed + 2));
  if (!before || !after) return false;
  const std::size_t written = before->size() + after->size();
  if (compressed == std::string_view::npos ? written != 8 : written > 6) return false;
  std::vector<unsigned> pieces = *before;
  pieces.resize(8 - after->size(), 0);
  pieces.insert(pieces.end(), after->begin(), after->end());
  std::size_t run_start = 8;
  std::size_t run_length = 0;
  for (std::size_t start = 0; start < 8;) {
    std::size_t end = start;
    while (end < 8 && pieces[end] == 0) ++end;
    if (end - start >= 2 && end - start > run_length) {
      run_start = start;
      run_length = end - start;
    }
    start = std::max(end, start + 1);
  }
  return compressed == std::string_view::npos
             ? run_length == 0
             : run_start == before->size() && run_length == 8 - written;
}

void read_ipv6_host(std::string_view text) {
  if (text.size() > 64 || text.find_first_of(std::string_view("]\0", 2)) != std::string::npos) {
    return;
  }
  const std::string address(text);
  in6_addr expected{};
  const bool is_address = ::inet_pton(AF_INET6, address.c_str(), &expected) == 1;
  try {
    const std::string held = velmo::http::cors::canonical_origin("http://[" + address + "]");
    check(is_address);
    check(held.starts_with("http://[") && held.ends_with("]"));
    const std::string written = held.substr(8, held.size() - 9);
    check(written_as_browsers_write(written));
    in6_addr read{};
    check(::inet_pton(AF_INET6, written.c_str(), &read) == 1);
    check(std::memcmp(&read, &expected, sizeof read) == 0);
  } catch (const velmo::InvalidValueError&) {
    check(!is_address);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  read_raw_origin(input);
  read_listed_origin(input);
  read_ipv6_host(input);
  return 0;
}

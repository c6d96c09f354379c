// Letter case of protocol texts (header names, schemes, host names, media
// types), which HTTP compares without regard to case: ASCII only, whatever
// the process locale. Thread-safe.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace velmo::http {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

}  // namespace velmo::http

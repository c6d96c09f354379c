// The Origin read from the raw bytes of a header that could not be parsed,
// and the answer that names it: any bytes, never a crash, never a header
// value with a line break.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/http/cors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const std::string_view origin = velmo::http::cors::raw_origin(head);
  if (origin.find_first_of("\r\n") != std::string_view::npos) __builtin_trap();
  const std::vector<std::string> listed{std::string(origin), "https://app.example.org"};
  velmo::http::Response response;
  velmo::http::cors::allow(origin, response, listed);
  return 0;
}

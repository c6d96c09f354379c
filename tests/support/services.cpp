#include "tests/support/services.hpp"

#include <cstdlib>
#include <string_view>

namespace velmo::testing {

std::optional<std::string> postgres_url() {
  const char* url = std::getenv("VELMO_TEST_PG_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace velmo::testing

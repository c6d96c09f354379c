// The ID-token check on input from outside: the token a provider's token
// endpoint answers and the key set at its "jwks_uri". The input is the key
// set's JSON text, a NUL byte, and the token. A refusal is
// velmo::InvalidValueError; anything else escaping, or a crash, is a fault.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "tavlen_velmo/authentication/id_token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view key_text = input.substr(0, split);
  const std::string_view token =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  const velmo::Json key_set = velmo::Json::parse(key_text, nullptr, false);
  if (key_set.is_discarded()) return 0;
  tavlen_velmo::authentication::names_a_kept_key(token, key_set);
  for (const std::optional<std::string>& audience :
       {std::optional<std::string>("cid"), std::optional<std::string>()}) {
    try {
      tavlen_velmo::authentication::verify_id_token(token, key_set, audience, "https://idp");
    } catch (const velmo::InvalidValueError&) {
    }
  }
  return 0;
}

// The host's dictionary type. Settings, parameters, user data and records are
// string-keyed dictionaries whose key order matters to their readers, so the
// whole system uses the order-keeping flavour of nlohmann::json.
#pragma once

#include <nlohmann/json.hpp>

namespace velmo {

using Json = nlohmann::ordered_json;

}  // namespace velmo

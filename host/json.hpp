// The host's dictionary type. Settings, parameters, user data and records are
// string-keyed dictionaries whose key order matters to their readers, so the
// whole system uses the order-keeping flavour of nlohmann::json.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace velmo {

using Json = nlohmann::ordered_json;

// Reads a JSON text from outside. Whatever the parser cannot read (bad syntax,
// a number beyond the range of a double, arrays and objects nested more than
// `max_depth` levels deep) throws UnreadableJsonError (host/errors.hpp). The
// depth is checked as containers open, so no value too deep for the recursive
// walks of a Json (dump, copy, destruction) is ever built.
Json parse_json_text(std::string_view text, int max_depth);

}  // namespace velmo

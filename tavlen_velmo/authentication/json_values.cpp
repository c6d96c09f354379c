/*
 * Helpers that apply one set of truth, text and dictionary rules to JSON values: truthy decides
 * emptiness, member reads a key without throwing, text_form writes a value as display text,
 * address_pairs flattens a dictionary into key and text pairs, and require_dict refuses
 * non-dictionaries with a TypeError. text_form and written_form call each other, so texts are
 * quoted only inside lists and dictionaries.
 */
#include "tavlen_velmo/authentication/json_values.hpp"

#include "host/errors.hpp"

namespace tavlen_velmo::authentication {
namespace {

// Wraps in single quotes and puts a backslash before each backslash or single quote: it's becomes
// 'it\'s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Texts inside a list or dictionary are written quoted, as in the written
// form of the collection.
std::string written_form(const velmo::Json& value) {
  if (value.is_string()) return quoted(value.get<std::string>());
  return text_form(value);
}

}  // namespace

// Null, false, zero, the empty text and an empty list or dictionary are false, everything else
// true; the text "0" is non-empty and so true, while the number 0 is false.
bool truthy(const velmo::Json& value) {
  switch (value.type()) {
    case velmo::Json::value_t::null:
    case velmo::Json::value_t::discarded:
      return false;
    case velmo::Json::value_t::boolean:
      return value.get<bool>();
    case velmo::Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case velmo::Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case velmo::Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case velmo::Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return !value.empty();
  }
}

// A non-dictionary and a missing key both give null, so an absent member and one set to null look
// the same to the caller.
velmo::Json member(const velmo::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? velmo::Json(nullptr) : *found;
}

std::string text_form(const velmo::Json& value) {
  switch (value.type()) {
    case velmo::Json::value_t::null:
    case velmo::Json::value_t::discarded:
      // Null is written None and booleans True or False, while a top-level text is returned
      // unquoted.
      return "None";
    case velmo::Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case velmo::Json::value_t::string:
      return value.get<std::string>();
    case velmo::Json::value_t::array: {
      std::string out = "[";
      for (const auto& element : value) {
        // The separator goes before every element but the first: ["a", 1, null] becomes ['a', 1,
        // None].
        if (out.size() > 1) out += ", ";
        out += written_form(element);
      }
      return out + "]";
    }
    case velmo::Json::value_t::object: {
      std::string out = "{";
      for (const auto& [key, element] : value.items()) {
        if (out.size() > 1) out += ", ";
        out += quoted(key) + ": " + written_form(element);
      }
      return out + "}";
    }
    default:
      // Numbers keep their JSON form, so 1.5 is written 1.5.
      return value.dump();
  }
}

TextPairs address_pairs(const velmo::Json& members, bool one_pair_per_element) {
  TextPairs pairs;
  for (const auto& [key, value] : members.items()) {
    // With one_pair_per_element, {"scope": ["a","b"]} gives the pairs (scope, a) and (scope, b),
    // and a dictionary value gives one pair per key with its values dropped; without it each
    // member gives one pair with its text form.
    if (one_pair_per_element && value.is_array()) {
      for (const auto& element : value) pairs.emplace_back(key, text_form(element));
    } else if (one_pair_per_element && value.is_object()) {
      for (const auto& element : value.items()) pairs.emplace_back(key, element.key());
    } else {
      pairs.emplace_back(key, text_form(value));
    }
  }
  return pairs;
}

void require_dict(const velmo::Json& value, std::string_view what, bool null_allowed) {
  if (value.is_object() || (null_allowed && value.is_null())) return;
  // Example: a list passed as "params" with null allowed gives "params must be a dictionary or
  // None, not array".
  throw velmo::TypeError(std::string(what) + " must be a dictionary" +
                         (null_allowed ? " or None" : "") + ", not " + value.type_name());
}

}  // namespace tavlen_velmo::authentication

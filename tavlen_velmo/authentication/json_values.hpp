// How the identity-provider clients read loosely typed settings and
// parameters: the truth test, the text form of a value, and the kind checks
// at the boundary of an operation.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/json.hpp"

namespace tavlen_velmo::authentication {

// A value is truthy unless it is null, false, zero, or an empty text, list or
// dictionary.
bool truthy(const velmo::Json& value);

// The member `key` of `object` when `object` is a dictionary that has it,
// else null. Never throws.
velmo::Json member(const velmo::Json& object, std::string_view key);

// The text form of a value, as it is written into addresses, forms and
// messages: a text as it is, null "None", booleans "True" and "False", numbers
// in decimal, lists and dictionaries in their written form.
std::string text_form(const velmo::Json& value);

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// The members of `members` (a dictionary) as the pairs of an address built for
// the browser, values in their text form (null "None"). With
// `one_pair_per_element` a list (or dictionary) value gives one pair per
// element (key), so an empty one gives none.
TextPairs address_pairs(const velmo::Json& members, bool one_pair_per_element);

// Throws velmo::TypeError naming `what` unless `value` is a dictionary (or, with
// `null_allowed`, null).
void require_dict(const velmo::Json& value, std::string_view what, bool null_allowed = false);

}  // namespace tavlen_velmo::authentication

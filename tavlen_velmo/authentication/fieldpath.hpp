// Attribute mapping: reduces an identity provider's user record (nested
// dictionaries and lists of any shape) to the host's user fields. A mapping
// names, per host field, a dotted path into the record; a segment may carry
// one list index in square brackets ("groups[0].name", "mail[1]").
//
// Pure computation: no state, no logging; safe to call from any thread.
#pragma once

#include "host/json.hpp"

namespace tavlen_velmo::authentication::fieldpath {

class Fieldpath {
 public:
  Fieldpath() = delete;

  // For each mapping entry (host field -> source path), in the mapping's
  // order: the value the path reaches, as text. A path that reaches nothing
  // (or null) leaves its field out. Non-text values are written as text:
  // integers in decimal, booleans as True/False, lists and dictionaries in
  // their printed form ("['a', 1]", "{'k': 'v'}").
  // Throws TypeError when either argument is not a dictionary, or when a
  // mapping value is not a text (no partial result then).
  static velmo::Json map_nested_user_data(const velmo::Json& user_map,
                                          const velmo::Json& mapping_map);

  // The value that `path` reaches in `source_map`, of any kind, or null.
  // Segments are cut at every "."; a segment like "name[3]" (something before
  // a bracketed run of digits) takes element 3 of the list under "name". A
  // missing key, a kind that does not fit or an index out of range gives null;
  // an index too large for any integer is out of range.
  // Throws TypeError when `source_map` is not a dictionary or `path` not a text.
  static velmo::Json _get_nested_value(const velmo::Json& source_map, const velmo::Json& path);
};

}  // namespace tavlen_velmo::authentication::fieldpath

/*
 * Turns every parser failure (bad syntax, a number out of range, or nesting that is too deep) into
 * UnreadableJsonError, so callers catch a single type.
 */
#include "host/json.hpp"

#include <string>

#include "host/errors.hpp"

namespace velmo {

Json parse_json_text(std::string_view text, int max_depth) {
  const auto limit_depth = [max_depth](int depth, Json::parse_event_t event, const Json&) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // The outermost container opens at depth 0, so with max_depth 2 two levels nest and a third
    // opening throws before it is built.
    if (opens && depth >= max_depth) {
      throw UnreadableJsonError("is nested deeper than " + std::to_string(max_depth) + " levels",
                                0);
    }
    return true;
  };
  try {
    return Json::parse(text, limit_depth);
  } catch (const Json::parse_error& error) {
    throw UnreadableJsonError("is not valid JSON", error.byte);
  } catch (const Json::out_of_range&) {
    // The only range the parser checks is that of a number.
    throw UnreadableJsonError("holds a number out of range", 0);
  }
}

}  // namespace velmo

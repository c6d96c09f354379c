/*
 * Walks dotted paths, which may carry list indexes, through a nested user record and collects the
 * values that a mapping names, as text. map_nested_user_data calls _get_nested_value once for each
 * mapping entry. That function cuts the path at each dot and uses is_indexed to tell whether a
 * segment takes a list index. An indexed segment is split by split_indexed and read with
 * element_at; any other segment is looked up as a plain key with member. Nothing is kept between
 * calls.
 */
#include "tavlen_velmo/authentication/fieldpath.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "host/errors.hpp"
#include "tavlen_velmo/authentication/json_values.hpp"

namespace tavlen_velmo::authentication::fieldpath {
namespace {

using velmo::Json;

// The end of a "[digits]" run that starts at `at`, or none.
std::optional<std::size_t> bracket_run_end(std::string_view segment, std::size_t at) {
  // A run needs at least one digit and a closing bracket. For "a[12]" with `at` 1, the digits end
  // at 4, where ']' stands, so 5 is returned. "a[]" and "a[1" give none.
  if (at >= segment.size() || segment[at] != '[') return std::nullopt;
  std::size_t end = at + 1;
  while (end < segment.size() && segment[end] >= '0' && segment[end] <= '9') ++end;
  if (end == at + 1 || end >= segment.size() || segment[end] != ']') return std::nullopt;
  return end + 1;
}

// A segment is indexed when something other than a line break stands before
// its first bracketed run of digits.
bool is_indexed(std::string_view segment) {
  // Starting at 1 means a run at the very start does not count, so "[0]" stays a plain key. A line
  // break before the first run, as in "a\nb[0]", also makes the whole segment a plain key.
  for (std::size_t at = 1; at < segment.size(); ++at) {
    if (segment[at - 1] == '\n') return false;
    if (bracket_run_end(segment, at)) return true;
  }
  return false;
}

struct IndexedSegment {
  std::string name;         // the segment without any bracketed run of digits
  std::string_view digits;  // the digits of the first run
};

IndexedSegment split_indexed(std::string_view segment) {
  IndexedSegment out;
  bool have_index = false;
  // Every run is dropped from the name, but only the first run gives the index: "a[1]b[2]" becomes
  // name "ab" with digits "1".
  for (std::size_t at = 0; at < segment.size();) {
    if (auto end = bracket_run_end(segment, at)) {
      if (!have_index) {
        out.digits = segment.substr(at + 1, *end - at - 2);
        have_index = true;
      }
      at = *end;
    } else {
      out.name.push_back(segment[at++]);
    }
  }
  return out;
}

// The element at the decimal index `digits`, or null when it is out of range;
// an index of any length is read without overflow.
const Json* element_at(const Json& list, std::string_view digits) {
  // Leading zeros are stripped first, so "007" reads as 7 and "000" as element 0. A run too long
  // for 64 bits makes from_chars report out of range, and that gives null instead of a wrapped
  // index.
  const auto first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return list.empty() ? nullptr : &list[0];
  digits.remove_prefix(first);
  std::uint64_t index = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (error != std::errc() || end != digits.data() + digits.size()) return nullptr;
  return index < list.size() ? &list[index] : nullptr;
}

const Json* member(const Json& dictionary, const std::string& key) {
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : &*found;
}

}  // namespace

Json Fieldpath::map_nested_user_data(const Json& user_map, const Json& mapping_map) {
  if (!user_map.is_object()) throw velmo::TypeError("user_map must be a dictionary");
  if (!mapping_map.is_object()) throw velmo::TypeError("mapping_map must be a dictionary");
  Json result = Json::object();
  for (const auto& [target, path] : mapping_map.items()) {
    const Json value = _get_nested_value(user_map, path);
    if (!value.is_null()) result[target] = authentication::text_form(value);
  }
  return result;
}

Json Fieldpath::_get_nested_value(const Json& source_map, const Json& path) {
  if (!source_map.is_object()) throw velmo::TypeError("source_map must be a dictionary");
  if (!path.is_string()) throw velmo::TypeError("path must be a text");
  const std::string_view text = path.get_ref<const std::string&>();

  const Json* current = &source_map;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view segment =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // This check runs before each segment, so only the last segment may reach a value that is not
    // a dictionary. With {"groups":[{"name":"x"}]}, the path "groups[0].name" reaches "x", while
    // "groups.name" stops at the list and gives null.
    if (current == nullptr || current->is_null() || !current->is_object()) return nullptr;
    if (is_indexed(segment)) {
      const IndexedSegment indexed = split_indexed(segment);
      const Json* list = member(*current, indexed.name);
      if (list == nullptr || !list->is_array()) return nullptr;
      current = element_at(*list, indexed.digits);
    } else {
      current = member(*current, std::string(segment));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return current == nullptr ? Json(nullptr) : *current;
}

}  // namespace tavlen_velmo::authentication::fieldpath

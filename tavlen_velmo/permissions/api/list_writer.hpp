// JSON text of rule groups and their records, written straight from the
// stored rows: the answer of the rule-group list, which would otherwise parse
// every stored filter tree and column list into a JSON tree only to print it
// again. The text is byte for byte what dumping the models' to_json() gives
// (no indent, UTF-8 kept, broken UTF-8 replaced by U+FFFD).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavlen_velmo/permissions/models/guardset.hpp"
#include "tavlen_velmo/permissions/models/rowguard.hpp"

namespace tavlen_velmo::permissions::api::list_writer {

// True when `text` is JSON that a parse and a dump give back unchanged: no
// white space between tokens, no escape that the dump would write otherwise,
// integers of at most 18 digits, no fractions or exponents, no repeated key,
// nesting below `max_depth`. False for everything else, valid JSON included.
bool is_dumped_form(std::string_view text, int max_depth);

// Appends `text` as a JSON string.
void write_string(std::string& out, std::string_view text);

// Appends the JSON of `record` as PermissionDTO::to_json() writes it, with
// `tree` and `permission_list` given as JSON texts already in dumped form.
void write_record(std::string& out, const models::rowguard::PermissionDTO& record,
                  std::string_view tree, std::string_view permission_list);

// Appends the JSON of `group` as RuleDTO::to_json() writes it, except that
// its records are `records` (JSON texts of write_record) and its `users` is
// the JSON text `users`, already in dumped form.
void write_group(std::string& out, const models::guardset::RuleDTO& group, std::string_view records,
                 std::string_view users);

}  // namespace tavlen_velmo::permissions::api::list_writer

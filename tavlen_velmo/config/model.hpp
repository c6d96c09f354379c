// Rows of two host tables that the configuration modules read and write:
// the settings rows (sys_arg) and the key-pair row (sys_rsa). See
// host/db/schema.hpp for the tables themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/db/row.hpp"
#include "host/json.hpp"

namespace tavlen_velmo::config::model {

// One settings row. `pkey` is the full key: a group flag, ".", the name.
struct SysArgModel {
  std::optional<std::int64_t> id;  // none until the row is stored
  std::string pkey;
  std::optional<std::string> pval;   // none or empty: no value
  std::optional<std::string> ptype;  // "file": pval names a stored picture
  std::optional<std::int32_t> sort_no;

  // {"id", "pkey", "pval", "ptype", "sort_no"}, null where none.
  velmo::Json to_json() const;
};

// The key-pair row; only the row with id 1 is used. Times are epoch
// milliseconds. `private_key` holds the key as stored (see pairkeep).
struct RsaModel {
  std::int64_t id = 1;
  std::string private_key;
  std::string public_key;
  std::string salt;
  std::int64_t create_time = 0;
  std::int64_t update_time = 0;
};

}  // namespace tavlen_velmo::config::model

namespace soci {

// A settings row by column name. Written: every column but the id, which the
// database assigns.
template <>
struct type_conversion<tavlen_velmo::config::model::SysArgModel> {
  using base_type = values;
  static void from_base(const values& row, indicator,
                        tavlen_velmo::config::model::SysArgModel& out);
  static void to_base(const tavlen_velmo::config::model::SysArgModel& in, values& row,
                      indicator& ind);
};

// The key-pair row by column name. Written: every column but the id, which is
// always 1.
template <>
struct type_conversion<tavlen_velmo::config::model::RsaModel> {
  using base_type = values;
  static void from_base(const values& row, indicator, tavlen_velmo::config::model::RsaModel& out);
  static void to_base(const tavlen_velmo::config::model::RsaModel& in, values& row, indicator& ind);
};

}  // namespace soci

/*
 * Turns the settings and key-pair rows into JSON and into soci rows. Reads take columns by name
 * through velmo::db::Columns, and writes set named values for the INSERT or UPDATE statements that
 * bind the struct. On reads, a NULL optional column stays none. For columns held as plain strings
 * or integers, NULL becomes "" or 0.
 */
#include "tavlen_velmo/config/model.hpp"

namespace tavlen_velmo::config::model {
namespace {

template <class T>
velmo::Json or_null(const std::optional<T>& value) {
  // Gives JSON null for none, so every key is present in the output.
  return value ? velmo::Json(*value) : velmo::Json(nullptr);
}

}  // namespace

velmo::Json SysArgModel::to_json() const {
  return velmo::Json{{"id", or_null(id)},
                     {"pkey", pkey},
                     {"pval", or_null(pval)},
                     {"ptype", or_null(ptype)},
                     {"sort_no", or_null(sort_no)}};
}

}  // namespace tavlen_velmo::config::model

namespace soci {

void type_conversion<tavlen_velmo::config::model::SysArgModel>::from_base(
    const values& row, indicator, tavlen_velmo::config::model::SysArgModel& out) {
  velmo::db::Columns columns(row);
  // id is read here but never written in to_base, where the database assigns it.
  out.id = columns.integer("id");
  // A NULL pkey becomes an empty string, not an error.
  out.pkey = columns.text("pkey").value_or("");
  out.pval = columns.text("pval");
  out.ptype = columns.text("ptype");
  // The column arrives as a 64-bit integer and is narrowed to the struct's 32-bit field with a
  // plain cast.
  const auto sort_no = columns.integer("sort_no");
  out.sort_no =
      sort_no ? std::optional<std::int32_t>(static_cast<std::int32_t>(*sort_no)) : std::nullopt;
}

void type_conversion<tavlen_velmo::config::model::SysArgModel>::to_base(
    const tavlen_velmo::config::model::SysArgModel& in, values& row, indicator& ind) {
  row.set("pkey", in.pkey);
  row.set("pval", in.pval);
  row.set("ptype", in.ptype);
  row.set("sort_no", in.sort_no);
  ind = i_ok;
}

void type_conversion<tavlen_velmo::config::model::RsaModel>::from_base(
    const values& row, indicator, tavlen_velmo::config::model::RsaModel& out) {
  velmo::db::Columns columns(row);
  out.private_key = columns.text("private_key").value_or("");
  out.public_key = columns.text("public_key").value_or("");
  out.salt = columns.text("salt").value_or("");
  out.create_time = columns.integer("create_time").value_or(0);
  // The id column is neither read nor written, so a loaded RsaModel keeps its default id of 1.
  out.update_time = columns.integer("update_time").value_or(0);
}

void type_conversion<tavlen_velmo::config::model::RsaModel>::to_base(
    const tavlen_velmo::config::model::RsaModel& in, values& row, indicator& ind) {
  row.set("private_key", in.private_key);
  row.set("public_key", in.public_key);
  row.set("salt", in.salt);
  row.set("create_time", static_cast<long long>(in.create_time));
  row.set("update_time", static_cast<long long>(in.update_time));
  ind = i_ok;
}

}  // namespace soci

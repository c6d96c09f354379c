#include "tavlen_velmo/config/model.hpp"

namespace tavlen_velmo::config::model {
namespace {

template <class T>
velmo::Json or_null(const std::optional<T>& value) {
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
  out.id = velmo::db::integer_column(row, "id");
  out.pkey = velmo::db::text_column(row, "pkey").value_or("");
  out.pval = velmo::db::text_column(row, "pval");
  out.ptype = velmo::db::text_column(row, "ptype");
  const auto sort_no = velmo::db::integer_column(row, "sort_no");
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

}  // namespace soci

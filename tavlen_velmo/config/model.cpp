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

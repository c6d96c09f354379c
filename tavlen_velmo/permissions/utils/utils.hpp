// Copying between models that share fields by name: a transfer model onto a
// table row and back.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>

#include "host/errors.hpp"

namespace tavlen_velmo::permissions::utils {
namespace detail {

template <class Source, class Target, class SourceField, class TargetField>
void copy_if_same_name(const Source& source, Target& target, const SourceField& from,
                       const TargetField& to) {
  if (from.name != to.name) return;
  using FromType = std::remove_cvref_t<decltype(source.*(from.member))>;
  using ToType = std::remove_cvref_t<decltype(target.*(to.member))>;
  if constexpr (std::is_same_v<FromType, ToType>) {
    target.*(to.member) = source.*(from.member);
  } else {
    throw velmo::TypeError("field '" + std::string(to.name) + "' has another type in each model");
  }
}

template <class Source, class Target, class TargetField>
void copy_field(const Source& source, Target& target, const TargetField& to) {
  std::apply([&](const auto&... from) { (copy_if_same_name(source, target, from, to), ...); },
             Source::fields());
}

}  // namespace detail

// Sets every field of `target` that `Source` has under the same name to a
// copy of the source's value; values are copied whole, so the two objects
// share no mutable part afterwards. Fields of the source that the target
// lacks are skipped, and the target's other fields keep their values.
// REQUIRES: both models list their fields in a static fields() tuple of
// record::Field; a shared name has the same type in both (TypeError otherwise).
template <class Source, class Target>
void deepcopy_ignore_extra(const Source& source, Target& target) {
  std::apply([&](const auto&... to) { (detail::copy_field(source, target, to), ...); },
             Target::fields());
}

}  // namespace tavlen_velmo::permissions::utils

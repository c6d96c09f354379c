#include "tavlen_velmo/factory/override_module.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace tavlen_velmo::factory {
namespace {

// Drops a trailing template argument list: "Box<std::pair<int, int> >" -> "Box".
std::string_view without_template_arguments(std::string_view name) {
  if (name.empty() || name.back() != '>') return name;
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '>') ++depth;
    if (name[i] == '<' && --depth == 0) return name.substr(0, i);
  }
  return name;
}

// The part after the last "::" that is not inside brackets or parentheses, so
// that "f(ns::A)::Local" and "(anonymous namespace)::Impl" give the class.
std::string_view last_component(std::string_view name) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

}  // namespace

std::string bare_class_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  const std::string_view full = status == 0 ? demangled.get() : type.name();
  return std::string(last_component(without_template_arguments(full)));
}

OverrideModule::OverrideModule(std::string name, std::string file)
    : name_(std::move(name)), file_(std::move(file)) {}

std::optional<ModuleMember> OverrideModule::member(std::string_view member_name) const {
  std::lock_guard lock(mutex_);
  const auto found = members_.find(member_name);
  if (found == members_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> OverrideModule::member_names() const {
  // std::string orders by unsigned bytes, which for UTF-8 is code-point order.
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(members_.size());
  for (const auto& entry : members_) names.push_back(entry.first);
  return names;
}

void OverrideModule::set_image(void* image) {
  std::lock_guard lock(mutex_);
  image_ = image;
}

void OverrideModule::set_member(std::string member_name, ModuleMember member) {
  std::lock_guard lock(mutex_);
  members_.insert_or_assign(std::move(member_name), std::move(member));
}

}  // namespace tavlen_velmo::factory

// The custom-implementation factory: builds a stock client of the pack, or an
// operator's class in its place when an override module provides one.
//
//   auto client = create_factory<Grantwell>().create_instance(config, script_dir +
//                                                             "/custom_grantwell.so");
//
// The factory loads the override module at `custom_impl_path` (see
// override_module.hpp), picks the first class that is the stock class or
// derives from it (the candidate names "Custom" + stock name, the factory's
// default class name, "CustomImpl", "Implementation", then any derived class
// in ascending name order), and keeps it in one process-wide table keyed by
// path and stock class. Later builds with the same path use the kept class
// without looking at the file again, until clear_cache(). Every failure to
// find an override class is logged on "tavlen_velmo.factory.swapforge" and the
// stock class is built instead; only a wrong `config` and the constructors'
// own errors reach the caller. The warning that the stock class is used in
// place of a module is written once a minute per module path at most, with
// the number of such builds since its last line.
//
// Thread safety: factories may be used from any thread; builds are synchronous.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>

#include "host/json.hpp"
#include "tavlen_velmo/factory/override_module.hpp"

namespace tavlen_velmo::factory {

// A stock client class: built from its settings (null for none), owned through
// a pointer to it, and naming itself.
template <class T>
concept ClientClass =
    std::has_virtual_destructor_v<T> && std::constructible_from<T, const velmo::Json&> && requires {
  { T::class_name() } -> std::convertible_to<std::string_view>;
};

// The stock class of a factory: its type and its own bare name.
struct BaseClass {
  std::type_index type;
  std::string name;
};

// The module name under which the override module at `impl_path` is
// registered: "custom_impl_" + the file's stem + "_" + a signed 64-bit hash of
// `impl_path`, stable within the process.
std::string override_module_name(std::string_view impl_path);

// What a factory does without knowing its stock class's type.
class SwapforgeCore {
 public:
  const BaseClass base_class;
  const std::string default_class_name;

  // The override class for this factory's stock class from the module at
  // `impl_path`, or std::nullopt after logging why there is none.
  std::optional<ModuleClass> _load_custom_implementation(const std::string& impl_path) const;

  // The class picked from a loaded module, or std::nullopt after logging.
  std::optional<ModuleClass> _find_custom_class(const OverrideModule& module,
                                                const std::string& impl_path) const;

  // Forgets every kept override class, of every factory. Loaded modules stay.
  static void clear_cache();

 protected:
  using Accepts = bool (*)(const ModuleClass&);

  SwapforgeCore(BaseClass base_class, std::string default_class_name, Accepts accepts);

  // Throws velmo::TypeError unless `config` is a dictionary or null.
  static void check_config(const velmo::Json& config);
  static void log_custom_used(std::string_view custom_impl_path, const ModuleClass& custom_class);
  static void log_default_used(std::string_view custom_impl_path);

 private:
  class LoadedClasses;
  // Override classes found so far, by path + "_" + stock class name; shared by
  // all factories of the process.
  static LoadedClasses _loaded_classes;

  Accepts accepts_;  // is the stock class or derives from it
};

// A factory for one stock client class `Base`.
//
// The override class's constructor is reached through a type-erased entry of
// another shared object, so it receives the settings and nothing else; the
// stock class is built the same way.
template <ClientClass Base>
class Swapforge : public SwapforgeCore {
 public:
  explicit Swapforge(std::string default_class_name = "CustomImplementation")
      : SwapforgeCore(BaseClass{typeid(Base), std::string(Base::class_name())},
                      std::move(default_class_name), &accepts) {}

  // A new client built from `config`: of the override class found at
  // `custom_impl_path`, else of Base. No path (or an empty one) builds Base
  // and logs nothing. Throws velmo::TypeError, before anything else, when
  // `config` is neither a dictionary nor null; errors of the constructors
  // pass unchanged.
  std::unique_ptr<Base> create_instance(
      const velmo::Json& config = nullptr,
      std::optional<std::string_view> custom_impl_path = std::nullopt) const {
    check_config(config);
    if (!custom_impl_path || custom_impl_path->empty()) return _create_default_instance(config);
    const std::string impl_path(*custom_impl_path);
    if (const auto custom_class = _load_custom_implementation(impl_path)) {
      log_custom_used(impl_path, *custom_class);
      return _create_custom_instance(*custom_class, config);
    }
    log_default_used(impl_path);
    return _create_default_instance(config);
  }

  std::unique_ptr<Base> _create_default_instance(const velmo::Json& config = nullptr) const {
    return std::make_unique<Base>(config);
  }

  std::unique_ptr<Base> _create_custom_instance(const ModuleClass& custom_class,
                                                const velmo::Json& config = nullptr) const {
    return custom_class.create<Base>(config);
  }

 private:
  static bool accepts(const ModuleClass& candidate) { return candidate.is_or_derives_from<Base>(); }
};

template <ClientClass Base>
Swapforge<Base> create_factory(std::string default_class_name = "CustomImplementation") {
  return Swapforge<Base>(std::move(default_class_name));
}

}  // namespace tavlen_velmo::factory

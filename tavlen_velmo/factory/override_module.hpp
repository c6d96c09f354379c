// Override modules: what an operator writes to replace a stock client class of
// the pack, and what the factory sees of a loaded module.
//
// An override module is a shared object ("custom_grantwell.so" and so on in
// SCRIPT_DIR) built against the pack's installed headers. It exports one entry
// function, written with TAVLEN_VELMO_OVERRIDE_MODULE, that declares the
// module's members:
//
//   TAVLEN_VELMO_OVERRIDE_MODULE(module) {
//     module.add_class<CustomGrantwell>("CustomGrantwell");
//     module.add_class<tavlen_velmo::authentication::Grantwell>("Grantwell");  // re-export
//     module.add_function("helper");
//     module.add_value("retries", 3);
//   }
//
// A class member must be constructible from `const velmo::Json&` (the client's
// settings, null when there are none) to be built by the factory. The entry
// runs every time the module is loaded; an exception thrown from it is reported
// by the factory as a failed load. Keep the module's work inside the entry: an
// exception thrown from a static initialiser of the module cannot be reported
// and ends the process. A module whose stamp (see TAVLEN_VELMO_OVERRIDE_STAMP)
// differs from the pack's is refused before its entry runs: rebuild it against
// the headers of the pack that loads it.
//
// Thread safety: a module's members may be read from any thread while its
// entry is still adding them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"

namespace tavlen_velmo::factory {

// The file extension of override modules; it completes the override paths that
// the clients form from SCRIPT_DIR.
inline constexpr std::string_view kOverrideModuleSuffix = ".so";

// The name of the entry function that TAVLEN_VELMO_OVERRIDE_MODULE defines.
inline constexpr const char* kOverrideModuleEntry = "tavlen_velmo_override_module";

// The name of the stamp that TAVLEN_VELMO_OVERRIDE_MODULE defines beside the
// entry: what a module and the pack must agree on for the module's classes to
// be used through the pack's definitions of the stock classes.
inline constexpr const char* kOverrideModuleStamp = "tavlen_velmo_override_stamp";

// Raise it whenever a stock client class changes its members, its virtual
// functions or its base classes: modules built before then are refused.
#define TAVLEN_VELMO_OVERRIDE_INTERFACE 1

#define TAVLEN_VELMO_OVERRIDE_TEXT_(x) #x
#define TAVLEN_VELMO_OVERRIDE_TEXT(x) TAVLEN_VELMO_OVERRIDE_TEXT_(x)
// The interface version and the compiler's C++ ABI (the Itanium ABI version,
// and which std::string and std::list layout the standard library uses).
#define TAVLEN_VELMO_OVERRIDE_STAMP \
  "tavlen_velmo override interface " TAVLEN_VELMO_OVERRIDE_TEXT(                  \
      TAVLEN_VELMO_OVERRIDE_INTERFACE) "; C++ ABI " TAVLEN_VELMO_OVERRIDE_TEXT(    \
      __GXX_ABI_VERSION) "; libstdc++ C++11 ABI " TAVLEN_VELMO_OVERRIDE_TEXT(_GLIBCXX_USE_CXX11_ABI)

// This pack's stamp.
inline constexpr std::string_view kOverrideStamp = TAVLEN_VELMO_OVERRIDE_STAMP;

// The bare name of a C++ class, without namespaces or template arguments
// ("Grantwell" for tavlen_velmo::authentication::Grantwell).
std::string bare_class_name(const std::type_info& type);

// A class of an override module: what the factory needs to test it against a
// stock class and to build objects of it, without knowing its type.
//
// Types cross the module boundary as thrown pointers: the module's side throws
// a `C*` and the factory's side catches a `Base*`. The C++ handler match then
// tells whether C is Base or publicly derives from it, and performs the
// derived-to-base pointer conversion, with no registry of base classes and
// across shared objects loaded with RTLD_LOCAL.
class ModuleClass {
 public:
  template <class C>
  static ModuleClass of();

  // The class's own name (its bare C++ name), whatever name the module gave it.
  const std::string& name() const noexcept { return name_; }
  const std::type_info& type() const noexcept { return *type_; }

  // True when this class is Base or publicly and unambiguously derives from it.
  template <class Base>
  bool is_or_derives_from() const;

  // A new object of this class built from `config`, owned as a Base. Throws
  // velmo::TypeError when the class cannot be built from a settings dictionary
  // or is not a Base; an error of the class's constructor passes unchanged.
  template <class Base>
  std::unique_ptr<Base> create(const velmo::Json& config) const;

 private:
  using Construct = void* (*)(const velmo::Json&);
  using Destroy = void (*)(void*) noexcept;
  using ThrowPointer = void (*)(void*);

  ModuleClass(const std::type_info& type, Construct construct, Destroy destroy,
              ThrowPointer throw_pointer)
      : name_(bare_class_name(type)),
        type_(&type),
        construct_(construct),
        destroy_(destroy),
        throw_pointer_(throw_pointer) {}

  std::string name_;
  const std::type_info* type_;
  Construct construct_;  // null when the class cannot be built from settings
  Destroy destroy_;
  ThrowPointer throw_pointer_;
};

// A function of a module. The factory only needs to know that it is not a class.
struct ModuleFunction {};

// A value of a module.
struct ModuleValue {
  velmo::Json value;
};

using ModuleMember = std::variant<ModuleClass, ModuleFunction, ModuleValue>;

// A loaded override module: its module name, the file it came from, and its
// members by name. Members are added only by the module's entry function.
class OverrideModule {
 public:
  OverrideModule(std::string name, std::string file);
  OverrideModule(const OverrideModule&) = delete;
  OverrideModule& operator=(const OverrideModule&) = delete;

  const std::string& name() const noexcept { return name_; }
  const std::string& file() const noexcept { return file_; }

  // The member of that name; std::nullopt when the module has none.
  std::optional<ModuleMember> member(std::string_view member_name) const;

  // Every member name, in ascending code-point order.
  std::vector<std::string> member_names() const;

  // Keeps the loaded image of the module's code (a dynamic loader handle).
  // The image is never unloaded: code of it may still run (a thread or a
  // callback that its entry or its static initialisers set up).
  void set_image(void* image);

 private:
  friend class ModuleBuilder;
  void set_member(std::string member_name, ModuleMember member);

  const std::string name_;
  const std::string file_;
  mutable std::mutex mutex_;
  std::map<std::string, ModuleMember, std::less<>> members_;
  void* image_ = nullptr;
};

// What the entry function receives to declare the module's members. A later
// member of the same name replaces the earlier one.
class ModuleBuilder {
 public:
  explicit ModuleBuilder(OverrideModule& module) : module_(module) {}

  const OverrideModule& module() const noexcept { return module_; }

  template <class C>
  void add_class(std::string name) {
    module_.set_member(std::move(name), ModuleClass::of<C>());
  }
  void add_function(std::string name) { module_.set_member(std::move(name), ModuleFunction{}); }
  void add_value(std::string name, velmo::Json value = nullptr) {
    module_.set_member(std::move(name), ModuleValue{std::move(value)});
  }

 private:
  OverrideModule& module_;
};

template <class C>
ModuleClass ModuleClass::of() {
  static_assert(std::is_class_v<C>, "add_class needs a class type");
  Construct construct = nullptr;
  Destroy destroy = nullptr;
  if constexpr (std::is_constructible_v<C, const velmo::Json&>) {
    construct = [](const velmo::Json& config) -> void* { return new C(config); };
    destroy = [](void* object) noexcept { delete static_cast<C*>(object); };
  }
  return ModuleClass(typeid(C), construct, destroy,
                     [](void* object) { throw static_cast<C*>(object); });
}

template <class Base>
bool ModuleClass::is_or_derives_from() const {
  try {
    throw_pointer_(nullptr);
  } catch (Base*) {
    return true;
  } catch (...) {
  }
  return false;
}

template <class Base>
std::unique_ptr<Base> ModuleClass::create(const velmo::Json& config) const {
  if (construct_ == nullptr) {
    throw velmo::TypeError(name_ + " cannot be built from a settings dictionary");
  }
  void* object = construct_(config);
  try {
    throw_pointer_(object);
  } catch (Base* base) {
    return std::unique_ptr<Base>(base);
  } catch (...) {
  }
  destroy_(object);
  throw velmo::TypeError(name_ + " is not a " + bare_class_name(typeid(Base)));
}

}  // namespace tavlen_velmo::factory

// Defines the module's entry function; `builder` names its ModuleBuilder&.
#define TAVLEN_VELMO_OVERRIDE_MODULE(builder)                                                  \
  extern "C" __attribute__((visibility("default"))) const char tavlen_velmo_override_stamp[] = \
      TAVLEN_VELMO_OVERRIDE_STAMP;                                                             \
  extern "C" __attribute__((visibility("default"))) void tavlen_velmo_override_module(         \
      ::tavlen_velmo::factory::ModuleBuilder& builder)

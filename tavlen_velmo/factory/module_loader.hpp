// Loading override modules, and the process-wide table of loaded modules.
//
// These are the operations that the custom-implementation factory builds on:
// tell whether a file exists, make a module spec, create an empty
// module, register it, and run its code. Running a module opens a private
// copy of its file, so that loading the same path again really runs the
// (possibly changed) code again, and so that replacing the file in place
// cannot disturb code already loaded from it. The copy is made in the
// temporary directory (TMPDIR, else /tmp), which must allow executable
// mappings, and removed right after loading. Loaded code is never unloaded,
// not even that of a module found unusable: its initialisers have run, and
// objects of its classes, threads or exit handlers that it set up may outlive
// every reference to the module. A file loaded again while unchanged reuses
// its image.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavlen_velmo/factory/override_module.hpp"

namespace tavlen_velmo::factory {

// What is needed to create and run a module: its module name and its file.
struct ModuleSpec {
  std::string name;
  std::string origin;
};

// True when something exists at `path`; false also when it cannot be told.
bool file_exists(const std::string& path);

// What is needed to load the module at `path` (its name and file), or
// std::nullopt when `path` does not name an override module (it lacks
// kOverrideModuleSuffix).
std::optional<ModuleSpec> make_module_spec(std::string module_name, std::string path);

// A new module without members, not yet registered.
std::shared_ptr<OverrideModule> create_module(const ModuleSpec& spec);

// Enters `module` in the module table under its name, replacing an earlier
// module of the same name.
void register_module(std::shared_ptr<OverrideModule> module);

// Loads a private copy of the module's file, keeps the image in `module` and
// calls its entry function with a ModuleBuilder for `module`. Throws velmo::Error with the loader's
// reason when the file cannot be copied or loaded or has no entry function; an exception thrown by
// the entry function passes unchanged.
void run_module(OverrideModule& module);

// The registered module of that name, or null.
std::shared_ptr<const OverrideModule> loaded_module(std::string_view module_name);

}  // namespace tavlen_velmo::factory

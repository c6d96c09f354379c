// Where the operators' override modules of the identity-provider clients are.
#pragma once

#include <string>
#include <string_view>

namespace tavlen_velmo::authentication {

// The host setting SCRIPT_DIR + "/" + `stem` + ".so". SCRIPT_DIR is read once,
// at the first call; a later change of the setting is not seen.
std::string override_module_path(std::string_view stem);

}  // namespace tavlen_velmo::authentication

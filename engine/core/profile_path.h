// Profile paths: "WTF/Account/<account>[/<realm>[/<character>]]", the relative form in which a
// profile of an installation is named in requests and mappings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"

namespace varnwick {

// A profile path "WTF/Account/..." of 3 to 5 segments whose later segments are not
// "SavedVariables" in any ASCII case. A path that fails validate_relative_file_path gives that
// error unchanged; a path of the wrong shape "IMPORT_FAILED" / "import.mappingInvalid".
Result<void> validate_profile_path(std::string_view text);

// The components of a relative path with "/" separators, in order; empty pieces and "." name
// no component and are left out. A component that is not valid UTF-8 fails with
// "IMPORT_FAILED" / "import.mappingInvalid" without context.
Result<std::vector<std::string>> collect_components(std::string_view relative_path);

}  // namespace varnwick

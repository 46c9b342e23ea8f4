// Errors that many tests expect, written once.
#pragma once

#include "engine/core/app_error.h"

namespace varnwick::testing {

// Three of these share the code IMPORT_FAILED and differ only in the second argument, so comparing
// the code alone would not tell them apart.
inline const AppError kUnsafe("IMPORT_FAILED", "import.unsafePath");
inline const AppError kInvalidArchive("INVALID_ARCHIVE", "export.invalidArchive");
inline const AppError kCancelled("CANCELLED", "export.cancelled");
inline const AppError kImportChanged("IMPORT_FAILED", "import.changed");
inline const AppError kRecoveryInvalid("IMPORT_FAILED", "import.recoveryInvalid");

}  // namespace varnwick::testing

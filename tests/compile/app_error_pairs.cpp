// Errors that must not compile: each case pairs a code with a key the error table does not give
// it. Built only by the test that expects the compiler to refuse it.
#include "engine/core/app_error.h"

namespace varnwick {

#if defined(UNPAIRED_ERROR)
AppError unpaired() { return AppError("OPERATION_BUSY", "errors.storage"); }
#elif defined(UNPAIRED_FAIL)
Result<void> unpaired() { return fail("SCAN_LIMIT", "scan.limit"); }
#elif defined(UNPAIRED_KIND)
constexpr ErrorKind kUnpaired("STORAGE_UNAVAILABLE", "browse.error");
#elif defined(PAIRED)
// The control: the same file with table pairs compiles, so a refusal above is the table's.
AppError paired() { return AppError("OPERATION_BUSY", "errors.scanBusy"); }
Result<void> paired_fail() { return fail("SCAN_LIMIT", "errors.scanLimit"); }
constexpr ErrorKind kPaired("STORAGE_UNAVAILABLE", "errors.storage");
#endif

}  // namespace varnwick

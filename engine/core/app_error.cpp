/*
 * Renders an AppError as diagnostic text or JSON, and maps operating-system error numbers to
 * import errors.
 */
#include "engine/core/app_error.h"

#include <cerrno>
#include <ostream>

#include <fmt/format.h>

namespace varnwick {

std::string AppError::diagnostic() const {
  // {:?} quotes and escapes each string, so a newline in the context stays on one line.
  if (context_) {
    return fmt::format("AppError {{ code: {:?}, message_key: {:?}, context: Some({:?}) }}", code(),
                       message_key(), *context_);
  }
  return fmt::format("AppError {{ code: {:?}, message_key: {:?}, context: None }}", code(), message_key());
}

Json error_to_json(const AppError& error) {
  try {
    Json value = Json::object();
    value["code"] = std::string(error.code());
    value["messageKey"] = std::string(error.message_key());
    if (error.context()) value["context"] = *error.context();
    return value;
  } catch (const std::exception& e) {
    // The fallback is a bare JSON string, so a reader cannot count on an object.
    return Json(std::string(e.what()));
  }
}

AppError import_io_error(platform::OsError error) {
  if (error.number == ENOSPC || error.number == EDQUOT) {
    return AppError("IMPORT_FAILED", "import.noSpace");
  }
  // These two get no context; an errno such as 5 gives "OS 5".
  if (error.number == platform::kNotRegular || error.number == 0) {
    return AppError("IMPORT_FAILED", "import.io");
  }
  return AppError("IMPORT_FAILED", "import.io").with_context(fmt::format("OS {}", error.number));
}

void PrintTo(const AppError& error, std::ostream* os) { *os << error.diagnostic(); }

}  // namespace varnwick

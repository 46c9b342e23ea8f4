/*
 * Gives a real export hooks that refuse nothing, puts the hook's answer ahead of each guarded
 * write, and sorts errno values into the export's three error codes.
 */
#include "engine/export/io_hooks.h"

#include <cerrno>

namespace varnwick {

platform::OsResult<std::uint64_t> ProductionIoHooks::available_space(const platform::DirHandle& folder,
                                                                     const std::string&) {
  return platform::free_space_at(folder);
}

platform::OsResult<void> ProductionIoHooks::before_open(const std::string&, std::string_view) { return {}; }

platform::OsResult<void> ProductionIoHooks::before_write(std::size_t) { return {}; }

platform::OsResult<void> guarded_write(IoHooks& hooks, int fd, std::string_view bytes) {
  // A refusal returns before write_all, so none of these bytes reach the descriptor.
  if (auto allowed = hooks.before_write(bytes.size()); !allowed) return allowed;
  return platform::write_all(fd, bytes);
}

AppError export_io_error(platform::OsError error) {
  if (error.number == EEXIST) return AppError("EXPORT_DESTINATION", "export.destination");
  // A spent quota counts as a full volume, even if the volume has room.
  if (error.number == ENOSPC || error.number == EDQUOT) return AppError("NO_SPACE", "export.noSpace");
  return AppError("EXPORT_IO", "export.io");
}

}  // namespace varnwick

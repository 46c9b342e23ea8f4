// The points at which the archive writer reaches the file system, so that a test can refuse a
// source open or a write, or report a volume as full, without touching the real disk; and the
// conversion of I/O errors into the export's AppError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/app_error.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/os.h"

namespace varnwick {

// Phase names handed to IoHooks::before_open.
inline constexpr std::string_view kPhaseHashing = "hashing";
inline constexpr std::string_view kPhaseCompressing = "compressing";
inline constexpr std::string_view kPhaseRechecking = "rechecking";
inline constexpr std::string_view kPhaseCompare = "compare";

class IoHooks {
 public:
  virtual ~IoHooks() = default;
  // Free bytes of the volume that holds the open folder `folder` (`path` names it).
  virtual platform::OsResult<std::uint64_t> available_space(const platform::DirHandle& folder,
                                                            const std::string& path) = 0;
  // Called before a source file is opened, with its full path and the phase.
  virtual platform::OsResult<void> before_open(const std::string& path, std::string_view phase) = 0;
  // False for hooks whose before_open never refuses: they are not asked, and no source's full
  // path is built for them (an export or a comparison opens tens of thousands of files).
  virtual bool may_refuse_opens() const { return true; }
  // Called before every write to the body or archive file, with its length.
  virtual platform::OsResult<void> before_write(std::size_t length) = 0;
};

// The hooks of a real export: the volume's own free space, and no veto.
class ProductionIoHooks final : public IoHooks {
 public:
  platform::OsResult<std::uint64_t> available_space(const platform::DirHandle& folder,
                                                    const std::string& path) override;
  platform::OsResult<void> before_open(const std::string& path, std::string_view phase) override;
  bool may_refuse_opens() const override { return false; }
  platform::OsResult<void> before_write(std::size_t length) override;
};

// Asks `before_write`, then writes all of `bytes` to `fd` at its current position (short
// writes continued, EINTR retried). The first refusal or error is returned; bytes written
// before it stay written.
platform::OsResult<void> guarded_write(IoHooks& hooks, int fd, std::string_view bytes);

// An I/O error as the export reports it, without context: an existing target
// "EXPORT_DESTINATION", a full volume or quota "NO_SPACE", anything else "EXPORT_IO".
AppError export_io_error(platform::OsError error);
inline std::unexpected<AppError> export_io_failure(platform::OsError error) {
  return std::unexpected(export_io_error(error));
}

}  // namespace varnwick

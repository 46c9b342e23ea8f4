/*
 * Puts the platform's file operations behind replaceable hooks and turns system errors and time
 * values into export ones. The production hooks allow every open and write and ask the platform
 * for free space.
 */
#include "engine/archive/io_hooks.h"

#include <cerrno>
#include <limits>

namespace varnwick {

platform::OsResult<std::uint64_t> ProductionIoHooks::available_space(const platform::DirHandle& folder,
                                                                     const std::string&) {
  return platform::free_space_at(folder);
}

platform::OsResult<void> ProductionIoHooks::before_open(const std::string&, std::string_view) { return {}; }

platform::OsResult<void> ProductionIoHooks::before_write(std::size_t) { return {}; }

platform::OsResult<void> guarded_write(IoHooks& hooks, int fd, std::string_view bytes) {
  // The hook hears the byte count first; when it refuses, its error is returned and nothing
  // reaches fd.
  if (auto allowed = hooks.before_write(bytes.size()); !allowed) return allowed;
  return platform::write_all(fd, bytes);
}

std::optional<std::uint64_t> filetime_to_unix_ns(std::int64_t filetime) {
  constexpr std::int64_t kUnixEpoch = 116'444'736'000'000'000;  // 1970-01-01 in FILETIME units
  if (filetime < kUnixEpoch) return std::nullopt;
  const auto since = static_cast<std::uint64_t>(filetime - kUnixEpoch);
  const std::uint64_t seconds = since / 10'000'000;
  const std::uint64_t remainder_ns = (since % 10'000'000) * 100;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tests the bound before multiplying, so the result cannot wrap. With remainder_ns 0 the largest
  // accepted seconds is 18446744073. A filetime one unit past the epoch gives since 1, seconds 0
  // and 100 ns.
  if (seconds > (kMax - remainder_ns) / 1'000'000'000) return std::nullopt;
  return seconds * 1'000'000'000 + remainder_ns;
}

AppError export_io_error(platform::OsError error) {
  if (error.number == EEXIST) return AppError("EXPORT_DESTINATION", "export.destination");
  if (error.number == ENOSPC || error.number == EDQUOT) return AppError("NO_SPACE", "export.noSpace");
  return AppError("EXPORT_IO", "export.io");
}

}  // namespace varnwick

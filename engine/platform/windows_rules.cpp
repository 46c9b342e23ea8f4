#include "engine/platform/windows_rules.h"

#include <limits>

namespace varnwick {

namespace {
bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

bool is_absolute_windows_path(std::string_view path) {
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2])) return true;
  if (!path.starts_with("\\\\")) return false;
  std::string_view rest = path.substr(2);
  // Verbatim and device paths carry their root in the prefix.
  if (rest.starts_with("?\\") || rest.starts_with(".\\")) return rest.size() > 2;
  // UNC: a server name, a separator and a share name; the share implies the root.
  std::size_t server_end = 0;
  while (server_end < rest.size() && !is_separator(rest[server_end])) ++server_end;
  if (server_end == 0 || server_end == rest.size()) return false;
  std::string_view share = rest.substr(server_end + 1);
  return !share.empty() && !is_separator(share[0]);
}

std::optional<std::uint64_t> filetime_to_unix_ns(std::int64_t filetime) {
  constexpr std::int64_t kUnixEpoch = 116'444'736'000'000'000;  // 1970-01-01 in FILETIME units
  if (filetime < kUnixEpoch) return std::nullopt;
  const auto since = static_cast<std::uint64_t>(filetime - kUnixEpoch);
  const std::uint64_t seconds = since / 10'000'000;
  const std::uint64_t remainder_ns = (since % 10'000'000) * 100;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (seconds > (kMax - remainder_ns) / 1'000'000'000) return std::nullopt;
  return seconds * 1'000'000'000 + remainder_ns;
}

}  // namespace varnwick

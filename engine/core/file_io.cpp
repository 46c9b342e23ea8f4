#include "engine/core/file_io.h"

#include <cerrno>
#include <vector>

namespace varnwick {

namespace {
constexpr int kNameAttempts = 16;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::expected<std::string, ReadError> read_file_capped(const std::string& path, std::uint64_t cap) {
  auto fd = platform::open_regular_read(path);
  if (!fd) {
    int err = fd.error().number;
    if (err == ENOENT) return std::unexpected(ReadError{ReadFailure::missing, fd.error()});
    // O_NOFOLLOW on a link answers ELOOP.
    if (err == platform::kNotRegular || err == ELOOP) {
      return std::unexpected(ReadError{ReadFailure::not_regular, fd.error()});
    }
    return std::unexpected(ReadError{ReadFailure::io, fd.error()});
  }
  auto info = platform::fstat(fd->get());
  if (!info) return std::unexpected(ReadError{ReadFailure::io, info.error()});
  if (info->size > cap) return std::unexpected(ReadError{ReadFailure::too_large, {}});
  std::string data;
  data.reserve(static_cast<std::size_t>(info->size));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = platform::read(fd->get(), buffer);
    if (!n) return std::unexpected(ReadError{ReadFailure::io, n.error()});
    if (*n == 0) break;
    if (data.size() + *n > cap) return std::unexpected(ReadError{ReadFailure::too_large, {}});
    data.append(buffer.data(), *n);
  }
  return data;
}

platform::OsResult<std::string> random_name(std::size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> bytes(length);
  if (auto r = platform::random_bytes(bytes); !r) return std::unexpected(r.error());
  std::string out;
  out.reserve(length);
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % 36]);
  return out;
}

platform::OsResult<void> write_new_file(const std::string& path, std::string_view data) {
  auto fd = platform::create_new(path);
  if (!fd) return std::unexpected(fd.error());
  auto written = platform::write_all(fd->get(), data);
  if (written) written = platform::fsync(fd->get());
  if (!written) {
    platform::unlink(path);
    return std::unexpected(written.error());
  }
  return {};
}

platform::OsResult<void> replace_file(const std::string& folder, const std::string& name,
                                      std::string_view data) {
  std::string temp;
  platform::OsResult<void> created = std::unexpected(platform::OsError{EEXIST});
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto suffix = random_name(12);
    if (!suffix) return std::unexpected(suffix.error());
    temp = join_path(folder, "." + name + "-" + *suffix + ".tmp");
    created = write_new_file(temp, data);
    if (created || created.error().number != EEXIST) break;
  }
  if (!created) return created;
  if (auto moved = platform::rename(temp, join_path(folder, name)); !moved) {
    platform::unlink(temp);
    return moved;
  }
  return platform::fsync_directory(folder);
}

}  // namespace varnwick

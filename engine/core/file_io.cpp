/*
 * Reads whole files up to a byte cap, and writes files through a temporary that is flushed before
 * it takes its final name. The two capped readers differ only in how they open the file and then
 * share one loop. For writing, put_file_at relies on write_fresh_at, which relies on
 * create_fresh_at, which draws names from a TempNames until one can be created. The order is
 * create, write, flush the file, rename, flush the folder; a failure before the rename is done
 * removes the temporary, and one after it leaves the new file in place.
 */
#include "engine/core/file_io.h"

#include <cerrno>
#include <vector>

#include "engine/core/host_path.h"

namespace varnwick {

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // An empty folder gets the slash too, so "" and "b" give "/b", a path from the root.
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

namespace {

// Reads the whole of a file just opened (or answers why it could not be opened).
std::expected<std::string, ReadError> read_open_file(platform::OsResult<platform::UniqueFd> fd,
                                                     std::uint64_t cap) {
  if (!fd) {
    int err = fd.error().number;
    if (err == ENOENT) return std::unexpected(ReadError{ReadFailure::missing, fd.error()});
    // O_NOFOLLOW on a link answers ELOOP; a beneath-open says a link stood on the way.
    if (err == platform::kNotRegular || err == ELOOP || err == platform::kLinkOnTheWay) {
      return std::unexpected(ReadError{ReadFailure::not_regular, fd.error()});
    }
    return std::unexpected(ReadError{ReadFailure::io, fd.error()});
  }
  auto info = platform::fstat(fd->get());
  if (!info) return std::unexpected(ReadError{ReadFailure::io, info.error()});
  // Checked before the reservation below, so a huge file costs no memory.
  if (info->size > cap) return std::unexpected(ReadError{ReadFailure::too_large, {}});
  std::string data;
  data.reserve(static_cast<std::size_t>(info->size));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = platform::read(fd->get(), buffer);
    if (!n) return std::unexpected(ReadError{ReadFailure::io, n.error()});
    if (*n == 0) break;
    // The size from fstat may be out of date by now, so the cap is checked again before each
    // append. With a cap of 10 and 8 bytes held, a read of 3 is refused.
    if (data.size() + *n > cap) return std::unexpected(ReadError{ReadFailure::too_large, {}});
    data.append(buffer.data(), *n);
  }
  return data;
}

}  // namespace

std::expected<std::string, ReadError> read_file_capped(const std::string& path, std::uint64_t cap) {
  return read_open_file(platform::open_regular_read(path), cap);
}

platform::OsResult<std::string> random_name(std::size_t length, std::string_view alphabet) {
  // An empty alphabet would make the remainder below divide by zero, and one byte cannot index
  // more than 256 characters.
  if (alphabet.empty() || alphabet.size() > 256) return std::unexpected(platform::OsError{EINVAL});
  // The largest multiple of the alphabet's size that a byte holds: a byte at or above it would
  // favour the first characters, so it is drawn again.
  const unsigned limit = 256u - 256u % static_cast<unsigned>(alphabet.size());
  std::string out;
  out.reserve(length);
  std::vector<unsigned char> bytes;
  while (out.size() < length) {
    // Eight bytes more than still needed, so that a few rejected ones seldom cost another round.
    bytes.resize(length - out.size() + 8);
    if (auto r = platform::random_bytes(bytes); !r) return std::unexpected(r.error());
    for (unsigned char b : bytes) {
      // With 36 characters the limit is 256 - 4 = 252, so 252 to 255 are skipped; with 256
      // characters no byte is.
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

TempNames random_temp_names(std::string prefix, std::size_t length, std::string suffix,
                            std::string_view alphabet, int tries) {
  TempNames names;
  names.tries = tries;
  // The prefix and suffix are owned by the closure, but `alphabet` is only a view: its characters
  // must outlive the returned TempNames.
  names.draw = [prefix = std::move(prefix), length, suffix = std::move(suffix),
                alphabet]() -> platform::OsResult<std::string> {
    auto piece = random_name(length, alphabet);
    if (!piece) return std::unexpected(piece.error());
    return prefix + *piece + suffix;
  };
  return names;
}

TempNames temp_names_for(std::string_view name) {
  return random_temp_names("." + std::string(name) + "-", 12, ".tmp");
}

platform::OsResult<FreshFile> create_fresh_at(const platform::DirHandle& dir, const TempNames& names) {
  // With `tries` at zero or below nothing is created and the answer is EEXIST.
  for (int attempt = 0; attempt < names.tries; ++attempt) {
    auto name = names.draw();
    if (!name) return std::unexpected(name.error());
    auto fd = platform::create_new_at(dir, *name);
    if (fd) return FreshFile{std::move(*name), std::move(*fd)};
    if (fd.error().number != EEXIST) return std::unexpected(fd.error());
  }
  return std::unexpected(platform::OsError{EEXIST});
}

platform::OsResult<std::string> write_fresh_at(const platform::DirHandle& dir, const TempNames& names,
                                               std::string_view data) {
  auto fresh = create_fresh_at(dir, names);
  if (!fresh) return std::unexpected(fresh.error());
  auto written = platform::write_all(fresh->fd.get(), data);
  // Flushed only after a complete write; `written` then holds the first failure of the two.
  if (written) written = platform::make_durable(fresh->fd.get());
  fresh->fd = platform::UniqueFd();
  if (!written) {
    // The result of the unlink is ignored, so the caller gets the error that caused the clean-up.
    platform::unlink_at(dir, fresh->name);
    return std::unexpected(written.error());
  }
  return std::move(fresh->name);
}

platform::OsResult<void> put_file_at(const platform::DirHandle& dir, std::string_view name,
                                     std::string_view data, const TempNames& names, Publish how) {
  auto temp = write_fresh_at(dir, names, data);
  if (!temp) return std::unexpected(temp.error());
  // Both names lie in the same folder, so the rename never has to cross file systems.
  auto moved = how == Publish::replace ? platform::rename_at(dir, *temp, dir, name)
                                       : platform::rename_no_replace_at(dir, *temp, dir, name);
  if (!moved) {
    platform::unlink_at(dir, *temp);
    return moved;
  }
  // The rename changes the folder, not the file, so the folder needs its own flush. The temporary
  // name is gone by now and there is nothing to remove.
  return platform::make_durable(dir);
}

platform::OsResult<void> replace_file_at(const platform::DirHandle& dir, std::string_view name,
                                         std::string_view data, const TempNames& names) {
  return put_file_at(dir, name, data, names, Publish::replace);
}

platform::OsResult<void> publish_file_at(const platform::DirHandle& dir, std::string_view name,
                                         std::string_view data, const TempNames& names) {
  return put_file_at(dir, name, data, names, Publish::only_new);
}

platform::OsResult<platform::DirHandle> make_directories_beneath(const platform::DirHandle& root,
                                                                 std::string_view relative, std::uint32_t mode) {
  auto whole = platform::open_directory_beneath(root, relative);
  // An existing path ends here without creating anything, and so does any failure other than a
  // missing part.
  if (whole || whole.error().number != ENOENT || relative.empty()) return whole;
  // Some folder on the way is missing: go down one component at a time from `root`, keeping the
  // folders walked into so ".." can go back up as it would in one resolution.
  std::vector<platform::DirHandle> held;
  auto current = [&]() -> const platform::DirHandle& { return held.empty() ? root : held.back(); };
  for (std::string_view part : path_components(relative)) {
    if (part == "..") {
      // Nothing is held, so ".." would climb above `root`. In "a/../../x" the first ".." drops "a"
      // and the second is refused here.
      if (held.empty()) return std::unexpected(platform::OsError{platform::kLinkOnTheWay});
      held.pop_back();
      continue;
    }
    auto next = platform::open_directory_beneath(current(), part);
    if (!next && next.error().number == ENOENT) {
      auto made = platform::make_directory_at(current(), part, mode);
      if (made) {
        // The parent is flushed before going deeper, so a new folder is durable before anything is
        // made inside it.
        if (auto flushed = platform::make_durable(current()); !flushed) return std::unexpected(flushed.error());
      } else if (made.error().number != EEXIST) {
        return std::unexpected(made.error());
      }
      // Opened again whether it was made here or by someone else; this open decides whether the
      // entry can be used.
      next = platform::open_directory_beneath(current(), part);
    }
    if (!next) return next;
    held.push_back(std::move(*next));
  }
  // Every step down was undone, as in "new/..", so `root` is opened again to give the caller a
  // handle of its own.
  if (held.empty()) return platform::open_directory_beneath(root, ".");
  return std::move(held.back());
}

std::expected<std::string, ReadError> read_file_capped_at(const platform::DirHandle& dir,
                                                          std::string_view relative, std::uint64_t cap) {
  return read_open_file(platform::open_read_beneath(dir, relative), cap);
}

}  // namespace varnwick

// Reading and writing whole files the safe way. Reads never follow a link, never open a FIFO or
// device, and refuse anything larger than a cap. Writes never touch the existing file until
// the new content is durable.
//
// The calls taking a folder handle are the ones to use for a folder that was checked: the
// folder stays the one that was checked however its path changes meanwhile. For instance:
//   auto root = platform::pin_directory("/games/wow");
//   auto dir = make_directories_beneath(*root, "WTF/Account/X");  // flushes each new folder
//   TempNames names = random_temp_names(".state-", 6, ".tmp", kMixedAlphanumeric);
//   replace_file_at(*dir, "state.json", text, names);   // temp, fsync, rename, folder fsync
//   publish_file_at(*dir, "first.json", text, names);   // the same, EEXIST if the name exists
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "engine/platform/dir_handle.h"
#include "engine/platform/os.h"

namespace varnwick {

enum class ReadFailure { missing, not_regular, too_large, io };

struct ReadError {
  ReadFailure kind;
  platform::OsError os;  // the errno for `missing` and `io`
};

// Reads a whole regular file of at most `cap` bytes. A link, folder, FIFO or device is
// `not_regular`; a file that grows past the cap while read is `too_large` too.
std::expected<std::string, ReadError> read_file_capped(const std::string& path, std::uint64_t cap);

inline constexpr std::string_view kLowerAlphanumeric = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kMixedAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A random name piece of `length` characters, each drawn uniformly from `alphabet` (1 to 256
// characters): bytes that would favour the first characters are drawn again, never folded.
platform::OsResult<std::string> random_name(std::size_t length,
                                            std::string_view alphabet = kLowerAlphanumeric);

// How a caller's temporary names are made: `draw` gives a fresh candidate name (one component)
// and is asked again while the name exists, at most `tries` times in all.
struct TempNames {
  std::function<platform::OsResult<std::string>()> draw;
  int tries = 16;
};

// `prefix` + `length` random characters of `alphabet` + `suffix`.
TempNames random_temp_names(std::string prefix, std::size_t length, std::string suffix,
                            std::string_view alphabet = kLowerAlphanumeric, int tries = 16);

// The program's usual temporary name for replacing `name`: "." name "-" 12 characters of
// [a-z0-9] ".tmp", 16 tries.
TempNames temp_names_for(std::string_view name);

// A file created new under a drawn name.
struct FreshFile {
  std::string name;
  platform::UniqueFd fd;  // read-write
};

// Creates a new file (mode 0600) in `dir` under a name from `names`, drawing again only while
// the drawn name exists. EEXIST when every try met an existing name; any other failure at once.
platform::OsResult<FreshFile> create_fresh_at(const platform::DirHandle& dir, const TempNames& names);

// Writes `data` to a fresh temporary file in `dir` and flushes it; the name is returned for the
// caller to rename. On any failure the temporary is removed again.
platform::OsResult<std::string> write_fresh_at(const platform::DirHandle& dir, const TempNames& names,
                                               std::string_view data);

// Replaces `dir`/`name` with `data`: a fresh temporary from `names`, written whole and flushed,
// renamed over `name`, then the folder flushed. Either the old file stays as it was or the new
// one is complete; the temporary is removed again when writing or renaming fails. Not
// guaranteed: that a crash leaves no temporary file; when the folder flush fails the error is
// reported although the new file is in place.
platform::OsResult<void> replace_file_at(const platform::DirHandle& dir, std::string_view name,
                                         std::string_view data, const TempNames& names);

// As replace_file_at, but publishes `name` only when no entry of that name exists: the
// temporary is renamed with no-replace, so a file that appeared meanwhile stays and the answer
// is EEXIST (the temporary is removed again).
platform::OsResult<void> publish_file_at(const platform::DirHandle& dir, std::string_view name,
                                         std::string_view data, const TempNames& names);

// How a file is put in place: over whatever holds its name, or only where nothing does.
enum class Publish { replace, only_new };

// replace_file_at or publish_file_at, as `how` says.
platform::OsResult<void> put_file_at(const platform::DirHandle& dir, std::string_view name, std::string_view data,
                                     const TempNames& names, Publish how);

// read_file_capped for `relative` below `dir`, resolved with no link followed; a link anywhere
// on the way is `not_regular`.
std::expected<std::string, ReadError> read_file_capped_at(const platform::DirHandle& dir,
                                                          std::string_view relative, std::uint64_t cap);

// Opens the folder `relative` below `root` (resolved as open_directory_beneath resolves it: no
// link followed, never above `root`), creating each missing folder on the way with `mode` and
// flushing the folder that holds it, so a folder made here survives a power cut. A folder that
// someone else creates meanwhile is simply used. A link on the way is kLinkOnTheWay; a file
// ENOTDIR.
platform::OsResult<platform::DirHandle> make_directories_beneath(const platform::DirHandle& root,
                                                                 std::string_view relative,
                                                                 std::uint32_t mode = 0755);

// `folder` + "/" + `name`, without doubling a trailing slash.
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace varnwick

// Reading and writing whole files the safe way. Reads never follow a link, never open a FIFO or
// device, and refuse anything larger than a cap. Writes never touch the existing file until
// the new content is durable.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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

// Replaces `folder/name` with `data`. Guarantees: either the old file stays as it was, or the
// new one is complete and flushed, and the rename is flushed in the folder. The temporary file
// ("." name "-" random ".tmp" in the same folder) is created new, never over an existing name,
// and removed again when any step fails. Not guaranteed: that a crash leaves no temporary file.
platform::OsResult<void> replace_file(const std::string& folder, const std::string& name,
                                      std::string_view data);

// Creates `path` as a new file holding `data`, flushed. Fails with EEXIST when the name exists;
// a partly written new file is removed again.
platform::OsResult<void> write_new_file(const std::string& path, std::string_view data);

// A random name piece of `length` characters from [a-z0-9].
platform::OsResult<std::string> random_name(std::size_t length);

// `folder` + "/" + `name`, without doubling a trailing slash.
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace varnwick

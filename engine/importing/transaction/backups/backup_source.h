// The content a restore writes: the backup copies an earlier import or restore kept in its
// operation folder, each checked against the digest its journal recorded while it is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/core/progress.h"

namespace varnwick {

// One file of a restore plan, as the restore's source needs it.
struct RestoreSourceEntry {
  std::size_t record_index = 0;       // the record of the backed-up journal it comes from
  std::optional<std::string> before;  // that record's digest before; none: it has no backup copy
  std::uint64_t original_size = 0;    // that record's original size, 0 when it has none
};

// What the restore transaction copies from: the plan's file entries (entry n is record n of
// the restore), the backed-up operation's folder and the running operation's cancel flag.
struct RestoreSource {
  std::vector<RestoreSourceEntry> entries;
  std::string operation_folder;
  CancelFlag cancel;
};

// Writes the content of restore record `record_index` into the open staging file `staging`:
// the backup copy of its entry, through copy_verified, which must end with exactly the entry's
// digest and size. An entry without a digest (a file the restore removes), or an index past
// the plan: "IMPORT_FAILED" / "import.changed"; copy_verified's errors pass up. Writes only
// into `staging`.
Result<void> write_backup_copy(const RestoreSource& source, std::size_t record_index, int staging);

}  // namespace varnwick

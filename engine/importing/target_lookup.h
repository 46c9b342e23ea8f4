// Many game files looked up at once beneath one held installation root: what each of them holds
// now, read on a few threads for a large number, answered in the order given.
#pragma once

#include <string>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/core/installation_root.h"
#include "engine/core/progress.h"
#include "engine/importing/file_digest.h"

namespace varnwick {

// What one game path holds now.
struct TargetNow {
  // target_identity_key of the resolved target, or hold_target's error.
  Result<std::string> identity_key = std::unexpected(AppError("IMPORT_FAILED", "import.io"));
  // Its content (none when it does not exist), or hash_file_at's error. Not read when the
  // lookup failed.
  Result<FileDigest> current = FileDigest{};
};

// Each of `paths` resolved beneath `root` (hold_target) and its current file hashed (`cancel`
// tested before every chunk). Entry i answers for paths[i]. The work is shared among threads as
// for_each_index shares it (each lookup is a few system calls and, where the file exists, the
// file read whole); once a path fails, the paths after it may be left
// unanswered (their identity_key holds "import.io"), so a caller reads the answers in order and
// stops at the first failure it acts on.
std::vector<TargetNow> look_up_targets(const InstallationRoot& root, const std::vector<std::string>& paths,
                                       const CancelFlag& cancel);

}  // namespace varnwick

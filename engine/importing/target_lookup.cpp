#include "engine/importing/target_lookup.h"

#include "engine/core/index_workers.h"
#include "engine/importing/target_path.h"

namespace varnwick {

std::vector<TargetNow> look_up_targets(const InstallationRoot& root, const std::vector<std::string>& paths,
                                       const CancelFlag& cancel) {
  std::vector<TargetNow> found(paths.size());
  TargetResolver resolver(root);
  // Too few paths to be shared among threads by their number alone may still be a few large
  // files: their sizes, looked up first, decide.
  IndexWorkers how;
  if (paths.size() >= 2 && paths.size() < how.from) {
    for (const std::string& path : paths) {
      auto target = resolver.hold(path);
      if (!target || !target->target.info) continue;
      how.bytes += target->target.info->size;
      if (how.bytes >= how.from_bytes) break;
    }
  }
  // Each answer in its own slot; a failure only stops the paths after it being taken.
  (void)for_each_index(paths.size(), [&](std::size_t i) -> Result<void> {
    TargetNow& out = found[i];
    auto target = resolver.hold(paths[i]);
    if (!target) {
      out.identity_key = std::unexpected(target.error());
      return std::unexpected(target.error());
    }
    out.identity_key = target_identity_key(target->target);
    if (target->folder.valid()) out.current = hash_file_seen(target->folder, target->name, target->target.info, &cancel);
    if (!out.current) return std::unexpected(out.current.error());
    return {};
  }, how);
  return found;
}

}  // namespace varnwick

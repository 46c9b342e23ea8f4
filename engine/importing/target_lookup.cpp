#include "engine/importing/target_lookup.h"

#include <algorithm>

#include "engine/core/parallel_work.h"
#include "engine/importing/target_path.h"
#include "engine/platform/os.h"

namespace varnwick {

namespace {

constexpr unsigned kLookupThreads = 4;

}  // namespace

std::optional<AppError> TargetNow::error() const {
  if (!identity_key) return identity_key.error();
  if (!current) return current.error();
  return std::nullopt;
}

std::vector<TargetNow> look_up_targets(const InstallationRoot& root, const std::vector<std::string>& paths,
                                       const CancelFlag& cancel) {
  std::vector<TargetNow> found(paths.size());
  const unsigned threads =
      paths.size() < kSharedLookupsFrom ? 1 : std::min(kLookupThreads, platform::usable_processors());
  share_in_order(paths.size(), threads, [&](std::size_t i) {
    TargetNow& out = found[i];
    auto target = hold_target(root, paths[i]);
    if (!target) {
      out.identity_key = std::unexpected(target.error());
      return false;
    }
    out.identity_key = target_identity_key(target->target);
    if (target->folder.valid()) out.current = hash_file_at(target->folder, target->name, &cancel);
    return out.current.has_value();
  });
  return found;
}

}  // namespace varnwick

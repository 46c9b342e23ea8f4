/*
 * Reads the configured installation list from the preferences in the current data directory.
 */
#include "app/lib/managed_states.h"

#include "engine/core/preferences.h"

namespace varnwick::app {

Result<std::vector<std::string>> configured_installations(StorageState& storage, std::string* data_directory) {
  auto held = storage.data_directory->lock();
  if (!held) return std::unexpected(held.error());
  // Copied under the same lock, so path and list match.
  if (data_directory != nullptr) *data_directory = **held;
  return read_preferences_view(**held).preferences.wow_directories;
}

}  // namespace varnwick::app

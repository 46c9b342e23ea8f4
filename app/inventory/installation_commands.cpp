#include "app/inventory/installation_commands.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/preferences.h"
#include "engine/core/preferences_lock.h"
#include "engine/scan/discovery.h"

namespace varnwick::app {

namespace {

// Whether an edit asks for the preferences to be stored.
enum class Store : bool { no, yes };

using ListEdit = std::function<Result<Store>(Preferences&)>;
using Preparation = std::function<Result<void>()>;

// The frame the four commands share, as the command's blocking work: `prepare` (when given)
// outside the lock; then under the StorageState lock, read the preferences, edit them, store
// them when asked (the last step before the answer), and answer their view. An edit that may
// store holds the preferences file's lock from the read to the write, so that another program
// on the same data directory cannot slip a write in between and lose this one's change or its
// own.
CommandResult edit_installation_list(CommandRequest& request, const ListEdit& edit,
                                     const Preparation& prepare = nullptr, bool may_store = true) {
  StorageState& storage = request.states().storage;
  // A view that cannot be written as JSON is refused with the writer's text; what was stored
  // stays stored.
  std::optional<std::string> unwritable;
  CommandResult result = request.run_blocking([&]() -> Result<Json> {
    if (prepare) {
      auto prepared = prepare();
      if (!prepared) return std::unexpected(prepared.error());
    }
    auto data_directory = storage.data_directory->lock();
    if (!data_directory) return std::unexpected(data_directory.error());
    const std::string& directory = **data_directory;
    Result<PreferencesLock> file_lock = PreferencesLock();
    if (may_store) file_lock = lock_preferences(directory);
    if (!file_lock) return std::unexpected(file_lock.error());
    Preferences preferences = read_preferences_view(directory).preferences;
    auto store = edit(preferences);
    if (!store) return std::unexpected(store.error());
    if (*store == Store::yes) {
      auto written = write_preferences_file(directory, preferences);
      if (!written) return std::unexpected(written.error());
    }
    auto view = installations_view_json(
        installation_list_response(preferences.wow_directories, preferences.selected_installation));
    if (!view) {
      unwritable = view.error();
      return Json(nullptr);
    }
    return std::move(*view);
  });
  if (result && unwritable) return std::unexpected(Rejection::text(*unwritable));
  return result;
}

}  // namespace

CommandResult list_installations(CommandRequest& request) {
  auto discover = request.args.read_bool("discover");
  if (!discover) return std::unexpected(discover.error());
  const SystemProbe& probe = *request.states().system_probe;
  return edit_installation_list(request, [&](Preferences& preferences) -> Result<Store> {
    if (!*discover) return Store::no;
    std::vector<std::string> locations = probe.default_install_locations();
    auto merged = discover_installation_list(preferences.wow_directories, locations);
    if (!merged) return std::unexpected(merged.error());
    if (!*merged) return Store::no;
    preferences.wow_directories = std::move(**merged);
    return Store::yes;
  }, nullptr, /*may_store=*/*discover);
}

CommandResult add_installation(CommandRequest& request) {
  auto path = request.args.read_path("path");
  if (!path) return std::unexpected(path.error());
  auto select = request.args.read_optional_bool("select");
  if (!select) return std::unexpected(select.error());

  std::vector<InstallationRecord> records;
  std::optional<std::string> select_key;
  // The picked folder is read before the lock, so a slow folder holds up no other command.
  auto resolve = [&]() -> Result<void> {
    auto resolved = resolve_installation_path(*path);
    if (!resolved) return std::unexpected(resolved.error());
    records = std::move(*resolved);
    select_key = installation_to_select(records, select->value_or(false));
    return {};
  };
  auto append = [&](Preferences& preferences) -> Result<Store> {
    auto added = add_installations(preferences.wow_directories, preferences.selected_installation, records, select_key);
    if (!added) return std::unexpected(added.error());
    return Store::yes;
  };
  return edit_installation_list(request, append, resolve);
}

CommandResult remove_installation(CommandRequest& request) {
  auto path = request.args.read_path("path");
  if (!path) return std::unexpected(path.error());
  return edit_installation_list(request, [&](Preferences& preferences) -> Result<Store> {
    remove_installation_entry(preferences.wow_directories, preferences.selected_installation, *path);
    return Store::yes;
  });
}

CommandResult select_installation(CommandRequest& request) {
  auto path = request.args.read_path("path");
  if (!path) return std::unexpected(path.error());
  return edit_installation_list(request, [&](Preferences& preferences) -> Result<Store> {
    auto selected = select_installation_entry(preferences.wow_directories, preferences.selected_installation, *path);
    if (!selected) return std::unexpected(selected.error());
    return Store::yes;
  });
}

}  // namespace varnwick::app

#include "app/preferences/preference_commands.h"

#include "app/lib/operation_frame.h"
#include "engine/core/file_io.h"
#include "engine/core/preferences_lock.h"
#include "engine/importing/pending_operations.h"
#include "engine/platform/os.h"

namespace varnwick::app {

namespace {

constexpr std::string_view kDataDirectoryOperation = "data-directory";

// The settings the front end owns come from the request; the installation list and the
// selection belong to the installation-list commands and stay as stored.
Preferences merge_preferences(const Preferences& requested, const Preferences& stored) {
  Preferences merged = stored;
  merged.language = requested.language;
  merged.theme = requested.theme;
  merged.onboarding_completed = requested.onboarding_completed;
  return merged;
}

// Anything under that name counts, a folder or a link's target included; a failed lookup
// (as a rule: nothing there) lets the change go on, and the write then decides.
bool holds_preferences(const std::string& directory) {
  return platform::realpath(join_path(directory, kPreferencesFileName)).has_value();
}

}  // namespace

Json preferences_view_to_json(const PreferencesView& view) {
  Json out = Json::object();
  out["preferences"] = preferences_to_json(view.preferences);
  out["dataDirectory"] = view.data_directory;
  out["writable"] = view.writable;
  out["warningKey"] = view.warning_key ? Json(std::string(*view.warning_key)) : Json(nullptr);
  return out;
}

CommandResult load_preferences(CommandRequest& request) {
  StorageState& storage = request.states().storage;
  return request.run_blocking([&]() -> Result<Json> {
    auto data_directory = storage.data_directory->lock();
    if (!data_directory) return std::unexpected(data_directory.error());
    return preferences_view_to_json(read_preferences_view(**data_directory));
  });
}

CommandResult save_preferences(CommandRequest& request) {
  auto requested = request.args.read_object("preferences", decode_preferences);
  if (!requested) return std::unexpected(requested.error());
  StorageState& storage = request.states().storage;
  return request.run_blocking([&]() -> Result<Json> {
    auto data_directory = storage.data_directory->lock();
    if (!data_directory) return std::unexpected(data_directory.error());
    const std::string& directory = **data_directory;
    auto file_lock = lock_preferences(directory);
    if (!file_lock) return std::unexpected(file_lock.error());
    PreferencesView stored = read_preferences_view(directory);
    auto written = write_preferences_file(directory, merge_preferences(*requested, stored.preferences));
    if (!written) return std::unexpected(written.error());
    return preferences_view_to_json(read_preferences_view(directory));
  });
}

CommandResult change_data_directory(CommandRequest& request) {
  auto directory = request.args.read_path("directory");
  if (!directory) return std::unexpected(directory.error());
  auto requested = request.args.read_object("preferences", decode_preferences);
  if (!requested) return std::unexpected(requested.error());

  auto claim = begin_operation(request.states().inventory, kDataDirectoryOperation);
  if (!claim) return std::unexpected(Rejection(claim.error()));

  StorageState& storage = request.states().storage;
  CommandResult result = request.run_blocking([&]() -> Result<Json> {
    auto data_directory = storage.data_directory->lock();
    if (!data_directory) return std::unexpected(data_directory.error());
    const std::string current = **data_directory;

    auto pending = pending_operations(current);
    if (!pending) return std::unexpected(pending.error());
    if (!pending->empty()) return fail("PENDING_RECOVERY", "import.pendingRecovery");

    // Both files stay locked until the switch: the settings carried over are the current ones,
    // and no other program writes the new folder's file between the check and the write.
    auto current_lock = lock_preferences(current);
    if (!current_lock) return std::unexpected(current_lock.error());
    PreferencesView stored = read_preferences_view(current);
    Preferences next = merge_preferences(*requested, stored.preferences);
    auto next_lock = lock_preferences(*directory, {}, &*current_lock);
    if (!next_lock) return std::unexpected(next_lock.error());
    if (holds_preferences(*directory)) return fail("DIRECTORY_IN_USE", "errors.directoryInUse");
    // Published with a no-replace rename: a file another program writes there after the check
    // above is kept and answers DIRECTORY_IN_USE.
    auto written = publish_first_preferences_file(*directory, next);
    if (!written) return std::unexpected(written.error());

    PreferencesView view = read_preferences_view(*directory);
    **data_directory = *directory;
    return preferences_view_to_json(view);
  });

  // The switch, if any, has happened; a slot that cannot be freed still answers its error.
  if (auto ended = end_operation(std::move(*claim)); !ended) return std::unexpected(Rejection(ended.error()));
  return result;
}

}  // namespace varnwick::app

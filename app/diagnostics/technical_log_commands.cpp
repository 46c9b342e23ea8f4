/*
 * Each command reads its arguments first, then hands run_blocking a closure that locks the data
 * directory and calls the engine's log functions with it. An error at any of these steps becomes
 * the command's answer. The lock guard is a local of the closure, so it is held until the log
 * function has returned.
 */
#include "app/diagnostics/technical_log_commands.h"

#include "engine/core/strict_json.h"

namespace varnwick::app {

Json technical_log_view_to_json(const TechnicalLogView& view) {
  Json entries = Json::array();
  for (const Event& event : view.entries) entries.push_back(event_to_json(event));
  Json out = Json::object();
  out["level"] = to_text(view.level);
  out["entries"] = std::move(entries);
  return out;
}

CommandResult read_technical_log(CommandRequest& request) {
  StorageState& storage = request.states().storage;
  return request.run_blocking([&]() -> Result<Json> {
    auto data_directory = storage.data_directory->lock();
    if (!data_directory) return std::unexpected(data_directory.error());
    auto view = read_technical_log_view(**data_directory);
    if (!view) return std::unexpected(view.error());
    return technical_log_view_to_json(*view);
  });
}

CommandResult set_technical_log_level(CommandRequest& request) {
  auto level = request.args.read_object(
      "level", [](const Json& value) { return json::as_enum<LogLevel>(value, log_level_texts()); });
  // A refused level returns here, before the lock is asked for, so a wrong word never reaches the
  // disk.
  if (!level) return std::unexpected(level.error());
  StorageState& storage = request.states().storage;
  return request.run_blocking([&]() -> Result<void> {
    auto data_directory = storage.data_directory->lock();
    if (!data_directory) return std::unexpected(data_directory.error());
    return store_log_level(**data_directory, *level);
  });
}

CommandResult clear_technical_log(CommandRequest& request) {
  auto confirmed = request.args.read_bool("confirmed");
  if (!confirmed) return std::unexpected(confirmed.error());
  StorageState& storage = request.states().storage;
  return request.run_blocking([&]() -> Result<void> {
    auto data_directory = storage.data_directory->lock();
    if (!data_directory) return std::unexpected(data_directory.error());
    // The lock error comes before this check: with a poisoned lock, `confirmed` false answers the
    // storage error and not CONFIRM_LOG_CLEAR.
    if (!*confirmed) return fail("CONFIRM_LOG_CLEAR", "logs.confirmClear");
    return delete_technical_log(**data_directory);
  });
}

}  // namespace varnwick::app

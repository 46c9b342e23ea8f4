// The three commands on the user's preferences and the data directory: read them, save the
// settings the front end owns, and switch the running program to another data directory. All
// three answer the PreferencesView of the directory concerned and hold the StorageState lock
// across their reads and write.
#pragma once

#include "app/lib/dispatcher.h"
#include "engine/core/preferences.h"

namespace varnwick::app {

// {"preferences", "dataDirectory", "writable", "warningKey"}, in this order.
Json preferences_view_to_json(const PreferencesView& view);

// No argument. Never fails but on a poisoned lock or a failed task.
CommandResult load_preferences(CommandRequest& request);

// `preferences`: a Preferences object. Stores its language, theme and onboarding flag and keeps
// the stored installation list and selection (the argument's are ignored). A write failure
// leaves the old file as it was.
CommandResult save_preferences(CommandRequest& request);

// `directory`: path string; `preferences`: a Preferences object. Holds the operation slot under
// "data-directory" (no events, no log entry) and refuses while a transaction of the current
// directory awaits recovery ("PENDING_RECOVERY"), or when the new directory already holds a
// `preferences.json` ("DIRECTORY_IN_USE"). Writes the new directory's preferences, then
// switches StorageState to the path as given; on any failure the directory in force stays.
CommandResult change_data_directory(CommandRequest& request);

}  // namespace varnwick::app

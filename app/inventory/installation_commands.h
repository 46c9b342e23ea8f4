// The four commands that keep the user's installation list and selection (the `wowDirectories`
// and `selectedInstallation` preferences). Each holds the StorageState lock from reading the
// preferences to building its answer, stores them at most once as its last step (a failure
// before that stores nothing), and answers the InstallationsView of the preferences as they
// then are. None is a long operation: no slot, no events, no log entry.
#pragma once

#include "app/lib/dispatcher.h"

namespace varnwick::app {

// `discover` (boolean). With true, merges the configured list with the installations found in
// the usual locations (the system probe's) and beside and below the configured folders, and
// stores the merged list when it differs; more than 64 gives "INSTALLATION_LIMIT" /
// "errors.scanLimit". With false, only answers.
CommandResult list_installations(CommandRequest& request);

// `path` (path), `select` (optional boolean, false when missing or null). Appends the
// installations that `path` resolves to and that are not listed yet, before taking the lock
// (a folder that is none: "INVALID_INSTALLATION"); a new one past 64 entries fails with
// "INSTALLATION_LIMIT" and stores nothing. With `select` and exactly one installation, selects
// its listed spelling; otherwise an empty selection becomes the first entry. Always stores.
CommandResult add_installation(CommandRequest& request);

// `path` (path). Removes the entries that are the same path (spelling up to separators) and
// clears the selection when it is that path. A path not listed is no error. Always stores.
CommandResult remove_installation(CommandRequest& request);

// `path` (path). Selects the path as given when it is a configured installation
// ("UNAUTHORIZED_INSTALLATION" otherwise) that is still valid ("INVALID_INSTALLATION").
CommandResult select_installation(CommandRequest& request);

}  // namespace varnwick::app

// The user's settings and the data directory that holds them: `preferences.json`, its backups
// and its temporary files. Callers serialise every read and write of one directory (the
// StorageState lock, and against other programs preferences_lock.h); the store itself keeps no
// state but a process-wide name counter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/core/strict_json.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

enum class Language { es, en, fr, de };
enum class Theme { dark, light };

// The user's settings, fields in the order of their JSON keys.
struct Preferences {
  Language language = Language::en;
  Theme theme = Theme::dark;
  bool onboarding_completed = false;
  std::vector<std::string> wow_directories;
  std::optional<std::string> selected_installation;

  bool operator==(const Preferences&) const = default;
};

// The preferences together with what the front end must know about the directory they came
// from.
struct PreferencesView {
  Preferences preferences;
  std::string data_directory;  // as held by the caller, not canonicalised
  bool writable = false;
  // Absent, "errors.storage" or "errors.corruptPreferences".
  std::optional<std::string_view> warning_key;
};

inline constexpr std::string_view kPreferencesFileName = "preferences.json";
inline constexpr std::uint64_t kPreferencesMaxBytes = 65536;

// Reads a Preferences object: the five keys at most once each, nothing else; `language`,
// `theme` and `onboardingCompleted` required; enumeration texts matched exactly. The same rules
// serve the file and command arguments; the reason is the dispatcher's argument-refusal text.
json::Decoded<Preferences> decode_preferences(const Json& value);
// The compact JSON object, keys in declaration order.
Json preferences_to_json(const Preferences& preferences);
// The written form of the file: two-space indent, one directory a line, no final line break.
// Fails (nothing) when a path is not valid UTF-8.
std::optional<std::string> preferences_file_text(const Preferences& preferences);

// Makes sure `directory` is an absolute path of a real folder, creating it and its parents when
// missing (each folder made is flushed in the folder that holds it). Refuses a link or anything
// else that is not a plain folder. Error: "STORAGE_UNAVAILABLE" / "errors.storage".
Result<void> ensure_data_directory(const std::string& directory);

// The data directory made sure of as ensure_data_directory does, then held: opened without
// following a link in its place (O_NOFOLLOW|O_DIRECTORY), so the check and the hold are one
// step and every later name is made in the folder that was checked.
Result<platform::DirHandle> hold_data_directory(const std::string& directory);

// Never fails. A missing file gives the defaults without warning; a file that cannot be opened
// as a regular file gives the defaults with "errors.storage"; one that cannot be read, is over
// 65536 bytes or does not decode gives the defaults with "errors.corruptPreferences". Then
// makes sure of the directory (creating it) and probes it with a file created new and deleted
// again; a failure there makes the view not writable with "errors.storage". A link in place of
// the file is read through; a FIFO or device is never opened for reading.
PreferencesView read_preferences_view(const std::string& directory);

// Replaces `preferences.json` in `directory`.
// Guarantees: the old file is untouched unless the final rename succeeds; its bytes are first
// copied to a new "preferences-<pid>-<n>.bak" that is read back and compared before anything
// else happens, and that copy is never deleted. The new text goes to a new temporary file that
// is flushed before the rename and removed again when writing or renaming it fails. No existing
// name is ever overwritten but `preferences.json` itself. Refused without touching anything: a
// link, folder or other non-file in place of the file, an old file over 65536 bytes, a new text
// over 65536 bytes or with a path that is not valid UTF-8.
// Not guaranteed: when flushing the folder after the rename fails, the error is reported
// although the new file is then in place.
// The folder is held open from its check to the last flush: every name is made, renamed and
// removed in the folder that was checked, whatever happens to its path meanwhile.
// Every error is "STORAGE_UNAVAILABLE" / "errors.storage" without context.
Result<void> write_preferences_file(const std::string& directory, const Preferences& preferences);

// The first `preferences.json` of a folder that holds none: written as write_preferences_file
// writes, but published with a no-replace rename, so a file that another program puts there
// meanwhile is never replaced. Any entry of that name, found first or met by the rename:
// "DIRECTORY_IN_USE" / "errors.directoryInUse"; every other error as above.
Result<void> publish_first_preferences_file(const std::string& directory, const Preferences& preferences);

// `directory` joined with a fresh ".preferences-<pid>-<n>.tmp" name.
std::string preferences_temp_path(const std::string& directory);

}  // namespace varnwick

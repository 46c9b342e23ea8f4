// The path picker: the front end asks for a folder, an archive to open, a file name to save an
// archive to, or a profile folder of an installation, through the desktop's dialogs. Changes
// nothing on disk, keeps no state, takes no managed state and sends no event.
#pragma once

#include <optional>
#include <string>

#include "app/dialogs/file_dialogs.h"
#include "app/lib/dispatcher.h"
#include "engine/core/strict_json.h"

namespace varnwick::app {

enum class BrowseKind { folder, open_archive, save_archive, profile };

struct BrowseRequest {
  BrowseKind kind = BrowseKind::folder;
  std::string title;
  std::string current;  // the path now in the field; may be empty
  std::optional<std::string> installation;    // profile kind
  std::optional<std::string> source_profile;  // profile kind: "WTF/Account/<account>[/<realm>[/<character>]]"
};

// The request object: the five keys, no other; `kind` matched exactly; `installation` and
// `sourceProfile` may be missing or null. The texts the dialog is given are capped: `title` at
// 1024 bytes, `current` and `installation` at 4096; a longer one refuses the request.
json::Decoded<BrowseRequest> decode_browse_request(const Json& value);

// "Varnwick (*.varnwick)" with the one extension "varnwick".
FileFilter archive_file_filter();

// Opens the dialog of the request's kind and waits for the user. Answers the chosen path (a
// save name without extension gains ".varnwick"), nothing when cancelled, or for the profile
// kind the chosen folder's path below the installation, "WTF/Account/..." at the depth of the
// source profile. Errors: "FILE_DIALOG" / "browse.error" (no answer that is a text path, or a
// profile request without installation or source profile); the profile path rules'
// "INVALID_ARCHIVE" / "export.invalidArchive" or "IMPORT_FAILED" / "import.mappingInvalid".
Result<std::optional<std::string>> browse_path(const BrowseRequest& request, WindowHandle parent,
                                               FileDialogs& dialogs);

// The command: argument `request`; answers a path string or null.
CommandResult browse_path_command(CommandRequest& request);

}  // namespace varnwick::app

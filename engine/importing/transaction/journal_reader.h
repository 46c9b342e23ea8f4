// Reading a journal back with the full validation every user of a journal relies on.
#pragma once

#include <string>
#include <string_view>

#include "engine/core/app_error.h"
#include "engine/importing/transaction/journal.h"

namespace varnwick {

// Reads and validates `journal.json` of `operation_folder`. Takes no lock: writers replace the
// file by one rename, so a reader sees a whole journal. Reads only.
// Errors: the folder or an ancestor missing, a link or not a folder: ensure_safe_path's error;
// the file missing or unreadable: import_io_error; the file a link, folder or other non-file,
// over 32 MiB, not strict JSON of the journal's shape, or breaking any consistency rule:
// "IMPORT_FAILED" / "import.recoveryInvalid"; a record path or directory that breaks the
// archive path rules: that rule's "INVALID_ARCHIVE" / "export.invalidArchive".
Result<Journal> load_journal(const std::string& operation_folder);

// The decoding and validation of load_journal on a text already read, for a folder whose last
// component is `folder_name`.
Result<Journal> parse_journal(std::string_view text, std::string_view folder_name);

// The consistency rules parse_journal applies once the text is decoded, on a journal in memory:
// what a writer checks when its text is known to decode to `journal`.
Result<void> check_journal(const Journal& journal, std::string_view folder_name);
// The two halves of check_journal: the rules on the journal's own members (its version, times,
// root, id, status and flags), and those on its records and directories, which depend on
// nothing else.
Result<void> check_journal_members(const Journal& journal, std::string_view folder_name);
Result<void> check_journal_records(const Journal& journal);

}  // namespace varnwick

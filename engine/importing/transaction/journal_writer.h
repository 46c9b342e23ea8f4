// Writing a transaction's journal: the whole file replaced at every change of state, so that a
// reader without the lock always finds the old journal or the new one, never a mixture.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/app_error.h"
#include "engine/importing/transaction/journal.h"

namespace varnwick {

// The stored text: compact JSON (no white space, no trailing newline), one object with the
// journal's twelve keys in their declared order, each record an object of its five keys,
// absent values as null and `kind` as "import" or "restore". A text that is not valid UTF-8
// (a root path from a name that is not) cannot be written: "IMPORT_FAILED" / "import.io".
Result<std::string> journal_text(const Journal& journal);

// The length of the longest text this journal can take while its records stay as they are:
// status "rolled_back", the largest `recoveredMs`, and both backup flags false.
Result<std::uint64_t> largest_journal_size(const Journal& journal);

// Replaces `journal.json` in `operation_folder` with `journal`. The caller holds the operation
// lock. Guarantees: the previous journal stays as it was unless the new one is complete,
// flushed, renamed over it in one step and the rename flushed in the folder; a temporary file
// (".tmp" and 6 characters of [A-Za-z0-9], mode 0600) is removed again on every failure, not
// after a crash.
// Checks before anything is written: the folder passes ensure_safe_path (its error unchanged);
// the text is at most 32 MiB, and at the first write of a journal (no `journal.json` yet) so is
// its largest form, so that a journal that could be started can always be finished
// ("IMPORT_FAILED" / "import.limit"); the text passes every check of load_journal for this
// folder (that check's error). Then: creating, writing and flushing the temporary file:
// import_io_error; the rename: persist_with_retry with replace and the guard always_ok.
Result<void> write_journal(const std::string& operation_folder, const Journal& journal);

}  // namespace varnwick

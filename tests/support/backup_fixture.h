// Hand-made operation folders for the backup workshop's tests: a journal of any status, kind
// and deletion state, with the backup copy of every original it names, written straight into
// an operation area without running a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/importing/transaction/journal.h"

namespace varnwick::testing {

// One record: the file's content before (none: the transaction created it) and after.
struct BackupFixtureFile {
  std::string path;
  std::optional<std::string> original;
  std::string written = "new content";
};

// A journal of `files`, in order, with root "/games/wow/_retail_".
Journal backup_journal(std::string id, std::uint64_t created_ms, std::string_view status,
                       const std::vector<BackupFixtureFile>& files, JournalKind kind = JournalKind::import);

// Writes `journal` into its folder in the area of `data` (both made when missing) together with
// "<n>.backup" holding the original of every record n of `files` that has one; answers the
// folder. The journal text is the one write_journal stores.
std::string write_backup(const std::string& data, const Journal& journal, const std::vector<BackupFixtureFile>& files);

// The three files most tests use: two originals around a file the transaction created.
std::vector<BackupFixtureFile> sample_backup_files();

}  // namespace varnwick::testing

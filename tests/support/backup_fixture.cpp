/*
 * Makes import backups for tests, as a journal in memory and as a folder on disk. The same file
 * list feeds backup_journal and write_backup, and its order ties each record to its saved copy.
 */
#include "tests/support/backup_fixture.h"

#include <gtest/gtest.h>

#include "engine/importing/pending_operations.h"
#include "engine/importing/transaction/journal_writer.h"
#include "engine/importing/transaction/operation_area.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transaction_fixture.h"

namespace varnwick::testing {

Journal backup_journal(std::string id, std::uint64_t created_ms, std::string_view status,
                       const std::vector<BackupFixtureFile>& files, JournalKind kind) {
  Journal journal;
  journal.id = std::move(id);
  journal.created_ms = created_ms;
  journal.root = "/games/wow/_retail_";
  // A fixed filler of 64 characters, not computed from any archive.
  journal.archive_hash = std::string(64, 'a');
  journal.status = std::string(status);
  journal.kind = kind;
  for (const BackupFixtureFile& file : files) {
    Record record;
    record.path = file.path;
    record.after = digest_of(file.written);
    record.size = file.written.size();
    // Without an original, before and original_size stay unset; an original that is empty still
    // sets both.
    if (file.original) {
      record.before = digest_of(*file.original);
      record.original_size = file.original->size();
    }
    journal.records.push_back(std::move(record));
  }
  return journal;
}

// Pass the list the journal was built from, in the same order, because copies are named by index.
std::string write_backup(const std::string& data, const Journal& journal, const std::vector<BackupFixtureFile>& files) {
  const std::string folder = data + "/" + std::string(kOperationsFolderName) + "/" + journal.id;
  make_dirs(folder);
  auto text = journal_text(journal);
  EXPECT_TRUE(text) << text.error().diagnostic();
  // EXPECT_TRUE does not stop the test, so a journal that fails to serialize is written as an
  // empty file.
  write_file(folder + "/journal.json", text.value_or(""));
  for (std::size_t n = 0; n < files.size(); ++n) {
    // The index also counts files without an original: the sample list saves copies 0 and 2, and
    // none for 1.
    if (files[n].original) write_file(folder + "/" + backup_copy_name(n), *files[n].original);
  }
  return folder;
}

// One file changed, one newly created and one emptied.
std::vector<BackupFixtureFile> sample_backup_files() {
  return {
      {"WTF/Config.wtf", std::string("SET gxWindow \"1\"\n"), "SET gxWindow \"0\"\n"},
      {"WTF/Account/ACC/SavedVariables/New.lua", std::nullopt, "New = {}\n"},
      {"WTF/Account/ACC/macros-cache.txt", std::string("MACRO 1 \"Heal\"\n/cast Heal\nEND\n"), ""},
  };
}

}  // namespace varnwick::testing

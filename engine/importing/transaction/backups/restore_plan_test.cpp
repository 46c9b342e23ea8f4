/*
 * Runs restores against a real temporary installation and data directory. The test class imports
 * three files on construction, and the folder that import leaves behind is the backup the tests
 * plan from. Running such a plan leaves a folder of its own, which several tests restore in turn
 * to get back to the imported state. Tests with a table of cases build the tree and import again
 * per case, so one case's edits do not leak into the next. The refusal tables compare whole
 * errors, because they also pin down which check answers first.
 */
#include "engine/importing/transaction/backups/restore_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/archive/blake3_hash.h"
#include "engine/core/preferences.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/journal_writer.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transaction_fixture.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::read_tree;
using testing::TempDir;
using testing::write_file;

// These three paths are the fixture's files in record order, which the tests rely on when they
// write files[0] or "2.backup". Record 0 is replaced by the import, record 1 is new and has no
// earlier content, and record 2 is replaced by an empty file.
constexpr const char* kConfigFile = "WTF/Config.wtf";
constexpr const char* kNewLua = "WTF/Account/ACC/Realm/Char/SavedVariables/New.lua";
constexpr const char* kMacros = "WTF/Account/ACC/macros-cache.txt";

// The id of the folder write_operation makes; its first part is the created_ms stored in that
// journal.
constexpr const char* kHandWritten = "1700000000000-1-0";

// Describes a file that is present. digest("") is an empty file with a hash, which is not the same
// as FileDigest{}, a missing one.
FileDigest digest(const std::string& content) { return FileDigest{blake3_hex(content), content.size()}; }

// The rows cover a missing and a present file, with and without a recorded `before`, and a present
// file with equal and with different content. The last row keeps an empty file from being taken
// for a missing one: its size is 0 but it has a digest, so the answer is replace and not create.
TEST(RestoreActionTest, EveryStateOfTheFileAgainstItsRecord) {
  const std::string before = blake3_hex("before");
  const struct {
    const char* what;
    FileDigest now;
    std::optional<std::string> before;
    std::optional<RestoreAction> action;
  } cases[] = {
      {"missing, did not exist", FileDigest{}, std::nullopt, std::nullopt},
      {"missing, existed", FileDigest{}, before, RestoreAction::create},
      {"present, did not exist", digest("new"), std::nullopt, RestoreAction::remove},
      {"present as before", digest("before"), before, std::nullopt},
      {"present, other content", digest("after"), before, RestoreAction::replace},
      {"present, empty", digest(""), before, RestoreAction::replace},
  };
  for (const auto& c : cases) EXPECT_EQ(restore_action(c.now, c.before), c.action) << c.what;
  EXPECT_EQ(restore_action_text(RestoreAction::create), "create");
  EXPECT_EQ(restore_action_text(RestoreAction::replace), "replace");
  EXPECT_EQ(restore_action_text(RestoreAction::remove), "remove");
}

// An installation imported into by the transaction fixture, configured in the data directory's
// preferences: the import's folder is the backup restored.
class RestoreTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new object per test, so each TEST_F starts with its own tree, its root
  // configured and one import done.
  RestoreTest() : fixture(dir.path(), false) {
    configure({fixture.root});
    imported_id = import();
  }

  // A failed ASSERT returns from this helper only; the caller carries on with the failure
  // recorded. The same holds for the other helpers that use ASSERT.
  void configure(std::vector<std::string> installations) {
    Preferences preferences;
    preferences.wow_directories = std::move(installations);
    ASSERT_TRUE(write_preferences_file(fixture.data, preferences));
  }

  std::string import() {
    auto result = run_import_transaction(fixture.operations_folder(), fixture.plan(), CancelFlag(), {},
                                         fixture.source(), services());
    // The streamed message is evaluated only when the expectation fails, which is why
    // result.error() may be used here.
    EXPECT_TRUE(result) << result.error().diagnostic();
    return result ? result->operation_id : "";
  }

  // Hands out a pointer to the member, so a status set on `probe` after planning is the one the
  // run sees.
  TransactionServices services() {
    TransactionServices services;
    services.probe = &probe;
    return services;
  }

  std::string folder_of(const std::string& id) const { return fixture.operations_folder() + "/" + id; }
  std::string game(const std::string& relative) const { return fixture.root + "/" + relative; }

  Result<RestorePlanning> plan(const std::string& id, const CancelFlag& cancel = CancelFlag()) {
    return plan_restore(fixture.data, id, cancel, {}, probe);
  }

  Result<ApplyResult> run(const RestorePlanning& planning) {
    return run_restore(fixture.data, planning, CancelFlag(), {}, services());
  }

  // Rewrites the backup's journal through `change`.
  void rewrite_journal(const std::string& id, const std::function<void(Journal&)>& change) {
    auto journal = load_journal(folder_of(id));
    ASSERT_TRUE(journal);
    change(*journal);
    // Only the journal is written again. The backup copies stay as they were, so a case built on
    // this has a single defect.
    ASSERT_TRUE(write_journal(folder_of(id), *journal));
  }

  // An operation folder of the installation with a journal of that status and those records.
  void write_operation(std::string_view status, std::vector<Record> records) {
    auto folder = create_operation_folder(fixture.operations_folder(), kHandWritten);
    ASSERT_TRUE(folder);
    Journal journal;
    journal.id = kHandWritten;
    journal.created_ms = 1'700'000'000'000;
    journal.root = fixture.root;
    // Has the length of a BLAKE3 digest in hexadecimal, but no archive stands behind it.
    journal.archive_hash = std::string(64, 'a');
    journal.status = std::string(status);
    journal.records = std::move(records);
    ASSERT_TRUE(write_journal(*folder, journal));
  }

  std::vector<std::string> operation_ids() const {
    std::vector<std::string> out;
    for (const std::string& name : testing::names_in(fixture.operations_folder())) {
      // The lock file stays in the area beside the operation folders. Leaving it out lets two
      // listings be compared for new operations only.
      if (name != "operation.lock") out.push_back(name);
    }
    return out;
  }

  TempDir dir;
  testing::TransactionFixture fixture;
  testing::FakeSystemProbe probe;
  std::string imported_id;
};

// Follows one import through both conversions: first the entries with what planning found, then
// the transaction records in which `before` and `after` have changed places.
TEST_F(RestoreTest, PlansTheFilesTheImportChangedWithWhatItFoundAndWhatItRestores) {
  auto planning = plan(imported_id);
  ASSERT_TRUE(planning) << planning.error().diagnostic();
  EXPECT_EQ(planning->summary.root, fixture.root);
  EXPECT_EQ(planning->summary.process_status, ProcessStatus::not_running);
  EXPECT_EQ(planning->summary.files,
            (std::vector<RestoreFile>{{kConfigFile, RestoreAction::replace},
                                      {kNewLua, RestoreAction::remove},
                                      {kMacros, RestoreAction::replace}}));
  const auto& files = fixture.files;
  // For kMacros the current size is 0 and not empty, because the import left an empty file there
  // that exists. For kNewLua the last 0 stands for a record without an original size, since the
  // file did not exist before the import.
  EXPECT_EQ(planning->entries,
            (std::vector<RestoreEntry>{
                {0, files[0].new_content.size(), kConfigFile, blake3_hex(files[0].new_content),
                 blake3_hex(*files[0].old_content), files[0].old_content->size()},
                {1, files[1].new_content.size(), kNewLua, blake3_hex(files[1].new_content), std::nullopt, 0},
                {2, 0, kMacros, blake3_hex(""), blake3_hex(*files[2].old_content), files[2].old_content->size()}}));
  auto journal = load_journal(folder_of(imported_id));
  ASSERT_TRUE(journal);
  // The journal has to come through planning unaltered, because run_restore compares it with the
  // one it loads again.
  EXPECT_EQ(planning->journal, *journal);
  EXPECT_EQ(planning->data_directory, fs::canonical(fixture.data).string());

  // The transaction swaps the two states.
  TransactionPlan transaction = restore_transaction_plan(*planning, "/configured/data");
  // The two sizes at the end belong to `after` and then `before`. kNewLua has 0 for the first, as
  // nothing is written for it, and the size of the imported content for the second.
  EXPECT_EQ(transaction.records,
            (std::vector<Record>{
                {kConfigFile, blake3_hex(files[0].new_content), blake3_hex(*files[0].old_content),
                 files[0].old_content->size(), files[0].new_content.size()},
                {kNewLua, blake3_hex(files[1].new_content), std::nullopt, 0, files[1].new_content.size()},
                {kMacros, blake3_hex(""), blake3_hex(*files[2].old_content), files[2].old_content->size(), 0}}));
  EXPECT_EQ(transaction.kind, JournalKind::restore);
  EXPECT_EQ(transaction.root, fixture.root);
  // The text passed in is kept as it is. Had the plan's own canonical path been used instead, this
  // would be the fixture's folder.
  EXPECT_EQ(transaction.data_directory, "/configured/data");
  EXPECT_EQ(transaction.archive_hash, journal->archive_hash);
}

// Planning decides by what is on disk now and not by what the import did. Deleting a replaced file
// turns its action into create, while deleting a file the import created leaves nothing to do for
// it. With everything back in place the plan is empty but still a success; it is the run that
// refuses an empty plan.
TEST_F(RestoreTest, OnlyFilesThatStillNeedAChangeArePlanned) {
  const auto& files = fixture.files;
  const struct {
    const char* what;
    std::function<void()> edit;
    std::vector<RestoreFile> planned;
  } cases[] = {
      {"a file edited back by hand to its content before the import",
       [&] { write_file(game(kMacros), *files[2].old_content); },
       {{kConfigFile, RestoreAction::replace}, {kNewLua, RestoreAction::remove}}},
      {"a replaced file deleted since", [&] { fs::remove(game(kConfigFile)); },
       {{kConfigFile, RestoreAction::create}, {kNewLua, RestoreAction::remove}, {kMacros, RestoreAction::replace}}},
      {"a created file deleted since", [&] { fs::remove(game(kNewLua)); },
       {{kConfigFile, RestoreAction::replace}, {kMacros, RestoreAction::replace}}},
      {"everything as before the import",
       [&] {
         write_file(game(kConfigFile), *files[0].old_content);
         fs::remove(game(kNewLua));
         write_file(game(kMacros), *files[2].old_content);
       },
       {}},
  };
  for (const auto& c : cases) {
    fixture.build();
    // The case works with the import made in this round; imported_id still names the one from the
    // constructor.
    const std::string id = import();
    c.edit();
    auto planning = plan(id);
    ASSERT_TRUE(planning) << c.what << ": " << planning.error().diagnostic();
    EXPECT_EQ(planning->summary.files, c.planned) << c.what;
    ASSERT_EQ(planning->entries.size(), c.planned.size()) << c.what;
    for (std::size_t n = 0; n < c.planned.size(); ++n) EXPECT_EQ(planning->entries[n].path, c.planned[n].path);
  }
}

// A backup of hundreds of records is checked on several threads: planning and the run still
// answer with the first record in record order that fails, and the verification reports only
// grow, up to every record.
TEST_F(RestoreTest, ManyRecordsAreCheckedAsInRecordOrder) {
  // Even numbers have old content and odd ones have none, so 100 of the 200 files need a backup
  // copy. Starting at 1000 gives the names equal length, so their order as text is also their
  // numeric order.
  for (int i = 0; i < 200; ++i) {
    fixture.files.push_back({"Interface/AddOns/Many/F" + std::to_string(1000 + i) + ".lua",
                             i % 2 ? std::optional<std::string>() : "old " + std::to_string(i),
                             "new " + std::to_string(i)});
  }
  fixture.build();
  const std::string id = import();
  auto journal = load_journal(folder_of(id));
  ASSERT_TRUE(journal);
  const std::size_t count = journal->records.size();

  std::vector<std::uint64_t> reports;
  auto planning = plan_restore(fixture.data, id, CancelFlag(),
                               [&](std::string_view stage, std::uint64_t done, std::uint64_t total, bool) {
                                 // Planning can report other stages through the same callback;
                                 // only the verification of copies is counted here.
                                 if (stage != "copies.verifying") return;
                                 EXPECT_EQ(total, count);
                                 reports.push_back(done);
                               },
                               probe);
  ASSERT_TRUE(planning) << planning.error().diagnostic();
  ASSERT_EQ(planning->entries.size(), count);
  // One report per record is expected, so records without a backup copy count as well.
  ASSERT_EQ(reports.size(), count);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(reports.back(), count);

  // Two targets edited after planning: the run names the earlier one.
  write_file(game(planning->entries[150].path), "edited");
  // The later entry is edited first, so an answer that followed the order of the edits would name
  // entry 150 instead of 60.
  write_file(game(planning->entries[60].path), "edited");
  auto refused = run(*planning);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError("IMPORT_FAILED", "import.changed").with_context(planning->entries[60].path));

  // Two damaged backup copies: planning names the earlier one's record.
  std::vector<std::size_t> backed_up;
  for (std::size_t n = 0; n < count; ++n) {
    // A copy exists only where there was earlier content, and it is named after the record's
    // index. The indexes are therefore collected here instead of being counted off.
    if (journal->records[n].before) backed_up.push_back(n);
  }
  // The 100 even-numbered files together with kConfigFile and kMacros come to 102, so the
  // positions 30 and 90 used below both exist.
  ASSERT_GT(backed_up.size(), 90u);
  write_file(folder_of(id) + "/" + backup_copy_name(backed_up[90]), "damaged");
  write_file(folder_of(id) + "/" + backup_copy_name(backed_up[30]), "damaged");
  // The two edited targets are still edited, but planning accepts any current content as something
  // to replace or remove. Only the damaged copies can make it fail.
  auto damaged = plan(id);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(),
            AppError("IMPORT_FAILED", "import.backupInvalid").with_context(journal->records[backed_up[30]].path));
}

// The same two states make run_restore refuse. Planning has to succeed with them so that the
// preview can show the status.
TEST_F(RestoreTest, ARunningGameClientIsOnlyReported) {
  for (ProcessStatus status : {ProcessStatus::running, ProcessStatus::unknown}) {
    probe.set_default_installation(status);
    auto planning = plan(imported_id);
    ASSERT_TRUE(planning) << planning.error().diagnostic();
    EXPECT_EQ(planning->summary.process_status, status);
  }
}

// The two error values mark two stages. recoveryInvalid answers for an id, folder or journal that
// cannot be loaded; backupInvalid answers for a journal that loads but whose status, deletion mark
// or copies rule out a restore. In the last case the folder holding both the data and the game is
// configured as an installation of its own. The journal's root alone gives no reason to refuse, so
// only the check against the whole list finds it.
TEST_F(RestoreTest, PlanningRefusesWhatIsNoRestorableBackup) {
  const AppError backup_invalid("IMPORT_FAILED", "import.backupInvalid");
  const AppError recovery_invalid("IMPORT_FAILED", "import.recoveryInvalid");
  const struct {
    const char* what;
    std::function<void()> prepare;
    std::string id;  // empty: the import's own
    AppError error;
  } cases[] = {
      {"an id with other characters", [] {}, "../x", recovery_invalid},
      {"an id of 81 characters", [] {}, std::string(81, '1'), recovery_invalid},
      {"no such folder", [] {}, "1-2-3", recovery_invalid},
      {"a journal that is no journal", [&] { write_file(folder_of(imported_id) + "/journal.json", "{}"); },
       "", recovery_invalid},
      {"rolled back",
       [&] { rewrite_journal(imported_id, [](Journal& j) { j.status = std::string(journal_status::rolled_back); }); },
       "", backup_invalid},
      {"still pending",
       [&] { rewrite_journal(imported_id, [](Journal& j) { j.status = std::string(journal_status::committing); }); },
       "", backup_invalid},
      {"deleted", [&] { rewrite_journal(imported_id, [](Journal& j) { j.backup_deleted = true; }); }, "",
       backup_invalid},
      {"a backup copy changed", [&] { write_file(folder_of(imported_id) + "/2.backup", "other"); }, "",
       backup_invalid.with_context(kMacros)},
      {"the installation no longer has its layout", [&] { fs::remove_all(game("Interface")); }, "",
       AppError("IMPORT_FAILED", "errors.invalidInstallation")},
      {"the installation no longer configured", [&] { configure({}); }, "",
       AppError("UNAUTHORIZED_INSTALLATION", "errors.invalidInstallation")},
      {"the data directory inside a configured installation",
       [&] { configure({fixture.root, dir.path()}); }, "",
       AppError("IMPORT_DATA", "import.dataInsideGame")},
  };
  for (const auto& c : cases) {
    fixture.build();
    // One case empties the list of installations and another extends it, so the list is set anew
    // before each import.
    configure({fixture.root});
    // The cases reach imported_id through the test object when they are called, so `prepare` acts
    // on this new backup and not on the one before.
    imported_id = import();
    c.prepare();
    auto planning = plan(c.id.empty() ? imported_id : c.id);
    ASSERT_FALSE(planning) << c.what;
    EXPECT_EQ(planning.error(), c.error) << c.what << ": " << planning.error().diagnostic();
  }
}

// The journal names the folder it reads; until that folder is known to be one of the user's
// installations nothing is read there, backup copies included.
TEST_F(RestoreTest, AnUnknownRootIsRefusedBeforeAnythingIsHashed) {
  configure({});
  // A damaged copy would be found by the first hash, and a link in the tree by the first file
  // looked up: the refusal comes before both.
  write_file(folder_of(imported_id) + "/0.backup", "damaged");
  // A link cannot be made under a name that is taken, so the real file goes first.
  fs::remove(game(kMacros));
  testing::make_symlink("/etc/passwd", game(kMacros));
  auto planning = plan(imported_id);
  ASSERT_FALSE(planning);
  // The code tells this apart from a folder that has lost its layout, which has the same message
  // key under IMPORT_FAILED.
  EXPECT_EQ(planning.error(), AppError("UNAUTHORIZED_INSTALLATION", "errors.invalidInstallation"));
}

// Lower-casing would turn both names into "wtf/k.txt" and report a collision, so the test fails if
// the identity key is built that way. The records have no `before`, so the handwritten folder
// needs no backup copies.
TEST_F(RestoreTest, TwoNamesTheGameKeepsApartAreTwoFiles) {
  // The Kelvin sign is a capital of its own: the game upper-cases "k" to "K", never to it, so
  // these are two files, each planned.
  write_operation(journal_status::complete, {Record{"WTF/\u212A.txt", std::nullopt, blake3_hex("x"), 1, std::nullopt},
                                             Record{"WTF/k.txt", std::nullopt, blake3_hex("x"), 1, std::nullopt}});
  // Both files have to be present: a missing file without a `before` needs no action and would
  // drop out of the plan.
  write_file(game("WTF/\u212A.txt"), "x");
  write_file(game("WTF/k.txt"), "x");
  auto planning = plan(kHandWritten);
  ASSERT_TRUE(planning) << planning.error().diagnostic();
  EXPECT_EQ(planning->summary.files, (std::vector<RestoreFile>{{"WTF/\u212A.txt", RestoreAction::remove},
                                                               {"WTF/k.txt", RestoreAction::remove}}));
}

TEST_F(RestoreTest, CancelledPlanningEndsAsCancelled) {
  CancelFlag cancel;
  // The flag is set before planning starts, so the first step that tests it ends the plan.
  cancel.cancel();
  EXPECT_EQ(plan(imported_id, cancel).error(), AppError("CANCELLED", "export.cancelled"));
}

// Goes from the imported state to the original one and back. The second plan mirrors the first:
// the file the first restore removed is now the one to create.
TEST_F(RestoreTest, RestoringTheRestoresBackupReappliesTheImport) {
  const testing::Tree imported = read_tree(fixture.root);
  auto planning = plan(imported_id);
  ASSERT_TRUE(planning);
  auto restored = run(*planning);
  ASSERT_TRUE(restored) << restored.error().diagnostic();
  // Counts two replaced files and one deleted file, so a deletion counts as written too.
  EXPECT_EQ(restored->written, 3u);
  for (const auto& file : fixture.files) {
    if (file.old_content) {
      EXPECT_EQ(read_file(game(file.path)), *file.old_content) << file.path;
    } else {
      EXPECT_FALSE(fs::exists(game(file.path))) << file.path;
    }
  }
  auto journal = load_journal(restored->backup);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->kind, JournalKind::restore);
  EXPECT_EQ(journal->status, journal_status::complete);
  // The restore's own journal holds the swapped records. Its `before` is therefore the imported
  // state, and that is what makes it usable as a backup in turn.
  EXPECT_EQ(journal->records, restore_transaction_plan(*planning, fixture.data).records);
  // The restored backup itself is left as it was.
  EXPECT_EQ(load_journal(folder_of(imported_id)), planning->journal);

  auto again = plan(restored->operation_id);
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_EQ(again->summary.files, (std::vector<RestoreFile>{{kConfigFile, RestoreAction::replace},
                                                            {kNewLua, RestoreAction::create},
                                                            {kMacros, RestoreAction::replace}}));
  auto reapplied = run(*again);
  ASSERT_TRUE(reapplied) << reapplied.error().diagnostic();
  // Compares the whole tree, so a leftover file or folder would show up as well as wrong content.
  EXPECT_EQ(read_tree(fixture.root), imported) << testing::tree_difference(imported, read_tree(fixture.root));
}

// The import made WTF/Account/ACC/Realm/Char/SavedVariables for its new file: restoring its
// backup takes away each of those folders that nothing else holds, and restoring the restore's
// own backup makes them again.
TEST_F(RestoreTest, ARestoreRemovesTheFoldersTheImportMadeOnceEmptyAndItsBackupBringsThemBack) {
  // Parents come before their children. WTF/Account/ACC is not listed because it already existed:
  // kMacros was in it before the import.
  const std::vector<std::string> made = {"WTF/Account/ACC/Realm", "WTF/Account/ACC/Realm/Char",
                                         "WTF/Account/ACC/Realm/Char/SavedVariables"};
  ASSERT_EQ(load_journal(folder_of(imported_id))->directories, made);
  struct Case {
    const char* name;
    std::optional<std::string> kept;  // a file of the player's put into a made folder after the import
  };
  const Case cases[] = {{"all emptied", std::nullopt}, {"one still holds a file", "WTF/Account/ACC/Realm/notes.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.build();
    imported_id = import();
    if (c.kept) write_file(game(*c.kept), "mine\n");
    const testing::Tree imported = read_tree(fixture.root);

    auto planning = plan(imported_id);
    ASSERT_TRUE(planning) << planning.error().diagnostic();
    auto restored = run(*planning);
    ASSERT_TRUE(restored) << restored.error().diagnostic();
    // Without a kept file the tree must be exactly the original. With notes.txt in Realm, that
    // folder and the file are added to what is expected, while Char and SavedVariables below it
    // still have to go.
    testing::Tree want = fixture.original;
    if (c.kept) {
      want["WTF/Account/ACC/Realm"] = imported.at("WTF/Account/ACC/Realm");
      want[*c.kept] = imported.at(*c.kept);
    }
    EXPECT_EQ(read_tree(fixture.root), want) << testing::tree_difference(want, read_tree(fixture.root));
    auto journal = load_journal(restored->backup);
    ASSERT_TRUE(journal) << journal.error().diagnostic();
    // The list is complete even when Realm stayed, because the restore takes it over from the
    // backup's journal and not from what it could remove.
    EXPECT_EQ(journal->directories, made);

    auto again = plan(restored->operation_id);
    ASSERT_TRUE(again) << again.error().diagnostic();
    auto reapplied = run(*again);
    ASSERT_TRUE(reapplied) << reapplied.error().diagnostic();
    EXPECT_EQ(read_tree(fixture.root), imported) << testing::tree_difference(imported, read_tree(fixture.root));
  }
}

TEST_F(RestoreTest, ARestoreThatOnlyRemovesStagesNothing) {
  // Putting back the two replaced files leaves the removal of kNewLua as the plan's only action.
  write_file(game(kConfigFile), *fixture.files[0].old_content);
  write_file(game(kMacros), *fixture.files[2].old_content);
  auto planning = plan(imported_id);
  ASSERT_TRUE(planning);
  ASSERT_EQ(planning->summary.files, (std::vector<RestoreFile>{{kNewLua, RestoreAction::remove}}));
  int staged = 0;
  testing::ScopedFaults faults;
  // Set up after planning, so the counter sees the run alone. It would rise if a staging file were
  // about to be created.
  faults->before(testing::Aim::call(platform::Op::create_new_at, "*.stage"), 1, [&] { ++staged; });
  auto restored = run(*planning);
  ASSERT_TRUE(restored) << restored.error().diagnostic();
  // The deletion is counted although no content was staged for it.
  EXPECT_EQ(restored->written, 1u);
  EXPECT_EQ(staged, 0);
  EXPECT_FALSE(fs::exists(game(kNewLua)));
}

// The backup copy of a file the restore deletes or replaces: the file itself under the copy's
// name where nothing else names it, so once the deletion or the rename takes its name away it
// is the backup's alone; a real copy where the file has another name (which the restore leaves)
// or no second name can be made.
TEST_F(RestoreTest, ABackupIsTheDeletedOrReplacedFileItselfUnlessItCannotBeItsAlone) {
  struct Case {
    const char* name;
    const char* target;             // the file whose backup is looked at
    RestoreAction action;           // what the restore does to it
    bool other_name;                // the player gave the file a second name of their own
    std::optional<int> link_error;  // the file system refuses a second name
    bool same_file;                 // the backup is the file itself
  };
  const Case cases[] = {
      {"deleted, only the target names it", kNewLua, RestoreAction::remove, false, std::nullopt, true},
      {"deleted, another name outside the installation", kNewLua, RestoreAction::remove, true, std::nullopt, false},
      {"deleted, another file system", kNewLua, RestoreAction::remove, false, EXDEV, false},
      {"deleted, no second names there", kNewLua, RestoreAction::remove, false, EPERM, false},
      {"replaced, only the target names it", kMacros, RestoreAction::replace, false, std::nullopt, true},
      {"replaced, another name outside the installation", kMacros, RestoreAction::replace, true, std::nullopt, false},
      {"replaced, another file system", kMacros, RestoreAction::replace, false, EXDEV, false},
      {"replaced, no second names there", kMacros, RestoreAction::replace, false, EPERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.build();
    imported_id = import();
    // The restore changes the file looked at and, for a replaced one, deletes the new file too.
    write_file(game(kConfigFile), *fixture.files[0].old_content);
    // For a removal case kMacros is put back as well, so kNewLua is the only file in the plan. For
    // a replacement case it keeps the imported content and is planned beside kNewLua.
    if (c.action == RestoreAction::remove) write_file(game(kMacros), *fixture.files[2].old_content);
    // The link failure below is aimed by this last part of the name, so it leaves the backup of
    // the other planned file alone.
    const std::string leaf = fs::path(c.target).filename().string();
    const std::string content = read_file(game(c.target));
    // Lies outside the installation but in the same temporary directory, since a hard link cannot
    // cross file systems.
    const std::string other = dir.path() + "/other-name";
    fs::remove(other);
    if (c.other_name) fs::create_hard_link(game(c.target), other);
    struct stat target {};
    // The identity is taken before the restore, because afterwards the name is gone or belongs to
    // another file.
    ASSERT_EQ(::stat(game(c.target).c_str(), &target), 0);
    auto planning = plan(imported_id);
    ASSERT_TRUE(planning) << planning.error().diagnostic();
    std::vector<RestoreFile> planned{{kNewLua, RestoreAction::remove}};
    // Record order decides: kNewLua comes before kMacros in the import's journal.
    if (c.action == RestoreAction::replace) planned.push_back({kMacros, RestoreAction::replace});
    ASSERT_EQ(planning->summary.files, planned);

    int copies = 0;
    testing::ScopedFaults faults;
    // Backups made as a second name do not create a new file this way, so the counter rises only
    // for real copies.
    faults->before(testing::Aim::call(platform::Op::create_new_at, "*.backup"), 1, [&] { ++copies; });
    if (c.link_error) faults->fail_nth(testing::Aim::call(platform::Op::link_at, leaf), 1, *c.link_error);
    auto restored = run(*planning);
    ASSERT_TRUE(restored) << restored.error().diagnostic();
    if (c.action == RestoreAction::remove) {
      EXPECT_FALSE(fs::exists(game(c.target)));
    } else {
      EXPECT_EQ(read_file(game(c.target)), *fixture.files[2].old_content);
    }
    auto journal = load_journal(restored->backup);
    ASSERT_TRUE(journal) << journal.error().diagnostic();
    // The position is looked up because it changes between journals: kMacros is record 2 of the
    // import but record 1 of a restore that also removes kNewLua, and the copy is named after the
    // latter.
    std::optional<std::size_t> record;
    for (std::size_t n = 0; n < journal->records.size(); ++n) {
      if (journal->records[n].path == c.target) record = n;
    }
    ASSERT_TRUE(record);
    const std::string backup = restored->backup + "/" + std::to_string(*record) + ".backup";
    EXPECT_EQ(read_file(backup), content);
    struct stat copy {};
    ASSERT_EQ(::stat(backup.c_str(), &copy), 0);
    // Equal inode numbers show that the backup is the very file that stood at the target; a copy
    // has a number of its own.
    EXPECT_EQ(copy.st_ino == target.st_ino, c.same_file);
    EXPECT_EQ(copy.st_nlink, 1u) << "the backup shares its file with nothing";
    if (c.other_name) {
      // The player's second name must still lead to the old content after the restore has deleted
      // or replaced the target.
      EXPECT_EQ(read_file(other), content);
    }
    // Every other backup of the restore is its file's second name.
    EXPECT_EQ(copies, c.same_file ? 0 : 1);
    fs::remove(other);

    // Restoring the restore's backup brings the file back from it.
    auto again = plan(restored->operation_id);
    ASSERT_TRUE(again) << again.error().diagnostic();
    auto reapplied = run(*again);
    ASSERT_TRUE(reapplied) << reapplied.error().diagnostic();
    EXPECT_EQ(read_file(game(c.target)), content);
  }
}

// A file changed between its last look and its second name: the name is taken away again and
// the restore stops as for any changed file, with nothing in the installation touched.
TEST_F(RestoreTest, AFileChangedAsItsBackupIsNamedStopsTheRestoreAndLeavesNoName) {
  // With the two other files back in their earlier state, kNewLua is the only entry and so record
  // 0 of the restore's journal.
  write_file(game(kConfigFile), *fixture.files[0].old_content);
  write_file(game(kMacros), *fixture.files[2].old_content);
  auto planning = plan(imported_id);
  ASSERT_TRUE(planning) << planning.error().diagnostic();
  testing::ScopedFaults faults;
  // The edit happens right before the link is made, after the run has already found the file
  // unchanged. Only a check that follows the link can notice it.
  faults->before(testing::Aim::call(platform::Op::link_at), 1, [&] { write_file(game(kNewLua), "edited\n"); });
  auto restored = run(*planning);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message_key(), "import.changed");
  // The newer edit has to survive: the rollback must not put back the content planning saw.
  EXPECT_EQ(read_file(game(kNewLua)), "edited\n");
  for (const std::string& id : operation_ids()) {
    if (id == imported_id) continue;
    // The second name would have been this file. If it stayed, the player's file would go on
    // sharing its content with a backup.
    EXPECT_FALSE(fs::exists(folder_of(id) + "/0.backup"));
    EXPECT_EQ(load_journal(folder_of(id))->status, "rolled_back");
  }
}

// Each case makes a valid plan, changes one thing and expects the run to refuse it. Some changes
// are made to the plan itself, such as its entries or data directory, and others to the disk, the
// preferences or the probe.
TEST_F(RestoreTest, TheRunRefusesWhatChangedSincePlanningAndWritesNothing) {
  const auto& files = fixture.files;
  struct Case {
    const char* what;
    std::function<void(RestorePlanning&)> change;
    AppError error;
  };
  // Lives outside the table so that a lock taken by a case is still held while the run is tried.
  std::optional<testing::LockHolder> holder;
  const Case cases[] = {
      {"installation no longer configured", [&](RestorePlanning&) { configure({}); },
       AppError("UNAUTHORIZED_INSTALLATION", "errors.invalidInstallation")},
      {"data directory inside a configured installation",
       [&](RestorePlanning&) { configure({fixture.root, dir.path()}); },
       AppError("IMPORT_DATA", "import.dataInsideGame")},
      {"nothing to restore", [](RestorePlanning& p) { p.entries.clear(); },
       AppError("IMPORT_FAILED", "import.nothingSelected")},
      {"another data directory", [](RestorePlanning& p) { p.data_directory += "-other"; },
       AppError("IMPORT_FAILED", "import.changed")},
      {"a game client started", [&](RestorePlanning&) { probe.set_default_installation(ProcessStatus::running); },
       AppError("IMPORT_FAILED", "import.running")},
      {"a game client undeterminable",
       [&](RestorePlanning&) { probe.set_default_installation(ProcessStatus::unknown); },
       AppError("IMPORT_FAILED", "import.processUnknown")},
      {"the area held by another", [&](RestorePlanning&) { holder.emplace(fixture.operations_folder() + "/operation.lock"); },
       AppError("IMPORT_FAILED", "import.busy")},
      {"an operation pending",
       [&](RestorePlanning&) { write_operation(journal_status::committing, {}); },
       AppError("IMPORT_FAILED", "import.pendingRecovery")},
      {"the backup deleted meanwhile",
       [&](RestorePlanning&) { rewrite_journal(imported_id, [](Journal& j) { j.backup_deleted = true; }); },
       AppError("IMPORT_FAILED", "import.changed")},
      // A folder of the area without its journal fails the list of pending operations first.
      {"the backup's journal gone", [&](RestorePlanning&) { fs::remove(folder_of(imported_id) + "/journal.json"); },
       AppError("IMPORT_FAILED", "import.io").with_context("OS 2")},
      {"a backup copy damaged", [&](RestorePlanning&) { write_file(folder_of(imported_id) + "/0.backup", "x"); },
       AppError("IMPORT_FAILED", "import.backupInvalid").with_context(kConfigFile)},
      {"a file edited", [&](RestorePlanning&) { write_file(game(kMacros), "edited"); },
       AppError("IMPORT_FAILED", "import.changed").with_context(kMacros)},
      {"a removed file's target gone", [&](RestorePlanning&) { fs::remove(game(kNewLua)); },
       AppError("IMPORT_FAILED", "import.changed").with_context(kNewLua)},
      {"a missing target appeared", [&](RestorePlanning&) { write_file(game(kConfigFile), *files[0].old_content); },
       AppError("IMPORT_FAILED", "import.changed").with_context(kConfigFile)},
  };
  for (const Case& c : cases) {
    fixture.build();
    configure({fixture.root});
    probe.set_default_installation(ProcessStatus::not_running);
    // Gives up the lock of an earlier case, which would otherwise turn the cases after it into
    // import.busy.
    holder.reset();
    imported_id = import();
    // This case needs the file missing when the plan is made, so it is deleted here and `change`
    // brings it back. What appears is the very content the restore would write, and the run still
    // refuses, because the target is no longer as planning found it.
    if (std::string(c.what) == "a missing target appeared") fs::remove(game(kConfigFile));
    auto planning = plan(imported_id);
    ASSERT_TRUE(planning) << c.what << ": " << planning.error().diagnostic();
    c.change(*planning);
    // Both snapshots are taken after the change, so a difference found below can only come from
    // the run.
    const testing::Tree before = read_tree(fixture.root);
    const std::vector<std::string> ids = operation_ids();
    auto restored = run(*planning);
    ASSERT_FALSE(restored) << c.what;
    EXPECT_EQ(restored.error(), c.error) << c.what << ": " << restored.error().diagnostic();
    EXPECT_EQ(read_tree(fixture.root), before) << c.what;
    // The refusals come before the transaction starts, so no new operation folder may appear.
    EXPECT_EQ(operation_ids(), ids) << c.what;
  }
}

}  // namespace
}  // namespace varnwick
